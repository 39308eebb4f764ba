// The Parser record, shared by the files of the Parser type:
// parser_type.cpp (creation, sources, slots), parser_step.cpp (iteration and
// its errors) and parser_fields.cpp (the field filter).
#ifndef DRALVO_PARSER_RECORD_H
#define DRALVO_PARSER_RECORD_H

#include "compat.h"

#include <type_traits>

#include "caller_buffer.h"
#include "field_filter.h"
#include "index_source.h"
#include "key_memo.h"
#include "module_state.h"
#include "stream/stream_window.h"

// What the memo keeps for a name: its key object (one reference), the
// object's hash for the dict stores, and whether the parser's filter wants
// the field, so that both are worked out once per name, not per line.
struct KeyRef {
    PyObject *object;   // null: no entry
    Py_hash_t hash;
    bool wanted;
};

// Far more than the field names of a Packages or status file (about 50).
typedef dralvo::KeyMemo<KeyRef, 128> KeyMemo;
static_assert(std::is_trivial<KeyMemo>::value, "the allocator's zero fill must be an empty memo");

typedef struct {
    PyObject_HEAD
    PyObject *first;     // the filename object as last given to initialisation; None from a buffer
    // The index is whole (data, size, pos, held by `content`), or read as it
    // is decoded (`stream`), or not there at all.
    const char *data;    // the whole index's bytes, or null
    int64_t size;        // their number, 0 while there are none
    const char *pos;     // first byte of the next stanza
    PyObject *content;   // the owner of `data` (content_owner.h), one reference, or null
    dralvo::StreamWindow *stream;   // compressed content longer than a chunk, or null
    PyObject *stream_input;   // the owner of a stream's input when it is a caller's buffer, or null
    bool busy;           // a step or an initialisation is running (see enter)
    bool bytes_lost;     // a fault took bytes of the mapping away (mapping_guard.h)
    KeyMemo keys;        // key objects made so far, one reference each
    Py_ssize_t last_fields;   // fields of the stanza read last, at most max_presize
    // Set once, before the first step (see set_fields), and kept until the
    // parser goes: the memo's `wanted` answers depend on it.
    PyObject *fields;             // a tuple of the byte strings asked for, or null
    dralvo::FieldName *field_names;   // their bytes, for the filter (PyMem)
    dralvo::FieldFilter filter;
} Parser;

// ---- one call at a time ----------------------------------------------------

// A call on a parser can run Python code before it is done: a collection
// started by an allocation runs finalizers and weakref callbacks, a caller's
// path object runs its __fspath__, and either may release the interpreter
// lock to another thread. Such code may reach the same parser again; the
// nested call is refused, as a running generator refuses a nested next(), so
// the outer call finishes on the state it started with.
inline bool enter(Parser *self)
{
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Parser is busy: a step, initialisation or close of it is already running");
        return false;
    }
    self->busy = true;
    return true;
}

inline void leave(Parser *self)
{
    self->busy = false;
}

// Whether the parser reads an index (whole or streamed).
inline bool has_index(const Parser *self)
{
    return self->data || self->stream;
}

// The content offset of the next stanza.
inline int64_t parser_position(const Parser *self)
{
    return self->stream ? static_cast<int64_t>(self->stream->position()) : self->pos - self->data;
}

// ---- parser_stream.cpp -----------------------------------------------------

// Makes the stream's window longer, waiting for the decoder thread in slices
// with the interpreter lock released (signals are checked between them). 0
// (the window grew, or is final now), or -1 with the exception set.
int extend_stream(Parser *self);

// Makes a streaming parser's index whole: the content decoded again from
// the start, bounded by the limit, and read on from the same position. 0
// (also for a parser whose index is whole already), or -1 with the
// exception set and the parser unchanged.
int make_index_whole(Parser *self);

// The Parser's `content` attribute: a read-only memoryview of the content.
PyObject *Parser_getcontent(Parser *self, void *closure);

// The exception for a stream's decoding failure, or a load's.
void set_decoding_error(dralvo::LoadFailure failure, const char *message, uint64_t limit);

// The group of the streams this interpreter makes (LoadOptions::stream_group).
const void *stream_group();

// Has every decoder thread of this interpreter stopped at its exit (once per
// interpreter; called as a stream starts). It cannot fail.
void stop_decoder_threads_at_exit();

// ---- parser_step.cpp ----------------------------------------------------

// The iteration step (tp_iternext).
PyObject *Parser_nextiter(Parser *self);


// Readies what the steps share: the newline scanner this CPU runs best, and
// dralvo.ParseError, added to `module`. 0, or -1 with the exception set.
int ready_parser_step(PyObject *module);

// ---- parser_fields.cpp ---------------------------------------------------

// The names `fields` gives as a tuple of exact byte strings, or null with
// the exception set.
PyObject *field_names(PyObject *fields);

// Makes `self` keep only the fields named in `names` (from field_names).
// 0, or -1 with the exception set.
int set_fields(Parser *self, PyObject *names);

#endif
