"""verify_lists.py as a user runs it, over copies in a private apt
configuration: a test key made here signs made-up archives (fresh, expired,
not yet valid, unsigned, detached, trusted=yes, a .dsc and its Sources), and
copies of this machine's own lists and InRelease, verified with the keyring
their source names, are changed one way at a time (a content byte, an
InRelease line, the keyring, text after the signature). Then every list this
machine and the corpus hold says OK."""
from __future__ import print_function

import email.utils
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import apt_sources  # noqa: E402
import corpus  # noqa: E402

SCRIPT = os.path.join(HERE, 'verify_lists.py')
STATUSES = ('OK', 'UNVERIFIED', 'MISMATCH', 'MISSING', 'UNSIGNED', 'BAD SIGNATURE', 'EXPIRED',
            'NOT YET VALID')
DAY = 86400


def which(program):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def environment(apt_config=None):
    env = dict((k, v) for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'APT_CONFIG'))
    if apt_config:
        env['APT_CONFIG'] = apt_config
    return env


def run_verify(args, apt_config=None):
    """(exit status, {item: (status, detail)}, summary line, stderr)."""
    argv = [sys.executable, SCRIPT] + (['--apt-config', apt_config] if apt_config else []) + args
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=environment())
    out, err = proc.communicate()
    lines = out.decode('utf-8', 'replace').splitlines()
    items = {}
    for line in lines[:-1]:
        status = next(s for s in sorted(STATUSES, key=len, reverse=True) if line.startswith(s + ' '))
        item, _, detail = line[len(status):].strip().partition('  ')
        items[item] = (status, detail)
    return proc.returncode, items, lines[-1] if lines else '', err.decode('utf-8', 'replace')


def rfc2822(when):
    return email.utils.formatdate(when, usegmt=True)


def release_text(files, date, valid_until=None, suite='testing'):
    """A Release listing `files` ({path inside it: content}) in its SHA256 table."""
    lines = ['Origin: Test', 'Suite: ' + suite, 'Codename: ' + suite, 'Date: ' + rfc2822(date)]
    if valid_until is not None:
        lines.append('Valid-Until: ' + rfc2822(valid_until))
    lines += ['Architectures: amd64', 'Components: main', 'SHA256:']
    for name, content in sorted(files.items()):
        lines.append(' %s %8d %s' % (hashlib.sha256(content).hexdigest(), len(content), name))
    return ('\n'.join(lines) + '\n').encode('ascii')


