"""Every corpus file, debian/control included: dralvo.open(text=True) gives
python-debian's Deb822.iter_paragraphs, names and values as text, each
value's ends stripped. python-debian also strips the end of a value's first
line where more lines follow; apt keeps it, and so does dralvo: that white
space is left out of the comparison and its stanzas counted. Counts per kind
of file go to stderr. Its own CTest entry, on Debian's python3 (the corpus
is ./dev.sh corpus)."""
from __future__ import print_function

import io
import sys
import time
import unittest

import corpus
import dralvo
import skips

deb822, needs_deb822 = skips.oracle('debian.deb822', 'python3-debian')


def deb822_stanzas(path):
    with io.open(path, encoding='utf-8') as f:
        for p in deb822.Deb822.iter_paragraphs(f, use_apt_pkg=False):
            yield [(name, p[name].strip()) for name in p.keys()]


def as_python_debian(value, kept):
    """A value as python-debian gives it: ends stripped, and the first
    line's ends too."""
    first, newline, rest = value.partition('\n')
    if newline and first != first.rstrip():
        kept.append(value)
    return (first.strip() + newline + rest).strip()


def dralvo_stanzas(path, kept):
    for stanza in dralvo.open(path, text=True):
        yield [(name, as_python_debian(value, kept)) for name, value in stanza.items()]


@needs_deb822
class AgreesWithPythonDebian(unittest.TestCase):

    def test_every_file(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        tally = corpus.Tally('python-debian Deb822')
        kept = []   # values whose first line ends in white space
        started = time.time()
        for kind, path in corpus.files(found):
            tally.compare(kind, path, dralvo_stanzas(path, kept), deb822_stanzas(path))
        print('%s\n  values whose first line ends in white space, kept by apt and dralvo: %d'
              '\n  (%.1f s)' % (tally.report(), len(kept), time.time() - started),
              file=sys.stderr)
        self.assertGreater(tally.total(1), 0)
        self.assertEqual(tally.total(2), 0, tally.report())


if __name__ == '__main__':
    unittest.main()
