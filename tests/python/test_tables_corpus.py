"""parse_checksums and parse_package_list over the real corpus (./dev.sh
corpus): the checksum tables of every Sources stanza (the strict reader's
values) and of every InRelease and .dsc (the lenient, clear-signed reading)
against python-debian's parsed fields, and every Package-List against its
own stanza's Binary and Architecture. Each check prints its counts; the
target is no disagreement. Python 3 (python-debian is Debian's python3's)."""
from __future__ import print_function

import shutil
import subprocess
import sys
import unittest

import corpus
import dralvo
from fixtures import PY3
from skips import crosscheck, fail_with, oracle, oracles_required

deb822, needs_debian = oracle('debian.deb822', 'python3-debian')

# The checksum fields python-debian parses, each with the key of its digest.
SOURCES_TABLES = [('Files', 'md5sum'), ('Checksums-Sha1', 'sha1'), ('Checksums-Sha256', 'sha256')]
RELEASE_TABLES = [('MD5Sum', 'md5sum'), ('SHA1', 'sha1'), ('SHA256', 'sha256')]
DIGEST_OF_KEY = {'md5sum': 'md5', 'sha1': 'sha1', 'sha256': 'sha256'}


def corpus_manifest():
    found = corpus.manifest()
    if found is None:
        raise unittest.SkipTest(corpus.ABSENT)
    return found


def report(what, counts):
    print('\n%s: %s' % (what, ', '.join('%d %s' % (n, name) for name, n in counts)), file=sys.stderr)


def theirs_as_ours(entries, digest_key):
    return [(e[digest_key], int(e['size']), e['name']) for e in entries]


def ours_as_text(entries):
    return [(e.digest.decode('ascii'), e.size, e.name.decode('utf-8')) for e in entries]


class Tally(object):
    def __init__(self):
        self.stanzas = self.tables = self.entries = 0
        self.disagreements = []

    def compare(self, where, ours, theirs):
        self.tables += 1
        self.entries += len(ours)
        if ours != theirs:
            self.disagreements.append((where, ours, theirs))


@unittest.skipUnless(PY3, 'python-debian is installed for Debian\'s python3')
@crosscheck
@needs_debian
class ChecksumsAgainstPythonDebian(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.corpus = corpus_manifest()

    def finish(self, what, tally):
        report(what, [('stanzas', tally.stanzas), ('tables', tally.tables),
                      ('entries', tally.entries), ('disagreements', len(tally.disagreements))])
        self.assertGreater(tally.entries, 0)
        self.assertEqual(tally.disagreements[:3], [])

    def test_every_sources_stanza(self):
        tally = Tally()
        lists = [path for path in self.corpus['lists'] if path.endswith('_Sources')]
        self.assertTrue(lists)
        for path in lists:
            ours = dralvo.Parser(path)
            with open(path) as f:
                for theirs in deb822.Sources.iter_paragraphs(f):
                    stanza = next(ours)
                    tally.stanzas += 1
                    self.assertEqual(stanza[b'Package'].decode(), theirs['Package'])
                    for field, digest_key in SOURCES_TABLES:
                        if field in theirs:
                            tally.compare((path, theirs['Package'], field),
                                          ours_as_text(dralvo.parse_checksums(
                                              stanza[field.encode()], DIGEST_OF_KEY[digest_key])),
                                          theirs_as_ours(theirs[field], digest_key))
            self.assertRaises(StopIteration, next, ours)
        self.finish('parse_checksums against python-debian over every Sources stanza', tally)

    def signed_files(self, paths, parsed_type, tables, what):
        # dralvo's reading of the signed text (lenient values, in the file's
        # spelling) beside python-debian's parse of the same file.
        tally = Tally()
        self.assertTrue(paths)
        for path in paths:
            ours, = list(dralvo.open(path))
            with open(path) as f:
                theirs = parsed_type(f)
            tally.stanzas += 1
            names = dict((key.decode().lower(), key) for key in ours)
            for field, digest_key in tables:
                if field in theirs:
                    value = ours[names[field.lower()]]
                    tally.compare((path, field), ours_as_text(dralvo.parse_checksums(
                        value, DIGEST_OF_KEY[digest_key])), theirs_as_ours(theirs[field], digest_key))
        self.finish(what, tally)

    def test_every_release(self):
        self.signed_files(self.corpus['releases'], deb822.Release, RELEASE_TABLES,
                          'parse_checksums against python-debian over every InRelease')

    def test_every_dsc(self):
        paths = [s['dsc'] for s in self.corpus['sources']] + self.corpus['dsc_only']
        self.signed_files(paths, deb822.Dsc, SOURCES_TABLES,
                          'parse_checksums against python-debian over every .dsc')


def dpkg_architecture_or_skip():
    if not PY3 or shutil.which('dpkg-architecture'):   # 2.7 skips the class anyway
        return lambda test: test
    message = 'dpkg-architecture is missing: install dpkg-dev, as dev.sh does'
    return fail_with(message) if oracles_required() else unittest.skip(message)


# One reading of the corpus is enough: Debian's python3's, beside the checks
# against python-debian (the other interpreters lack it).
@unittest.skipUnless(PY3 and deb822 is not None,
                     "read once, by the interpreter that has python-debian (Debian's python3)")
@crosscheck
@dpkg_architecture_or_skip()
class PackageListAgainstItsStanza(unittest.TestCase):
    """python-debian does not parse Package-List: each stanza's own Binary
    names the same packages, and its Architecture covers every arch= word
    (dpkg's wildcard matching, from dpkg-architecture), or the word is all."""

    @classmethod
    def setUpClass(cls):
        cls.corpus = corpus_manifest()
        cls.matches = {}

    def architecture_covers(self, word, architectures):
        if word == 'all' or word in architectures or 'any' in architectures:
            return True
        for wildcard in architectures:
            if 'any' not in wildcard.split('-') or 'any' in word.split('-'):
                continue
            if (word, wildcard) not in self.matches:
                self.matches[word, wildcard] = subprocess.call(
                    ['dpkg-architecture', '-a', word, '-i', wildcard], stderr=subprocess.DEVNULL) == 0
            if self.matches[word, wildcard]:
                return True
        return False

    def test_every_sources_stanza(self):
        stanzas = lists = words = 0
        names_differ, uncovered = [], []
        for path in (p for p in self.corpus['lists'] if p.endswith('_Sources')):
            for stanza in dralvo.open(path, fields=[b'Package', b'Binary', b'Architecture',
                                                    b'Package-List']):
                if b'Package-List' not in stanza:
                    continue
                stanzas += 1
                entries = dralvo.parse_package_list(stanza[b'Package-List'])
                lists += len(entries)
                binary = set(name.strip() for name in stanza[b'Binary'].split(b','))
                if set(entry[0] for entry in entries) != binary:
                    names_differ.append(stanza[b'Package'])
                architectures = stanza[b'Architecture'].decode().split()
                for entry in entries:
                    for key, value in entry[4]:
                        if key != b'arch':
                            continue
                        for word in value.decode().split(','):
                            words += 1
                            if not self.architecture_covers(word, architectures):
                                uncovered.append((stanza[b'Package'], word))
        report('parse_package_list against each Sources stanza',
               [('stanzas', stanzas), ('entries', lists), ('arch= words', words),
                ('names differing from Binary', len(names_differ)),
                ('arch= words outside Architecture', len(uncovered))])
        self.assertGreater(lists, 0)
        self.assertEqual(names_differ[:5], [])
        self.assertEqual(uncovered[:5], [])


if __name__ == '__main__':
    unittest.main()
