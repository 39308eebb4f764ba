// The Python 2/3 differences, in one place: everything that includes this
// header is written once for both interpreters.
#ifndef DRALVO_COMPAT_H
#define DRALVO_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_MAJOR_VERSION < 3
#include <structseq.h>   // part of Python.h from 3.0
#endif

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

// A dict with room for about `size` entries. On 3.x a dict grows twice on
// the way to a stanza's 10 to 20 fields, and sizing it once saves a tenth of
// a pass; 2.7's dict grows once, and sizing it measured no gain there.
static inline PyObject *dict_new_presized(Py_ssize_t size)
{
#if PY_MAJOR_VERSION >= 3
    return _PyDict_NewPresized(size);
#else
    (void)size;
    return PyDict_New();
#endif
}

// An empty struct sequence of `type`, whose `size` fields are all visible:
// the type's allocator makes what PyStructSequence_New makes (zeroed slots)
// without its two lookups of the sizes in the type's dict, a tenth of a
// parse_relations pass. From 3.14 a tuple also caches its hash in a field
// that must start at -1, which only PyStructSequence_New knows.
static inline PyObject *structseq_new_visible(PyTypeObject *type, Py_ssize_t size)
{
#if PY_MAJOR_VERSION >= 3 && PY_VERSION_HEX < 0x030E0000
    return type->tp_alloc(type, size);
#else
    (void)size;
    return PyStructSequence_New(type);
#endif
}

// A struct sequence type, made whole or not at all: a module init that runs
// again after a failed one must find no half-made type. On 3 a heap type,
// which PyStructSequence_NewType makes whole or not at all (3.11 fails one of
// its allocations without a word: that is memory too). 2.7 has no heap struct
// sequences: `storage` is filled by PyStructSequence_InitType, which returns
// nothing and sets no exception when an allocation of its own fails. Its
// type is whole when ready with the sizes in its dict that
// PyStructSequence_New reads; a failed one is filled again from scratch by
// the next call (InitType starts from a copy of its template).
static inline PyTypeObject *new_struct_sequence_type(PyStructSequence_Desc *desc,
                                                     PyTypeObject *storage)
{
#if PY_MAJOR_VERSION >= 3
    (void)storage;
    PyTypeObject *type = PyStructSequence_NewType(desc);
    if (!type && !PyErr_Occurred())
        PyErr_NoMemory();
    return type;
#else
    PyStructSequence_InitType(storage, desc);
    bool whole = PyType_HasFeature(storage, Py_TPFLAGS_READY);
    const char *const sizes[] = {"n_sequence_fields", "n_fields", "n_unnamed_fields"};
    for (int i = 0; whole && i < 3; ++i)
        whole = PyDict_GetItemString(storage->tp_dict, sizes[i]) != NULL;
    if (whole)
        return storage;
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return NULL;
#endif
}

// A doc string that starts with its signature line: 3 shows the signature
// apart (inspect.signature, help()), while 2.7 would show the line as part of
// the text, so there the signature is left out.
#if PY_MAJOR_VERSION >= 3
#define SIGNATURE(text) text "\n--\n\n"
#else
#define SIGNATURE(text) ""
#endif

// Byte strings are written PyBytes_* throughout: 2.7's bytesobject.h maps
// those names to its PyString_* functions, so both interpreters run the same
// calls. Code that exists for 2.7 only (its filename argument, its module
// init) names the PyString_* functions directly.

#endif
