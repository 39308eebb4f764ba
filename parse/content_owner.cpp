/*
 * Implements a garbage-collected Python object that joins a parser's bytes to the caller's buffer
 * they may lie in. ready_content_owner has to put the type into the module state before
 * new_content_owner can allocate from it. Taking a view raises the exports count and releasing it
 * lowers the count; release_content_if_sole reads that count with the reference count to decide
 * whether the bytes can go early. Otherwise they go in the dealloc, ahead of the caller's buffer.
 */
#include "content_owner.h"

#include <cstring>
#include <new>

#include "type_slots.h"

namespace {

// PyObject_GC_New runs no C++ constructors, so new_content_owner builds bytes in place and the
// dealloc calls its destructor by hand.
struct ContentOwner {
    PyObject_HEAD
    dralvo::ContentBytes bytes;
    CallerBuffer buffer;   // empty unless the bytes are a caller's
    Py_ssize_t exports;    // views of the bytes not yet released
};

ContentOwner *as_owner(PyObject *owner)
{
    return reinterpret_cast<ContentOwner *>(owner);
}

// The bytes go before the caller's buffer that holds them, which may run
// Python code (the exporter's release, the object's finalizer).
void ContentOwner_dealloc(ContentOwner *self)
{
    // Untracking comes first, so that a collection started by the release below cannot traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    self->bytes.~ContentBytes();
    if (caller_buffer_held(&self->buffer))
        release_caller_buffer(&self->buffer);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject *>(self));
#if DRALVO_MODULE_STATE
    Py_DECREF(type);   // a heap type, held by its instances
#endif
}

// The caller's object may keep the parser that holds this owner: a cycle the
// collector breaks at the parser or the object, never here, since views may
// still read the bytes.
int ContentOwner_traverse(ContentOwner *self, visitproc visit, void *arg)
{
#if DRALVO_MODULE_STATE
    Py_VISIT(Py_TYPE(self));
#endif
    Py_VISIT(caller_buffer_owner(&self->buffer));
    return 0;
}

// PyBuffer_FillInfo stores a new reference to the owner in the view, which keeps the owner alive
// as long as the view. The 1 marks the buffer read-only: a request for a writable one fails, and
// exports is left unchanged.
int ContentOwner_getbuffer(ContentOwner *self, Py_buffer *view, int flags)
{
    static char nothing[1];
    // Content with a null pointer exports the address of a static byte, so the view's pointer is
    // never null.
    const char *data = self->bytes.data() ? self->bytes.data() : nothing;
    if (PyBuffer_FillInfo(view, reinterpret_cast<PyObject *>(self), const_cast<char *>(data),
                          static_cast<Py_ssize_t>(self->bytes.size()), 1, flags) < 0)
        return -1;
    ++self->exports;
    return 0;
}

void ContentOwner_releasebuffer(ContentOwner *self, Py_buffer *)
{
    --self->exports;
}

PyType_Slot ContentOwner_slots[] = {
    {Py_tp_dealloc, (void *)ContentOwner_dealloc},
    {Py_tp_doc, (void *)"The bytes a Parser reads, held for it and for views of them."},
    {Py_tp_traverse, (void *)ContentOwner_traverse},
    {Py_bf_getbuffer, (void *)ContentOwner_getbuffer},
    {Py_bf_releasebuffer, (void *)ContentOwner_releasebuffer},
    {Py_tp_free, (void *)PyObject_GC_Del},
    {0, NULL},
};

PyType_Spec ContentOwner_slots_description = {
    "dralvo._Content", sizeof(ContentOwner), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | DRALVO_HEAP_TYPE_FLAGS | DRALVO_NO_INSTANCES_FLAGS
#if !DRALVO_PY3
        | Py_TPFLAGS_HAVE_NEWBUFFER
#endif
    ,
    ContentOwner_slots,
};

}  // namespace

PyObject *new_content_owner(PyTypeObject *parser_type, dralvo::ContentBytes bytes,
                            CallerBuffer *buffer)
{
    ContentOwner *self = PyObject_GC_New(ContentOwner, type_state(parser_type)->content_type);
    if (!self) {
        // The bytes may lie in the caller's buffer, so they are given up before it, as in the
        // dealloc.
        bytes.release_now();
        if (buffer && caller_buffer_held(buffer))
            release_caller_buffer(buffer);
        return NULL;
    }
    new (&self->bytes) dralvo::ContentBytes(std::move(bytes));
    std::memset(&self->buffer, 0, sizeof self->buffer);
    if (buffer) {
        // Ownership moves by copying the struct and zeroing the source, so the caller has nothing
        // left to release a second time.
        self->buffer = *buffer;
        std::memset(buffer, 0, sizeof *buffer);
    }
    self->exports = 0;
    // Tracking comes last, once the fields that traverse reads are set.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

// The old buffer field is overwritten without being released, so the owner must not hold one.
void give_caller_buffer(PyObject *owner, CallerBuffer *buffer)
{
    as_owner(owner)->buffer = *buffer;
    std::memset(buffer, 0, sizeof *buffer);
}

const dralvo::ContentBytes &owned_content(PyObject *owner)
{
    return as_owner(owner)->bytes;
}

CallerBuffer *owned_caller_buffer(PyObject *owner)
{
    ContentOwner *self = as_owner(owner);
    return caller_buffer_held(&self->buffer) ? &self->buffer : NULL;
}

void move_owned_content(PyObject *owner, const char *data, int64_t size)
{
    ContentOwner *self = as_owner(owner);
    self->bytes = dralvo::ContentBytes(dralvo::SourceKind::borrowed, data, size);
}

int release_content_if_sole(PyObject *owner)
{
    ContentOwner *self = as_owner(owner);
    // With a parser and one memoryview the reference count is at least 2 and exports is 1, so
    // nothing is released. The 0 returned then is the same as for a successful release.
    if (Py_REFCNT(owner) != 1 || self->exports != 0)
        return 0;
    return self->bytes.release_now();
}

PyObject *content_view(PyObject *owner)
{
    // This goes through ContentOwner_getbuffer, so exports stays raised until the memoryview is
    // released.
    return PyMemoryView_FromObject(owner);
}

int ready_content_owner(PyObject *module)
{
    static PyTypeObject storage = {PyVarObject_HEAD_INIT(NULL, 0)};   // before 3.12
    static PyBufferProcs buffer;
    ModuleState *state = module_state(module);
    if (!state->content_type && !(state->content_type = make_type(module, &ContentOwner_slots_description, &storage, &buffer)))
        return -1;
    return 0;
}
