// The Parser type: one index, iterated stanza by stanza.
//
// Its creation, release and slots; the record is parser_record.h, the
// index it reads parser_source.cpp, dralvo.open and from_buffer
// parser_open.cpp, the steps parser_step.cpp and parser_lenient_step.cpp,
// position and seek parser_seek.cpp, the field filter parser_fields.cpp. The bytes read are a mapped file, the decompressed
// content of a compressed file or buffer, or a caller's buffer read in place
// (caller_buffer.h), loaded by the interpreter-free index_source.h.
#include "parser_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "entry_points.h"

PyTypeObject ParserType = {PyVarObject_HEAD_INIT(NULL, 0)};


// ---- creation, mapping, release ------------------------------------------

static PyObject *Parser_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    (void)args;
    (void)kwds;
    Parser *self = (Parser *)type->tp_alloc(type, 0);
    if (!self)
        return NULL;
    self->first = PyBytes_FromString("");
    if (!self->first) {
        Py_DECREF(self);
        return NULL;
    }
    self->data = NULL;
    self->size = 0;
    self->kind = dralvo::SourceKind::none;
    self->options.max_size = default_max_size;
    return (PyObject *)self;
}

// Gives up the index the parser reads: unmapped, freed or handed back to
// its owner. The parser is in its final state before the caller's buffer is
// released, which may run Python code.
static void drop_source(Parser *self)
{
    const dralvo::IndexSource source = {self->kind, self->data, self->size};
    self->kind = dralvo::SourceKind::none;
    self->data = NULL;
    self->size = 0;
    self->pos = 0;
    Py_CLEAR(self->signature);   // a byte string: no Python code runs
    dralvo::release_index_source(source);
    if (caller_buffer_held(&self->buffer))
        release_caller_buffer(&self->buffer);
}

// The parser's references to objects: its filename, the object whose buffer
// it reads in place, and its keys. Keys are exact byte strings and cannot
// close a cycle, but a filename can (a path object, or a str subclass, that
// keeps its parser), and so can a buffer's object (a bytearray subclass that
// keeps it). Clearing drops that buffer along with the bytes read from it.
static int Parser_traverse(Parser *self, visitproc visit, void *arg)
{
    Py_VISIT(self->first);
    Py_VISIT(caller_buffer_owner(&self->buffer));
    return 0;
}

static int Parser_clear(Parser *self)
{
    drop_source(self);
    Py_CLEAR(self->first);
    self->keys.clear(release_key);
    return 0;
}

static void Parser_dealloc(Parser *self)
{
    PyObject_GC_UnTrack(self);
    Parser_clear(self);
    // Not in Parser_clear: a parser cleared inside a cycle may still be
    // stepped, and its filter must stay whole until it is gone.
    Py_XDECREF(self->fields);
    PyMem_Free(self->field_names);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

// Parser(filename) ignores keyword arguments, but those of dralvo.open are
// a likely slip: they warn. The warning may run Python code, so it comes
// before the parser is entered.
static int warn_ignored_keywords(PyObject *kwds)
{
    static const char *const known[] = {"fields", "text", "max_size"};
    if (!kwds)
        return 0;
    for (const char *name : known) {
        if (!PyDict_GetItemString(kwds, name))
            continue;
        char message[128];
        PyOS_snprintf(message, sizeof message,
                      "Parser() ignores the keyword '%s': dralvo.open(filename, %s=...) takes it",
                      name, name);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0)
            return -1;
    }
    return 0;
}

static int Parser_init(Parser *self, PyObject *args, PyObject *kwds)
{
    PyObject *filename;
    if (!PyArg_ParseTuple(args, DRALVO_PY3 ? "O" : "S", &filename))
        return -1;
    if (warn_ignored_keywords(kwds) < 0)
        return -1;
    if (!enter(self))
        return -1;
    // The old filename object is released while the call still holds the
    // parser: its finalizer may try to use the parser, and is refused.
    PyObject *old = self->first;
    Py_XINCREF(old);
    int result = init_from_filename(self, filename);
    Py_XDECREF(old);
    leave(self);
    return result;
}

static PyObject *Parser_getfirst(Parser *self, void *closure)
{
    (void)closure;
    PyObject *filename = self->first ? self->first : Py_None;   // None once cleared
    Py_INCREF(filename);
    return filename;
}

// Releases the mapping now rather than with the parser; iterating afterwards
// gives "No file is mapped", as on a parser never initialised.
static PyObject *Parser_close(Parser *self, PyObject *unused)
{
    (void)unused;
    if (!enter(self))
        return NULL;
    if (self->kind == dralvo::SourceKind::mapped) {
        int error = dralvo::release_index_source({self->kind, self->data, self->size});
        if (error) {
            leave(self);
            errno = error;
            return PyErr_SetFromErrno(DRALVO_IOError);
        }
        self->kind = dralvo::SourceKind::none;
    }
    drop_source(self);
    leave(self);
    Py_RETURN_NONE;
}

static PyObject *Parser_enter(PyObject *self, PyObject *unused)
{
    (void)unused;
    Py_INCREF(self);
    return self;
}

static PyObject *Parser_exit(Parser *self, PyObject *args)
{
    (void)args;
    PyObject *closed = Parser_close(self, NULL);
    if (!closed)
        return NULL;
    Py_DECREF(closed);
    Py_RETURN_FALSE;   // an exception from the block goes on
}

