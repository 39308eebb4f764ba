// The index a Parser reads: loaded from a file or a caller's buffer,
// swapped in only once it is known to be good, and given up again.
//
// The loading itself (open, map, decode, validate) is the interpreter-free
// index_source.h; this file turns its results into the parser's state, its
// owners (content_owner.h) and its exceptions.
#include "parser_record.h"

#include <cerrno>
#include <cstring>

#include "content_owner.h"
#include "interrupts.h"

// Gives up the index the parser reads. The parser is in its final state
// before anything is released: a stream's end joins its decoder thread
// (within one chunk's decoding), and only then may the input it reads go;
// the owners go last, as they may run Python code (a caller's buffer).
void drop_source(Parser *self)
{
    dralvo::StreamWindow *stream = self->stream;
    PyObject *content = self->content, *input = self->stream_input;
    self->stream = NULL;
    self->content = NULL;
    self->stream_input = NULL;
    self->data = NULL;
    self->size = 0;
    self->pos = NULL;
    Py_CLEAR(self->signature);   // a byte string: no Python code runs
    self->bytes_lost = false;
    choose_stanza_reader(self);
    delete stream;
    Py_XDECREF(content);
    Py_XDECREF(input);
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

// dralvo.open of a pipe, socket, device or directory: the errno the mapping
// gave, with a message that says what to do instead.
static void set_not_regular_error(PyObject *filename_object, const char *path, int error)
{
#if DRALVO_PY3
    (void)path;
    PyObject *name = filename_object;
    Py_INCREF(name);
#else
    (void)filename_object;
    PyObject *name = PyString_FromString(path);
    if (!name)
        return;
#endif
    PyObject *exception = PyObject_CallFunction(
        DRALVO_IOError, (char *)"isO", error,
        "Not a regular file: dralvo.open maps a file, or reads one of /proc to its end; "
        "a pipe's bytes, read by the caller, go to dralvo.Parser.from_buffer",
        name);
    if (exception) {
        PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
        Py_DECREF(exception);
    }
    Py_DECREF(name);
}

// The error of a load that failed for a reason other than the file itself.
// `shown_name` names the content in a lenient ParseError's message.
static void set_load_error(Parser *self, const dralvo::LoadResult &loaded,
                           const dralvo::LoadOptions &options, const char *shown_name)
{
    // Lenient: content refused for its armour, or as no index at all.
    const bool positioned = loaded.failure == dralvo::LoadFailure::armour ||
                            (loaded.failure == dralvo::LoadFailure::invalid &&
                             options.framing == dralvo::Framing::lenient && loaded.message[0]);
    if (positioned) {
        // Written out whole: a file name may hold a '%' (apt's escaped list names do).
        char message[512];
        PyOS_snprintf(message, sizeof message, "%.300s: %s, at line %lld (byte offset %lld)",
                      shown_name, loaded.message, (long long)loaded.line, (long long)loaded.offset);
        set_parse_error(self, message, (long long)loaded.offset, (long long)loaded.line, false);
        return;
    }
    if (loaded.failure == dralvo::LoadFailure::invalid) {
        PyErr_SetString(PyExc_RuntimeError, "File not valid");   // fixed text: docs/api.md#fixed-texts
        return;
    }
    set_decoding_error(self, loaded.failure, loaded.message, options.decompress.max_output);
}

// The release of a mapping the parser reads alone: a failed munmap is
// reported (and the mapping kept). Bytes a view of `content` holds stay
// with it instead.
int release_sole_mapping(Parser *self)
{
    if (!self->content || owned_content(self->content).kind() != dralvo::SourceKind::mapped)
        return 0;
    const int error = release_content_if_sole(self->content);
    if (error) {
        errno = error;
        PyErr_SetFromErrno(DRALVO_IOError);
    }
    return error ? -1 : 0;
}

// Swaps the loaded index in, with `incoming` the caller's buffer the bytes
// lie in (taken over; null for a file or decompressed bytes), and the
// signature block of clear-signed content. The old index is released only
// now that the new one is known to be good; if its mapping cannot be
// released the parser keeps it, drops the new one and fails.
static int install_source(Parser *self, dralvo::LoadResult &loaded, CallerBuffer *incoming)
{
    PyObject *signature = NULL;   // a byte string: releasing it runs no Python code
    if (loaded.signature) {
        signature = PyBytes_FromStringAndSize(loaded.signature.get(), (Py_ssize_t)loaded.signature_size);
        if (!signature) {
            if (incoming)
                release_caller_buffer(incoming);
            return -1;
        }
    }
    // The new index's owner first: making it may fail (and run Python code).
    std::unique_ptr<dralvo::StreamWindow> stream = std::move(loaded.stream);
    PyObject *owner;
    if (stream) {
        // The decoder thread reads the caller's buffer: it goes to the owner
        // once the owner is there, and back only after the stream has ended.
        owner = incoming ? new_content_owner(Py_TYPE(self), dralvo::ContentBytes(), NULL) : NULL;
        if (incoming && !owner) {
            stream.reset();
            Py_XDECREF(signature);
            release_caller_buffer(incoming);
            return -1;
        }
        if (owner)
            give_caller_buffer(owner, incoming);
    } else {
        owner = new_content_owner(Py_TYPE(self), std::move(loaded.content), incoming);
        if (!owner) {
            Py_XDECREF(signature);
            return -1;
        }
    }
    if (release_sole_mapping(self) < 0) {
        stream.reset();
        Py_XDECREF(signature);
        Py_XDECREF(owner);
        return -1;
    }
    dralvo::StreamWindow *old_stream = self->stream;
    PyObject *old_content = self->content, *old_input = self->stream_input;
    self->stream = stream.release();
    self->content = self->stream ? NULL : owner;
    self->stream_input = self->stream ? owner : NULL;
    self->data = self->content ? owned_content(self->content).data() : NULL;
    self->size = self->content ? owned_content(self->content).size() : 0;
    self->pos = self->data;
    Py_XSETREF(self->signature, signature);
    self->bytes_lost = false;
    choose_stanza_reader(self);
    delete old_stream;
    Py_XDECREF(old_content);
    Py_XDECREF(old_input);   // may run Python code: last
    if (self->stream)
        stop_decoder_threads_at_exit();
    return 0;
}

// How the parser loads: in its framing, compressed content decoded up to its
// limit, Ctrl-C heard while the first chunk (or the whole) decodes.
static dralvo::LoadOptions load_options(const Parser *self)
{
    dralvo::LoadOptions options;
    options.framing = self->options.lenient ? dralvo::Framing::lenient : dralvo::Framing::strict;
    options.decompress.max_output = (uint64_t)self->options.max_size;
    options.decompress.cancel = signal_cancel_hook();
    options.stream_group = stream_group();
    return options;
}

// Opens and maps `path`, decodes compressed content's first chunk (or all of
// it), validates, then swaps the new index in. The old one stays in use
// (with its position) on every failure.
static int map_file(Parser *self, PyObject *filename_object, const char *path)
{
    const dralvo::LoadOptions options = load_options(self);
    dralvo::LoadResult loaded = dralvo::load_index_file(path, options);
    switch (loaded.failure) {
    case dralvo::LoadFailure::none:
        return install_source(self, loaded, NULL);
    case dralvo::LoadFailure::open:
    case dralvo::LoadFailure::fstat:
    case dralvo::LoadFailure::mmap:
    case dralvo::LoadFailure::read:
    case dralvo::LoadFailure::unreadable:   // EIO: the file was cut shorter while it was read
        set_io_error_with_filename(filename_object, path, loaded.error);
        return -1;
    case dralvo::LoadFailure::not_regular:
        set_not_regular_error(filename_object, path, loaded.error);
        return -1;
    default:
        set_load_error(self, loaded, options, path);
        return -1;
    }
}

// Reads the bytes of `data`, a buffer protocol object: in place when they
// are not compressed, holding the buffer; when they are, decoded, holding
// the buffer while a stream reads it, else releasing it at once.
int init_from_buffer(Parser *self, PyObject *data)
{
    CallerBuffer buffer;
    const char *bytes;
    Py_ssize_t length;
    if (acquire_caller_buffer(data, &buffer, &bytes, &length) < 0)
        return -1;
    Py_INCREF(Py_None);
    Py_XSETREF(self->first, Py_None);
    const dralvo::LoadOptions options = load_options(self);
    dralvo::ContentBytes input(dralvo::SourceKind::borrowed, bytes, length);
#if !DRALVO_PY3
    // An object of 2.7's old protocol may move its bytes at any time: a
    // decoder thread reads a copy of them instead.
    if (buffer.old_style && dralvo::detect_compression(bytes, (size_t)length) != dralvo::Compression::none) {
        if (!dralvo::copy_to_owned(bytes, (size_t)length, &input)) {
            release_caller_buffer(&buffer);
            PyErr_NoMemory();
            return -1;
        }
        release_caller_buffer(&buffer);
    }
#endif
    dralvo::LoadResult loaded = dralvo::load_index_content(std::move(input), options);
    if (loaded.failure != dralvo::LoadFailure::none) {
        if (caller_buffer_held(&buffer))
            release_caller_buffer(&buffer);
        set_load_error(self, loaded, options, "<buffer>");
        return -1;
    }
    // Bytes read in place, or by a stream, keep the buffer; decompressed
    // bytes are the parser's own.
    const bool keep = caller_buffer_held(&buffer) &&
                      (loaded.stream || loaded.content.kind() == dralvo::SourceKind::borrowed);
    const int result = install_source(self, loaded, keep ? &buffer : NULL);
    if (!keep && caller_buffer_held(&buffer))
        release_caller_buffer(&buffer);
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
