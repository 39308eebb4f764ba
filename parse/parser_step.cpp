// The Parser's iteration step: one stanza's dict per call. The parser's
// reader (stanza_readers.cpp) reads the stanza; what every step does around
// it is here: the busy flag, the dict, the mapping guard, the position, and
// the errors that say where a stanza breaks the format.
#include "parser_record.h"

#include <cerrno>

#include "content_owner.h"
#include "interrupts.h"
#include "mapping_guard.h"

#if !DRALVO_PY3
// Where a borrowed buffer's bytes are now, for a step about to read them:
// an object of 2.7's old buffer protocol may have moved or resized them
// (mmap.resize) since the last step. The position keeps its offset, within
// the bytes there are now.
int locate_borrowed_bytes(Parser *self)
{
    CallerBuffer *buffer = self->content ? owned_caller_buffer(self->content) : NULL;
    if (!buffer || !buffer->old_style)
        return 0;
    const char *data;
    Py_ssize_t size;
    if (locate_caller_buffer(buffer, &data, &size) < 0)
        return -1;
    const int64_t offset = self->pos - self->data;
    move_owned_content(self->content, data, size);
    self->data = data;
    self->size = size;
    self->pos = data + (offset < size ? offset : size);
    return 0;
}
#endif

void set_parse_error(Parser *self, const char *message, long long offset, long long line,
                     bool place_in_message)
{
    PyObject *ParseError = type_state(Py_TYPE(self))->parse_error;
    PyObject *filename = self->first;
    char place[80];
    PyOS_snprintf(place, sizeof place, "line %lld (byte offset %lld)", line, offset);
    PyObject *text = place_in_message ? PyBytes_FromFormat(message, place)
                                      : PyBytes_FromString(message);
    PyObject *error = NULL, *offset_object = NULL, *line_object = NULL;
    if (text) {
        error = PyObject_CallFunction(ParseError, (char *)"s", PyBytes_AS_STRING(text));
        offset_object = PyLong_FromLongLong(offset);
        line_object = PyLong_FromLongLong(line);
    }
    if (error && offset_object && line_object &&
        PyObject_SetAttrString(error, "offset", offset_object) == 0 &&
        PyObject_SetAttrString(error, "line", line_object) == 0 &&
        PyObject_SetAttrString(error, "filename", filename ? filename : Py_None) == 0)
        PyErr_SetObject(ParseError, error);
    Py_XDECREF(text);
    Py_XDECREF(error);
    Py_XDECREF(offset_object);
    Py_XDECREF(line_object);
}

void set_lost_bytes_error(Parser *self)
{
    errno = EIO;
    if (self->first && self->first != Py_None)
        PyErr_SetFromErrnoWithFilenameObject(DRALVO_IOError, self->first);
    else
        PyErr_SetFromErrno(DRALVO_IOError);
}

// What the step's cancel hook needs: the parser, and its guard, lifted
// while signal handlers (Python code) run.
struct StepContext {
    Parser *self;
    GuardEntry *guard;
};

// The step's cancel hook: lost bytes stop the step (it would read on over
// zeros), and so does a signal handler that raised. The handler is Python
// code, and may have moved or resized the bytes of a 2.7 old-protocol buffer
// (mmap.resize): the step then stops too, rather than read where they were.
static bool step_cancelled(void *context)
{
    const StepContext *step = static_cast<StepContext *>(context);
    Parser *self = step->self;
    if (mapping_bytes_lost(step->guard)) {
        set_lost_bytes_error(self);
        return true;
    }
    disarm_mapping_guard(step->guard);
    const bool raised = pending_signal_raised(NULL);
    if (step->guard)
        arm_mapping_guard(self->data, self->size);
    if (raised)
        return true;
#if !DRALVO_PY3
    CallerBuffer *buffer = self->content ? owned_caller_buffer(self->content) : NULL;
    if (buffer && buffer->old_style) {
        const char *data;
        Py_ssize_t size;
        if (locate_caller_buffer(buffer, &data, &size) < 0)
            return true;
        if (data != self->data || size != self->size) {
            PyErr_SetString(PyExc_RuntimeError, "The buffer moved or changed size during the step");
            return true;
        }
    }
#endif
    return false;
}

// Remembers how many fields the stanza just read gave its dict, for the
// next one's presize.
static inline void note_field_count(Parser *self, PyObject *dict)
{
    const Py_ssize_t fields = PyDict_Size(dict);
    self->last_fields = fields < max_presize ? fields : max_presize;
}

// Runs the parser's reader (chosen with its index: stanza_readers.cpp) over
// the stanza at its position, doing around it what every step does: the
// bytes found where they are now (2.7), the reads of the parser's own mapping
// guarded (mapping_guard.h; once a fault took bytes of it away, every step
// fails), the position moved on, and what the file breaks raised once the
// reads are over. The dict, or null with the exception set, or null alone
// at the end.
static inline PyObject *read_stanza(Parser *self, PyObject *dict)
{
    if (self->bytes_lost) {
        set_lost_bytes_error(self);
        return NULL;
    }
#if !DRALVO_PY3
    if (self->bytes_may_move && locate_borrowed_bytes(self) < 0)
        return NULL;
#endif
    StepContext step = {self, self->guard_reads ? arm_mapping_guard(self->data, self->size) : NULL};
    const ReadOutcome r = self->read(self, dict, dralvo::CancelHook{step_cancelled, &step});
    disarm_mapping_guard(step.guard);
    if (mapping_bytes_lost(step.guard)) {
        self->bytes_lost = true;
        seal_lost_pages(step.guard);
        // What was read over the lost bytes (zeros) says nothing of the file.
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(type_state(Py_TYPE(self))->parse_error)) {
            PyErr_Clear();
            set_lost_bytes_error(self);
        }
        return NULL;
    }
    switch (r.status) {
    case ReadStatus::stanza:
        if (r.next)
            self->pos = r.next;
        note_field_count(self, dict);
        return dict;
    case ReadStatus::end:
        if (r.next)
            self->pos = r.next;
        return NULL;
    case ReadStatus::broken:
        set_parse_error(self, r.broken.message, r.broken.offset, r.broken.line,
                        r.broken.place_in_message);
        return NULL;
    case ReadStatus::failed:
        return NULL;
    }
    return NULL;
}

PyObject *Parser_nextiter(Parser *self)
{
    // The dict is made before the step reads `data`, `size` or `pos`: making
    // it may collect, and so run Python code. What the step does after that
    // (byte strings, dict inserts of byte-string keys) runs none, and the busy
    // flag keeps every other call off the parser until the step is over.
    if (!enter(self))
        return NULL;
    PyObject *dict = dict_new_presized(self->last_fields);
    PyObject *stanza = dict ? read_stanza(self, dict) : NULL;
    if (!stanza)
        Py_XDECREF(dict);
    leave(self);
    return stanza;
}

int ready_parser_step(PyObject *module)
{
    if (const int error = install_mapping_guard()) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    // The module's own: its parsers' steps raise it, and `except
    // module.ParseError` catches them.
    ModuleState *state = module_state(module);
    if (!state->parse_error) {
        state->parse_error = PyErr_NewExceptionWithDoc(
            (char *)"dralvo.ParseError",
            (char *)"A stanza that breaks the file format; offset, line and filename say where.",
            PyExc_RuntimeError, NULL);
        if (!state->parse_error)
            return -1;
    }
    Py_INCREF(state->parse_error);
    if (PyModule_AddObject(module, "ParseError", state->parse_error) < 0) {
        Py_DECREF(state->parse_error);
        return -1;
    }
    return 0;
}
