#include "table_value.h"

#include <cstring>

bool table_value(PyObject *value, const char *function, TableValue *out)
{
    if (PyBytes_Check(value)) {
        *out = {PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), false};
        return true;
    }
#if DRALVO_PY3
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        // The UTF-8 form is cached in the str object, so `data` is not freed here and lives as
        // long as `value`. A lone surrogate has no such form and fails with the exception already
        // set.
        const char *data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data)
            return false;
        *out = {data, size, true};
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument must be str or bytes, not %.200s", function,
                 Py_TYPE(value)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %.200s", function,
                 Py_TYPE(value)->tp_name);
#endif
    return false;
}

PyObject *table_string(dralvo::ByteRange range, bool text)
{
    const Py_ssize_t n = (Py_ssize_t)range.size();
#if DRALVO_PY3
    if (text) {
        bool ascii = true;
        for (const char *p = range.begin; p < range.end; ++p)
            ascii = ascii && !(*p & 0x80);
        // PyUnicode_New with 127 lays out one byte per character, so the memcpy below is valid
        // only for pure ASCII; an empty range passes too and gives an empty str.
        if (!ascii)
            return PyUnicode_DecodeUTF8(range.begin, n, "strict");
        // Digests, sizes and most names: a plain copy, no decoding.
        PyObject *s = PyUnicode_New(n, 127);
        if (s)
            std::memcpy(PyUnicode_DATA(s), range.begin, (size_t)n);
        return s;
    }
#else
    (void)text;
#endif
    return PyBytes_FromStringAndSize(range.begin, n);
}

// A 2.7 caller gets int, the type its own numbers have, where it fits.
PyObject *size_object(uint64_t size)
{
#if !DRALVO_PY3
    if (size <= (uint64_t)LONG_MAX)
        return PyInt_FromLong((long)size);
#endif
    return PyLong_FromUnsignedLongLong((unsigned long long)size);
}

void set_table_error(const char *message, size_t offset, size_t line)
{
    PyObject *error = PyObject_CallFunction(PyExc_ValueError, (char *)"s", message);
    PyObject *offset_object = NULL, *line_object = NULL;
    if (error) {
        offset_object = size_object(offset);
        line_object = size_object(line);
    }
    if (error && offset_object && line_object &&
        PyObject_SetAttrString(error, "offset", offset_object) == 0 &&
        PyObject_SetAttrString(error, "line", line_object) == 0)
        PyErr_SetObject(PyExc_ValueError, error);
    Py_XDECREF(error);
    Py_XDECREF(offset_object);
    Py_XDECREF(line_object);
}
