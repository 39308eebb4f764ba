// dralvo: fast reader of Debian package index files (Packages, dpkg status).
//
// The module surface: the only file that knows the interpreter. It wires the
// interpreter-free reader (index_reader.h, mapped_file.h) and tokenizer
// (depends_tokenizer.h) to Python objects, for Python 2.7 and Python 3 alike.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "depends_tokenizer.h"
#include "index_reader.h"
#include "key_memo.h"
#include "mapped_file.h"

// ---- Python 2/3 compatibility -------------------------------------------
// Byte strings are PyBytes_* on both (2.7 aliases them to PyString_*).
#if PY_MAJOR_VERSION >= 3
#define DRALVO_PY3 1
#define DRALVO_IOError PyExc_OSError
#else
#define DRALVO_PY3 0
#define DRALVO_IOError PyExc_IOError
#endif

// A stanza's dict, made with room for about `fields` entries. On 3.x a dict
// grows twice on the way to a stanza's 10 to 20 fields, and sizing it once
// saves a tenth of a pass; 2.7's dict grows once, and sizing it measured no
// gain there.
static PyObject *new_stanza_dict(Py_ssize_t fields)
{
#if DRALVO_PY3
    return _PyDict_NewPresized(fields);
#else
    (void)fields;
    return PyDict_New();
#endif
}

static const char module_doc[] = "Example module that creates an extension type.";

// Far more than the field names of a Packages or status file (about 50).
typedef dralvo::KeyMemo<PyObject *, 128> KeyMemo;
static_assert(std::is_trivial<KeyMemo>::value, "the allocator's zero fill must be an empty memo");

typedef struct {
    PyObject_HEAD
    PyObject *first;     // filename object as last given to initialisation
    const char *data;    // mapping of the whole file, or null
    int64_t size;        // the file's size, 0 while nothing is mapped
    const char *pos;     // first byte of the next stanza
    KeyMemo keys;        // key objects made so far, one reference each
    Py_ssize_t last_fields;   // fields of the stanza read last, at most max_presize
} Parser;

// A presized dict is wasted room when the next stanza is small; a long one
// grows its dict as usual.
static const Py_ssize_t max_presize = 64;

static PyTypeObject ParserType = {PyVarObject_HEAD_INIT(NULL, 0)};

// ---- Parser: creation, mapping, release ---------------------------------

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
    return (PyObject *)self;
}