class Configuration(object):
    """A private apt configuration in a folder: its sources, its lists and
    where apt would keep each target's list."""

    def __init__(self, root, sources):
        self.root = root
        self.lists = os.path.join(root, 'lists') + '/'
        for sub in ('parts', 'sources.list.d', 'lists/partial', 'trusted.gpg.d'):
            os.makedirs(os.path.join(root, sub))
        write(os.path.join(root, 'sources.list'), sources.encode('utf-8'))
        write(os.path.join(root, 'status'), b'')
        self.apt_config = os.path.join(root, 'apt.conf')
        write(self.apt_config, '\n'.join([
            'Dir::Etc::parts "%s/parts";' % root,
            'Dir::Etc::main "%s/none";' % root,
            'Dir::Etc::sourcelist "%s/sources.list";' % root,
            'Dir::Etc::sourceparts "%s/sources.list.d";' % root,
            'Dir::Etc::trusted "%s/trusted.gpg";' % root,
            'Dir::Etc::trustedparts "%s/trusted.gpg.d";' % root,
            'Dir::State "%s/state";' % root,
            'Dir::State::lists "%s";' % self.lists,
            'Dir::State::status "%s/status";' % root,
            'APT::Architecture "amd64";',
            'APT::Architectures { "amd64"; };',
            'Acquire::Languages { "none"; };', '']).encode('utf-8'))
        config = apt_sources.AptConfig.from_apt(environment(self.apt_config))
        self.targets = dict(((t.created_by, t.meta_key), t) for t in apt_sources.index_targets(config))

    def target(self, created_by='Packages', meta_key='main/binary-amd64/Packages'):
        return self.targets[created_by, meta_key]


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class TestKey(object):
    """A signing key of the test's own, in a GNUPGHOME of its own."""

    def __init__(self, folder, name='dralvo test'):
        self.home = folder
        if not os.path.isdir(folder):
            os.makedirs(folder)
        os.chmod(folder, 0o700)
        self.gpg(['--quick-gen-key', '%s <test@archive.invalid>' % name, 'ed25519', 'sign', '1d'])
        self.keyring = os.path.join(folder, 'keyring.gpg')
        write(self.keyring, self.gpg(['--export']))

    def gpg(self, args, data=None):
        proc = subprocess.Popen(['gpg', '--homedir', self.home, '--batch', '--quiet',
                                 '--pinentry-mode', 'loopback', '--passphrase', ''] + args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(data)
        if proc.returncode != 0:
            raise AssertionError('gpg %s: %s' % (' '.join(args), err.decode('utf-8', 'replace')))
        return out

    def clearsign(self, text):
        return self.gpg(['--clearsign', '--digest-algo', 'SHA512'], text)

    def detach_sign(self, text):
        return self.gpg(['--detach-sign', '--digest-algo', 'SHA512'], text)

    def close(self):
        with open(os.devnull, 'wb') as null:
            subprocess.call(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'],
                            stdout=null, stderr=null)


needs_gpg = unittest.skipUnless(which('gpg') and which('gpgv') and which('apt-config'),
                                'gpg, gpgv and apt-config are needed (dev.sh installs them)')

PACKAGES = (b'Package: hello\nVersion: 2.10-3\nArchitecture: amd64\n\n'
            b'Package: world\nVersion: 1.0-1\nArchitecture: all\n\n')


@needs_gpg
class MadeUpArchives(unittest.TestCase):
    """Archives signed by the test key, one outcome each."""

    @classmethod
    def setUpClass(cls):
        # A short path: gpg-agent's socket lives in the home folder.
        cls.top = tempfile.mkdtemp(prefix='vl-')
        cls.key = TestKey(os.path.join(cls.top, 'key'))

    @classmethod
    def tearDownClass(cls):
        cls.key.close()
        shutil.rmtree(cls.top)

    def archive(self, options=''):
        root = tempfile.mkdtemp(dir=self.top)
        sources = ('deb [signed-by=%s%s] http://archive.invalid/test testing main\n'
                   'deb-src [signed-by=%s%s] http://archive.invalid/test testing main\n'
                   % (self.key.keyring, options, self.key.keyring, options))
        return Configuration(root, sources)

    def publish(self, conf, release, signed='clear', lists=None):
        """Writes the lists and the Release as apt would keep them."""
        for (created_by, key), content in (lists or {}).items():
            write(conf.target(created_by, key).filename, content)
        target = conf.target()
        if signed == 'clear':
            write(target.inrelease, self.key.clearsign(release))
        else:
            write(target.release, release)
            if signed == 'detached':
                write(target.release_gpg, self.key.detach_sign(release))
        return target

    def verdicts(self, conf, args=()):
        code, items, summary, err = run_verify(list(args), conf.apt_config)
        self.assertEqual(err, '')
        return code, items, summary

    def one_list(self, conf, date=None, valid_until=None, signed='clear', content=PACKAGES):
        date = time.time() - DAY if date is None else date
        release = release_text({'main/binary-amd64/Packages': content}, date, valid_until)
        target = self.publish(conf, release, signed,
                              {('Packages', 'main/binary-amd64/Packages'): PACKAGES})
        code, items, summary = self.verdicts(conf)
        return code, items[target.release_file][0], items[target.filename][0], summary

    def test_fresh_signed_release_and_list_are_ok(self):
        code, release, listed, summary = self.one_list(self.archive(), valid_until=time.time() + DAY)
        self.assertEqual((code, release, listed), (0, 'OK', 'OK'))
        self.assertEqual(summary, '2 items: 2 OK')

    def test_valid_until_in_the_past_is_expired(self):
        code, release, listed, _ = self.one_list(self.archive(), valid_until=time.time() - 60)
        self.assertEqual((code, release, listed), (1, 'EXPIRED', 'EXPIRED'))

    def test_date_ahead_of_the_clock_is_refused(self):
        code, release, listed, _ = self.one_list(self.archive(), date=time.time() + DAY)
        self.assertEqual((code, release, listed), (1, 'NOT YET VALID', 'NOT YET VALID'))
        # Within the skew allowed, it is fresh.
        code, release, _, _ = self.one_list(self.archive(), date=time.time() + 60)
        self.assertEqual((code, release), (0, 'OK'))

    def test_detached_signature(self):
        code, release, listed, _ = self.one_list(self.archive(), signed='detached')
        self.assertEqual((code, release, listed), (0, 'OK', 'OK'))

    def test_unsigned_release(self):
        code, release, listed, _ = self.one_list(self.archive(), signed='none')
        self.assertEqual((code, release, listed), (1, 'UNSIGNED', 'UNSIGNED'))

    def test_trusted_yes_is_never_ok(self):
        code, release, listed, _ = self.one_list(self.archive(' trusted=yes'), signed='none')
        self.assertEqual((code, release, listed), (0, 'UNVERIFIED', 'UNVERIFIED'))
        code, _, listed, _ = self.one_list(self.archive(' trusted=yes'), content=PACKAGES + b'x')
        self.assertEqual((code, listed), (1, 'MISMATCH'))

    def test_list_the_release_does_not_name(self):
        conf = self.archive()
        release = release_text({'main/binary-i386/Packages': PACKAGES}, time.time())
        target = self.publish(conf, release, lists={('Packages', 'main/binary-amd64/Packages'): PACKAGES})
        code, items, _ = self.verdicts(conf)
        self.assertEqual((code, items[target.filename][0]), (1, 'MISSING'))

    def test_signed_by_fingerprints(self):
        # The test key is in apt's trusted keyrings; a Signed-By naming its
        # fingerprint takes it, one naming another key's does not.
        fingerprint = self.key.gpg(['--with-colons', '--list-keys']).decode('ascii')
        fingerprint = [line.split(':')[9] for line in fingerprint.splitlines()
                       if line.startswith('fpr:')][0]
        release = release_text({'main/binary-amd64/Packages': PACKAGES}, time.time())
        for named, expected in [(fingerprint, (0, 'OK')), ('0123456789ABCDEF' * 2 + '01234567',
                                                         (1, 'BAD SIGNATURE'))]:
            conf = Configuration(tempfile.mkdtemp(dir=self.top),
                                 'deb [signed-by=%s] http://archive.invalid/test testing main\n' % named)
            shutil.copy(self.key.keyring, os.path.join(conf.root, 'trusted.gpg.d', 'test.gpg'))
            target = self.publish(conf, release,
                                  lists={('Packages', 'main/binary-amd64/Packages'): PACKAGES})
            code, items, _ = self.verdicts(conf)
            self.assertEqual((code, items[target.inrelease][0]), expected, named)

    def test_dsc_against_its_sources_entry(self):
        conf = self.archive()
        dsc = b'Format: 3.0 (quilt)\nSource: hello\nVersion: 2.10-3\n'
        sources = (b'Package: hello\nVersion: 2.10-3\nChecksums-Sha256:\n %s %d hello_2.10-3.dsc\n\n'
                   % (hashlib.sha256(dsc).hexdigest().encode('ascii'), len(dsc)))
        lists = {('Packages', 'main/binary-amd64/Packages'): PACKAGES,
                 ('Sources', 'main/source/Sources'): sources}
        release = release_text(dict((key, content) for (_, key), content in lists.items()),
                               time.time())
        self.publish(conf, release, lists=lists)
        good = os.path.join(conf.root, 'hello_2.10-3.dsc')
        write(good, dsc)
        changed = os.path.join(conf.root, 'changed', 'hello_2.10-3.dsc')
        os.makedirs(os.path.dirname(changed))
        write(changed, dsc.replace(b'2.10-3', b'2.10-4'))
        unknown = os.path.join(conf.root, 'other_1.dsc')
        write(unknown, dsc)
        code, items, _ = self.verdicts(conf, ['--dsc', good, changed, unknown])
        self.assertEqual([items[p][0] for p in (good, changed, unknown)],
                         ['OK', 'MISMATCH', 'MISSING'])
        self.assertEqual(code, 1)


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
