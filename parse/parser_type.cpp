// The Parser type: one index, iterated stanza by stanza.
//
// The record, its slots and its errors. The reading itself is the
// interpreter-free reader (index_reader.h, index_source.h, key_memo.h); this
// file turns its byte ranges into Python objects. The bytes read are a
// mapped file, the decompressed content of a compressed file or buffer, or a
// caller's buffer read in place (caller_buffer.h).
#include "compat.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "caller_buffer.h"
#include "field_filter.h"
#include "index_reader.h"
#include "index_source.h"
#include "key_memo.h"
#include "module_parts.h"

// What the memo keeps for a name: its key object (one reference), the
// object's hash for the dict stores, and whether the parser's filter wants
// the field, so that both are worked out once per name, not per line.
struct KeyRef {
    PyObject *object;   // null: no entry
    Py_hash_t hash;
    bool wanted;
};

// Far more than the field names of a Packages or status file (about 50).
typedef dralvo::KeyMemo<KeyRef, 128> KeyMemo;
static_assert(std::is_trivial<KeyMemo>::value, "the allocator's zero fill must be an empty memo");

typedef struct {
    PyObject_HEAD
    PyObject *first;     // the filename object as last given to initialisation; None from a buffer
    const char *data;    // the whole index's bytes, or null
    int64_t size;        // their number, 0 while there are none
    const char *pos;     // first byte of the next stanza
    dralvo::SourceKind kind;   // what `data` is, and so how it is released
    CallerBuffer buffer;       // a borrowed source's bytes, held while they are read
    bool busy;           // a step or an initialisation is running (see enter)
    KeyMemo keys;        // key objects made so far, one reference each
    Py_ssize_t last_fields;   // fields of the stanza read last, at most max_presize
    // Set once, before the first step (see set_fields), and kept until the
    // parser goes: the memo's `wanted` answers depend on it.
    PyObject *fields;             // a tuple of the byte strings asked for, or null
    dralvo::FieldName *field_names;   // their bytes, for the filter (PyMem)
    dralvo::FieldFilter filter;
} Parser;

// A presized dict is wasted room when the next stanza is small; a long one
// grows its dict as usual.
static const Py_ssize_t max_presize = 64;

static PyTypeObject ParserType = {PyVarObject_HEAD_INIT(NULL, 0)};

// dralvo.ParseError, a RuntimeError that says where in the file it happened.
static PyObject *ParseError;

// ---- one call at a time ----------------------------------------------------

// A call on a parser can run Python code before it is done: a collection
// started by an allocation runs finalizers and weakref callbacks, a caller's
// path object runs its __fspath__, and either may release the interpreter
// lock to another thread. Such code may reach the same parser again; the
// nested call is refused, as a running generator refuses a nested next(), so
// the outer call finishes on the state it started with.
static bool enter(Parser *self)
{
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Parser is busy: a step, initialisation or close of it is already running");
        return false;
    }
    self->busy = true;
    return true;
}

static void leave(Parser *self)
{
    self->busy = false;
}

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
    self->pos = NULL;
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
    self->keys.clear([](KeyRef key) { Py_DECREF(key.object); });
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

static void set_io_error_with_filename(PyObject *filename_object, const char *path, int error)
{
    errno = error;
#if DRALVO_PY3
    (void)path;
    PyErr_SetFromErrnoWithFilenameObject(DRALVO_IOError, filename_object);
#else
    (void)filename_object;
    PyErr_SetFromErrnoWithFilename(DRALVO_IOError, (char *)path);
#endif
}

// The error of a load that failed for a reason other than the file itself.
static void set_load_error(const dralvo::LoadResult &loaded)
{
    switch (loaded.failure) {
    case dralvo::LoadFailure::invalid:
        PyErr_SetString(PyExc_RuntimeError, "File not valid");   // fixed text
        return;
    case dralvo::LoadFailure::corrupt:
        PyErr_SetString(PyExc_RuntimeError, loaded.message);
        return;
    case dralvo::LoadFailure::out_of_memory:
        PyErr_NoMemory();
        return;
    default:
        PyErr_SetString(PyExc_SystemError, "index source failed without a reason");
        return;
    }
}