static void Parser_dealloc(Parser *self)
{
    if (self->data)
        dralvo::unmap_index_file(self->data, self->size);
    Py_XDECREF(self->first);
    self->keys.clear([](PyObject *key) { Py_DECREF(key); });
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static void set_io_error_with_filename(Parser *self, const char *filename, int error)
{
    errno = error;
#if DRALVO_PY3
    (void)filename;
    PyErr_SetFromErrnoWithFilenameObject(DRALVO_IOError, self->first);
#else
    (void)self;
    PyErr_SetFromErrnoWithFilename(DRALVO_IOError, (char *)filename);
#endif
}

// Opens, maps and validates `filename`, then swaps the new mapping in. The old
// mapping is released only once the new one is known to be good.
static int map_file(Parser *self, const char *filename)
{
    dralvo::MappedFile mapped = dralvo::map_index_file(filename);
    switch (mapped.failure) {
    case dralvo::MapFailure::none:
        break;
    case dralvo::MapFailure::invalid:
        PyErr_SetString(PyExc_RuntimeError, "File not valid");
        return -1;
    default:
        set_io_error_with_filename(self, filename, mapped.error);
        return -1;
    }

    if (self->data) {
        int error = dralvo::unmap_index_file(self->data, self->size);
        if (error) {
            errno = error;
            PyErr_SetFromErrno(DRALVO_IOError);
            dralvo::unmap_index_file(mapped.data, mapped.size);
            self->data = NULL;
            self->size = 0;
            return -1;
        }
    }
    self->data = mapped.data;
    self->size = mapped.size;
    self->pos = mapped.data;
    return 0;
}

static void replace_first(Parser *self, PyObject *filename)
{
    PyObject *old = self->first;
    Py_INCREF(filename);
    self->first = filename;
    Py_XDECREF(old);
}

static int Parser_init(Parser *self, PyObject *args, PyObject *kwds)
{
    (void)kwds;   // keyword arguments are accepted and ignored
    PyObject *filename;
#if DRALVO_PY3
    PyObject *path = NULL;
    if (!PyArg_ParseTuple(args, "O", &filename))
        return -1;
    if (!PyUnicode_FSConverter(filename, &path))
        return -1;
    replace_first(self, filename);
    int result = map_file(self, PyBytes_AS_STRING(path));
    Py_DECREF(path);
    return result;
#else
    if (!PyArg_ParseTuple(args, "S", &filename))
        return -1;
    replace_first(self, filename);
    const char *path = PyString_AsString(self->first);
    if (!path)
        return -1;
    // A NUL would make open() see a shorter path than the one named.
    if (strlen(path) != (size_t)PyString_GET_SIZE(self->first)) {
        PyErr_SetString(PyExc_TypeError, "file name must be a string without null bytes");
        return -1;
    }
    return map_file(self, path);
#endif
}

// ---- Parser: iteration ---------------------------------------------------

// A new reference to the key object for [key_st, key_end): `known` when the
// caller has matched the name already, else the parser's earlier object for
// an equal name, else a new object that the memo then keeps too, while it has
// room. Keys are immutable, so sharing them across stanzas shows only in
// their identity.
static PyObject *make_key(Parser *self, PyObject *known, const char *key_st, const char *key_end)
{
    const size_t length = (size_t)(key_end - key_st);
    PyObject *key = known ? known : self->keys.find(key_st, length);
    if (key) {
        Py_INCREF(key);
        return key;
    }
    key = PyBytes_FromStringAndSize(key_st, (Py_ssize_t)length);
    if (key && self->keys.add(PyBytes_AS_STRING(key), length, key))
        Py_INCREF(key);
    return key;
}

static int insert_dict(Parser *self, PyObject *dict, PyObject *known_key, const char *key_st,
                       const char *key_end, const char *val_st, const char *val_end)
{
    PyObject *key = make_key(self, known_key, key_st, key_end);
    PyObject *value = PyBytes_FromStringAndSize(val_st, val_end - val_st);
    int result = -1;
    if (key && value)
        result = PyDict_SetItem(dict, key, value);
    Py_XDECREF(key);
    Py_XDECREF(value);
    return result;
}

// Fills `dict` from the stanza at `pos`, newlines found by `Newlines`. A line
// that starts with the expected field name and a colon needs neither the
// colon search nor the memo lookup: the split carries its key.
template <class Newlines>
static dralvo::StanzaResult read_stanza_with(Parser *self, PyObject *dict)
{
    return dralvo::parse_record<Newlines>(
        self->pos, self->data + self->size,
        [self, dict](const char *key_st, const dralvo::LineSplit<PyObject *> &split,
                     const char *val_st, const char *val_end) {
            return insert_dict(self, dict, split.known, key_st, split.colon, val_st, val_end) == 0;
        },
        [self](const char *line, const char *line_end) {
            return self->keys.split_line(line, line_end);
        });
}

#if DRALVO_WIDE_SCAN
static bool cpu_has_avx2;   // set once, at module init
#endif

static dralvo::StanzaResult read_stanza(Parser *self, PyObject *dict)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2)
        return read_stanza_with<dralvo::WideNewlines<dralvo::Avx2Block>>(self, dict);
    return read_stanza_with<dralvo::WideNewlines<dralvo::Sse2Block>>(self, dict);
#else
    return read_stanza_with<dralvo::MemchrNewlines>(self, dict);
#endif
}

