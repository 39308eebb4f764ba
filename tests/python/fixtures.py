"""Shared helpers of the Python suite: index files made on the fly, for
Python 2.7 and 3 alike (all contents are byte strings)."""
import os
import shutil
import sys
import tempfile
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
