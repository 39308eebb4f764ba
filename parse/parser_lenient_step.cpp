// The lenient step: one stanza of any deb822 file per call (lenient_reader.h),
// its values trimmed as apt gives them, as bytes or, in text mode, as str.
#include "parser_record.h"

#include "lenient_reader.h"
#include "stanza_keys.h"
#include "stream/streamed_lenient.h"
#include "utf8_check.h"

// The value [st, st + length): bytes, or str in text mode (checked UTF-8).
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

// Where the bytes a step reads lie in the content, for the places its
// errors give: a whole index, from its first byte, or a stream's window.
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
        return window ? (long long)(1 + window->lines_before(at)) : line_number(data, at, cancel);
    }
};

// Text mode: false with ParseError for the byte at `at`, which is not UTF-8.
static bool invalid_text(Parser *self, const Place &place, const char *at,
                         const dralvo::CancelHook &cancel)
{
    const long long line = place.line(at, cancel);
    if (line >= 0)   // else the cancel hook's exception stands
        set_parse_error(self, "Invalid UTF-8 at %s", place.offset(at), line, true);
    return false;
}

// Text mode: true when the key and the value are UTF-8 (the value's comment
// lines aside, which it does not hold); else false with ParseError at the
// first byte that is not.
static bool check_text(Parser *self, const Place &place, const char *key_st, const char *key_end,
                       const dralvo::FieldValue &value, const dralvo::CancelHook &cancel)
{
    int64_t bad = dralvo::first_invalid_utf8(key_st, (size_t)(key_end - key_st));
    if (bad >= 0)
        return invalid_text(self, place, key_st + bad, cancel);
    bad = dralvo::first_invalid_utf8_of_value(value);
    return bad < 0 || invalid_text(self, place, value.st + bad, cancel);
}

// Inlined into the step, as the strict one's insert_dict is; text mode is a
// template argument, so the bytes step tests it once per stanza.
template <bool Text>
__attribute__((always_inline)) static inline int insert_field(Parser *self, const Place &place,
                                                              PyObject *dict, KeyRef known_key,
                                                              const char *key_st, const char *key_end,
                                                              const dralvo::FieldValue &value,
                                                              const dralvo::CancelHook &cancel)
{
    if (Text && !check_text(self, place, key_st, key_end, value, cancel))
        return -1;
    KeyRef key;
    if (key_for(self, known_key, key_st, key_end, &key) < 0)
        return -1;
    if (!key.object)
        return 0;   // a field the filter leaves out: read and checked, but no objects
    PyObject *object = value.cleaned ? cleaned_value_object<Text>(value)
                                     : value_object<Text>(value.st, (size_t)(value.end - value.st));
    int result = -1;
    if (object)
        result = dict_set_known_hash(dict, key.object, object, key.hash);
    Py_DECREF(key.object);
    Py_XDECREF(object);
    return result;
}

// The sink and colon finder of the lenient step, over the bytes at `place`.
template <bool Text>
struct LenientSink {
    Parser *self;
    PyObject *dict;
    Place place;
    const dralvo::CancelHook &cancel;

    bool operator()(const char *key_st, const dralvo::LineSplit<KeyRef> &split,
                    const dralvo::FieldValue &value) const
    {
        return insert_field<Text>(self, place, dict, split.known, key_st, split.colon, value, cancel) == 0;
    }
};

struct LenientSplit {
    Parser *self;

    dralvo::LineSplit<KeyRef> operator()(const char *line, const char *line_end) const
    {
        return self->keys.split_line(line, line_end);
    }
};

// The stanza at the parser's position, its newlines found by `Newlines`.
template <class Newlines, bool Text>
static dralvo::LenientResult read_fields_with(Parser *self, PyObject *dict,
                                              const dralvo::CancelHook &cancel)
{
    const dralvo::ContentWindow window = {self->data, self->size, true};
    return dralvo::read_lenient_stanza<Newlines>(window, self->pos - self->data,
                                                 LenientSink<Text>{self, dict, {self->data, NULL}, cancel},
                                                 LenientSplit{self}, cancel);
}

#if DRALVO_WIDE_SCAN
// The wide step compiled for AVX2 as a whole, so that the block scan is
// inlined where each line's end is asked for instead of called out of line,
// and the sink with it.
template <bool Text>
__attribute__((target("avx2"), flatten)) static dralvo::LenientResult
read_lenient_fields_avx2(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    return read_fields_with<dralvo::WideNewlines<dralvo::Avx2Block>, Text>(self, dict, cancel);
}
#endif