// The position repr shows: `position`'s, read from the content, except
// while a call on the parser runs (a finalizer or signal handler inside a
// step: then where the next step starts, without reading a byte). A 2.7
// old-protocol buffer may have moved since the last step: its bytes are
// read where they are now.
static int64_t shown_position(const Parser *self)
{
    if (self->busy)
        return self->pos;
#if !DRALVO_PY3
    if (self->kind == dralvo::SourceKind::borrowed && self->buffer.old_style) {
        const char *data;
        Py_ssize_t size;
        if (locate_caller_buffer(&self->buffer, &data, &size) < 0) {
            PyErr_Clear();
            return self->pos;
        }
        return next_stanza_offset(data, size, self->pos, self->options.lenient);
    }
#endif
    return next_stanza_offset(self);
}

static PyObject *Parser_repr(Parser *self)
{
    // The place is taken before the filename's repr, which may run Python code.
    char place[64];
    if (self->data)
        PyOS_snprintf(place, sizeof place, "position=%lld", (long long)shown_position(self));
    else
        PyOS_snprintf(place, sizeof place, "no file mapped");
    PyObject *filename = self->first ? self->first : Py_None;
    Py_INCREF(filename);
    PyObject *shown = PyObject_Repr(filename);
    Py_DECREF(filename);
    if (!shown)
        return NULL;
#if DRALVO_PY3
    PyObject *repr = PyUnicode_FromFormat("<%s filename=%U %s>", Py_TYPE(self)->tp_name, shown, place);
#else
    PyObject *repr = PyString_FromFormat("<%s filename=%s %s>", Py_TYPE(self)->tp_name,
                                         PyString_AS_STRING(shown), place);
#endif
    Py_DECREF(shown);
    return repr;
}

#if !DRALVO_PY3
// 2.7's copy and pickle would build an empty parser through __new__ alone;
// refuse them as Python 3 does.
static PyObject *Parser_reduce(PyObject *self, PyObject *args)
{
    (void)args;
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return NULL;
}
#endif

static PyMethodDef Parser_methods[] = {
    {"from_buffer", (PyCFunction)(void (*)(void))Parser_from_buffer,
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, from_buffer_doc},
    {"close", (PyCFunction)Parser_close, METH_NOARGS,
     SIGNATURE("close($self, /)")
     "Release the file (or buffer) now; iterating afterwards raises RuntimeError."},
    {"seek", (PyCFunction)Parser_seek, METH_O, seek_doc},
    {"__enter__", (PyCFunction)Parser_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Parser_exit, METH_VARARGS, NULL},
#if !DRALVO_PY3
    {"__reduce__", (PyCFunction)Parser_reduce, METH_NOARGS, NULL},
    {"__reduce_ex__", (PyCFunction)Parser_reduce, METH_VARARGS, NULL},
#endif
    {NULL, NULL, 0, NULL},
};

// The signature block of clear-signed content, or None.
static PyObject *Parser_getsignature(Parser *self, void *closure)
{
    (void)closure;
    PyObject *signature = self->signature ? self->signature : Py_None;
    Py_INCREF(signature);
    return signature;
}

static PyGetSetDef Parser_getseters[] = {
    {(char *)"filename", (getter)Parser_getfirst, NULL,
     (char *)"The filename of the Package file we operate on", NULL},   // fixed text
    {(char *)"position", (getter)Parser_getposition, NULL,
     (char *)"Offset of the next stanza's first line in the content read (after\n"
             "decompression; of a clear-signed file, in its signed text); at the\n"
             "end, the content's length. seek() takes it back.",
     NULL},
    {(char *)"signature", (getter)Parser_getsignature, NULL,
     (char *)"The armoured signature block of a clear-signed file, as bytes; None\n"
             "for an unsigned file, and always in strict mode (Parser(filename)).\n"
             "It is not verified: gpgv does that.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

// The type's slots, set while it is not ready: a ready type is in use by
// every module made so far, and setting its flags again would clear
// Py_TPFLAGS_READY and make PyType_Ready fill its dict a second time.
static void fill_parser_type()
{
    ParserType.tp_name = "dralvo.Parser";
    ParserType.tp_basicsize = sizeof(Parser);
    ParserType.tp_itemsize = 0;
    ParserType.tp_dealloc = (destructor)Parser_dealloc;
    ParserType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    ParserType.tp_doc = "Parser objects";   // fixed text
    ParserType.tp_traverse = (traverseproc)Parser_traverse;
    ParserType.tp_clear = (inquiry)Parser_clear;
    ParserType.tp_repr = (reprfunc)Parser_repr;
    ParserType.tp_iter = PyObject_SelfIter;
    ParserType.tp_iternext = (iternextfunc)Parser_nextiter;
    ParserType.tp_methods = Parser_methods;
    ParserType.tp_getset = Parser_getseters;
    ParserType.tp_init = (initproc)Parser_init;
    ParserType.tp_new = Parser_new;
    ParserType.tp_free = PyObject_GC_Del;
}

int add_parser_type(PyObject *module)
{
    if (!PyType_HasFeature(&ParserType, Py_TPFLAGS_READY)) {
        fill_parser_type();
        if (PyType_Ready(&ParserType) < 0)
            return -1;   // not ready: the next init fills and readies it again
    }
    if (ready_parser_step(module) < 0)
        return -1;
    Py_INCREF(&ParserType);
    if (PyModule_AddObject(module, "Parser", (PyObject *)&ParserType) < 0) {
        Py_DECREF(&ParserType);
        return -1;
    }
    return 0;
}
