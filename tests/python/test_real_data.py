"""This machine's own package database, read to the end."""
import os
import unittest

import dralvo
from fixtures import PY3

STATUS = '/var/lib/dpkg/status'


@unittest.skipUnless(os.path.exists(STATUS), 'no dpkg database on this machine')
class DpkgStatus(unittest.TestCase):

    def test_every_stanza_is_a_package(self):
        count = 0
        for stanza in dralvo.Parser(STATUS.encode() if PY3 else STATUS):
            count += 1
            self.assertIn(b'Package', stanza)
            self.assertIn(b'Status', stanza)
            for field in (b'Depends', b'Pre-Depends'):
                if field in stanza:
                    names = dralvo.parse_depends(stanza[field])
                    self.assertTrue(names and all(names), (stanza[b'Package'], names))
        self.assertGreater(count, 0)


if __name__ == '__main__':
    unittest.main()