// Swaps the loaded index in, with `incoming` the caller's buffer that a
// borrowed one reads (taken over; null for the others). The old index is
// released only now that the new one is known to be good; if its mapping
// cannot be released the parser keeps it, drops the new one and fails.
static int install_source(Parser *self, const dralvo::IndexSource &source, CallerBuffer *incoming)
{
    if (self->kind == dralvo::SourceKind::mapped) {
        int error = dralvo::release_index_source({self->kind, self->data, self->size});
        if (error) {
            // munmap refuses only what it never unmapped: the old mapping is
            // still whole, so the parser keeps it and drops the new one.
            dralvo::release_index_source(source);
            if (incoming)
                release_caller_buffer(incoming);
            errno = error;
            PyErr_SetFromErrno(DRALVO_IOError);
            return -1;
        }
        self->kind = dralvo::SourceKind::none;
    }
    const dralvo::IndexSource old = {self->kind, self->data, self->size};
    CallerBuffer old_buffer = self->buffer;
    self->kind = source.kind;
    self->data = source.data;
    self->size = source.size;
    self->pos = source.data;
    if (incoming)
        self->buffer = *incoming;
    else
        std::memset(&self->buffer, 0, sizeof self->buffer);
    dralvo::release_index_source(old);
    if (caller_buffer_held(&old_buffer))
        release_caller_buffer(&old_buffer);   // may run Python code: last
    return 0;
}

// Opens and maps `path`, decompresses compressed content, validates, then
// swaps the new index in. The old one stays in use (with its position) on
// every failure.
static int map_file(Parser *self, PyObject *filename_object, const char *path)
{
    const dralvo::LoadResult loaded = dralvo::load_index_file(path);
    switch (loaded.failure) {
    case dralvo::LoadFailure::none:
        return install_source(self, loaded.source, NULL);
    case dralvo::LoadFailure::open:
    case dralvo::LoadFailure::fstat:
    case dralvo::LoadFailure::mmap:
        set_io_error_with_filename(filename_object, path, loaded.error);
        return -1;
    default:
        set_load_error(loaded);
        return -1;
    }
}

// Reads the bytes of `data`, a buffer protocol object: in place when they
// are not compressed, holding the buffer; else decompressed, releasing it.
static int init_from_buffer(Parser *self, PyObject *data)
{
    CallerBuffer buffer;
    const char *bytes;
    Py_ssize_t length;
    if (acquire_caller_buffer(data, &buffer, &bytes, &length) < 0)
        return -1;
    Py_INCREF(Py_None);
    Py_XSETREF(self->first, Py_None);
    const dralvo::LoadResult loaded = dralvo::load_index_bytes(bytes, length);
    if (loaded.failure != dralvo::LoadFailure::none) {
        release_caller_buffer(&buffer);
        set_load_error(loaded);
        return -1;
    }
    const bool borrowed = loaded.source.kind == dralvo::SourceKind::borrowed;
    const int result = install_source(self, loaded.source, borrowed ? &buffer : NULL);
    if (!borrowed)
        release_caller_buffer(&buffer);   // decompressed: the bytes are the parser's own
    return result;
}

#if !DRALVO_PY3
// Where a borrowed buffer's bytes are now, for a step about to read them:
// an object of 2.7's old buffer protocol may have moved or resized them
// (mmap.resize) since the last step. The position keeps its offset, within
// the bytes there are now.
static int locate_borrowed_bytes(Parser *self)
{
    if (self->kind != dralvo::SourceKind::borrowed || !self->buffer.old_style)
        return 0;
    const char *data;
    Py_ssize_t size;
    if (locate_caller_buffer(&self->buffer, &data, &size) < 0)
        return -1;
    const int64_t offset = self->pos - self->data;
    self->data = data;
    self->size = size;
    self->pos = data + (offset < size ? offset : size);
    return 0;
}
#endif