static PyObject *Parser_getiter(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

static PyObject *Parser_nextiter(Parser *self)
{
    if (!self->data) {
        PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
        return NULL;
    }
    if (dralvo::stanza_iteration_done(self->data, self->size, self->pos))
        return NULL;

    PyObject *dict = new_stanza_dict(self->last_fields);
    if (!dict)
        return NULL;
    const dralvo::StanzaResult r = read_stanza(self, dict);

    switch (r.status) {
    case dralvo::StanzaStatus::ok: {
        const Py_ssize_t fields = PyDict_Size(dict);
        self->pos = r.next;
        self->last_fields = fields < max_presize ? fields : max_presize;
        return dict;
    }
    case dralvo::StanzaStatus::leading_blank:
        PyErr_SetString(PyExc_RuntimeError, "Fuckup");
        break;
    case dralvo::StanzaStatus::no_colon:
        PyErr_Format(PyExc_RuntimeError, "Line without colon at byte offset %lld",
                     (long long)(r.line - self->data));
        break;
    case dralvo::StanzaStatus::unterminated:
        PyErr_Format(PyExc_RuntimeError, "Stanza without end at byte offset %lld",
                     (long long)(r.line - self->data));
        break;
    case dralvo::StanzaStatus::sink_failed:
        break;   // the interpreter's own exception stands
    }
    Py_DECREF(dict);
    return NULL;
}

static PyObject *Parser_getfirst(Parser *self, void *closure)
{
    (void)closure;
    Py_INCREF(self->first);
    return self->first;
}

static PyMethodDef Parser_methods[] = {
    {NULL, NULL, 0, NULL},
};

static PyMemberDef Parser_members[] = {
    {NULL, 0, 0, 0, NULL},
};

static PyGetSetDef Parser_getseters[] = {
    {(char *)"filename", (getter)Parser_getfirst, NULL,
     (char *)"The filename of the Package file we operate on", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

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
    {"parse_depends", (PyCFunction)parse_depends, METH_VARARGS, "Parse a Depends: line."},
    {NULL, NULL, 0, NULL},
};

// ---- module init ---------------------------------------------------------

static int ready_parser_type(void)
{
#if DRALVO_WIDE_SCAN
    cpu_has_avx2 = dralvo::cpu_has_avx2();
#endif
    ParserType.tp_name = "dralvo.Parser";
    ParserType.tp_basicsize = sizeof(Parser);
    ParserType.tp_itemsize = 0;
    ParserType.tp_dealloc = (destructor)Parser_dealloc;
    ParserType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ParserType.tp_doc = "Parser objects";
    ParserType.tp_iter = Parser_getiter;
    ParserType.tp_iternext = (iternextfunc)Parser_nextiter;
    ParserType.tp_methods = Parser_methods;
    ParserType.tp_members = Parser_members;
    ParserType.tp_getset = Parser_getseters;
    ParserType.tp_init = (initproc)Parser_init;
    ParserType.tp_new = Parser_new;
    return PyType_Ready(&ParserType);
}

#if DRALVO_PY3
static struct PyModuleDef dralvo_module = {
    PyModuleDef_HEAD_INIT, "dralvo", module_doc, 0, module_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_dralvo(void)
{
    if (ready_parser_type() < 0)
        return NULL;
    PyObject *module = PyModule_Create(&dralvo_module);
    if (!module)
        return NULL;
    Py_INCREF(&ParserType);
    if (PyModule_AddObject(module, "Parser", (PyObject *)&ParserType) < 0) {
        Py_DECREF(&ParserType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
#else
// 2.7's PyMODINIT_FUNC does not export the symbol from a hidden-visibility build.
extern "C" __attribute__((visibility("default"))) void initdralvo(void)
{
    if (ready_parser_type() < 0)
        return;
    PyObject *module = Py_InitModule4("dralvo", module_methods, (char *)module_doc, NULL,
                                      PYTHON_API_VERSION);
    if (!module)
        return;
    Py_INCREF(&ParserType);
    PyModule_AddObject(module, "Parser", (PyObject *)&ParserType);
}
#endif
