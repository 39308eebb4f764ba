// The stanza readers: one function for each way a parser reads (strict or
// lenient framing, whole or streamed content, bytes or text, the memchr or
// the AVX2 newline scanner), and the table that gives a parser its reader
// whenever its index changes (choose_stanza_reader).
//
// A reader fills the step's dict from the stanza at the parser's position
// through the core's reader (index_reader.h, lenient_reader.h, or their
// streamed forms), with the parser's key memo as the colon finder, and says
// what it found (ReadOutcome). What every step does around it (the busy
// flag, the mapping guard, the position, raising what the file breaks) is
// parser_step.cpp's.
#include "parser_record.h"

#include <cstring>

#include "content_owner.h"
#include "index_reader.h"
#include "lenient_reader.h"
#include "newline_scan.h"
#include "stream/streamed_lenient.h"
#include "stream/streamed_stanza.h"
#include "utf8_check.h"

// ---- keys and values -------------------------------------------------------

// A new key for the name [st, st + length): a byte string, or in text mode
// a str (the caller has checked the bytes are UTF-8) with its spelling.
// 0, or -1 with the exception set and nothing made.
static int make_key(Parser *self, const char *st, size_t length, KeyRef *key)
{
    key->spelling = NULL;
    if (!self->options.text) {
        key->object = PyBytes_FromStringAndSize(st, (Py_ssize_t)length);
        return key->object ? 0 : -1;
    }
    key->spelling = PyBytes_FromStringAndSize(st, (Py_ssize_t)length);
    key->object = key->spelling ? PyUnicode_DecodeUTF8(st, (Py_ssize_t)length, "strict") : NULL;
    if (!key->object) {
        Py_CLEAR(key->spelling);
        return -1;
    }
    return 0;
}

// The key of the field [key_st, key_end): `known`, the memo's for the name
// (the line's split found it), else a new one that the memo then keeps too,
// while it has room. Keys are immutable, so sharing them across stanzas
// shows only in their identity. 0 with `*key` set (its object a new
// reference, or null for a field the filter does not want), or -1 with the
// exception set.
__attribute__((always_inline)) static inline int key_for(Parser *self, KeyRef known,
                                                         const char *key_st, const char *key_end,
                                                         KeyRef *key)
{
    *key = known;
    if (key->object) {
        if (key->wanted)
            Py_INCREF(key->object);
        else
            key->object = NULL;
        return 0;
    }
    const size_t length = (size_t)(key_end - key_st);
    key->wanted = self->filter.wants(key_st, length);
    if (!key->wanted && self->keys.full())
        return 0;   // no object for a field nobody asked for, past the memo's room
    if (make_key(self, key_st, length, key) < 0)
        return -1;
    key->hash = PyObject_Hash(key->object);   // a byte string's or a str's: never fails
    PyObject *spelling = key->spelling ? key->spelling : key->object;
    if (self->keys.add(PyBytes_AS_STRING(spelling), length, *key))
        Py_INCREF(key->object);   // the memo's reference; it takes the spelling's own
    else
        Py_XDECREF(key->spelling);
    key->spelling = NULL;
    if (!key->wanted)
        Py_CLEAR(key->object);
    return 0;
}

// Stores `value` (a new reference, or null with the exception set) under
// the field's key. 0, or -1 with the exception set.
static inline int store_field(PyObject *dict, KeyRef key, PyObject *value)
{
    int result = -1;
    if (value)
        result = dict_set_known_hash(dict, key.object, value, key.hash);
    Py_DECREF(key.object);
    Py_XDECREF(value);
    return result;
}

// The strict step's field: its value's bytes as they stand. Inlined into
// the reader, with key_for: a call per field measured about 3 % of a pass.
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
    return store_field(dict, key, PyBytes_FromStringAndSize(val_st, val_end - val_st));
}

// The lenient value [st, st + length): bytes, or str in text mode (checked UTF-8).
template <bool Text>
static inline PyObject *value_object(const char *st, size_t length)
{
    if (Text)
        return PyUnicode_DecodeUTF8(st, (Py_ssize_t)length, "strict");
    return PyBytes_FromStringAndSize(st, (Py_ssize_t)length);
}

