// dralvo: fast reader of Debian package index files (Packages, dpkg status).
//
// The module's main source: its doc string, its function table, the
// function parse_depends, and the module init that wires in the other parts
// of the module surface (module_parts.h). Only these files know the
// interpreter; the reading and tokenizing are the interpreter-free cores.
#include "compat.h"

#include <cstring>

#include "depends_tokenizer.h"
#include "module_parts.h"
#include "relation_functions.h"

// The distribution's version (pyproject.toml), given by both builds.
#ifndef DRALVO_VERSION
#error "DRALVO_VERSION is not defined: build with CMake or setup.py"
#endif

static const char module_doc[] = "Example module that creates an extension type.";   // fixed text

// ---- parse_depends -------------------------------------------------------

// Appends each token to `list` as made by `make_token`; 0, or -1 on failure.
template <class MakeToken>
static int do_parse_depends(PyObject *list, const char *line, Py_ssize_t length,
                            MakeToken make_token)
{
    bool ok = dralvo::tokenize_depends(line, line + length, [&](const char *st, const char *end) {
        PyObject *pkg = make_token(st, (Py_ssize_t)(end - st));
        if (!pkg)
            return false;
        int appended = PyList_Append(list, pkg);
        Py_DECREF(pkg);
        return appended == 0;
    });
    return ok ? 0 : -1;
}

static PyObject *parse_depends(PyObject *self, PyObject *args)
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
    if (!PyArg_Parse(value, text ? "s" : "y", &line))
        return NULL;
    list = PyList_New(0);
    if (!list)
        return NULL;
    int result = text ? do_parse_depends(list, line, (Py_ssize_t)strlen(line),
                                         [](const char *st, Py_ssize_t n) {
                                             return PyUnicode_DecodeUTF8(st, n, NULL);
                                         })
                      : do_parse_depends(list, line, PyBytes_GET_SIZE(value),
                                         PyBytes_FromStringAndSize);
#else
    if (!PyArg_ParseTuple(args, "s", &line))
        return NULL;
    list = PyList_New(0);
    if (!list)
        return NULL;
    int result = do_parse_depends(list, line, (Py_ssize_t)strlen(line),
                                  PyBytes_FromStringAndSize);
#endif
    if (result < 0) {
        Py_DECREF(list);
        return NULL;
    }
    return list;
}

static PyMethodDef module_methods[] = {
    {"parse_depends", (PyCFunction)parse_depends, METH_VARARGS,
     "Parse a Depends: line."},   // fixed text
    {"parse_relations", (PyCFunction)parse_relations, METH_O, parse_relations_doc},
    {"version_compare", (PyCFunction)(void (*)(void))version_compare, DRALVO_VERSION_COMPARE_FLAGS,
     version_compare_doc},
    {"open", (PyCFunction)(void (*)(void))open_parser, METH_VARARGS | METH_KEYWORDS, open_parser_doc},
    {NULL, NULL, 0, NULL},
};

// ---- module init ---------------------------------------------------------

#if DRALVO_PY3
static struct PyModuleDef dralvo_module = {
    PyModuleDef_HEAD_INIT, "dralvo", module_doc, 0, module_methods, NULL, NULL, NULL, NULL,
};

// 3.8's PyMODINIT_FUNC, like 2.7's, does not export the symbol from a
// hidden-visibility build (3.9's does).
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_dralvo(void)
{
    PyObject *module = PyModule_Create(&dralvo_module);
    if (!module)
        return NULL;
    if (PyModule_AddStringConstant(module, "__version__", DRALVO_VERSION) < 0 ||
        add_parser_type(module) < 0 || add_relation_parts(module) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
#else
// 2.7's PyMODINIT_FUNC does not export the symbol from a hidden-visibility build.
extern "C" __attribute__((visibility("default"))) void initdralvo(void)
{
    PyObject *module = Py_InitModule4("dralvo", module_methods, (char *)module_doc, NULL,
                                      PYTHON_API_VERSION);
    if (!module || PyModule_AddStringConstant(module, "__version__", DRALVO_VERSION) < 0)
        return;
    // A failure leaves its exception set: the import fails.
    if (add_parser_type(module) == 0)
        add_relation_parts(module);
}
#endif
