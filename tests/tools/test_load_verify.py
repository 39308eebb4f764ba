"""Nothing unverified replaces good data, and each kind of file goes where
it belongs: lists judged as `dralvo verify` judges them (signature,
freshness, the content's SHA256 and size), --no-verify and --unsigned as
recorded exceptions, and Packages, Sources, Translation and Release told
apart by their content and their Release path."""
import gzip
import subprocess
import sys
import time

import dralvo

import pg_fixtures as fx
from pg_fixtures import PACKAGES, SOURCES, TRANSLATION, ServerTest

MAIN = 'main/binary-amd64/Packages'
BIG = b''.join(b'Package: p%d\nVersion: 1\nArchitecture: amd64\nMD5sum: %032x\n'
               b'Description: package %d\n\n' % (i, i * 7919, i) for i in range(3000))


def lz4_without_checksum(data):
    """apt's own .lz4: frames that carry no checksum of their content."""
    return subprocess.run(['lz4', '-q', '-c', '--no-frame-crc'], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def flipped_but_readable(packed):
    """`packed` with one byte changed such that it still decompresses, to
    other content: what a bad disk or mirror gives a list without checksums."""
    for at in range(len(packed) // 2, len(packed) - 8):
        changed = packed[:at] + bytes([packed[at] ^ 0x20]) + packed[at + 1:]
        try:
            content = dralvo.Parser.from_buffer(changed).content.tobytes()
            stanzas = len(list(dralvo.Parser.from_buffer(changed)))
        except (ValueError, RuntimeError, MemoryError):
            continue
        if content != BIG and stanzas == 3000:
            return changed
    raise AssertionError('no flip leaves the lz4 readable')


class Verification(ServerTest):

    def setUp(self):
        ServerTest.setUp(self)
        (self.good,), self.release = self.archive({MAIN: PACKAGES})
        self.load([self.good])
        self.before = fx.snapshot(self.conn)

    def refused(self, paths, *options):
        code, out, err = self.run_loader(paths, *options)
        self.assertEqual(code, 1, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn('nothing changed', err)
        self.assertEqual(fx.snapshot(self.conn), self.before)
        self.assert_nothing_left()
        return err

    def test_damaged_lists_are_refused_and_change_nothing(self):
        packed = lz4_without_checksum(BIG)
        cases = [
            ('cut in the middle', {MAIN: PACKAGES[:len(PACKAGES) // 2]}, {MAIN: PACKAGES}),
            ('empty', {MAIN: b''}, {MAIN: PACKAGES}),
            ("apt's lz4 with a byte flipped", {MAIN + '.lz4': flipped_but_readable(packed)},
             {MAIN: BIG}),
        ]
        for words, stored, listed in cases:
            (path,), _ = self.archive(stored, release_files=listed)
            err = self.refused([path])
            self.assertIn('MISMATCH', err, words)
            self.assertIn(path, err, words)

    def test_no_verify_is_recorded_and_unsigned_lists_marked(self):
        (cut,), _ = self.archive({MAIN: PACKAGES[:len(PACKAGES) // 2]},
                                 release_files={MAIN: PACKAGES})
        self.load([cut], '--no-verify')
        self.assertEqual(self.conn.execute(
            'SELECT d.verify, l.verified, l.verification, l.stanzas FROM dralvo.list l '
            "JOIN dralvo.load d ON d.id = l.load_id WHERE l.kind = 'Packages'").fetchall(),
            [(False, False, 'not verified (--no-verify)', len(list(dralvo.open(cut))))])
        bare = self.write('bare/Packages', PACKAGES)
        code, out, err = self.run_loader([bare])
        self.assertEqual(code, 1, err)
        self.assertIn('--unsigned', err)
        self.load([bare], '--unsigned')
        self.assertEqual(self.conn.execute(
            "SELECT verified, verification FROM dralvo.list WHERE name = 'Packages'").fetchone(),
            (False, 'unsigned: no Release (--unsigned)'))

    def test_releases_refused_as_the_verifier_refuses_them(self):
        text = fx.release_text({MAIN: PACKAGES})
        expired = text.replace(b'Components: main', b'Components: main\nValid-Until: ' +
                               time.strftime('%a, %d %b %Y %H:%M:%S UTC',
                                             time.gmtime(time.time() - 86400)).encode())
        signed = self.key.clearsign(text)
        cases = [
            ('BAD SIGNATURE', signed.replace(b'Label: Test', b'Label: Tost')),
            ('EXPIRED', self.key.clearsign(expired)),
            ('UNSIGNED', text),
        ]
        for status, release in cases:
            top = 'case-%s' % status.replace(' ', '-')
            path = self.write(top + '/dists/trixie/' + MAIN, PACKAGES)
            name = 'Release' if status == 'UNSIGNED' else 'InRelease'
            self.write(top + '/dists/trixie/' + name, release)
            err = self.refused([path])
            self.assertIn(status, err)
        # An unsigned Release, with --unsigned: its lists load, marked
        # unverified.
        self.load([path], '--unsigned')
        self.assertEqual(self.conn.execute(
            "SELECT verified, verification FROM dralvo.list WHERE kind = 'Packages'").fetchone(),
            (False, 'unsigned: its Release is not signed (--unsigned)'))


class Kinds(ServerTest):

    def test_each_kind_goes_to_its_table(self):
        (packages, sources, translation), _ = self.archive({
            MAIN: PACKAGES, 'main/source/Sources.gz': gzip.compress(SOURCES),
            # Named like a Packages list, but apt's Translation: by content.
            'main/i18n/Translation-en': TRANSLATION})
        self.load([packages, sources, translation])
        self.assertEqual(self.conn.execute(
            'SELECT kind, component, architecture, language, stanzas FROM dralvo.list '
            'ORDER BY kind').fetchall(),
            [('Packages', 'main', 'amd64', '', 4), ('Release', '', '', '', 1),
             ('Sources', 'main', 'source', '', 3), ('Translation', 'main', '', 'en', 1)])
        self.assertEqual(self.conn.execute(
            "SELECT name, description FROM dralvo.translation").fetchall(),
            [('app', 'an app\n It does things.')])
        self.assertEqual(self.conn.execute(
            "SELECT count(*) FROM dralvo.package WHERE source = 'app'").fetchone(), (0,))
        # A package and its long description, joined by Description-md5.
        self.assertEqual(self.conn.execute(
            'SELECT p.name, t.description FROM dralvo.package p JOIN dralvo.translation t '
            'ON t.name = p.name AND t.description_md5 = p.description_md5').fetchall(),
            [('app', 'an app\n It does things.')])

    def test_files_the_loader_does_not_load_are_refused(self):
        dsc = (b'Format: 3.0 (quilt)\nSource: hello\nBinary: hello\nVersion: 2.10-3\n'
               b'Checksums-Sha256:\n ' + fx.SHA + b' 725946 hello_2.10.orig.tar.gz\n')
        changes = (b'Format: 1.8\nDate: Sat, 10 Jun 2023 08:55:02 +0000\nSource: hello\n'
                   b'Binary: hello\nArchitecture: source\nVersion: 2.10-3\n'
                   b'Distribution: unstable\nChanges:\n hello (2.10-3) unstable\n')
        status = b'Package: hello\nStatus: install ok installed\nVersion: 2.10-3\n'
        (mislabelled,), _ = self.archive({MAIN: TRANSLATION}, top='mislabelled')
        cases = [(self.write('x/hello_2.10-3.dsc', dsc), 'a .dsc file'),
                 (self.write('x/hello_2.10-3_amd64.changes', changes), 'a .changes file'),
                 (self.write('x/status', status), "dpkg's status file"),
                 (self.write('x/Packages', b''), 'holds no stanza'),
                 (mislabelled, 'holds a Translation list, but its Release names it ' + MAIN)]
        for path, words in cases:
            code, out, err = self.run_loader([path], '--unsigned')
            self.assertEqual(code, 2, err)
            self.assertEqual(err.strip().count('\n'), 0, err)
            self.assertIn(path, err)
            self.assertIn(words, err)
        self.assertEqual(self.conn.execute("SELECT to_regclass('dralvo.list')").fetchone(),
                         (None,))


if __name__ == '__main__':
    sys.exit(fx.main())
