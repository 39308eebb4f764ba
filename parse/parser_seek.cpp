// A parser's place in its content, as an offset: `position` shows it, and
// `seek` goes back (or ahead) to one shown. Offsets count bytes of the
// content the parser reads: after decompression, and in a clear-signed file
// the signed text. Whether an offset can start a stanza is decided by a
// local check of the bytes around it, so an offset list made in one pass
// serves any later parser over the same content.
#include "parser_record.h"

#include <cerrno>

#include "index_reader.h"
#include "lenient_reader.h"
#include "mapping_guard.h"

// The offset of the next stanza's first line in [data, data + size) from
// `pos`: the strict position, or the lenient one past the blank and comment
// lines before it; at the end, the content's length. Reads the content but
// runs no Python code.
int64_t next_stanza_offset_in(const char *data, int64_t size, int64_t pos, bool lenient)
{
    if (pos > size)
        pos = size;
    if (!lenient) {
        const bool done = dralvo::stanza_iteration_done(data, size, data + pos);
        return done ? size : pos;
    }
    const dralvo::ContentWindow window = {data, size, true};
    const dralvo::LenientResult found = dralvo::find_stanza_start(window, pos);
    switch (found.status) {
    case dralvo::LenientStatus::ok:
        return found.start;
    case dralvo::LenientStatus::leading_blank:
        return found.line;   // the stanza the next step refuses
    default:
        return size;
    }
}

// Runs `read` over the parser's content, guarded as a step is where that is
// the parser's own mapping (mapping_guard.h): true, or false once a fault
// took bytes away, the parser then failing as its steps do.
template <class Read>
static bool guarded(Parser *self, Read &&read)
{
    GuardEntry *guard = self->guard_reads ? arm_mapping_guard(self->data, self->size) : NULL;
    read();
    disarm_mapping_guard(guard);
    if (!mapping_bytes_lost(guard))
        return true;
    self->bytes_lost = true;
    seal_lost_pages(guard);
    return false;
}

int64_t next_stanza_offset(Parser *self)
{
    const int64_t pos = self->pos - self->data;
    if (self->bytes_lost)
        return pos;
    int64_t offset = pos;
    guarded(self, [&] { offset = next_stanza_offset_in(self->data, self->size, pos, self->options.lenient); });
    return offset;
}

PyObject *Parser_getposition(Parser *self, void *closure)
{
    (void)closure;
    if (self->stream) {   // compressed, read as it is decoded
        if (!enter(self))
            return NULL;
        int64_t offset;
        const int result = stream_next_stanza_offset(self, &offset);
        leave(self);
        return result < 0 ? NULL : PyLong_FromLongLong(offset);
    }
    if (!self->data)
        return PyLong_FromLong(0);
    if (!enter(self))
        return NULL;
#if !DRALVO_PY3
    if (locate_borrowed_bytes(self) < 0) {
        leave(self);
        return NULL;
    }
#endif
    const int64_t offset = next_stanza_offset(self);
    leave(self);
    return PyLong_FromLongLong(offset);
}

const char seek_doc[] =
    SIGNATURE("seek($self, offset, /)")
    "Go to offset, where the next step reads: 0, the content's length, or an\n"
    "offset that position has shown (in any parser over the same content).\n"
    "Any other offset raises ValueError and changes nothing.";

PyObject *Parser_seek(Parser *self, PyObject *offset_object)
{
    // Converted first: __index__ may run Python code.
    PyObject *number = PyNumber_Index(offset_object);
    const long long offset = number ? PyLong_AsLongLong(number) : -1;
    Py_XDECREF(number);
    if (offset == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return NULL;
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "offset is not the start of a stanza");
        return NULL;
    }
    if (!enter(self))
        return NULL;
    // Content read as it is decoded is made whole first: a jump needs all of it.
    if (self->stream && make_index_whole(self) < 0) {
        leave(self);
        return NULL;
    }
    if (!self->data) {
        leave(self);
        PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
        return NULL;
    }
#if !DRALVO_PY3
    if (locate_borrowed_bytes(self) < 0) {
        leave(self);
        return NULL;
    }
#endif
    bool starts = false;
    if (self->bytes_lost || !guarded(self, [&] {
            starts = self->options.lenient
                         ? dralvo::is_lenient_stanza_start(self->data, self->size, offset)
                         : dralvo::is_strict_stanza_start(self->data, self->size, offset);
        })) {
        leave(self);
        set_lost_bytes_error(self);
        return NULL;
    }
    if (!starts) {
        leave(self);
        PyErr_Format(PyExc_ValueError, "offset %lld is not the start of a stanza", offset);
        return NULL;
    }
    self->pos = self->data + offset;
    leave(self);
    Py_RETURN_NONE;
}