// A value whose range holds CRLF line ends or comment lines is copied
// without them first.
template <bool Text>
static PyObject *cleaned_value_object(const dralvo::FieldValue &value)
{
    const size_t length = (size_t)(value.end - value.st);
    char *copy = (char *)PyMem_Malloc(length ? length : 1);
    if (!copy)
        return PyErr_NoMemory();
    PyObject *object = value_object<Text>(copy, dralvo::clean_value(value.st, value.end, copy));
    PyMem_Free(copy);
    return object;
}

// ---- where a stanza breaks the format ---------------------------------------

// 1 + the newlines before `at`: the line number of the byte there; or -1
// when `cancel` said stop (gigabytes before `at` take a second).
static long long line_at(const char *data, const char *at, const dralvo::CancelHook &cancel)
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

// Where the bytes a reader reads lie in the content, for the places its
// breaks give: a whole index, from its first byte, or a stream's window.
struct Place {
    const char *data;                // the whole index's first byte
    dralvo::StreamWindow *window;    // or the window the step reads, else null

    long long offset(const char *at) const
    {
        return window ? (long long)(window->offset() + (uint64_t)(at - window->begin()))
                      : (long long)(at - data);
    }
    // -1 when `cancel` said stop (a whole index counts its lines).
    long long line(const char *at, const dralvo::CancelHook &cancel) const
    {
        return window ? (long long)(1 + window->lines_before(at)) : line_at(data, at, cancel);
    }
};

static const ReadOutcome read_failed = {ReadStatus::failed, NULL, {}};

// The break `message` at the byte `at`; failed where the cancel hook
// stopped the count of lines (its exception then stands).
__attribute__((noinline, cold)) static ReadOutcome broken_at(const char *message, bool place_in_message,
                                                            const Place &place, const char *at,
                                                            const dralvo::CancelHook &cancel)
{
    const long long line = place.line(at, cancel);
    if (line < 0)
        return read_failed;
    return {ReadStatus::broken, NULL, {message, place_in_message, place.offset(at), line}};
}

// What the strict reader's `status` at the logical line `at` means.
__attribute__((noinline, cold)) static ReadOutcome strict_refusal(dralvo::StanzaStatus status,
                                                                 const char *at, const Place &place,
                                                                 const dralvo::CancelHook &cancel)
{
    switch (status) {
    case dralvo::StanzaStatus::leading_blank:
        return broken_at("Fuckup", false, place, at, cancel);   // fixed text: docs/api.md#fixed-texts
    case dralvo::StanzaStatus::no_colon:
        // Only a stanza's first line can be empty: the newline before it
        // would have ended the stanza otherwise.
        return broken_at(*at == '\n' ? "Blank line where a stanza should start, at %s"
                                     : "Line without colon at %s",
                         true, place, at, cancel);
    case dralvo::StanzaStatus::unterminated:
        return broken_at("Stanza without end at %s", true, place, at, cancel);
    default:
        return read_failed;   // the sink's exception, or the cancel hook's
    }
}

// What the lenient reader's `status` at the line `at` means; `sink_break`
// is what the sink found wrong with a field (text mode), if anything.
__attribute__((noinline, cold)) static ReadOutcome
lenient_refusal(dralvo::LenientStatus status, const char *at, const FormatBreak &sink_break,
                const Place &place, const dralvo::CancelHook &cancel)
{
    switch (status) {
    case dralvo::LenientStatus::leading_blank:
        return broken_at("Continuation line where a stanza should start, at %s", true, place, at,
                         cancel);
    case dralvo::LenientStatus::no_colon:
        return broken_at("Line without colon at %s", true, place, at, cancel);
    case dralvo::LenientStatus::sink_failed:
        if (sink_break.message)
            return {ReadStatus::broken, NULL, sink_break};
        return read_failed;   // the interpreter's exception, or the cancel hook's
    case dralvo::LenientStatus::incomplete:   // the whole content is there: never
        PyErr_SetString(PyExc_SystemError, "lenient step ran out of content");
        return read_failed;
    default:
        return read_failed;   // the cancel hook's exception
    }
}

