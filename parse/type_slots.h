// A type of the module, described once by its slots (a PyType_Spec) and made
// the way each interpreter has it (module_state.h): from 3.12 a heap type of
// each module; before, a static type, filled from the same slots once per
// process.
#ifndef DRALVO_TYPE_SLOTS_H
#define DRALVO_TYPE_SLOTS_H

#include "module_state.h"

#if !DRALVO_PY3
// 2.7 has no type descriptions: the same two records, for the static types it fills.
typedef struct {
    int slot;
    void *pfunc;
} PyType_Slot;

typedef struct {
    const char *name;
    int basicsize;
    int itemsize;
    unsigned int flags;
    PyType_Slot *slots;
} PyType_Spec;
#endif

// The slot numbers the module's descriptions use (3's typeslots.h; 3.8 leaves out
// the buffer's, which its descriptions cannot give).
#ifndef Py_bf_getbuffer
#define Py_bf_getbuffer 1
#define Py_bf_releasebuffer 2
#endif
#ifndef Py_tp_dealloc
#define Py_tp_dealloc 52
#define Py_tp_doc 56
#define Py_tp_getset 73
#define Py_tp_init 60
#define Py_tp_iter 62
#define Py_tp_iternext 63
#define Py_tp_methods 64
#define Py_tp_new 65
#define Py_tp_repr 66
#define Py_tp_traverse 71
#define Py_tp_clear 51
#define Py_tp_free 74
#endif

// Flags a heap type adds to a static one's: static types were immutable, and
// one without tp_new could not be instantiated (a heap type inherits one).
#if DRALVO_MODULE_STATE
#define DRALVO_HEAP_TYPE_FLAGS Py_TPFLAGS_IMMUTABLETYPE
#define DRALVO_NO_INSTANCES_FLAGS Py_TPFLAGS_DISALLOW_INSTANTIATION
#else
#define DRALVO_HEAP_TYPE_FLAGS 0
#define DRALVO_NO_INSTANCES_FLAGS 0
#endif

// The type `description` gives, a new reference: from 3.12 a new heap type of
// `module`; else `storage`, filled and readied by the first call (a type
// with a buffer gets `buffer` for its table). Null with the exception set;
// a static type that failed is filled again by the next call.
PyTypeObject *make_type(PyObject *module, PyType_Spec *description, PyTypeObject *storage,
                        PyBufferProcs *buffer);

#endif
