// What the parts of the module share: its types, ParseError, and the strings
// parse_relations hands out.
//
// From 3.12 each module object has its own, in its state: one per
// interpreter, so that isolated subinterpreters (each with a GIL and an
// allocator of its own) import and use dralvo side by side, in threads.
// Before 3.12 (and on 2.7) the types are static and there is one state, the
// process's, made by the first init and shared by every module made after:
// the interpreters there share one GIL and one allocator, and 3.8 to 3.10
// cannot find a module from a type (PyType_GetModuleByDef arrived in 3.11).
#ifndef DRALVO_MODULE_STATE_H
#define DRALVO_MODULE_STATE_H

#include "compat.h"

#define DRALVO_MODULE_STATE (PY_VERSION_HEX >= 0x030C0000)

enum { relation_op_count = 6 };

struct ModuleState {
    PyTypeObject *parser_type;
    PyTypeObject *content_type;   // the owner of a parser's bytes (content_owner.h)
    PyObject *parse_error;
    PyTypeObject *relation_type;
    PyTypeObject *file_entry_type;
    // The empty string and the operators, as bytes and (on 3) as str; index
    // 0 of each is the empty string.
    PyObject *bytes_ops[relation_op_count];
    PyObject *text_ops[relation_op_count];
};

// Calls `visit` on every object the state holds (for the collector).
int visit_module_state(ModuleState *state, visitproc visit, void *arg);

// Drops every object the state holds.
void clear_module_state(ModuleState *state);

#if DRALVO_MODULE_STATE
extern PyModuleDef dralvo_module;

inline ModuleState *module_state(PyObject *module)
{
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// The state of the module that made `type`, or a base of it: a Parser
// subclass finds its module through its bases.
inline ModuleState *type_state(PyTypeObject *type)
{
    return module_state(PyType_GetModuleByDef(type, &dralvo_module));
}
#else
extern ModuleState process_state;

inline ModuleState *module_state(PyObject *)
{
    return &process_state;
}

inline ModuleState *type_state(PyTypeObject *)
{
    return &process_state;
}
#endif

#endif
