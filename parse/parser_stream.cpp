// A Parser over compressed content decoded as it is read (core/stream/):
// the waits for the decoder thread, the errors it meets, the content made
// whole for `content` (and the random access that needs it), and the end of
// every decoder thread at interpreter exit.
#include "parser_record.h"

#include <ctime>

#include "content_owner.h"
#include "interrupts.h"
#include "lenient_reader.h"

// The longest the interpreter lock stays released in one wait for the
// decoder thread, so a signal is handled within about this long.
static const unsigned wait_slice_ms = 20;

void set_decoding_error(Parser *self, dralvo::LoadFailure failure, const char *message, uint64_t limit)
{
    switch (failure) {
    case dralvo::LoadFailure::unreadable:
        set_lost_bytes_error(self);   // the compressed file was cut shorter under its mapping
        return;
    case dralvo::LoadFailure::corrupt:
    case dralvo::LoadFailure::window_too_large:
        PyErr_SetString(PyExc_RuntimeError, message);
        return;
    case dralvo::LoadFailure::out_of_memory:
        PyErr_NoMemory();
        return;
    case dralvo::LoadFailure::too_large:
        PyErr_Format(PyExc_MemoryError,
                     "The decompressed content is larger than max_size (%llu bytes): "
                     "dralvo.open and Parser.from_buffer take a larger max_size=",
                     (unsigned long long)limit);
        return;
    case dralvo::LoadFailure::cancelled:
        if (!PyErr_Occurred())   // the hook raised it; else it stopped for no reason of ours
            PyErr_SetString(PyExc_SystemError, "decoding stopped without an exception");
        return;
    default:
        PyErr_SetString(PyExc_SystemError, "index source failed without a reason");
        return;
    }
}

// PGP armour outside the compressed stream, met as it is decoded: a
// ParseError at its place in the compressed input.
static void set_armour_error(Parser *self, const char *what, int64_t offset, int64_t line)
{
    char message[192];
    PyOS_snprintf(message, sizeof message, "%.150s, at %%s", what);
    set_parse_error(self, message, (long long)offset, (long long)line, true);
}

static void set_stream_error(Parser *self, dralvo::ChunkStream &stream)
{
    const dralvo::DecompressResult &failure = stream.failure();
    if (failure.status == dralvo::DecompressStatus::armour) {
        set_armour_error(self, failure.message, failure.offset, failure.line);
        return;
    }
    set_decoding_error(self, dralvo::load_failure_of(failure.status), failure.message,
                       stream.options().max_output);
}

int extend_stream(Parser *self, bool *stream_error)
{
    dralvo::StreamWindow &window = *self->stream;
    for (;;) {
        dralvo::WindowStatus status;
        if (window.stream().threaded()) {
            // The thread never needs the lock: other threads run meanwhile.
            // This parser stays busy, so none of them reaches it.
            Py_BEGIN_ALLOW_THREADS
            status = window.extend(wait_slice_ms, dralvo::CancelHook());
            Py_END_ALLOW_THREADS
        } else {
            // No thread (none could start, or this is a fork's child): the
            // step decodes, hearing signals between windows of work.
            status = window.extend(0, signal_cancel_hook());
        }
        switch (status) {
        case dralvo::WindowStatus::ready:
        case dralvo::WindowStatus::ended:
            return 0;
        case dralvo::WindowStatus::timeout:
            if (PyErr_CheckSignals() < 0)
                return -1;   // the position is where it was
            continue;
        case dralvo::WindowStatus::failed:
            set_stream_error(self, window.stream());
            if (stream_error)
                *stream_error = true;
            return -1;
        case dralvo::WindowStatus::out_of_memory:
            PyErr_NoMemory();
            if (stream_error)
                *stream_error = true;
            return -1;
        case dralvo::WindowStatus::cancelled:
            return -1;   // the hook's exception stands
        }
    }
}

namespace {

// Decoding with the interpreter lock released: its hook takes the lock back
// once per wait slice at most, to run the signal handlers (in the thread
// that released it, the only one that polls the hook).
struct UnlockedDecoding {
    PyThreadState *state;
    timespec polled;

    static bool stop(void *context)
    {
        UnlockedDecoding *decoding = static_cast<UnlockedDecoding *>(context);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ms = (now.tv_sec - decoding->polled.tv_sec) * 1000LL +
                             (now.tv_nsec - decoding->polled.tv_nsec) / 1000000L;
        if (ms < wait_slice_ms)
            return false;
        decoding->polled = now;
        PyEval_RestoreThread(decoding->state);
        const bool raised = pending_signal_raised(NULL);
        decoding->state = PyEval_SaveThread();
        return raised;
    }
};

}  // namespace

int make_index_whole(Parser *self)
{
    if (!self->stream)
        return 0;
    dralvo::StreamWindow &window = *self->stream;
    dralvo::LoadResult failure;
    // Other threads run meanwhile; this parser stays busy, so none of them
    // reaches it, and the input it decodes is the stream's own (or a
    // caller's buffer it holds).
    UnlockedDecoding decoding;
    clock_gettime(CLOCK_MONOTONIC, &decoding.polled);
    decoding.state = PyEval_SaveThread();
    dralvo::ContentBytes whole = dralvo::decode_whole(
        window.stream(), dralvo::CancelHook{UnlockedDecoding::stop, &decoding}, &failure);
    PyEval_RestoreThread(decoding.state);
    if (failure.failure == dralvo::LoadFailure::armour) {
        set_armour_error(self, failure.message, failure.offset, failure.line);
        return -1;
    }
    if (failure.failure != dralvo::LoadFailure::none) {
        set_decoding_error(self, failure.failure, failure.message, window.stream().options().max_output);
        return -1;
    }
    // What the stream would find at its end, found now.
    if (!dralvo::check_mapping(whole.data(), whole.size())) {
        PyErr_SetString(PyExc_RuntimeError, "File not valid");   // fixed text: docs/api.md#fixed-texts
        return -1;
    }
    const uint64_t position = window.position();
    PyObject *owner = new_content_owner(Py_TYPE(self), std::move(whole), NULL);
    if (!owner)
        return -1;
    PyObject *input = self->stream_input;
    self->stream = NULL;
    self->stream_input = NULL;
    self->content = owner;
    self->data = owned_content(owner).data();
    self->size = owned_content(owner).size();
    self->pos = self->data + position;
    choose_stanza_reader(self);
    delete &window;       // joins the decoder thread, which reads the input
    Py_XDECREF(input);    // may run Python code: last
    return 0;
}

