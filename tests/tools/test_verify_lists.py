"""`dralvo verify` as a user runs it over this machine's own lists: copies
of one list and its InRelease in a private apt configuration, verified with
the keyring their source names, changed one way at a time (a content byte,
an InRelease line, the keyring, text after the signature). Then every list
this machine and the corpus hold says OK. (Made-up archives:
test_verify_archives.py.)"""
from __future__ import print_function

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tool_paths  # noqa: F401  (finds the package and the suite's helpers)
from dralvo_tools import apt as apt_sources  # noqa: E402
import corpus  # noqa: E402
from verify_fixtures import (Configuration, TestKey, environment, needs_gpg, read,  # noqa: E402
                             run_verify, which, write)


def machine_release():
    """(target, keyring files) of a list this machine's apt holds, the
    smallest, whose signed InRelease is fresh now; None without one."""
    try:
        config = apt_sources.AptConfig.from_apt(environment())
        targets = [t for t in apt_sources.index_targets(config)
                   if t.exists and t.created_by == 'Packages' and os.path.exists(t.inrelease)]
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
        return None
    for target in sorted(targets, key=lambda t: os.path.getsize(t.list_file)):
        text = read(target.inrelease)
        if b'\nValid-Until:' not in text and target.source.signed_by():
            return target
    return None


@needs_gpg
class CopiesOfThisMachinesLists(unittest.TestCase):
    """A copy of one of this machine's lists and its InRelease, under a
    made-up archive's name, verified with the keyring its source names."""

    def setUp(self):
        self.real = machine_release()
        if self.real is None:
            self.skipTest('apt holds no list with a signed InRelease that never expires here')
        self.root = tempfile.mkdtemp(prefix='vl-')
        self.addCleanup(shutil.rmtree, self.root)

    def copy(self, keyring=None, change_list=None, change_release=None):
        suite = self.real.source.suite
        conf = Configuration(os.path.join(self.root, 'conf%d' % len(os.listdir(self.root))),
                             'deb [signed-by=%s] http://archive.invalid/debian %s %s\n'
                             % (keyring or ','.join(self.real.source.signed_by()), suite,
                                self.real.component))
        target = conf.target('Packages', self.real.meta_key)
        suffix = self.real.list_file[len(self.real.filename):]
        content = read(self.real.list_file)
        write(target.filename + suffix, change_list(content, suffix) if change_list else content)
        release = read(self.real.inrelease)
        write(target.inrelease, change_release(release) if change_release else release)
        code, items, summary, err = run_verify([], conf.apt_config)
        self.assertEqual(err, '')
        return code, items[target.inrelease][0], items[target.filename + suffix][0]

    def test_the_copy_is_ok(self):
        self.assertEqual(self.copy(), (0, 'OK', 'OK'))

    def test_one_content_byte_changed_and_recompressed(self):
        def change(content, suffix):
            plain = decompressed(content, suffix)
            middle = plain.index(b'\nVersion: ', len(plain) // 2) + len(b'\nVersion: ')
            plain = plain[:middle] + (b'8' if plain[middle:middle + 1] != b'8' else b'9') + plain[middle + 1:]
            return compressed(plain, suffix)
        self.assertEqual(self.copy(change_list=change), (1, 'OK', 'MISMATCH'))

    def test_an_inrelease_line_changed(self):
        def change(release):
            at = release.index(b'\nDate: ') + len(b'\nDate: ')
            return release[:at] + b'Mon' + release[at + 3:]
        self.assertEqual(self.copy(change_release=change), (1, 'BAD SIGNATURE', 'BAD SIGNATURE'))

    def test_a_wrong_keyring(self):
        key = TestKey(tempfile.mkdtemp(prefix='vk-'))
        self.addCleanup(shutil.rmtree, key.home)
        self.addCleanup(key.close)
        self.assertEqual(self.copy(keyring=key.keyring), (1, 'BAD SIGNATURE', 'BAD SIGNATURE'))

    def test_text_after_the_signature(self):
        appended = b'\nPackage: intruder\nVersion: 1\n'
        self.assertEqual(self.copy(change_release=lambda release: release + appended),
                         (1, 'BAD SIGNATURE', 'BAD SIGNATURE'))


def decompressed(content, suffix):
    if not suffix:
        return content
    return filtered({'.lz4': ['lz4', '-dc'], '.gz': ['gzip', '-dc'], '.xz': ['xz', '-dc'],
                     '.zst': ['zstd', '-dc'], '.bz2': ['bzip2', '-dc']}[suffix], content)


def compressed(content, suffix):
    if not suffix:
        return content
    return filtered({'.lz4': ['lz4', '-c'], '.gz': ['gzip', '-c'], '.xz': ['xz', '-c'],
                     '.zst': ['zstd', '-q', '-c'], '.bz2': ['bzip2', '-c']}[suffix], content)


def filtered(argv, data):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = proc.communicate(data)
    assert proc.returncode == 0, argv
    return out


class RealLists(unittest.TestCase):
    """Every list this machine's apt holds, and the corpus's: OK, but where
    a Release's own Valid-Until has passed since apt fetched it."""

    def assert_all_ok(self, apt_config=None, args=()):
        code, items, summary, err = run_verify(list(args), apt_config)
        self.assertEqual(err, '')
        if not items:
            self.skipTest('apt holds no lists here (apt-get update fetches them)')
        sys.stderr.write('\n%s\n' % summary)
        failed = dict((item, verdict) for item, verdict in items.items() if verdict[0] != 'OK')
        # Only staleness may fail here: a Release whose Valid-Until passed
        # since apt fetched it, and its lists.
        self.assertEqual(sorted((item, verdict) for item, verdict in failed.items()
                                if verdict[0] != 'EXPIRED')[:5], [])
        expired = [verdict for verdict in failed.values() if verdict[1].startswith('valid until')]
        self.assertEqual(bool(expired), bool(failed))
        self.assertEqual(code, 1 if failed else 0)

    @unittest.skipUnless(which('gpgv') and which('apt-config'), 'gpgv and apt-config are needed')
    def test_this_machines_lists(self):
        self.assert_all_ok()

    @unittest.skipUnless(which('gpgv') and which('apt-config'), 'gpgv and apt-config are needed')
    def test_the_corpus(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        self.assert_all_ok(args=['--corpus', corpus.folder()])


if __name__ == '__main__':
    unittest.main()
