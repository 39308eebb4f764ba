// The bytes a parser reads, held by a small reference-counted object of
// their own: the parser holds one reference, and every memoryview of them
// (Parser.content) another, so the bytes stay valid for as long as any view
// does, and go with the last holder. The owner exports them read-only
// through the buffer protocol.
//
// It holds a core ContentBytes (a mapping, memory of the parser's own, or a
// caller's bytes) and, for a caller's bytes, the caller's buffer, which also
// keeps the caller's object from changing them.
#ifndef DRALVO_CONTENT_OWNER_H
#define DRALVO_CONTENT_OWNER_H

#include "compat.h"

#include "caller_buffer.h"
#include "content_bytes.h"

// An owner of `bytes` for a parser of `parser_type`, taking them over with
// `buffer` (the caller's buffer they lie in, or null). Null with the
// exception set, both released then.
PyObject *new_content_owner(PyTypeObject *parser_type, dralvo::ContentBytes bytes,
                            CallerBuffer *buffer);

// Hands `buffer` (emptied) to an owner that holds none yet.
void give_caller_buffer(PyObject *owner, CallerBuffer *buffer);

const dralvo::ContentBytes &owned_content(PyObject *owner);

// The caller's buffer the bytes lie in (2.7 asks its old-protocol objects
// where their bytes are before every step), or null.
CallerBuffer *owned_caller_buffer(PyObject *owner);

// 2.7's old-protocol objects may move their bytes: the owner follows them.
void move_owned_content(PyObject *owner, const char *data, int64_t size);

// When `owner` is held by its one caller alone, and no view exports it:
// gives its bytes back now, reporting a failed unmap (0, or the errno; the
// bytes are then still held). Otherwise 0, and the bytes go with the last
// holder.
int release_content_if_sole(PyObject *owner);

// A read-only memoryview of the owner's bytes, or null with the exception
// set.
PyObject *content_view(PyObject *owner);

// Makes the owner's type, into the state of `module`. 0, or -1 with the
// exception set.
int ready_content_owner(PyObject *module);

#endif
