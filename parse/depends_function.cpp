// parse_depends: the module function over the Depends tokenizer
// (depends_tokenizer.h), the module's first.
#include "compat.h"

#include <cstring>

#include "depends_tokenizer.h"
#include "entry_points.h"

// Appends each token to `list` as made by `make_token`; 0, or -1 on failure.
template <class MakeToken>
static int do_parse_depends(PyObject *list, const char *line, Py_ssize_t length,
                            MakeToken make_token)
{
    bool ok = dralvo::tokenize_depends(line, line + length, [&](const char *st, const char *end) {
        PyObject *pkg = make_token(st, (Py_ssize_t)(end - st));
        // False stops the work with the Python exception already set by whichever call failed, so
        // nothing here sets one.
        if (!pkg)
            return false;
        int appended = PyList_Append(list, pkg);
        // PyList_Append takes its own reference, so ours is dropped whether or not the append
        // worked; otherwise every token would leak.
        Py_DECREF(pkg);
        return appended == 0;
    });
    return ok ? 0 : -1;
}

PyObject *parse_depends(PyObject *self, PyObject *args)
{
    (void)self;
    const char *line;
    PyObject *list;
#if DRALVO_PY3
    // Same type out as in: bytes give bytes, str (as UTF-8) gives str.
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O:parse_depends", &value))
        return NULL;
    bool text = PyUnicode_Check(value);
    if (!text && !PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "parse_depends() argument must be str or bytes, not %.200s",
                     Py_TYPE(value)->tp_name);
        return NULL;
    }
    // `line` points into `value`'s own storage, which `args` keeps alive during the call. Both
    // formats reject an embedded NUL with an exception, so the text ends at its first NUL.
    if (!PyArg_Parse(value, text ? "s" : "y", &line))
        return NULL;
    list = PyList_New(0);
    if (!list)
        return NULL;
    // The strict decoder (NULL errors) fails the whole call if a token is not valid UTF-8 by
    // itself.
    int result = text ? do_parse_depends(list, line, (Py_ssize_t)strlen(line),
                                         [](const char *st, Py_ssize_t n) {
                                             return PyUnicode_DecodeUTF8(st, n, NULL);
                                         })
                      : do_parse_depends(list, line, PyBytes_GET_SIZE(value),
                                         PyBytes_FromStringAndSize);
#else
    // Python 2's "s" also takes unicode, through the default encoding, yet the tokens come back as
    // byte strings.
    if (!PyArg_ParseTuple(args, "s", &line))
        return NULL;
    list = PyList_New(0);
    if (!list)
        return NULL;
    int result = do_parse_depends(list, line, (Py_ssize_t)strlen(line),
                                  PyBytes_FromStringAndSize);
#endif
    // Dropping the list also releases the tokens already appended, so the caller never gets a
    // partial result.
    if (result < 0) {
        Py_DECREF(list);
        return NULL;
    }
    return list;
}
