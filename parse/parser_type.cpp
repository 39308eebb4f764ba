// The Parser type: one index, iterated stanza by stanza.
//
// Its creation, release and slots; the record is parser_record.h, the index
// it reads (loaded, swapped in, given up) parser_source.cpp, dralvo.open and
// from_buffer parser_open.cpp, the step parser_step.cpp and its readers
// stanza_readers.cpp, position and seek parser_seek.cpp, streamed
// content parser_stream.cpp, the field filter parser_fields.cpp. The bytes
// read are a mapped file, the decompressed content of a compressed file or
// buffer, or a caller's buffer read in place (caller_buffer.h), loaded by the
// interpreter-free index_source.h.
#include "parser_record.h"

#include "content_owner.h"
#include "entry_points.h"
#include "type_slots.h"


// ---- creation, release ---------------------------------------------------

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
    self->options.max_size = default_max_size;
    choose_stanza_reader(self);
    return (PyObject *)self;
}

// The parser's references to objects: its filename, the owners of the bytes
// it reads (which hold a caller's buffer), and its keys. Keys are exact byte
// strings and cannot close a cycle, but a filename can (a path object, or a
// str subclass, that keeps its parser), and so can a buffer's object (a
// bytearray subclass that keeps it). Clearing drops that buffer along with
// the bytes read from it.
static int Parser_traverse(Parser *self, visitproc visit, void *arg)
{
#if DRALVO_MODULE_STATE
    Py_VISIT(Py_TYPE(self));   // a heap type, held by its instances
#endif
    Py_VISIT(self->first);
    Py_VISIT(self->content);
    Py_VISIT(self->stream_input);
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
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free((PyObject *)self);
#if DRALVO_MODULE_STATE
    Py_DECREF(type);   // a heap type's instances hold it (a subclass's too)
#endif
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

// Releases the index now rather than with the parser; iterating afterwards
// gives "No file is mapped", as on a parser never initialised. A view of the
// content keeps the bytes until it goes.
static PyObject *Parser_close(Parser *self, PyObject *unused)
{
    (void)unused;
    if (!enter(self))
        return NULL;
    if (release_sole_mapping(self) < 0) {
        leave(self);
        return NULL;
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

// The position repr shows: `position`'s, read from the content (its reads
// of the parser's own mapping guarded), except where repr must read no byte:
// while a call on the parser runs (a finalizer or signal handler inside a
// step), for content read as it is decoded, and for a caller's buffer read
// in place, whose pages may be a mapping of a file cut shorter (a caller's
// mmap) that are not the parser's to guard. There it shows where the next
// step starts, before the blank and comment lines `position` looks past.
static int64_t shown_position(Parser *self)
{
    if (self->busy || self->stream || owned_content(self->content).kind() == dralvo::SourceKind::borrowed)
        return parser_position(self);
    return next_stanza_offset(self);
}

static PyObject *Parser_repr(Parser *self)
{
    // The place is taken before the filename's repr, which may run Python code.
    char place[64];
    if (has_index(self))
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
     (char *)"The filename of the Package file we operate on", NULL},   // fixed text: docs/api.md#fixed-texts
    {(char *)"content", (getter)Parser_getcontent, NULL,
     (char *)"The content the parser reads, as a read-only memoryview: the bytes of a plain\n"
             "file or buffer, the decompressed bytes of compressed input (decoded whole on\n"
             "first use), the signed text of a clear-signed file. The view keeps them alive\n"
             "after close() or re-initialisation.",
     NULL},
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

static PyType_Slot Parser_slots[] = {
    {Py_tp_dealloc, (void *)Parser_dealloc},
    {Py_tp_doc, (void *)"Parser objects"},   // fixed text: docs/api.md#fixed-texts
    {Py_tp_traverse, (void *)Parser_traverse},
    {Py_tp_clear, (void *)Parser_clear},
    {Py_tp_repr, (void *)Parser_repr},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)Parser_nextiter},
    {Py_tp_methods, (void *)Parser_methods},
    {Py_tp_getset, (void *)Parser_getseters},
    {Py_tp_init, (void *)Parser_init},
    {Py_tp_new, (void *)Parser_new},
    {Py_tp_free, (void *)PyObject_GC_Del},
    {0, NULL},
};

static PyType_Spec Parser_slots_description = {
    "dralvo.Parser", sizeof(Parser), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | DRALVO_HEAP_TYPE_FLAGS,
    Parser_slots,
};

int add_parser_type(PyObject *module)
{
    static PyTypeObject storage = {PyVarObject_HEAD_INIT(NULL, 0)};   // before 3.12
    ModuleState *state = module_state(module);
    if (!state->parser_type && !(state->parser_type = make_type(module, &Parser_slots_description, &storage, NULL)))
        return -1;
    if (ready_parser_step(module) < 0 || ready_content_owner(module) < 0)
        return -1;
    Py_INCREF(state->parser_type);
    if (PyModule_AddObject(module, "Parser", (PyObject *)state->parser_type) < 0) {
        Py_DECREF(state->parser_type);
        return -1;
    }
    return 0;
}
