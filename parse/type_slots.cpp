#include "type_slots.h"

#if !DRALVO_MODULE_STATE
// Sets the static type's field each slot names. -1 with SystemError for a
// slot this table does not know: every description of the module is filled here.
static int fill_static_type(PyTypeObject *type, const PyType_Spec *description, PyBufferProcs *buffer)
{
    type->tp_name = description->name;
    type->tp_basicsize = description->basicsize;
    type->tp_itemsize = description->itemsize;
    type->tp_flags = description->flags;
    for (const PyType_Slot *slot = description->slots; slot->slot; ++slot) {
        void *f = slot->pfunc;
        switch (slot->slot) {
        case Py_tp_dealloc: type->tp_dealloc = (destructor)f; break;
        case Py_tp_doc: type->tp_doc = (const char *)f; break;
        case Py_tp_getset: type->tp_getset = (PyGetSetDef *)f; break;
        case Py_tp_init: type->tp_init = (initproc)f; break;
        case Py_tp_iter: type->tp_iter = (getiterfunc)f; break;
        case Py_tp_iternext: type->tp_iternext = (iternextfunc)f; break;
        case Py_tp_methods: type->tp_methods = (PyMethodDef *)f; break;
        case Py_tp_new: type->tp_new = (newfunc)f; break;
        case Py_tp_repr: type->tp_repr = (reprfunc)f; break;
        case Py_tp_traverse: type->tp_traverse = (traverseproc)f; break;
        case Py_tp_clear: type->tp_clear = (inquiry)f; break;
        case Py_tp_free: type->tp_free = (freefunc)f; break;
        case Py_bf_getbuffer:
            buffer->bf_getbuffer = (getbufferproc)f;
            type->tp_as_buffer = buffer;
            break;
        case Py_bf_releasebuffer:
            buffer->bf_releasebuffer = (releasebufferproc)f;
            type->tp_as_buffer = buffer;
            break;
        default:
            PyErr_Format(PyExc_SystemError, "%s: no static field for slot %d", description->name, slot->slot);
            return -1;
        }
    }
    return 0;
}
#endif

PyTypeObject *make_type(PyObject *module, PyType_Spec *description, PyTypeObject *storage,
                        PyBufferProcs *buffer)
{
#if DRALVO_MODULE_STATE
    (void)storage;
    (void)buffer;
    PyTypeObject *type = (PyTypeObject *)PyType_FromModuleAndSpec(module, description, NULL);
    // The interpreter fails one allocation of a type's creation without a
    // word (3.11 to 3.13, copying the name): that is memory too.
    if (!type && !PyErr_Occurred())
        PyErr_NoMemory();
    return type;
#else
    (void)module;
    // Filled only while not ready: a ready type is in use by every module
    // made so far, and setting its flags again would clear Py_TPFLAGS_READY
    // and make PyType_Ready fill its dict a second time.
    if (!PyType_HasFeature(storage, Py_TPFLAGS_READY) &&
        (fill_static_type(storage, description, buffer) < 0 || PyType_Ready(storage) < 0))
        return NULL;
    Py_INCREF(storage);
    return storage;
#endif
}
