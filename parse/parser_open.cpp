// dralvo.open and Parser.from_buffer: the lenient reader, for every deb822
// file, with the options its keywords give (fields, text, max_size). The
// options belong to the parser, which keeps them when re-initialised.
#include "parser_record.h"

#include "entry_points.h"

// What the keywords of open and from_buffer ask for.
struct OpenRequest {
    ReaderOptions options;
    PyObject *names;   // the fields asked for (field_names), or null for every field
};

// Reads the arguments of open and from_buffer: the content's source, the
// first (`source_keyword`, converted as `format` says), into `*source`
// (borrowed), and the keywords into `request`. 0, or -1 with the exception
// set. Runs Python code (iterating `fields`, a truth test, __index__), so it
// comes before any parser is touched.
static int read_request(PyObject *args, PyObject *kwds, const char *format,
                        const char *source_keyword, PyObject **source, OpenRequest *request)
{
    const char *keywords[] = {source_keyword, "fields", "text", "max_size", NULL};
    PyObject *fields = Py_None, *text = Py_False, *max_size = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, (char **)keywords, source, &fields, &text,
                                     &max_size))
        return -1;
    request->options.lenient = true;
    request->options.max_size = default_max_size;
    request->names = NULL;
    const int text_flag = PyObject_IsTrue(text);
    if (text_flag < 0)
        return -1;
    request->options.text = text_flag != 0;
    if (max_size != Py_None) {
        PyObject *number = PyNumber_Index(max_size);   // an integer, not a float
        const long long limit = number ? PyLong_AsLongLong(number) : -1;
        Py_XDECREF(number);
        if (limit == -1 && PyErr_Occurred())
            return -1;
        if (limit < 0) {
            PyErr_SetString(PyExc_ValueError, "max_size must not be negative");
            return -1;
        }
        request->options.max_size = limit;
    }
    if (fields != Py_None && !(request->names = field_names(fields)))
        return -1;
    return 0;
}

// An instance from the __new__ of `type` (a Parser, or a class that may
// hand out anything), or null with the exception set.
static PyObject *new_instance(PyTypeObject *type)
{
    PyObject *no_args = PyTuple_New(0);
    PyObject *made = no_args ? type->tp_new(type, no_args, NULL) : NULL;
    Py_XDECREF(no_args);
    return made;
}

// Gives `self` the options asked for. The key memo is emptied: its keys and
// the filter's answers it keeps depend on them (that matters only for a
// parser that a class's __new__ handed out already stepped).
static int apply_request(Parser *self, const OpenRequest &request)
{
    self->keys.clear(release_key);   // byte strings and str: no Python code runs
    self->options = request.options;
    return request.names ? set_fields(self, request.names) : 0;
}

// Reads `data` into an entered parser with the options asked for. A
// class's __new__ may hand out a parser in use already: unless the new
// content is taken, it reads what it read as it did (options, filter and
// filename unchanged). 0, or -1 with the exception set.
static int take_request(Parser *self, const OpenRequest &request, PyObject *data)
{
    dralvo::FieldName *names = NULL;
    if (request.names && !(names = field_array(request.names)))
        return -1;
    const ReaderOptions kept_options = self->options;
    PyObject *kept_first = self->first;   // held: released last, as it may run Python code
    Py_XINCREF(kept_first);
    self->keys.clear(release_key);   // its keys depend on the options
    self->options = request.options;
    const int result = init_from_buffer(self, data);
    if (result == 0) {
        if (names)
            install_fields(self, request.names, names);
    } else {
        PyMem_Free(names);
        self->options = kept_options;
        Py_XSETREF(self->first, kept_first);   // drops None or the same object: no Python code
        kept_first = NULL;
    }
    Py_XDECREF(kept_first);
    return result;
}

const char open_parser_doc[] =
    SIGNATURE("open(filename, fields=None, text=False, max_size=4294967296)")
    "A lenient Parser on filename, for any deb822 file: Packages, Sources,\n"
    "Release and InRelease, .dsc, .changes, debian/control. Blank lines and\n"
    "lines of white space separate stanzas, comment lines are skipped, CRLF\n"
    "reads as LF, and values lose the white space at their ends, as apt gives\n"
    "them. Compressed files are decompressed (at most max_size bytes); a\n"
    "clear-signed file is checked whole and its signed text read, with the\n"
    "signature block in .signature (not verified).\n\n"
    "fields: an iterable of field names (bytes, or ASCII str), matched\n"
    "ignoring ASCII case; each stanza's dict then holds only those (the other\n"
    "fields are still read and checked). text: str keys and values, decoded\n"
    "from UTF-8; invalid UTF-8 is a ParseError at its offset.";

PyObject *open_parser(PyObject *module, PyObject *args, PyObject *kwds)
{
    PyObject *filename;
    OpenRequest request;
    if (read_request(args, kwds, DRALVO_PY3 ? "O|OOO:open" : "S|OOO:open", "filename", &filename,
                     &request) < 0)
        return NULL;
    Parser *self = (Parser *)new_instance(module_state(module)->parser_type);
    if (self && (apply_request(self, request) < 0 || !enter(self))) {
        Py_CLEAR(self);
    } else if (self) {
        const int result = init_from_filename(self, filename);
        leave(self);
        if (result < 0)
            Py_CLEAR(self);
    }
    Py_XDECREF(request.names);
    return (PyObject *)self;
}

const char from_buffer_doc[] =
    SIGNATURE("from_buffer($type, data, fields=None, text=False, max_size=4294967296)")
    "A lenient Parser of the class it is called on, over the bytes of a buffer\n"
    "(bytes, bytearray, memoryview, mmap, ...), read as dralvo.open reads a\n"
    "file, with the same keywords: compressed content is decompressed, other\n"
    "content is read in place (a clear-signed one is checked and its signed\n"
    "text copied). The class's __init__, which takes a filename, is not called.";

// A parser of the class it is called on: the instance comes from the
// class's __new__.
PyObject *Parser_from_buffer(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    PyObject *data;
    OpenRequest request;
    if (read_request(args, kwds, "O|OOO:from_buffer", "data", &data, &request) < 0)
        return NULL;
    PyObject *made = new_instance(type);
    if (made && !PyObject_TypeCheck(made, type_state(type)->parser_type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__new__ returned a '%.200s', not a Parser",
                     type->tp_name, Py_TYPE(made)->tp_name);
        Py_CLEAR(made);
    }
    Parser *self = (Parser *)made;
    if (self && enter(self)) {
        const int result = take_request(self, request, data);
        leave(self);
        if (result < 0)
            Py_CLEAR(made);
    } else {
        Py_CLEAR(made);
    }
    Py_XDECREF(request.names);
    return made;
}
