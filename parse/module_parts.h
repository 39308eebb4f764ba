// What each part of the module surface hands to module init (dralvo.cpp).
#ifndef DRALVO_MODULE_PARTS_H
#define DRALVO_MODULE_PARTS_H

#include "compat.h"

// parser_type.cpp: readies the Parser type and adds it to `module` as
// "Parser". 0, or -1 with the exception set.
int add_parser_type(PyObject *module);

// parser_fields.cpp: dralvo.open(filename, fields=None), a Parser on
// `filename` whose dicts hold only the fields named.
PyObject *open_parser(PyObject *module, PyObject *args, PyObject *kwds);
extern const char open_parser_doc[];

#endif