// Maps the file `filename` names. It is stored in `first` first, so the
// filename attribute shows it even when opening fails.
static int init_from_filename(Parser *self, PyObject *filename)
{
#if DRALVO_PY3
    PyObject *path = NULL;
    if (!PyUnicode_FSConverter(filename, &path))
        return -1;
    Py_INCREF(filename);
    Py_XSETREF(self->first, filename);
    int result = map_file(self, filename, PyBytes_AS_STRING(path));
    Py_DECREF(path);
    return result;
#else
    Py_INCREF(filename);
    Py_XSETREF(self->first, filename);
    const char *path = PyString_AsString(filename);
    if (!path)
        return -1;
    // A NUL would make open() see a shorter path than the one named.
    if (strlen(path) != (size_t)PyString_GET_SIZE(filename)) {
        PyErr_SetString(PyExc_TypeError, "file name must be a string without null bytes");
        return -1;
    }
    return map_file(self, filename, path);
#endif
}

static int Parser_init(Parser *self, PyObject *args, PyObject *kwds)
{
    (void)kwds;   // keyword arguments are accepted and ignored
    PyObject *filename;
    if (!PyArg_ParseTuple(args, DRALVO_PY3 ? "O" : "S", &filename))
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

// ---- the field filter --------------------------------------------------------

// The names `fields` gives, as a tuple of exact byte strings (so it can
// close no cycle): each item a byte string, or a text string of ASCII
// characters only (encoded). Null with
// TypeError for a non-iterable, a single name given as the whole argument
// (a byte string is iterable too, and would filter by its characters), or an
// item of another type; with UnicodeEncodeError, a ValueError, for a text
// name outside ASCII: the type is right, the value is not.
static PyObject *field_names(PyObject *fields)
{
    if (PyBytes_Check(fields) || PyUnicode_Check(fields)) {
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
static int set_fields(Parser *self, PyObject *names)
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
    self->keys.clear([](KeyRef key) { Py_DECREF(key.object); });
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

const char open_parser_doc[] =
    "open(filename, fields=None) -> Parser\n\n"
    "A Parser on filename. With fields (an iterable of field names: bytes, or\n"
    "ASCII str), each stanza's dict holds only the fields named; a stanza\n"
    "with none of them gives an empty dict. The other fields are still read\n"
    "and checked, but no objects are made for them.";

PyObject *open_parser(PyObject *module, PyObject *args, PyObject *kwds)
{
    (void)module;
    static const char *keywords[] = {"filename", "fields", NULL};
    PyObject *filename;
    PyObject *fields = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:open", (char **)keywords, &filename, &fields))
        return NULL;
    PyObject *names = NULL;
    if (fields != Py_None && !(names = field_names(fields)))
        return NULL;
    PyObject *parser = PyObject_CallFunctionObjArgs((PyObject *)&ParserType, filename, NULL);
    if (parser && names && set_fields((Parser *)parser, names) < 0)
        Py_CLEAR(parser);
    Py_XDECREF(names);
    return parser;
}

// ---- iteration -------------------------------------------------------------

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
    key->object = PyBytes_FromStringAndSize(key_st, (Py_ssize_t)length);
    if (!key->object)
        return -1;
    key->hash = PyObject_Hash(key->object);   // a byte string's: never fails
    if (self->keys.add(PyBytes_AS_STRING(key->object), length, *key))
        Py_INCREF(key->object);
    if (!key->wanted)
        Py_CLEAR(key->object);
    return 0;
}

// Inlined into the step, with key_for: a call per field measured about 3 %
// of a pass.
__attribute__((always_inline)) static inline int insert_dict(Parser *self, PyObject *dict,
                                                             KeyRef known_key, const char *key_st,
                                                             const char *key_end,
                                                             const char *val_st,
                                                             const char *val_end)
{
    KeyRef key;
    if (key_for(self, known_key, key_st, key_end, &key) < 0)
        return -1;
    if (!key.object)
        return 0;   // a field the filter leaves out: read, but no objects
    PyObject *value = PyBytes_FromStringAndSize(val_st, val_end - val_st);
    int result = -1;
    if (value)
        result = dict_set_known_hash(dict, key.object, value, key.hash);
    Py_DECREF(key.object);
    Py_XDECREF(value);
    return result;
}

// Raises ParseError with `message` (a format with one %s for the place) for
// the byte at `offset`, 0-based, which lies on line `line`, 1-based; the
// exception carries both and the filename (None for a parser without one).
static void set_parse_error(PyObject *filename, const char *message, long long offset,
                            long long line, bool place_in_message)
{
    char place[80];
    PyOS_snprintf(place, sizeof place, "line %lld (byte offset %lld)", line, offset);
    PyObject *text = place_in_message ? PyBytes_FromFormat(message, place)
                                      : PyBytes_FromString(message);
    PyObject *error = NULL, *offset_object = NULL, *line_object = NULL;
    if (text) {
        error = PyObject_CallFunction(ParseError, (char *)"s", PyBytes_AS_STRING(text));
        offset_object = PyLong_FromLongLong(offset);
        line_object = PyLong_FromLongLong(line);
    }
    if (error && offset_object && line_object &&
        PyObject_SetAttrString(error, "offset", offset_object) == 0 &&
        PyObject_SetAttrString(error, "line", line_object) == 0 &&
        PyObject_SetAttrString(error, "filename", filename ? filename : Py_None) == 0)
        PyErr_SetObject(ParseError, error);
    Py_XDECREF(text);
    Py_XDECREF(error);
    Py_XDECREF(offset_object);
    Py_XDECREF(line_object);
}

// 1 + the newlines before `at`: the line number of the byte there.
static long long line_number(const char *data, const char *at)
{
    long long line = 1;
    for (const char *p = data;
         (p = (const char *)memchr(p, '\n', (size_t)(at - p))) != NULL; ++p)
        ++line;
    return line;
}

// The error of a step that stopped at the logical line `at`.
static void set_stanza_error(Parser *self, dralvo::StanzaStatus status, const char *at)
{
    const long long offset = (long long)(at - self->data);
    const long long line = line_number(self->data, at);
    PyObject *filename = self->first;
    switch (status) {
    case dralvo::StanzaStatus::leading_blank:
        set_parse_error(filename, "Fuckup", offset, line, false);   // fixed text
        return;
    case dralvo::StanzaStatus::no_colon:
        // Only a stanza's first line can be empty: the newline before it
        // would have ended the stanza otherwise.
        set_parse_error(filename,
                        *at == '\n' ? "Blank line where a stanza should start, at %s"
                                     : "Line without colon at %s",
                        offset, line, true);
        return;
    case dralvo::StanzaStatus::unterminated:
        set_parse_error(filename, "Stanza without end at %s", offset, line, true);
        return;
    case dralvo::StanzaStatus::ok:
    case dralvo::StanzaStatus::sink_failed:
        return;   // no error of the file's own
    }
}

// Fills `dict` from the stanza at the parser's position, newlines found by
// `Newlines`. A line that starts with the expected field name and a colon
// needs neither the colon search nor the memo lookup: its split carries the
// key.
template <class Newlines>
static dralvo::StanzaResult read_fields_with(Parser *self, PyObject *dict)
{
    return dralvo::parse_record<Newlines>(
        self->pos, self->data + self->size,
        [self, dict](const char *key_st, const dralvo::LineSplit<KeyRef> &split,
                     const char *val_st, const char *val_end) {
            return insert_dict(self, dict, split.known, key_st, split.colon, val_st, val_end) == 0;
        },
        [self](const char *line, const char *line_end) {
            return self->keys.split_line(line, line_end);
        });
}

#if DRALVO_WIDE_SCAN
static bool cpu_has_avx2;   // set once, with the type
#endif

static dralvo::StanzaResult read_fields(Parser *self, PyObject *dict)
{
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2)
        return read_fields_with<dralvo::WideNewlines<dralvo::Avx2Block>>(self, dict);
#endif
    return read_fields_with<dralvo::MemchrNewlines>(self, dict);
}

// Fills `dict` with the stanza at the parser's position and moves past it;
// the dict, or null with the exception set, or null alone at the end.
static PyObject *read_stanza(Parser *self, PyObject *dict)
{
    if (!self->data) {
        PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
        return NULL;
    }
#if !DRALVO_PY3
    if (locate_borrowed_bytes(self) < 0)
        return NULL;
#endif
    if (dralvo::stanza_iteration_done(self->data, self->size, self->pos))
        return NULL;

    const dralvo::StanzaResult r = read_fields(self, dict);
    if (r.status != dralvo::StanzaStatus::ok) {
        set_stanza_error(self, r.status, r.line);   // sink_failed: the interpreter's own stands
        return NULL;
    }
    const Py_ssize_t fields = PyDict_Size(dict);
    self->pos = r.next;
    self->last_fields = fields < max_presize ? fields : max_presize;
    return dict;
}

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

static PyObject *Parser_nextiter(Parser *self)
{
    // The dict is made before the step reads `data`, `size` or `pos`: making
    // it may collect, and so run Python code. What the step does after that
    // (byte strings, dict inserts of byte-string keys) runs none, and the busy
    // flag keeps every other call off the parser until the step is over.
    if (!enter(self))
        return NULL;
    PyObject *dict = new_stanza_dict(self->last_fields);
    PyObject *stanza = dict ? read_stanza(self, dict) : NULL;
    if (!stanza)
        Py_XDECREF(dict);
    leave(self);
    return stanza;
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

// Parser.from_buffer(data, fields=None): a parser of the class it is called
// on, over the bytes of a buffer protocol object, keeping only the named
// fields when `fields` is given (as open does). The instance comes from the
// class's __new__; its __init__, which takes a filename, is not called.
static PyObject *Parser_from_buffer(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"data", "fields", NULL};
    PyObject *data;
    PyObject *fields = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:from_buffer", (char **)keywords, &data,
                                     &fields))
        return NULL;
    PyObject *names = NULL;   // taken first: iterating `fields` may run Python code
    if (fields != Py_None && !(names = field_names(fields)))
        return NULL;
    PyObject *no_args = PyTuple_New(0);
    PyObject *made = no_args ? type->tp_new(type, no_args, NULL) : NULL;
    Py_XDECREF(no_args);
    if (made && !PyObject_TypeCheck(made, &ParserType)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__new__ returned a '%.200s', not a Parser",
                     type->tp_name, Py_TYPE(made)->tp_name);
        Py_CLEAR(made);
    }
    Parser *self = (Parser *)made;
    if (self && enter(self)) {
        const int result = init_from_buffer(self, data);
        leave(self);
        if (result < 0 || (names && set_fields(self, names) < 0))
            Py_CLEAR(made);
    } else {
        Py_CLEAR(made);
    }
    Py_XDECREF(names);
    return made;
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

