#include "caller_buffer.h"

#include <cstring>

static void set_no_buffer_error(PyObject *object)
{
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'",
                 Py_TYPE(object)->tp_name);
}

static void set_not_contiguous_error(PyObject *object)
{
    PyErr_Format(PyExc_TypeError, "a contiguous buffer is required, not this '%.200s'",
                 Py_TYPE(object)->tp_name);
}

int acquire_caller_buffer(PyObject *object, CallerBuffer *buffer, const char **data,
                          Py_ssize_t *size)
{
    std::memset(buffer, 0, sizeof *buffer);
#if !DRALVO_PY3
    // 2.7's unicode exports its internal code units: not the bytes of a file.
    if (PyUnicode_Check(object)) {
        set_no_buffer_error(object);
        return -1;
    }
    // A 2.7 `buffer` exports its base's bytes without holding them: the
    // base (a bytearray, say) may still resize. It is asked again each step.
    if (!PyObject_CheckBuffer(object) || PyBuffer_Check(object)) {
        const void *bytes;
        Py_ssize_t length;
        if (!PyObject_CheckReadBuffer(object) || PyObject_AsReadBuffer(object, &bytes, &length) < 0) {
            PyErr_Clear();
            set_no_buffer_error(object);
            return -1;
        }
        Py_INCREF(object);
        buffer->old_style = object;
        *data = static_cast<const char *>(bytes);
        *size = length;
        return 0;
    }
#endif
    if (!PyObject_CheckBuffer(object)) {
        set_no_buffer_error(object);
        return -1;
    }
    if (PyObject_GetBuffer(object, &buffer->view, PyBUF_SIMPLE) < 0) {
        // A simple request fails for a buffer that is not one run of bytes.
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            set_not_contiguous_error(object);
        }
        std::memset(&buffer->view, 0, sizeof buffer->view);
        return -1;
    }
    // Not every exporter refuses: 2.7's memoryview hands out its strided
    // view to a simple request, whose `len` bytes from `buf` are not its items.
    if (!PyBuffer_IsContiguous(&buffer->view, 'C')) {
        PyBuffer_Release(&buffer->view);
        std::memset(&buffer->view, 0, sizeof buffer->view);
        set_not_contiguous_error(object);
        return -1;
    }
    *data = static_cast<const char *>(buffer->view.buf);
    *size = buffer->view.len;
    return 0;
}

int locate_caller_buffer(const CallerBuffer *buffer, const char **data, Py_ssize_t *size)
{
#if !DRALVO_PY3
    if (buffer->old_style) {
        const void *bytes;
        Py_ssize_t length;
        if (PyObject_AsReadBuffer(buffer->old_style, &bytes, &length) < 0)
            return -1;
        *data = static_cast<const char *>(bytes);
        *size = length;
        return 0;
    }
#endif
    *data = static_cast<const char *>(buffer->view.buf);
    *size = buffer->view.len;
    return 0;
}

bool caller_buffer_held(const CallerBuffer *buffer)
{
    return caller_buffer_owner(buffer) != NULL;
}

PyObject *caller_buffer_owner(const CallerBuffer *buffer)
{
#if !DRALVO_PY3
    if (buffer->old_style)
        return buffer->old_style;
#endif
    return buffer->view.obj;
}

void release_caller_buffer(CallerBuffer *buffer)
{
    CallerBuffer held = *buffer;
    std::memset(buffer, 0, sizeof *buffer);
#if !DRALVO_PY3
    Py_XDECREF(held.old_style);
#endif
    if (held.view.obj)
        PyBuffer_Release(&held.view);
}
