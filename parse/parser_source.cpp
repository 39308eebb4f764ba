// The index a Parser reads: loaded (mapped, decompressed, read in place, or
// the signed text of clear-signed content) by the interpreter-free
// index_source.h as the parser's options say, then swapped in for the old
// one only once it is known to be good. A caller's buffer read in place is
// held through caller_buffer.h.
#include "parser_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
// `shown_name` names the content in a lenient ParseError's message.
static void set_load_error(Parser *self, const dralvo::LoadResult &loaded, const char *shown_name)
{
    char message[512];
    switch (loaded.failure) {
    case dralvo::LoadFailure::armour:
        // Written out whole: a file name may hold a '%' (apt's escaped list names do).
        PyOS_snprintf(message, sizeof message, "%.300s: %s, at line %lld (byte offset %lld)",
                      shown_name, loaded.message, (long long)loaded.line, (long long)loaded.offset);
        set_parse_error(self->first, message, (long long)loaded.offset, (long long)loaded.line, false);
        return;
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

// The options of a load as the parser's say.
static dralvo::LoadOptions load_options(const Parser *self)
{
    dralvo::LoadOptions options;
    options.framing = self->options.lenient ? dralvo::Framing::lenient : dralvo::Framing::strict;
    options.decompress.max_output = (size_t)self->options.max_size;
    return options;
}

// Swaps the loaded index in, with `incoming` the caller's buffer that a
// borrowed one reads (taken over; null for the others), and the signature
// block of clear-signed content (freed here). The old index is released
// only now that the new one is known to be good; if its mapping cannot be
// released, or the signature cannot be kept, the parser keeps the old one,
// drops the new one and fails.
static int install_source(Parser *self, const dralvo::LoadResult &loaded, CallerBuffer *incoming)
{
    const dralvo::IndexSource &source = loaded.source;
    PyObject *signature = NULL;
    if (loaded.signature) {
        signature = PyBytes_FromStringAndSize(loaded.signature, (Py_ssize_t)loaded.signature_size);
        std::free(loaded.signature);
        if (!signature) {
            dralvo::release_index_source(source);
            if (incoming)
                release_caller_buffer(incoming);
            return -1;
        }
    }
    if (self->kind == dralvo::SourceKind::mapped) {
        int error = dralvo::release_index_source({self->kind, self->data, self->size});
        if (error) {
            // munmap refuses only what it never unmapped: the old mapping is
            // still whole, so the parser keeps it and drops the new one.
            dralvo::release_index_source(source);
            Py_XDECREF(signature);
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
    self->pos = 0;
    Py_XSETREF(self->signature, signature);   // byte strings: no Python code runs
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
    const dralvo::LoadResult loaded = dralvo::load_index_file(path, load_options(self));
    switch (loaded.failure) {
    case dralvo::LoadFailure::none:
        return install_source(self, loaded, NULL);
    case dralvo::LoadFailure::open:
    case dralvo::LoadFailure::fstat:
    case dralvo::LoadFailure::mmap:
        set_io_error_with_filename(filename_object, path, loaded.error);
        return -1;
    default:
        set_load_error(self, loaded, path);
        return -1;
    }
}

// Reads the bytes of `data`, a buffer protocol object: in place when they
// are not compressed (or clear-signed), holding the buffer; else the
// parser's own copy of what it reads, releasing the buffer.
int init_from_buffer(Parser *self, PyObject *data)
{
    CallerBuffer buffer;
    const char *bytes;
    Py_ssize_t length;
    if (acquire_caller_buffer(data, &buffer, &bytes, &length) < 0)
        return -1;
    Py_INCREF(Py_None);
    Py_XSETREF(self->first, Py_None);
    const dralvo::LoadResult loaded = dralvo::load_index_bytes(bytes, length, load_options(self));
    if (loaded.failure != dralvo::LoadFailure::none) {
        release_caller_buffer(&buffer);
        set_load_error(self, loaded, "<buffer>");
        return -1;
    }
    const bool borrowed = loaded.source.kind == dralvo::SourceKind::borrowed;
    const int result = install_source(self, loaded, borrowed ? &buffer : NULL);
    if (!borrowed)
        release_caller_buffer(&buffer);   // decompressed: the bytes are the parser's own
    return result;
}

// Maps the file `filename` names. It is stored in `first` first, so the
// filename attribute shows it even when opening fails.
int init_from_filename(Parser *self, PyObject *filename)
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