static PyObject *Parser_repr(Parser *self)
{
    // The place is taken before the filename's repr, which may run Python code.
    char place[64];
    if (self->data)
        PyOS_snprintf(place, sizeof place, "position=%lld", (long long)(self->pos - self->data));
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
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "Parser over the bytes of a buffer (bytes, bytearray, memoryview, mmap, ...);\n"
     "compressed content is decompressed, other content is read in place."},
    {"close", (PyCFunction)Parser_close, METH_NOARGS,
     "Release the file now; iterating afterwards raises RuntimeError."},
    {"__enter__", (PyCFunction)Parser_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Parser_exit, METH_VARARGS, NULL},
#if !DRALVO_PY3
    {"__reduce__", (PyCFunction)Parser_reduce, METH_NOARGS, NULL},
    {"__reduce_ex__", (PyCFunction)Parser_reduce, METH_VARARGS, NULL},
#endif
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Parser_getseters[] = {
    {(char *)"filename", (getter)Parser_getfirst, NULL,
     (char *)"The filename of the Package file we operate on", NULL},   // fixed text
    {NULL, NULL, NULL, NULL, NULL},
};

int add_parser_type(PyObject *module)
{
#if DRALVO_WIDE_SCAN
    cpu_has_avx2 = dralvo::cpu_has_avx2();
#endif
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
    if (PyType_Ready(&ParserType) < 0)
        return -1;
    Py_INCREF(&ParserType);
    if (PyModule_AddObject(module, "Parser", (PyObject *)&ParserType) < 0) {
        Py_DECREF(&ParserType);
        return -1;
    }
    ParseError = PyErr_NewExceptionWithDoc(
        (char *)"dralvo.ParseError",
        (char *)"A stanza that breaks the file format; offset, line and filename say where.",
        PyExc_RuntimeError, NULL);
    if (!ParseError)
        return -1;
    Py_INCREF(ParseError);   // one for the module, one for this file
    if (PyModule_AddObject(module, "ParseError", ParseError) < 0) {
        Py_DECREF(ParseError);
        return -1;
    }
    return 0;
}
