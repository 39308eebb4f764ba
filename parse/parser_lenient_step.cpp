// The lenient step: one stanza of any deb822 file per call (lenient_reader.h),
// its values trimmed as apt gives them, as bytes or, in text mode, as str.
#include "parser_record.h"

#include "lenient_reader.h"
#include "stanza_keys.h"
#include "utf8_check.h"

// As the strict step's: a presized dict is wasted room when the next stanza
// is small.
static const Py_ssize_t max_presize = 64;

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

// Text mode: true when [st, end) is UTF-8; else false with ParseError at
// the first byte that is not.
static bool check_text(Parser *self, const char *st, const char *end,
                       const dralvo::CancelHook &cancel)
{
    const int64_t bad = dralvo::first_invalid_utf8(st, (size_t)(end - st));
    if (bad < 0)
        return true;
    const char *at = st + bad;
    const long long line = line_number(self->data, at, cancel);
    if (line >= 0)   // else the cancel hook's exception stands
        set_parse_error(self, "Invalid UTF-8 at %s", (long long)(at - self->data), line, true);
    return false;
}

// Inlined into the step, as the strict one's insert_dict is; text mode is a
// template argument, so the bytes step tests it once per stanza.
template <bool Text>
__attribute__((always_inline)) static inline int insert_field(Parser *self, PyObject *dict,
                                                              KeyRef known_key, const char *key_st,
                                                              const char *key_end,
                                                              const dralvo::FieldValue &value,
                                                              const dralvo::CancelHook &cancel)
{
    if (Text && (!check_text(self, key_st, key_end, cancel) ||
                 !check_text(self, value.st, value.end, cancel)))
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

// The stanza at the parser's position, its newlines found by `Newlines`.
template <class Newlines, bool Text>
static dralvo::LenientResult read_fields_with(Parser *self, PyObject *dict,
                                              const dralvo::CancelHook &cancel)
{
    const dralvo::ContentWindow window = {self->data, self->size, true};
    return dralvo::read_lenient_stanza<Newlines>(
        window, self->pos - self->data,
        [self, dict, &cancel](const char *key_st, const dralvo::LineSplit<KeyRef> &split,
                              const dralvo::FieldValue &value) {
            return insert_field<Text>(self, dict, split.known, key_st, split.colon, value, cancel) == 0;
        },
        [self](const char *line, const char *line_end) {
            return self->keys.split_line(line, line_end);
        },
        cancel);
}

template <bool Text>
static dralvo::LenientResult read_fields(Parser *self, PyObject *dict,
                                         const dralvo::CancelHook &cancel)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2)
        return read_fields_with<dralvo::WideNewlines<dralvo::Avx2Block>, Text>(self, dict, cancel);
#endif
    return read_fields_with<dralvo::MemchrNewlines, Text>(self, dict, cancel);
}

PyObject *read_lenient_stanza(Parser *self, PyObject *dict, const dralvo::CancelHook &cancel,
                              const char **next)
{
    const dralvo::LenientResult r = self->options.text ? read_fields<true>(self, dict, cancel)
                                                       : read_fields<false>(self, dict, cancel);
    const char *at = self->data + r.line;
    long long line = 0;
    if (r.status == dralvo::LenientStatus::leading_blank || r.status == dralvo::LenientStatus::no_colon) {
        line = line_number(self->data, at, cancel);
        if (line < 0)
            return NULL;   // the cancel hook's exception stands
    }
    switch (r.status) {
    case dralvo::LenientStatus::ok: {
        const Py_ssize_t fields = PyDict_Size(dict);
        *next = self->data + r.next;
        self->last_fields = fields < max_presize ? fields : max_presize;
        return dict;
    }
    case dralvo::LenientStatus::end:
        *next = self->data + self->size;
        return NULL;
    case dralvo::LenientStatus::leading_blank:
        set_parse_error(self, "Continuation line where a stanza should start, at %s",
                        r.line, line, true);
        return NULL;
    case dralvo::LenientStatus::no_colon:
        set_parse_error(self, "Line without colon at %s", r.line, line, true);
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