template <bool Text>
static dralvo::LenientResult read_fields(Parser *self, PyObject *dict,
                                         const dralvo::CancelHook &cancel)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2)
        return read_lenient_fields_avx2<Text>(self, dict, cancel);
#endif
    return read_fields_with<dralvo::MemchrNewlines, Text>(self, dict, cancel);
}

// The error of a stanza the lenient reader refused at `at` (unless the
// cancel hook stopped the count of lines, its exception then standing).
static void set_lenient_error(Parser *self, dralvo::LenientStatus status, const Place &place,
                              const char *at, const dralvo::CancelHook &cancel)
{
    const long long line = place.line(at, cancel);
    if (line < 0)
        return;
    if (status == dralvo::LenientStatus::leading_blank)
        set_parse_error(self, "Continuation line where a stanza should start, at %s",
                        place.offset(at), line, true);
    else
        set_parse_error(self, "Line without colon at %s", place.offset(at), line, true);
}

PyObject *read_lenient_stanza(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel,
                              const char **next)
{
    const dralvo::LenientResult r = self->options.text ? read_fields<true>(self, dict, cancel)
                                                       : read_fields<false>(self, dict, cancel);
    switch (r.status) {
    case dralvo::LenientStatus::ok: {
        *next = self->data + r.next;
        note_field_count(self, dict);
        return dict;
    }
    case dralvo::LenientStatus::end:
        *next = self->data + self->size;
        return NULL;
    case dralvo::LenientStatus::leading_blank:
    case dralvo::LenientStatus::no_colon:
        set_lenient_error(self, r.status, Place{self->data, NULL}, self->data + r.line, cancel);
        return NULL;
    case dralvo::LenientStatus::incomplete:   // the whole content is there: never
        PyErr_SetString(PyExc_SystemError, "lenient step ran out of content");
        return NULL;
    case dralvo::LenientStatus::sink_failed:
    case dralvo::LenientStatus::cancelled:
        return NULL;   // the exception is the sink's, or the cancel hook's
    }
    return NULL;
}

// The stanza at a stream's position, from the chunks decoded so far, and the
// next ones where it spans them.
template <class Newlines, bool Text>
static PyObject *read_streamed_with(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    for (;;) {
        dralvo::StreamWindow &window = *self->stream;
        const Place place = {window.begin(), &window};
        const dralvo::StreamedLenient s = dralvo::read_streamed_lenient_stanza<Newlines>(
            window, LenientSink<Text>{self, dict, place, cancel}, LenientSplit{self}, cancel);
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
        case dralvo::StreamedStep::armour: {
            const char *at = window.begin() + s.armour;
            set_parse_error(self, "Signed message after unsigned text at %s", place.offset(at),
                            place.line(at, cancel), true);
            return NULL;
        }
        case dralvo::StreamedStep::error:
            if (s.result.status == dralvo::LenientStatus::leading_blank ||
                s.result.status == dralvo::LenientStatus::no_colon)
                set_lenient_error(self, s.result.status, place, window.begin() + s.result.line, cancel);
            return NULL;   // else the sink's error, or the cancel hook's
        case dralvo::StreamedStep::invalid:
            break;   // the strict reader's
        }
        return NULL;
    }
}

template <class Newlines>
static PyObject *read_streamed_text_or_bytes(Parser *self, PyObject *dict,
                                             const dralvo::CancelHook &cancel)
{
    return self->options.text ? read_streamed_with<Newlines, true>(self, dict, cancel)
                              : read_streamed_with<Newlines, false>(self, dict, cancel);
}

#if DRALVO_WIDE_SCAN
// As read_lenient_fields_avx2, over a stream.
__attribute__((target("avx2"), flatten)) static PyObject *
read_lenient_streamed_avx2(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
    return read_streamed_text_or_bytes<dralvo::WideNewlines<dralvo::Avx2Block>>(self, dict, cancel);
}
#endif

PyObject *read_streamed_lenient_stanza(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2)
        return read_lenient_streamed_avx2(self, dict, cancel);
#endif
    return read_streamed_text_or_bytes<dralvo::MemchrNewlines>(self, dict, cancel);
}
