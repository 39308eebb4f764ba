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

// Byte strings are written PyBytes_* throughout: 2.7's bytesobject.h maps
// those names to its PyString_* functions, so both interpreters run the same
// calls. Code that exists for 2.7 only (its filename argument, its module
// init) names the PyString_* functions directly.

#endif
