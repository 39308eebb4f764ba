// The Parser record, shared by the files of the Parser type:
// parser_type.cpp (creation, slots), parser_source.cpp (the index it reads:
// loading, swapping in, releasing), parser_stream.cpp (streamed content),
// parser_open.cpp (dralvo.open, from_buffer and their options),
// parser_step.cpp (the step: what every step does around its reader, and
// the errors), stanza_readers.cpp (the readers, and which one a parser
// runs), parser_seek.cpp (position and seek) and parser_fields.cpp (the
// field filter).
#ifndef DRALVO_PARSER_RECORD_H
#define DRALVO_PARSER_RECORD_H

#include "compat.h"

#include <type_traits>

#include "caller_buffer.h"
#include "cancel.h"
#include "field_filter.h"
#include "index_source.h"
#include "key_memo.h"
#include "module_state.h"
#include "stream/stream_window.h"

// What the memo keeps for a name: its key object (one reference), the
// object's hash for the dict stores, and whether the parser's filter wants
// the field, so that both are worked out once per name, not per line. In
// text mode the key is a str, and `spelling` the byte string of the name as
// written, which the memo compares lines with.
struct KeyRef {
    PyObject *object;     // null: no entry
    PyObject *spelling;   // text mode: one reference; null otherwise (the bytes are the key's)
    Py_hash_t hash;
    bool wanted;
};

inline void release_key(KeyRef key)
{
    Py_DECREF(key.object);
    Py_XDECREF(key.spelling);
}

// How a parser reads, fixed when it is made (Parser(filename): strict;
// dralvo.open and Parser.from_buffer: lenient, with their keywords) and kept
// through re-initialisation.
struct ReaderOptions {
    bool lenient;       // lenient framing, clear-signed content taken apart
    bool text;          // keys and values as str, decoded from UTF-8
    int64_t max_size;   // at most this many bytes of decompressed content
};

// The limit on decompressed content unless the caller gives one: 4 GiB.
const int64_t default_max_size = int64_t(4) << 30;

// The most entries a stanza's dict is made ready for (from the last
// stanza's count): a presized dict is wasted room when the next stanza is
// small, and a long one grows its dict as usual.
const Py_ssize_t max_presize = 64;

// Far more than the field names of a Packages or status file (about 50).
typedef dralvo::KeyMemo<KeyRef, 128> KeyMemo;
static_assert(std::is_trivial<KeyMemo>::value, "the allocator's zero fill must be an empty memo");

struct Parser;

// ---- what a step's reader gives (stanza_readers.cpp) ----------------------

// What a reader did with the stanza at the parser's position.
enum class ReadStatus {
    stanza,   // the dict holds the stanza's fields
    end,      // no stanza is left
    failed,   // with the exception set: the interpreter's, the cancel hook's, a stream's
    broken,   // the file breaks the format, where `broken` says: the step raises it
};

// Where and how the file breaks the format, found while the step reads and
// raised as ParseError once its reads are over: `message`, a format with
// one %s for the place when `place_in_message`, at content offset `offset`
// (0-based) on line `line` (1-based).
struct FormatBreak {
    const char *message;
    bool place_in_message;
    long long offset;
    long long line;
};

struct ReadOutcome {
    ReadStatus status;
    const char *next;     // whole content, on stanza and end: where the next step starts
    FormatBreak broken;   // on broken
};

// A reader: fills `dict` from the stanza at the parser's position, polling
// `cancel` (the step's hook) in long stanzas. A reader of whole content
// leaves the position to the step (`next`); one of a stream moves its
// window past the stanza. It raises nothing of the file's own.
typedef ReadOutcome (*StanzaReader)(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel);

