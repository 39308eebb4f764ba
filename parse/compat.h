// The Python 2/3 differences, in one place: everything that includes this
// header is written once for both interpreters.
#ifndef DRALVO_COMPAT_H
#define DRALVO_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define DRALVO_PY3 1
#define DRALVO_IOError PyExc_OSError
#else
#define DRALVO_PY3 0
#define DRALVO_IOError PyExc_IOError
#endif

// A dict store of a key whose hash the caller already holds, as CPython's own
// dicts use it internally: it skips asking the key. 3.13 moved
// _PyDict_SetItem_KnownHash into the internal headers, and 2.7 has none;
// there the plain store asks the key (a byte string, whose hash is cached).
#if PY_MAJOR_VERSION < 3
typedef long Py_hash_t;
#endif

static inline int dict_set_known_hash(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t hash)
{
#if PY_MAJOR_VERSION >= 3 && PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
    (void)hash;
    return PyDict_SetItem(dict, key, value);
#endif
}

// Byte strings are written PyBytes_* throughout: 2.7's bytesobject.h maps
// those names to its PyString_* functions, so both interpreters run the same
// calls. Code that exists for 2.7 only (its filename argument, its module
// init) names the PyString_* functions directly.

#endif
