// The Parser's field filter: the names a parser keeps fields for
// (dralvo.open and from_buffer's fields=...).
#include "parser_record.h"

// True for an object that is one name rather than a collection of names:
// text, or bytes in any object that exports them (bytes, bytearray,
// memoryview, mmap, array; on 2.7 also through the old buffer protocol).
// Each is iterable too, and would filter by its characters or byte values.
static bool is_single_name(PyObject *fields)
{
    if (PyBytes_Check(fields) || PyUnicode_Check(fields) || PyObject_CheckBuffer(fields))
        return true;
#if !DRALVO_PY3
    if (PyObject_CheckReadBuffer(fields))
        return true;
#endif
    return false;
}

// The names `fields` gives, as a tuple of exact byte strings (so it can
// close no cycle): each item a byte string, or a text string of ASCII
// characters only (encoded). Null with
// TypeError for a non-iterable, a single name given as the whole argument
// (is_single_name), or an item of another type; with UnicodeEncodeError, a
// ValueError, for a text name outside ASCII: the type is right, the value is
// not.
PyObject *field_names(PyObject *fields)
{
    if (is_single_name(fields)) {
        PyErr_SetString(PyExc_TypeError,
                        "fields must be an iterable of field names, not a single name");
        return NULL;
    }
    PyObject *items = PySequence_List(fields);   // iterating may run Python code: no parser yet
    if (!items)
        return NULL;
    const Py_ssize_t count = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyList_GET_ITEM(items, i);
        if (PyBytes_CheckExact(item))
            continue;
        if (PyBytes_Check(item)) {
            // A subclass instance could hold the parser and close a cycle
            // through `fields`: its bytes are copied into a plain string.
            PyObject *exact = PyBytes_FromStringAndSize(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item));
            if (!exact) {
                Py_DECREF(items);
                return NULL;
            }
            PyList_SET_ITEM(items, i, exact);
            Py_DECREF(item);
            continue;
        }
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "field names must be %s, not %.200s",
                         DRALVO_PY3 ? "bytes or ASCII str" : "str or ASCII unicode",
                         Py_TYPE(item)->tp_name);
            Py_DECREF(items);
            return NULL;
        }
        PyObject *encoded = PyUnicode_AsASCIIString(item);
        if (!encoded) {
            Py_DECREF(items);
            return NULL;
        }
        PyList_SET_ITEM(items, i, encoded);   // takes the place, and the reference, of the text
        Py_DECREF(item);
    }
    PyObject *names = PyList_AsTuple(items);
    Py_DECREF(items);
    return names;
}

// Makes `self` keep only the fields named in the tuple of byte strings
// `names` (see field_names). 0, or -1 with the exception set. The
// constructors that take `fields=` (open, from_buffer) call this before
// handing the parser out. The key memo is emptied, since its answers are the
// filter's: that matters only for a parser a class's __new__ handed out
// already stepped, and releasing byte-string keys runs no Python code.
int set_fields(Parser *self, PyObject *names)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    dralvo::FieldName *array = PyMem_New(dralvo::FieldName, count ? count : 1);
    if (!array) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        array[i] = dralvo::FieldName{PyBytes_AS_STRING(name), (size_t)PyBytes_GET_SIZE(name)};
    }
    self->keys.clear(release_key);
    PyObject *old_names = self->fields;
    dralvo::FieldName *old_array = self->field_names;
    Py_INCREF(names);
    self->fields = names;
    self->field_names = array;
    self->filter.set(array, (size_t)count);
    Py_XDECREF(old_names);   // a tuple of byte strings: no Python code runs
    PyMem_Free(old_array);
    return 0;
}
