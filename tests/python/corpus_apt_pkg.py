"""Every corpus file apt_pkg reads (Packages, Sources, Translation, InRelease
and .dsc, the signed ones through open_maybe_clear_signed_file), and this
machine's own lists as apt stores them (compressed): dralvo.open gives
exactly apt_pkg.TagFile's stanzas, field names in order and values byte for
byte. Counts per kind of file, and the first disagreements, go to
stderr. Its own CTest entry, on Debian's python3 (the corpus is ./dev.sh
corpus)."""
from __future__ import print_function

import os
import sys
import time
import unittest

import apt_lists
import corpus
import dralvo
import skips

apt_pkg, needs_apt_pkg = skips.oracle('apt_pkg', 'python3-apt')


def apt_stanzas(kind, path):
    if kind in ('InRelease', 'dsc'):
        with os.fdopen(apt_pkg.open_maybe_clear_signed_file(path), 'rb') as f:
            for s in apt_pkg.TagFile(f, bytes=True):
                yield [(name.encode(), s[name]) for name in s.keys()]
    else:
        for s in apt_pkg.TagFile(path, bytes=True):
            yield [(name.encode(), s[name]) for name in s.keys()]


def dralvo_stanzas(path):
    for stanza in dralvo.open(path):
        yield list(stanza.items())


@needs_apt_pkg
class AgreesWithAptPkg(unittest.TestCase):

    def test_every_file_apt_reads(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        apt_pkg.init()
        tally = corpus.Tally('apt_pkg.TagFile')
        started = time.time()
        for kind, path in corpus.files(found):
            if kind != 'control':   # apt_pkg reads no comments
                tally.compare(kind, path, dralvo_stanzas(path), apt_stanzas(kind, path))
        # Both decompress apt's own (the corpus is plain).
        for path in apt_lists.package_lists():
            tally.compare('compressed', path, dralvo_stanzas(path), apt_stanzas('Packages', path))
        print('%s\n  (%.1f s)' % (tally.report(), time.time() - started), file=sys.stderr)
        self.assertGreater(tally.total(1), 0)
        self.assertEqual(tally.total(2), 0, tally.report())


if __name__ == '__main__':
    unittest.main()
