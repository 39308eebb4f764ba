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


def in_child(call, seconds=10):
    """Runs `call` in a forked child and gives repr() of what it returns.
    Raises AssertionError naming the signal if the child crashed, its status
    if it failed, or the time if it has not finished within `seconds`."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:   # the child never returns into the test runner
        status = 1
        try:
            os.close(read_end)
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