int stream_next_stanza_offset(Parser *self, int64_t *offset)
{
    // Once the stream cannot go on, the window's bytes are all there is to
    // tell: the error is left to the next step, which starts there.
    bool cut_short = false;
    for (;;) {
        dralvo::StreamWindow &window = *self->stream;
        const char *const begin = window.begin();
        const int64_t size = (int64_t)(window.end() - begin);
        const int64_t from = window.pos() - begin;
        if (self->options.lenient) {
            const dralvo::ContentWindow content = {begin, size, window.final() || cut_short};
            const dralvo::LenientResult found = dralvo::find_stanza_start(content, from);
            if (found.status != dralvo::LenientStatus::incomplete) {
                const int64_t at = found.status == dralvo::LenientStatus::ok ? found.start
                                   : found.status == dralvo::LenientStatus::leading_blank ? found.line
                                                                                          : size;
                *offset = (int64_t)window.offset() + at;
                return 0;
            }
        } else if (window.final()) {
            // At the final blank line: the content's length, as for a whole index.
            const int64_t length = (int64_t)window.stream().content_size();
            const int64_t at = (int64_t)window.position();
            *offset = at + 2 >= length ? length : at;
            return 0;
        } else if (size - from >= 3 || cut_short) {
            *offset = (int64_t)window.position();
            return 0;
        }
        // Only what follows says where the next stanza starts.
        bool stream_error = false;
        if (extend_stream(self, &stream_error) < 0) {
            if (!stream_error)
                return -1;   // a signal handler's exception
            PyErr_Clear();
            cut_short = true;
        }
    }
}

PyObject *Parser_getcontent(Parser *self, void *closure)
{
    (void)closure;
    if (!enter(self))
        return NULL;
    PyObject *view = NULL;
    if (!has_index(self)) {
        PyErr_SetString(PyExc_RuntimeError, "No file is mapped");
    } else if (make_index_whole(self) == 0) {
#if !DRALVO_PY3
        // 2.7's old-protocol objects (mmap, array, buffer) may move their
        // bytes, so no view may point into them: a view of a copy instead.
        CallerBuffer *buffer = owned_caller_buffer(self->content);
        if (buffer && buffer->old_style) {
            PyObject *copy = PyBytes_FromStringAndSize(self->data, (Py_ssize_t)self->size);
            view = copy ? PyMemoryView_FromObject(copy) : NULL;
            Py_XDECREF(copy);
            leave(self);
            return view;
        }
#endif
        view = content_view(self->content);
    }
    leave(self);
    return view;
}

const void *stream_group()
{
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_GET()->interp;
#endif
}

// atexit's function: no decoder thread may outlive the interpreter's
// objects. A parser still stepped afterwards decodes in its own calls. The
// lock stays held, so no other thread ends a stream meanwhile; each join
// waits for one chunk's decoding at most.
static PyObject *stop_decoder_threads(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    dralvo::ChunkStream::stop_all_threads(stream_group());
    Py_RETURN_NONE;
}

static PyMethodDef stop_decoder_threads_def = {
    "_stop_decoder_threads", (PyCFunction)stop_decoder_threads, METH_NOARGS,
    "Stop the decoder threads of every streaming Parser (run at interpreter exit)."};

#if DRALVO_PY3
static const char exit_hook_key[] = "dralvo.stops_decoder_threads_at_exit";
#else
static bool exit_hook_registered;   // 2.7: one interpreter in practice
#endif

void stop_decoder_threads_at_exit()
{
    // Once per interpreter, when its first stream starts: at exit first,
    // before the interpreter tears down the objects a stream may read. Best
    // effort: a parser still alive at exit without it (only when memory ran
    // out here) leaves its thread to the process's end, so a failure here
    // fails nothing, and the next stream tries again.
#if DRALVO_PY3
    PyObject *state = PyInterpreterState_GetDict(PyThreadState_GET()->interp);
    if (!state || PyDict_GetItemString(state, exit_hook_key))
        return;
#else
    if (exit_hook_registered)
        return;
#endif
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    PyObject *atexit = PyImport_ImportModule("atexit");
    PyObject *function = atexit ? PyCFunction_New(&stop_decoder_threads_def, NULL) : NULL;
    PyObject *done = function ? PyObject_CallMethod(atexit, (char *)"register", (char *)"O", function) : NULL;
#if DRALVO_PY3
    if (done && PyDict_SetItemString(state, exit_hook_key, Py_True) < 0)
        Py_CLEAR(done);   // registered once more next time: harmless
#else
    exit_hook_registered = done != NULL;
#endif
    Py_XDECREF(atexit);
    Py_XDECREF(function);
    Py_XDECREF(done);
    PyErr_Clear();
    PyErr_Restore(error_type, error_value, error_traceback);
}