// ---- the sinks ----------------------------------------------------------------

// The strict reader's sink: each field into the dict.
struct StrictSink {
    Parser *self;
    PyObject *dict;

    bool operator()(const char *key_st, const dralvo::LineSplit<KeyRef> &split, const char *val_st,
                    const char *val_end) const
    {
        return insert_dict(self, dict, split.known, key_st, split.colon, val_st, val_end) == 0;
    }
};

// The lenient reader's sink, over the bytes at `place`: values trimmed as
// apt gives them, bytes or (Text) str. In text mode a key or value that is
// not UTF-8 (the value's comment lines aside, which it does not hold) stops
// the stanza, with the break at its first bad byte in `*broken`.
template <bool Text>
struct LenientSink {
    Parser *self;
    PyObject *dict;
    Place place;
    const dralvo::CancelHook &cancel;
    FormatBreak *broken;

    bool operator()(const char *key_st, const dralvo::LineSplit<KeyRef> &split,
                    const dralvo::FieldValue &value) const
    {
        if (Text && !valid_text(key_st, split.colon, value))
            return false;
        KeyRef key;
        if (key_for(self, split.known, key_st, split.colon, &key) < 0)
            return false;
        if (!key.object)
            return true;   // a field the filter leaves out: read and checked, but no objects
        PyObject *object = value.cleaned ? cleaned_value_object<Text>(value)
                                         : value_object<Text>(value.st, (size_t)(value.end - value.st));
        return store_field(dict, key, object) == 0;
    }

    bool valid_text(const char *key_st, const char *key_end, const dralvo::FieldValue &value) const
    {
        int64_t bad = dralvo::first_invalid_utf8(key_st, (size_t)(key_end - key_st));
        const char *at = bad >= 0 ? key_st + bad : NULL;
        if (!at && (bad = dralvo::first_invalid_utf8_of_value(value)) >= 0)
            at = value.st + bad;
        if (!at)
            return true;
        const ReadOutcome found = broken_at("Invalid UTF-8 at %s", true, place, at, cancel);
        if (found.status == ReadStatus::broken)
            *broken = found.broken;
        return false;
    }
};

// ---- the readers' bodies --------------------------------------------------------

template <class Newlines>
static inline ReadOutcome strict_whole(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    if (dralvo::stanza_iteration_done(self->data, self->size, self->pos))
        return {ReadStatus::end, self->pos, {}};
    const dralvo::StanzaResult r = dralvo::parse_record<Newlines>(
        self->pos, self->data + self->size, StrictSink{self, dict}, self->keys, cancel);
    if (r.status == dralvo::StanzaStatus::ok)
        return {ReadStatus::stanza, r.next, {}};
    return strict_refusal(r.status, r.line, Place{self->data, NULL}, cancel);
}

template <bool Text, class Newlines>
static inline ReadOutcome lenient_whole(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    const Place place = {self->data, NULL};
    FormatBreak sink_break = {};
    const dralvo::ContentWindow window = {self->data, self->size, true};
    const dralvo::LenientResult r = dralvo::read_lenient_stanza<Newlines>(
        window, self->pos - self->data, LenientSink<Text>{self, dict, place, cancel, &sink_break},
        self->keys, cancel);
    if (r.status == dralvo::LenientStatus::ok)
        return {ReadStatus::stanza, self->data + r.next, {}};
    if (r.status == dralvo::LenientStatus::end)
        return {ReadStatus::end, self->data + self->size, {}};
    return lenient_refusal(r.status, self->data + r.line, sink_break, place, cancel);
}

