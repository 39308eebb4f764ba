"""The module as a whole: the doc strings it is known by, and a silent import."""
import subprocess
import sys
import unittest

import dralvo


class Module(unittest.TestCase):

    def test_doc_strings(self):
        self.assertEqual(dralvo.__doc__, 'Example module that creates an extension type.')
        self.assertEqual(dralvo.Parser.__doc__, 'Parser objects')
        self.assertEqual(dralvo.Parser.filename.__doc__,
                         'The filename of the Package file we operate on')
        self.assertEqual(dralvo.parse_depends.__doc__, 'Parse a Depends: line.')

    def test_import_is_silent(self):
        # A C API version mismatch would show up as a warning on every import.
        proc = subprocess.Popen([sys.executable, '-W', 'error', '-c', 'import dralvo'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual((proc.returncode, out, err), (0, b'', b''))


if __name__ == '__main__':
    unittest.main()
