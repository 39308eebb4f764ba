"""Shared helpers of the Python suite: index files made on the fly, for
Python 2.7 and 3 alike (all contents are byte strings)."""
import os
import select
import shutil
import signal
import sys
import tempfile
import time
import unittest

PY3 = sys.version_info[0] >= 3

# Field names repeated across stanzas, and one value text repeated too.
TWO_STANZAS = (b'Package: alpha\nDescription: same text\nHomepage: same text\n\n'
               b'Package: beta\nDescription: same text\n\n')


def key_object(stanza, name):
    """The dictionary's own key object equal to `name`."""
    found, = [k for k in stanza if k == name]
    return found


class TempFiles(unittest.TestCase):
    """A test case with a private directory for index files."""

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix='dralvo-test-')
        self.addCleanup(shutil.rmtree, self.tmpdir)
        self._count = 0

    def write(self, content, name=None):
        """Writes `content` (bytes) to a new file and returns its path as bytes
        on Python 2 (the str type there) and str on Python 3."""
        if name is None:
            self._count += 1
            name = 'index-%d' % self._count
        path = os.path.join(self.tmpdir, name)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def assert_step_fails(self, parser, message):
        """The next iteration step raises RuntimeError(message), and so does
        the one after: a failed step leaves the parser where it was."""
        for _ in range(2):
            try:
                next(parser)
            except RuntimeError as e:
                self.assertEqual(str(e), message)
            else:
                self.fail('no RuntimeError(%r)' % message)

    @staticmethod
    def as_filename(path):
        """The filename argument the Parser takes on every interpreter: bytes."""
        return path.encode() if PY3 else path


def in_child(call, seconds=10, stderr=None):
    """Runs `call` in a forked child and gives repr() of what it returns.
    Raises AssertionError naming the signal if the child crashed, its status
    if it failed, or the time if it has not finished within `seconds`. The
    child writes its stderr to the file `stderr` names, where given (a crash
    the test expects, whose report would read as a failure in the log)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:   # the child never returns into the test runner
        status = 1
        try:
            os.close(read_end)
            if stderr:
                handle = os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(handle, 2)
            os.write(write_end, repr(call()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    deadline = time.time() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            raise AssertionError('still running after %d s' % seconds)
        select.select([], [], [], 0.01)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    if os.WIFSIGNALED(status):
        raise AssertionError('child killed by signal %d' % os.WTERMSIG(status))
    if status != 0:
        raise AssertionError('child failed with status %d' % status)
    return b''.join(chunks).decode()


class StridedView(object):
    """`view`: a memoryview of every `step`-th byte of `data`, a buffer that
    is not one run of bytes. Made through the C API, since 2.7's memoryview
    cannot be sliced with a step; the view reads this object's copy of
    `data`, which lives as long as the object."""

    def __init__(self, data, step):
        import ctypes
        fields = [('buf', ctypes.c_void_p), ('obj', ctypes.py_object), ('len', ctypes.c_ssize_t),
                  ('itemsize', ctypes.c_ssize_t), ('readonly', ctypes.c_int),
                  ('ndim', ctypes.c_int), ('format', ctypes.c_char_p),
                  ('shape', ctypes.POINTER(ctypes.c_ssize_t)),
                  ('strides', ctypes.POINTER(ctypes.c_ssize_t)),
                  ('suboffsets', ctypes.POINTER(ctypes.c_ssize_t))]
        if not PY3:
            fields.append(('smalltable', ctypes.c_ssize_t * 2))
        fields.append(('internal', ctypes.c_void_p))

        class Py_buffer(ctypes.Structure):
            _fields_ = fields

        count = (len(data) + step - 1) // step
        self._bytes = ctypes.create_string_buffer(data, len(data))
        self._shape = (ctypes.c_ssize_t * 1)(count)
        self._strides = (ctypes.c_ssize_t * 1)(step)
        info = Py_buffer(buf=ctypes.addressof(self._bytes), len=count, itemsize=1, readonly=1,
                         ndim=1, format=b'B', shape=self._shape, strides=self._strides)
        from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
        from_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
        from_buffer.restype = ctypes.py_object
        self.view = from_buffer(ctypes.byref(info))
