// The key objects of a parser's stanzas, shared by the strict and the
// lenient step: made once per name and kept in the parser's key memo.
#ifndef DRALVO_STANZA_KEYS_H
#define DRALVO_STANZA_KEYS_H

#include "parser_record.h"

// A new key for the name [st, st + length): a byte string, or in text mode
// a str (the caller has checked the bytes are UTF-8) with its spelling.
// 0, or -1 with the exception set and nothing made.
static inline int make_key(Parser *self, const char *st, size_t length, KeyRef *key)
{
    key->spelling = NULL;
    if (!self->options.text) {
        key->object = PyBytes_FromStringAndSize(st, (Py_ssize_t)length);
        return key->object ? 0 : -1;
    }
    key->spelling = PyBytes_FromStringAndSize(st, (Py_ssize_t)length);
    key->object = key->spelling ? PyUnicode_DecodeUTF8(st, (Py_ssize_t)length, "strict") : NULL;
    if (!key->object) {
        Py_CLEAR(key->spelling);
        return -1;
    }
    return 0;
}

// The key of the field [key_st, key_end): `known` when the colon finder
// matched the name already, else the parser's earlier key for an equal name,
// else a new one that the memo then keeps too, while it has room. Keys are
// immutable, so sharing them across stanzas shows only in their identity.
// 0 with `*key` set (its object a new reference, or null for a field the
// filter does not want), or -1 with the exception set.
__attribute__((always_inline)) static inline int key_for(Parser *self, KeyRef known, const char *key_st, const char *key_end, KeyRef *key)
{
    const size_t length = (size_t)(key_end - key_st);
    *key = known.object ? known : self->keys.find(key_st, length);
    if (key->object) {
        if (key->wanted)
            Py_INCREF(key->object);
        else
            key->object = NULL;
        return 0;
    }
    key->wanted = self->filter.wants(key_st, length);
    if (!key->wanted && self->keys.full())
        return 0;   // no object for a field nobody asked for, past the memo's room
    if (make_key(self, key_st, length, key) < 0)
        return -1;
    key->hash = PyObject_Hash(key->object);   // a byte string's or a str's: never fails
    PyObject *spelling = key->spelling ? key->spelling : key->object;
    if (self->keys.add(PyBytes_AS_STRING(spelling), length, *key))
        Py_INCREF(key->object);   // the memo's reference; it takes the spelling's own
    else
        Py_XDECREF(key->spelling);
    key->spelling = NULL;
    if (!key->wanted)
        Py_CLEAR(key->object);
    return 0;
}

#endif
