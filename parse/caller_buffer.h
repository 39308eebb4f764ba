// A caller's buffer that a parser reads in place: the interpreter's side of
// a borrowed index source (index_source.h).
//
// Buffer protocol objects are held through a Py_buffer, which also keeps
// their exporter from resizing or freeing the bytes (a bytearray raises
// BufferError, an mmap refuses to close). On 2.7 the objects that know only
// the old buffer protocol (mmap, array), and `buffer` objects, which pass on
// their base's bytes without holding them, promise nothing of the kind: the
// parser keeps a reference to the object and asks it where its bytes are
// before every step.
#ifndef DRALVO_CALLER_BUFFER_H
#define DRALVO_CALLER_BUFFER_H

#include "compat.h"

struct CallerBuffer {
    Py_buffer view;          // held while view.obj is set
#if !DRALVO_PY3
    PyObject *old_style;     // an object of the old protocol only, one reference
#endif
};

// Takes the bytes of `object`: 0 with *data and *size set, or -1 with
// TypeError for an object that has no buffer (3: str; a list, None) or a
// non-contiguous one, or the exporter's own error. Runs Python code: an
// exporter may be written in Python.
int acquire_caller_buffer(PyObject *object, CallerBuffer *buffer, const char **data,
                          Py_ssize_t *size);

// Where the held bytes are now: 0, or -1 with the exporter's error (2.7: an
// mmap closed meanwhile). The old protocol's objects answer from C, without
// running Python code; a Py_buffer cannot move.
int locate_caller_buffer(const CallerBuffer *buffer, const char **data, Py_ssize_t *size);

// True while the buffer holds an object.
bool caller_buffer_held(const CallerBuffer *buffer);

// The object holding the bytes, for the collector, or null.
PyObject *caller_buffer_owner(const CallerBuffer *buffer);

// Gives the buffer back and empties `buffer`. Runs Python code (the
// exporter's release, the object's finalizer).
void release_caller_buffer(CallerBuffer *buffer);

#endif
