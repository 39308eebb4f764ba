// dralvo: fast reader of Debian package index files (Packages, dpkg status).
//
// The module's main source: its doc string, its function table and the
// module init that wires in every entry point (entry_points.h). Only the
// files of parse/ know the interpreter; the reading, tokenizing and decoding
// are the interpreter-free library in core/.
#include "compat.h"

#include "decode/decompress.h"
#include "entry_points.h"
#include "module_state.h"

#include <cstring>

// The distribution's version (pyproject.toml), given by both builds.
#ifndef DRALVO_VERSION
#error "DRALVO_VERSION is not defined: build with CMake or setup.py"
#endif

static const char module_doc[] = "Example module that creates an extension type.";   // fixed text: docs/api.md#fixed-texts

static PyMethodDef module_methods[] = {
    {"parse_depends", (PyCFunction)parse_depends, METH_VARARGS,
     "Parse a Depends: line."},   // fixed text: docs/api.md#fixed-texts
    {"parse_relations", (PyCFunction)py_parse_relations, METH_O, parse_relations_doc},
    {"version_compare", (PyCFunction)(void (*)(void))version_compare, DRALVO_VERSION_COMPARE_FLAGS,
     version_compare_doc},
    {"version_key", (PyCFunction)version_key, METH_O, version_key_doc},
    {"open", (PyCFunction)(void (*)(void))open_parser, METH_VARARGS | METH_KEYWORDS, open_parser_doc},
    {"parse_checksums", (PyCFunction)(void (*)(void))py_parse_checksums, METH_VARARGS | METH_KEYWORDS,
     parse_checksums_doc},
    {"parse_package_list", (PyCFunction)py_parse_package_list, METH_O, parse_package_list_doc},
    {"check_installability", (PyCFunction)(void (*)(void))py_check_installability, METH_VARARGS | METH_KEYWORDS,
     check_installability_doc},
    {"_copy_writer", (PyCFunction)copy_writer, METH_VARARGS, copy_writer_doc},
    {"_copy_stanza", (PyCFunction)copy_stanza, METH_VARARGS, copy_stanza_doc},
    {"_copy_take", (PyCFunction)copy_take, METH_O, copy_take_doc},
    {NULL, NULL, 0, NULL},
};

// ---- module init ---------------------------------------------------------
//
// One exec function fills the module on every interpreter, with the types
// and objects of its state (module_state.h). Each part is made whole or not
// at all: from 3.12 a module whose exec failed goes, its state with it;
// before, the process's state keeps the parts made, and an init run again
// (in another interpreter, or after a failed one) makes only what is
// missing and never changes what another module already uses.

// __all__: every public name the module has once its parts are added, but
// `open`, which `from dralvo import *` would let shadow the builtin.
// 0, or -1 with the exception set.
static int add_public_names(PyObject *module)
{
    PyObject *names = PyList_New(0);
    PyObject *keys = names ? PyDict_Keys(PyModule_GetDict(module)) : NULL;
    if (!keys || PyList_Sort(keys) < 0) {
        Py_XDECREF(names);
        Py_XDECREF(keys);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        PyObject *name = PyList_GET_ITEM(keys, i);
#if DRALVO_PY3
        const char *text = PyUnicode_AsUTF8(name);
#else
        const char *text = PyString_AsString(name);
#endif
        if (!text || (text[0] != '_' && strcmp(text, "open") != 0 && PyList_Append(names, name) < 0)) {
            Py_DECREF(names);
            Py_DECREF(keys);
            return -1;
        }
    }
    Py_DECREF(keys);
    if (PyModule_AddObject(module, "__all__", names) < 0) {
        Py_DECREF(names);
        return -1;
    }
    return 0;
}

static int exec_module(PyObject *module)
{
    // gzip_inflate: the inflate this build decodes gzip with ("isa-l" or "zlib").
    if (PyModule_AddStringConstant(module, "__version__", DRALVO_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "gzip_inflate", dralvo::gzip_inflate_name()) < 0 ||
        add_parser_type(module) < 0 || add_relation_parts(module) < 0 ||
        add_checksum_parts(module) < 0 || add_public_names(module) < 0)
        return -1;
    return 0;
}

int visit_module_state(ModuleState *state, visitproc visit, void *arg)
{
    Py_VISIT(state->parser_type);
    Py_VISIT(state->content_type);
    Py_VISIT(state->parse_error);
    Py_VISIT(state->relation_type);
    Py_VISIT(state->file_entry_type);
    for (int i = 0; i < relation_op_count; ++i) {
        Py_VISIT(state->bytes_ops[i]);
        Py_VISIT(state->text_ops[i]);
    }
    return 0;
}

void clear_module_state(ModuleState *state)
{
    Py_CLEAR(state->parser_type);
    Py_CLEAR(state->content_type);
    Py_CLEAR(state->parse_error);
    Py_CLEAR(state->relation_type);
    Py_CLEAR(state->file_entry_type);
    for (int i = 0; i < relation_op_count; ++i) {
        Py_CLEAR(state->bytes_ops[i]);
        Py_CLEAR(state->text_ops[i]);
    }
}

#if DRALVO_MODULE_STATE
static int traverse_module(PyObject *module, visitproc visit, void *arg)
{
    return visit_module_state(module_state(module), visit, arg);
}

static int clear_module(PyObject *module)
{
    clear_module_state(module_state(module));
    return 0;
}

static void free_module(void *module)
{
    clear_module_state(module_state(static_cast<PyObject *>(module)));
}
#else
ModuleState process_state;
#endif

#if DRALVO_PY3
// Multi-phase init: the import system makes the module, then runs the exec
// slot. From 3.12 the module has its state and heap types, and so supports
// a GIL per interpreter.
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)exec_module},
#if DRALVO_MODULE_STATE
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, NULL},
};

#if DRALVO_MODULE_STATE
PyModuleDef dralvo_module = {
    PyModuleDef_HEAD_INIT, "dralvo", module_doc, sizeof(ModuleState), module_methods,
    module_slots, traverse_module, clear_module, free_module,
};
#else
static PyModuleDef dralvo_module = {
    PyModuleDef_HEAD_INIT, "dralvo", module_doc, 0, module_methods, module_slots, NULL, NULL, NULL,
};
#endif

// 3.8's PyMODINIT_FUNC, like 2.7's, does not export the symbol from a
// hidden-visibility build (3.9's does).
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_dralvo(void)
{
    return PyModuleDef_Init(&dralvo_module);
}
#else
// 2.7's PyMODINIT_FUNC does not export the symbol from a hidden-visibility build.
extern "C" __attribute__((visibility("default"))) void initdralvo(void)
{
    PyObject *module = Py_InitModule4("dralvo", module_methods, (char *)module_doc, NULL,
                                      PYTHON_API_VERSION);
    if (module && exec_module(module) == 0)
        return;
    // Py_InitModule4 puts the module in sys.modules first, where 2.7's
    // import leaves it after a failed init (its own, or exec_module's): a
    // retried import would find it half made. The failure's exception stays.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_DelItemString(PyImport_GetModuleDict(), "dralvo") < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}
#endif
