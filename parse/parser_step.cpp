// The Parser's iteration step: one stanza's dict per call, and the errors
// that say where a stanza breaks the format.
#include "parser_record.h"
#include "stanza_keys.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "content_owner.h"
#include "index_reader.h"
#include "interrupts.h"
#include "mapping_guard.h"
#include "newline_scan.h"
#include "stream/streamed_stanza.h"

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

// Inlined into the step, with key_for: a call per field measured about 3 %
// of a pass.
__attribute__((always_inline)) static inline int insert_dict(Parser *self, PyObject *dict,
                                                             KeyRef known_key, const char *key_st,
                                                             const char *key_end,
                                                             const char *val_st,
                                                             const char *val_end)
{
    KeyRef key;
    if (key_for(self, known_key, key_st, key_end, &key) < 0)
        return -1;
    if (!key.object)
        return 0;   // a field the filter leaves out: read, but no objects
    PyObject *value = PyBytes_FromStringAndSize(val_st, val_end - val_st);
    int result = -1;
    if (value)
        result = dict_set_known_hash(dict, key.object, value, key.hash);
    Py_DECREF(key.object);
    Py_XDECREF(value);
    return result;
}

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

// What the step's cancel hook needs: the parser, and its guard, lifted
// while signal handlers (Python code) run.
struct StepContext {
    Parser *self;
    GuardEntry *guard;
};

void set_lost_bytes_error(Parser *self)
{
    errno = EIO;
    if (self->first && self->first != Py_None)
        PyErr_SetFromErrnoWithFilenameObject(DRALVO_IOError, self->first);
    else
        PyErr_SetFromErrno(DRALVO_IOError);
}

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

// 1 + the newlines before `at`: the line number of the byte there; or -1
// when `cancel` said stop (gigabytes before `at` take a second).
long long line_number(const char *data, const char *at, const dralvo::CancelHook &cancel)
{
    long long line = 1;
    const char *poll_at = dralvo::cancel_window_end(data, at);
    for (const char *p = data;
         (p = (const char *)memchr(p, '\n', (size_t)(at - p))) != NULL; ++p) {
        ++line;
        if (p >= poll_at) {
            if (cancel.stop_requested())
                return -1;
            poll_at = dralvo::cancel_window_end(p, at);
        }
    }
    return line;
}

// Whether a step that stopped with `status` failed for a reason of the
// file's own, which set_stanza_error then raises.
static bool file_error(dralvo::StanzaStatus status)
{
    return status != dralvo::StanzaStatus::ok && status != dralvo::StanzaStatus::sink_failed &&
           status != dralvo::StanzaStatus::cancelled;   // else the interpreter's error stands
}

// The error of a step that stopped at a logical line whose first byte is
// `first`, at content offset `offset`, on line `line`. The caller reads the
// byte: in a mapping, under the step's guard.
static void set_stanza_error(Parser *self, dralvo::StanzaStatus status, char first,
                             long long offset, long long line)
{
    switch (status) {
    case dralvo::StanzaStatus::leading_blank:
        set_parse_error(self, "Fuckup", offset, line, false);   // fixed text
        return;
    case dralvo::StanzaStatus::no_colon:
        // Only a stanza's first line can be empty: the newline before it
        // would have ended the stanza otherwise.
        set_parse_error(self,
                        first == '\n' ? "Blank line where a stanza should start, at %s"
                                     : "Line without colon at %s",
                        offset, line, true);
        return;
    case dralvo::StanzaStatus::unterminated:
        set_parse_error(self, "Stanza without end at %s", offset, line, true);
        return;
    default:
        return;
    }
}

// The sink and colon finder of the step: a line that starts with the
// expected field name and a colon needs neither the colon search nor the
// memo lookup, as its split carries the key.
struct FieldSink {
    Parser *self;
    PyObject *dict;

    bool operator()(const char *key_st, const dralvo::LineSplit<KeyRef> &split, const char *val_st,
                    const char *val_end) const
    {
        return insert_dict(self, dict, split.known, key_st, split.colon, val_st, val_end) == 0;
    }
};

struct MemoSplit {
    Parser *self;

    dralvo::LineSplit<KeyRef> operator()(const char *line, const char *line_end) const
    {
        return self->keys.split_line(line, line_end);
    }
};

// Fills `dict` from the stanza at the parser's position, newlines found by
// `Newlines`.
template <class Newlines>
static dralvo::StanzaResult read_fields_with(Parser *self, PyObject *dict,
                                             const dralvo::CancelHook &cancel)
{
    return dralvo::parse_record<Newlines>(self->pos, self->data + self->size, FieldSink{self, dict},
                                          MemoSplit{self}, cancel);
}

#if DRALVO_WIDE_SCAN
// Set once per process, before any step: every init sets the same value,
// from 3.12 maybe in two interpreters at once.
std::atomic<bool> cpu_has_avx2;
#endif

