// parse_relations, version_compare and the Relation type: the module entry
// points over relation_tokenizer.h and version_compare.h.
#ifndef DRALVO_RELATION_FUNCTIONS_H
#define DRALVO_RELATION_FUNCTIONS_H

#include "compat.h"

extern const char parse_relations_doc[];
extern const char version_compare_doc[];

// METH_O: the value, bytes (or str on 3).
PyObject *parse_relations(PyObject *self, PyObject *value);

// METH_FASTCALL on 3, METH_VARARGS on 2.7.
#if DRALVO_PY3
#define DRALVO_VERSION_COMPARE_FLAGS METH_FASTCALL
PyObject *version_compare(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
#else
#define DRALVO_VERSION_COMPARE_FLAGS METH_VARARGS
PyObject *version_compare(PyObject *self, PyObject *args);
#endif

// Readies the Relation type and the shared strings, and adds "Relation" to
// `module`. 0, or -1 with the exception set.
int add_relation_parts(PyObject *module);

#endif