// What both streamed readers do around the core's: `read(window)` reads the
// stanza at the window's position, and a stanza that runs past the window is
// read again, whole, once the decoder has made the window longer; `refused`
// turns any other step into the outcome.
template <class Read, class Refused>
static inline ReadOutcome from_stream(Parser *self, PyObject *dict, Read &&read, Refused &&refused)
{
    for (;;) {
        const auto s = read(*self->stream);
        switch (s.step) {
        case dralvo::StreamedStep::stanza:
            return {ReadStatus::stanza, NULL, {}};
        case dralvo::StreamedStep::done:
            return {ReadStatus::end, NULL, {}};
        case dralvo::StreamedStep::need_more:
            PyDict_Clear(dict);   // what the stanza's first part gave is read again
            if (extend_stream(self) < 0)
                return read_failed;
            continue;
        default:
            return refused(s, *self->stream);
        }
    }
}

template <class Newlines>
static inline ReadOutcome strict_streamed(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    return from_stream(
        self, dict,
        [&](dralvo::StreamWindow &window) {
            return dralvo::read_streamed_stanza<Newlines>(window, StrictSink{self, dict}, self->keys,
                                                          cancel);
        },
        [&](const dralvo::StreamedStanza &s, dralvo::StreamWindow &window) {
            if (s.step == dralvo::StreamedStep::invalid) {
                PyErr_SetString(PyExc_RuntimeError, "File not valid");   // fixed text: docs/api.md#fixed-texts
                return read_failed;
            }
            if (s.step == dralvo::StreamedStep::armour) {   // the lenient reader's alone
                PyErr_SetString(PyExc_SystemError, "strict step met armour");
                return read_failed;
            }
            return strict_refusal(s.result.status, s.result.line, Place{window.begin(), &window}, cancel);
        });
}

template <bool Text, class Newlines>
static inline ReadOutcome lenient_streamed(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    FormatBreak sink_break = {};
    return from_stream(
        self, dict,
        [&](dralvo::StreamWindow &window) {
            const Place place = {window.begin(), &window};
            return dralvo::read_streamed_lenient_stanza<Newlines>(
                window, LenientSink<Text>{self, dict, place, cancel, &sink_break}, self->keys, cancel);
        },
        [&](const dralvo::StreamedLenient &s, dralvo::StreamWindow &window) {
            const Place place = {window.begin(), &window};
            if (s.step == dralvo::StreamedStep::armour)
                return broken_at("Signed message after unsigned text at %s", true, place,
                                 window.begin() + s.armour, cancel);
            if (s.step == dralvo::StreamedStep::error)
                return lenient_refusal(s.result.status, window.begin() + s.result.line, sink_break,
                                       place, cancel);
            PyErr_SetString(PyExc_SystemError, "lenient step met the strict end");   // invalid: never
            return read_failed;
        });
}

// ---- the readers -------------------------------------------------------------------

// The wide readers are compiled for AVX2 as a whole, so that the block scan
// is inlined where each line's end is asked for instead of called out of
// line, and the sink with it.
#if DRALVO_WIDE_SCAN
#define WIDE_READER __attribute__((target("avx2"), flatten))
typedef dralvo::WideNewlines<dralvo::Avx2Block> Avx2Newlines;
#endif

static ReadOutcome read_without_index(Parser *, PyObject *, const dralvo::CancelHook &)
{
    PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
    return read_failed;
}

static ReadOutcome read_strict_whole_memchr(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    return strict_whole<dralvo::MemchrNewlines>(self, dict, cancel);
}

static ReadOutcome read_strict_streamed_memchr(Parser *self, PyObject *dict,
                                               const dralvo::CancelHook &cancel)
{
    return strict_streamed<dralvo::MemchrNewlines>(self, dict, cancel);
}

static ReadOutcome read_lenient_whole_bytes_memchr(Parser *self, PyObject *dict,
                                                   const dralvo::CancelHook &cancel)
{
    return lenient_whole<false, dralvo::MemchrNewlines>(self, dict, cancel);
}

static ReadOutcome read_lenient_whole_text_memchr(Parser *self, PyObject *dict,
                                                  const dralvo::CancelHook &cancel)
{
    return lenient_whole<true, dralvo::MemchrNewlines>(self, dict, cancel);
}

static ReadOutcome read_lenient_streamed_bytes_memchr(Parser *self, PyObject *dict,
                                                      const dralvo::CancelHook &cancel)
{
    return lenient_streamed<false, dralvo::MemchrNewlines>(self, dict, cancel);
}

