"""This machine's package indexes read by dralvo and by libapt-pkg (through
python3-apt) agree: the stanzas, their field names in order, the values, and
the package names of every relation field."""
import os
import shutil
import tempfile
import unittest

import apt_lists
import dralvo
from fixtures import PY3

try:
    import apt_pkg
except ImportError:
    apt_pkg = None

STATUS = '/var/lib/dpkg/status'
RELATIONS = ('Depends', 'Pre-Depends', 'Recommends', 'Suggests', 'Breaks', 'Conflicts',
             'Replaces', 'Provides')
SHOWN = 10   # disagreements reported per file


def disagreements(path):
    """How dralvo's reading of the index at `path` differs from apt's."""
    found = []
    with open(path, 'rb') as f:
        theirs = apt_pkg.TagFile(f, bytes=True)
        ours = dralvo.Parser(path.encode())
        for number, section in enumerate(theirs):
            stanza = next(ours, None)
            if stanza is None:
                return found + ['stanza %d: dralvo ended first' % number]
            names = list(section.keys())
            if [key.decode('ascii') for key in stanza] != names:
                found.append(('stanza %d fields' % number, list(stanza), names))
                continue
            for name in names:
                value = stanza[name.encode('ascii')]
                # apt trims the whitespace around a value; dralvo skips one space.
                if value.strip() != section[name]:
                    found.append(('stanza %d %s' % (number, name), value, section[name]))
                elif name in RELATIONS:
                    text = value.decode('utf-8')
                    expected = [alt[0] for group in apt_pkg.parse_depends(text, False)
                                for alt in group]
                    if dralvo.parse_depends(text) != expected:
                        found.append(('stanza %d %s' % (number, name), text, expected))
            if len(found) >= SHOWN:
                return found
    if next(ours, None) is not None:
        found.append('dralvo has stanzas after apt\'s last')
    return found


@unittest.skipUnless(PY3, 'python3-apt exists for Python 3 only')
@unittest.skipIf(apt_pkg is None, 'python3-apt is not installed for this interpreter')
class AgreesWithApt(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        apt_pkg.init()

    def test_dpkg_status(self):
        self.assertEqual(disagreements(STATUS), [])

    def test_package_lists(self):
        lists = apt_lists.package_lists()
        if not lists:
            self.skipTest('apt has no package lists here (apt-get update makes them)')
        tmpdir = tempfile.mkdtemp(prefix='dralvo-crosscheck-')
        self.addCleanup(shutil.rmtree, tmpdir)
        plain = os.path.join(tmpdir, 'Packages')
        for stored in lists:
            apt_lists.decompress(stored, plain)
            self.assertEqual(disagreements(plain), [], stored)


if __name__ == '__main__':
    unittest.main()