#if DRALVO_WIDE_SCAN
// The wide steps compiled for AVX2 as a whole, so that the block scan is
// inlined where each line's end is asked for instead of called out of line,
// and the sink with it.
__attribute__((target("avx2"), flatten)) static dralvo::StanzaResult
read_strict_fields_avx2(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    return read_fields_with<dralvo::WideNewlines<dralvo::Avx2Block>>(self, dict, cancel);
}
#endif

static dralvo::StanzaResult read_fields(Parser *self, PyObject *dict,
                                        const dralvo::CancelHook &cancel)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2.load(std::memory_order_relaxed))
        return read_strict_fields_avx2(self, dict, cancel);
#endif
    return read_fields_with<dralvo::MemchrNewlines>(self, dict, cancel);
}

// The stanza at a stream's position, from the chunks decoded so far, and the
// next ones where it spans them.
template <class Newlines>
static PyObject *read_streamed_with(Parser *self, PyObject *dict)
{
    const dralvo::CancelHook cancel = signal_cancel_hook();
    for (;;) {
        dralvo::StreamWindow &window = *self->stream;
        const dralvo::StreamedStanza s = dralvo::read_streamed_stanza<Newlines>(
            window, FieldSink{self, dict}, MemoSplit{self}, cancel);
        switch (s.step) {
        case dralvo::StreamedStep::stanza: {
            note_field_count(self, dict);
            return dict;
        }
        case dralvo::StreamedStep::need_more:
            // What the stanza's first part gave is read again, whole.
            PyDict_Clear(dict);
            if (extend_stream(self) < 0)
                return NULL;
            continue;
        case dralvo::StreamedStep::done:
            return NULL;
        case dralvo::StreamedStep::invalid:
            PyErr_SetString(PyExc_RuntimeError, "File not valid");   // fixed text
            return NULL;
        case dralvo::StreamedStep::armour:   // the lenient reader's alone
            PyErr_SetString(PyExc_SystemError, "strict step met armour");
            return NULL;
        case dralvo::StreamedStep::error: {
            const char *at = s.result.line;
            if (file_error(s.result.status))
                set_stanza_error(self, s.result.status, *at,
                                 (long long)(window.offset() + (uint64_t)(at - window.begin())),
                                 (long long)(1 + window.lines_before(at)));
            return NULL;
        }
        }
    }
}

#if DRALVO_WIDE_SCAN
__attribute__((target("avx2"), flatten)) static PyObject *read_strict_streamed_avx2(Parser *self, PyObject *dict)
{
    return read_streamed_with<dralvo::WideNewlines<dralvo::Avx2Block>>(self, dict);
}
#endif

static PyObject *read_streamed(Parser *self, PyObject *dict)
{
    if (self->options.lenient)
        return read_streamed_lenient_stanza(self, dict, signal_cancel_hook());
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2.load(std::memory_order_relaxed))
        return read_strict_streamed_avx2(self, dict);
#endif
    return read_streamed_with<dralvo::MemchrNewlines>(self, dict);
}

// Fills `dict` with the stanza at the parser's position and moves past it;
// the dict, or null with the exception set, or null alone at the end. The
// reads of the parser's own mapping are guarded (mapping_guard.h); once a
// fault took bytes of it away, every step fails.
static PyObject *read_stanza(Parser *self, PyObject *dict)
{
    if (self->stream)
        return read_streamed(self, dict);
    if (!self->data) {
        PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
        return NULL;
    }
    if (self->bytes_lost) {
        set_lost_bytes_error(self);
        return NULL;
    }
#if !DRALVO_PY3
    if (locate_borrowed_bytes(self) < 0)
        return NULL;
#endif
    if (!self->options.lenient && dralvo::stanza_iteration_done(self->data, self->size, self->pos))
        return NULL;

    StepContext step = {self, NULL};
    if (owned_content(self->content).kind() == dralvo::SourceKind::mapped)
        step.guard = arm_mapping_guard(self->data, self->size);
    const dralvo::CancelHook cancel{step_cancelled, &step};
    if (self->options.lenient) {
        const char *next = self->pos;
        PyObject *stanza = read_lenient_stanza(self, dict, cancel, &next);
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
        self->pos = next;
        return stanza;
    }
    const dralvo::StanzaResult r = read_fields(self, dict, cancel);
    // Where the file breaks the format is worked out under the guard too.
    const bool broken = file_error(r.status);
    const long long line = broken ? line_number(self->data, r.line, cancel) : 0;
    const char first = broken && line >= 0 ? *r.line : 0;
    disarm_mapping_guard(step.guard);
    if (mapping_bytes_lost(step.guard)) {
        self->bytes_lost = true;
        seal_lost_pages(step.guard);
        if (!PyErr_Occurred())
            set_lost_bytes_error(self);
        return NULL;
    }
    if (r.status != dralvo::StanzaStatus::ok) {
        if (broken && line >= 0)   // else the interpreter's (or the cancel hook's) error stands
            set_stanza_error(self, r.status, first, (long long)(r.line - self->data), line);
        return NULL;
    }
    self->pos = r.next;
    note_field_count(self, dict);
    return dict;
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
#if DRALVO_WIDE_SCAN
    cpu_has_avx2.store(dralvo::cpu_has_avx2(), std::memory_order_relaxed);
#endif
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
