// Every entry point module init (dralvo.cpp) wires into the module: the
// functions of its table, their doc strings, and the parts that add a type.
// A function named like the core's function it wraps is the core's name
// with `py_` before it (as CPython's _json.c names py_scanstring), so each
// name has one definition.
#ifndef DRALVO_ENTRY_POINTS_H
#define DRALVO_ENTRY_POINTS_H

#include "compat.h"

// ---- depends_function.cpp ------------------------------------------------

// parse_depends(line): METH_VARARGS, as the module's first function was.
PyObject *parse_depends(PyObject *self, PyObject *args);

// ---- parser_type.cpp -----------------------------------------------------

// Readies the Parser type and dralvo.ParseError and adds both to `module`.
// 0, or -1 with the exception set.
int add_parser_type(PyObject *module);

// ---- parser_open.cpp -----------------------------------------------------

// dralvo.open(filename, fields=None, text=False, max_size=...), a lenient
// Parser on `filename`.
PyObject *open_parser(PyObject *module, PyObject *args, PyObject *kwds);
extern const char open_parser_doc[];

// ---- relation_functions.cpp ----------------------------------------------

extern const char parse_relations_doc[];
extern const char version_compare_doc[];
extern const char version_key_doc[];

// METH_O: the version, bytes (or str on 3); its sort key, bytes.
PyObject *version_key(PyObject *self, PyObject *version);

// METH_O: the value, bytes (or str on 3).
PyObject *py_parse_relations(PyObject *self, PyObject *value);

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

// ---- checksum_function.cpp -----------------------------------------------

extern const char parse_checksums_doc[];

// METH_VARARGS | METH_KEYWORDS: parse_checksums(value, digest=None).
PyObject *py_parse_checksums(PyObject *self, PyObject *args, PyObject *kwds);

// Readies the FileEntry type and adds it to `module`. 0, or -1 with the
// exception set.
int add_checksum_parts(PyObject *module);

// ---- copy_rows_function.cpp ---------------------------------------------

extern const char copy_writer_doc[];
extern const char copy_stanza_doc[];
extern const char copy_take_doc[];

// The loader's COPY rows writer: METH_VARARGS, METH_VARARGS, METH_O.
PyObject *copy_writer(PyObject *self, PyObject *args);
PyObject *copy_stanza(PyObject *self, PyObject *args);
PyObject *copy_take(PyObject *self, PyObject *writer);

// ---- package_list_function.cpp -------------------------------------------

extern const char parse_package_list_doc[];

// METH_O: the value, bytes (or str on 3).
PyObject *py_parse_package_list(PyObject *self, PyObject *value);

// ---- install_function.cpp ------------------------------------------------

extern const char check_installability_doc[];

// METH_VARARGS | METH_KEYWORDS: check_installability(lists, architectures, ...).
PyObject *py_check_installability(PyObject *self, PyObject *args, PyObject *kwds);

#endif