static ReadOutcome read_lenient_streamed_text_memchr(Parser *self, PyObject *dict,
                                                     const dralvo::CancelHook &cancel)
{
    return lenient_streamed<true, dralvo::MemchrNewlines>(self, dict, cancel);
}

#if DRALVO_WIDE_SCAN
WIDE_READER static ReadOutcome read_strict_whole_avx2(Parser *self, PyObject *dict,
                                                      const dralvo::CancelHook &cancel)
{
    return strict_whole<Avx2Newlines>(self, dict, cancel);
}

WIDE_READER static ReadOutcome read_strict_streamed_avx2(Parser *self, PyObject *dict,
                                                         const dralvo::CancelHook &cancel)
{
    return strict_streamed<Avx2Newlines>(self, dict, cancel);
}

WIDE_READER static ReadOutcome read_lenient_whole_bytes_avx2(Parser *self, PyObject *dict,
                                                             const dralvo::CancelHook &cancel)
{
    return lenient_whole<false, Avx2Newlines>(self, dict, cancel);
}

WIDE_READER static ReadOutcome read_lenient_whole_text_avx2(Parser *self, PyObject *dict,
                                                            const dralvo::CancelHook &cancel)
{
    return lenient_whole<true, Avx2Newlines>(self, dict, cancel);
}

WIDE_READER static ReadOutcome read_lenient_streamed_bytes_avx2(Parser *self, PyObject *dict,
                                                                const dralvo::CancelHook &cancel)
{
    return lenient_streamed<false, Avx2Newlines>(self, dict, cancel);
}

WIDE_READER static ReadOutcome read_lenient_streamed_text_avx2(Parser *self, PyObject *dict,
                                                               const dralvo::CancelHook &cancel)
{
    return lenient_streamed<true, Avx2Newlines>(self, dict, cancel);
}
#define AVX2_OR_MEMCHR(reader) reader##_avx2
#else
#define AVX2_OR_MEMCHR(reader) reader##_memchr   // never chosen: the scanner is memchr here
#endif

// ---- which reader a parser runs ---------------------------------------------

// [lenient][streamed][text][avx2]; strict framing has no text mode.
static const StanzaReader readers[2][2][2][2] = {
    {
        {{read_strict_whole_memchr, AVX2_OR_MEMCHR(read_strict_whole)},
         {read_strict_whole_memchr, AVX2_OR_MEMCHR(read_strict_whole)}},
        {{read_strict_streamed_memchr, AVX2_OR_MEMCHR(read_strict_streamed)},
         {read_strict_streamed_memchr, AVX2_OR_MEMCHR(read_strict_streamed)}},
    },
    {
        {{read_lenient_whole_bytes_memchr, AVX2_OR_MEMCHR(read_lenient_whole_bytes)},
         {read_lenient_whole_text_memchr, AVX2_OR_MEMCHR(read_lenient_whole_text)}},
        {{read_lenient_streamed_bytes_memchr, AVX2_OR_MEMCHR(read_lenient_streamed_bytes)},
         {read_lenient_streamed_text_memchr, AVX2_OR_MEMCHR(read_lenient_streamed_text)}},
    },
};

// Asked once per process (a static's first use is thread-safe, and every
// interpreter gets the same answer).
static bool scanner_is_avx2()
{
#if DRALVO_WIDE_SCAN
    static const bool avx2 = dralvo::cpu_has_avx2();
    return avx2;
#else
    return false;
#endif
}

void choose_stanza_reader(Parser *self)
{
    self->read = !has_index(self) ? read_without_index
                                  : readers[self->options.lenient][self->stream != NULL]
                                           [self->options.text][scanner_is_avx2()];
    self->guard_reads =
        self->content && owned_content(self->content).kind() == dralvo::SourceKind::mapped;
#if !DRALVO_PY3
    CallerBuffer *buffer = self->content ? owned_caller_buffer(self->content) : NULL;
    self->bytes_may_move = buffer && buffer->old_style;
#endif
}