typedef struct Parser {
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
    ReaderOptions options;
    PyObject *signature;   // clear-signed content: its signature block (bytes), or null
    // How the steps read, chosen whenever the index changes (choose_stanza_reader).
    StanzaReader read;   // the reader for this index, these options and this CPU
    bool guard_reads;    // the bytes are the parser's own mapping: reads are guarded
#if !DRALVO_PY3
    bool bytes_may_move;   // a 2.7 old-protocol buffer: asked where its bytes are each step
#endif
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
// `*stream_error`, where given, is set when the error is the stream's own
// (its decoding failed, or the carry found no memory), not a signal handler's.
int extend_stream(Parser *self, bool *stream_error = NULL);

// What `position` shows for a stream, as next_stanza_offset does for a
// whole index: the next stanza's first line (lenient: past the blank and
// comment lines before it), or at the end the content's length; where that
// lies past the window, the stream is read on. A stream that cannot be read
// on (its decoding failed) shows what its window holds, and leaves the error
// to the next step. 0, or -1 with a signal handler's exception set. The
// parser must be entered.
int stream_next_stanza_offset(Parser *self, int64_t *offset);

// Makes a streaming parser's index whole: the content decoded again from
// the start, bounded by the limit, and read on from the same position. 0
// (also for a parser whose index is whole already), or -1 with the
// exception set and the parser unchanged.
int make_index_whole(Parser *self);

// The Parser's `content` attribute: a read-only memoryview of the content.
PyObject *Parser_getcontent(Parser *self, void *closure);

// The exception for a stream's decoding failure, or a load's.
void set_decoding_error(Parser *self, dralvo::LoadFailure failure, const char *message, uint64_t limit);

// The group of the streams this interpreter makes (LoadOptions::stream_group).
const void *stream_group();

// Has every decoder thread of this interpreter stopped at its exit (once per
// interpreter; called as a stream starts). It cannot fail.
void stop_decoder_threads_at_exit();

// ---- parser_source.cpp --------------------------------------------------

// Reads the file `filename` names, or the bytes of the buffer protocol
// object `data`, as the parser's options say; the parser must be entered.
// 0, or -1 with the exception set and the old index still in use.
int init_from_filename(Parser *self, PyObject *filename);
int init_from_buffer(Parser *self, PyObject *data);

// Releases a mapping the parser reads alone, reporting a failed munmap: 0,
// or -1 with IOError set and the mapping kept. Anything else is left as it is.
int release_sole_mapping(Parser *self);

// Gives up the index the parser reads, whatever it is; it cannot fail. The
// owners go last and may run Python code.
void drop_source(Parser *self);

// ---- parser_open.cpp ----------------------------------------------------

// Parser.from_buffer (a class method).
PyObject *Parser_from_buffer(PyTypeObject *type, PyObject *args, PyObject *kwds);
extern const char from_buffer_doc[];

// ---- parser_step.cpp ----------------------------------------------------

// The iteration step (tp_iternext): the parser's reader, with what every
// step does around it.
PyObject *Parser_nextiter(Parser *self);

// Raises the ParseError of `self`'s module with `message` (a format with one
// %s for the place, when `place_in_message`) for the byte at `offset`,
// 0-based, on line `line`, 1-based; the exception carries both and the
// parser's filename (None for a parser without one).
void set_parse_error(Parser *self, const char *message, long long offset, long long line,
                     bool place_in_message);

// The error of reading bytes a fault took away: a mapped file cut shorter
// under the parser, or pages the system could not read (IOError EIO).
void set_lost_bytes_error(Parser *self);

#if !DRALVO_PY3
// Where a borrowed buffer's bytes are now, before the parser reads them (an
// object of 2.7's old buffer protocol may have moved them). 0, or -1 with the
// exception set.
int locate_borrowed_bytes(Parser *self);
#endif

// Readies what the steps share: the mapping guard's handler, and
// dralvo.ParseError, added to `module`. 0, or -1 with the exception set.
int ready_parser_step(PyObject *module);

// ---- stanza_readers.cpp -----------------------------------------------------

// Chooses the reader of the index the parser holds now (strict or lenient,
// whole or streamed, bytes or text, the newline scanner this CPU runs best),
// and whether its reads are guarded: when the parser is made and whenever
// its index changes, never on a step. It cannot fail.
void choose_stanza_reader(Parser *self);

// ---- parser_seek.cpp -------------------------------------------------------

// What `position` shows: the offset of the next stanza's first line, or at
// the end the content's length. The parser holds whole content; no Python
// code runs. Its reads of a mapping are guarded as a step's are; once bytes
// are lost it gives where the next step starts.
int64_t next_stanza_offset(Parser *self);
// The same over the bytes [data, data + size) from `pos`, unguarded.
int64_t next_stanza_offset_in(const char *data, int64_t size, int64_t pos, bool lenient);

PyObject *Parser_getposition(Parser *self, void *closure);
PyObject *Parser_seek(Parser *self, PyObject *offset);
extern const char seek_doc[];


// ---- parser_fields.cpp ---------------------------------------------------

// The names `fields` gives as a tuple of exact byte strings, or null with
// the exception set.
PyObject *field_names(PyObject *fields);

// Makes `self` keep only the fields named in `names` (from field_names).
// 0, or -1 with the exception set. The constructors that take `fields=`
// (open, from_buffer) do this before handing the parser out.
int set_fields(Parser *self, PyObject *names);

// The same in two steps, the one that can fail first: the filter's array
// for `names` (PyMem), or null with MemoryError; then installing it (the
// array taken over), which cannot fail.
dralvo::FieldName *field_array(PyObject *names);
void install_fields(Parser *self, PyObject *names, dralvo::FieldName *array);

#endif
