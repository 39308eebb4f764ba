"""What the loader's tests share: a server started once per test file, small
lists written on the fly into archives signed by a key of the run's own, the
answers computed in process with dralvo alone, and the database's rows read
back as plain values."""
import gzip
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import dralvo

from tool_paths import command

import skips  # noqa: E402  (the suite's; tool_paths puts its folder on the path)

LOADER = command('load')

# The fields whose values become relation rows and file rows, as the schema
# documents them.
RELATION_FIELDS = {
    'Packages': [b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances',
                 b'Breaks', b'Conflicts', b'Replaces', b'Provides', b'Built-Using',
                 b'Static-Built-Using'],
    'Sources': [b'Build-Depends', b'Build-Depends-Indep', b'Build-Depends-Arch',
                b'Build-Conflicts', b'Build-Conflicts-Indep', b'Build-Conflicts-Arch'],
    'Translation': [],
    'Release': [],
}
CHECKSUM_FIELDS = {'Packages': [], 'Translation': [],
                   'Sources': [(b'Files', 'md5'), (b'Checksums-Sha256', 'sha256')],
                   'Release': [(b'SHA256', 'sha256')]}
NEEDS = (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests')

PACKAGES = (
    b'Package: app\nVersion: 1.0-1\nArchitecture: amd64\nSource: app-src (1.0)\n'
    b'Maintainer: A Person <a@example.org>\nInstalled-Size: 40\nFilename: pool/a/app.deb\n'
    b'Depends: libc6 (>= 2.36), libfoo | libbar:any (<< 2)\nPre-Depends: dpkg\n'
    b'Suggests: libc6\nSize: 1234\nDescription: an app\nDescription-md5: '
    b'0123456789abcdef0123456789abcdef\n\n'
    b'Package: tool\nVersion: 2:3.1\nArchitecture: all\nDepends: libc6:any, libfoo\n'
    b'Recommends: libc6 (= 2.36-9)\nEssential: yes\nMulti-Arch: foreign\n\n'
    b'Package: broken\nVersion: 1\nArchitecture: amd64\nDepends: libc6 (>= \n'
    b'Breaks: app (<< 1.0)\n\n'
    b'Package: libc6\nVersion: 2.36-9\nArchitecture: amd64\nProvides: libc6-any (= 1)\n\n')
SECOND = (b'Package: other\nVersion: 7\nArchitecture: amd64\nDepends: libc6 (>= 2.30) | app\n\n')
MD5 = b'0123456789abcdef0123456789abcdef'
SHA = b'ab' * 32
SOURCES = (
    b'Package: app-src\nBinary: app\nVersion: 1.0\nMaintainer: A <a@example.org>\n'
    b'Uploaders: B, Jr. <b@example.org>, C <c@example.org>\n'
    b'Format: 3.0 (quilt)\nDirectory: pool/main/a/app-src\nVcs-Git: https://example.org/app.git\n'
    b'Build-Depends: debhelper-compat (= 13), libc6-dev [amd64 !i386] <!nocheck> <stage1 cross>,\n'
    b' python3:any | python3-dev\nBuild-Conflicts: libfoo (<< 1) [hurd-any]\n'
    b'Files:\n ' + MD5 + b' 1200 app-src_1.0.dsc\n ' + MD5 + b' 34000 app-src_1.0.orig.tar.xz\n'
    b'Checksums-Sha256:\n ' + SHA + b' 1200 app-src_1.0.dsc\n ' + SHA +
    b' 34000 app-src_1.0.orig.tar.xz\n\n'
    b'Package: odd-src\nVersion: 2\nBuild-Depends: x (>= \nFiles:\n nothex 12 odd.dsc\n'
    b'Checksums-Sha256:\n ' + SHA + b' 12 we\\ird"name.dsc\n\n'
    b'Package: cr-src\nVersion: 3\nChecksums-Sha256:\n ' + SHA + b' 13 cr\rname.dsc\n\n')
TRANSLATION = (b'Package: app\nDescription-md5: 0123456789abcdef0123456789abcdef\n'
               b'Description-en: an app\n It does things.\n\n')
COMPRESS = {'.gz': gzip.compress}


def which(program):
    return shutil.which(program)


def private_apt_config(folder):
    """An apt configuration of apt's defaults and no sources, in `folder`:
    the loader then judges the test's Releases by apt's own rules (dates
    checked), whatever this machine's apt.conf says."""
    for sub in ('parts', 'sources.list.d', 'trusted.gpg.d', 'lists/partial'):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    path = os.path.join(folder, 'apt.conf')
    with open(path, 'w') as f:
        f.write('\n'.join('%s "%s";' % item for item in [
            ('Dir::Etc::parts', folder + '/parts'), ('Dir::Etc::main', folder + '/none'),
            ('Dir::Etc::sourcelist', folder + '/none'),
            ('Dir::Etc::sourceparts', folder + '/sources.list.d'),
            ('Dir::Etc::trusted', folder + '/none'),
            ('Dir::Etc::trustedparts', folder + '/trusted.gpg.d'),
            ('Dir::State::lists', folder + '/lists/')]) + '\n')
    return path


class TestKey(object):
    """A signing key of the run's own, made once, in a GNUPGHOME of its own."""

    def __init__(self, folder):
        self.home = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.gpg(['--quick-gen-key', 'dralvo loader test <test@archive.invalid>', 'ed25519',
                  'sign', '1d'])
        self.keyring = os.path.join(folder, 'keyring.gpg')
        with open(self.keyring, 'wb') as f:
            f.write(self.gpg(['--export']))

    def gpg(self, args, data=None):
        proc = subprocess.run(['gpg', '--homedir', self.home, '--batch', '--quiet',
                               '--pinentry-mode', 'loopback', '--passphrase', ''] + args,
                              input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise AssertionError('gpg %s: %s' % (' '.join(args), proc.stderr.decode()))
        return proc.stdout

    def clearsign(self, text):
        return self.gpg(['--clearsign', '--digest-algo', 'SHA512'], text)

    def close(self):
        subprocess.call(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def release_text(files, suite='trixie', extra=b''):
    """A Release listing `files` ({path inside it: bytes as stored}) with
    the SHA256 and size of each one's decompressed content, under its plain
    name as apt's Releases list them (and as stored where compressed)."""
    lines = [b'Origin: Test', b'Label: Test', b'Suite: ' + suite.encode(),
             b'Codename: ' + suite.encode(),
             b'Date: ' + time.strftime('%a, %d %b %Y %H:%M:%S UTC', time.gmtime()).encode(),
             b'Architectures: amd64', b'Components: main'] + ([extra] if extra else [])
    lines.append(b'SHA256:')
    for name, content in sorted(files.items()):
        plain_name, plain = name, content
        for suffix in COMPRESS:
            if name.endswith(suffix):
                plain_name, plain = name[:-len(suffix)], gzip.decompress(content)
        lines.append(b' %s %8d %s' % (hashlib.sha256(plain).hexdigest().encode(), len(plain),
                                      plain_name.encode()))
        if plain_name != name:
            lines.append(b' %s %8d %s' % (hashlib.sha256(content).hexdigest().encode(),
                                          len(content), name.encode()))
    return b'\n'.join(lines) + b'\n'


def counts_in_process(path, kind):
    """(stanzas, alternatives, refused values, file entries) as dralvo
    itself counts them in the list at `path`."""
    stanzas = alternatives = refused = files = 0
    for stanza in dralvo.open(path):
        stanzas += 1
        for name in RELATION_FIELDS[kind]:
            value = stanza.get(name)
            if value is None:
                continue
            try:
                value.decode('utf-8')
                if b'\0' in value:
                    raise ValueError('NUL')
                alternatives += sum(len(g) for g in dralvo.parse_relations(value))
            except ValueError:
                refused += 1
        for name, digest in CHECKSUM_FIELDS[kind]:
            if name in stanza:
                try:
                    files += len(dralvo.parse_checksums(stanza[name], digest))
                except ValueError:
                    refused += 1
    return stanzas, alternatives, refused, files


def reverse_dependencies_in_process(paths, name):
    """What the reverse-dependency query gives for `name`, computed from
    parse_relations over the Packages lists at `paths`."""
    found = []
    wanted = name.encode()
    for path in paths:
        for stanza in dralvo.open(path):
            for field in NEEDS:
                value = stanza.get(field)
                if value is None:
                    continue
                try:
                    groups = dralvo.parse_relations(value)
                except ValueError:
                    continue
                for group in groups:
                    for r in group:
                        if r.name == wanted:
                            found.append(tuple(v.decode() if v else None for v in (
                                stanza[b'Package'], stanza[b'Version'], stanza[b'Architecture'],
                                field, r.op, r.version)))
    return sorted(found, key=lambda row: tuple(v or '' for v in row))


# Every view a load fills, read back in one order; load ids and times aside.
VIEWS = ('release', 'package', 'source', 'translation', 'relation', 'relation_error', 'file',
         'uploader')
SNAPSHOT = [
    'SELECT kind, origin, suite, codename, component, architecture, language, name, release_id, '
    'path, verified, verification, digest, size, stanzas, relations, relation_errors, files '
    'FROM dralvo.list WHERE loaded_at IS NOT NULL ORDER BY id',
] + ['SELECT * FROM dralvo.%s t ORDER BY t::text' % t for t in VIEWS]


def snapshot(conn):
    return [conn.execute(query).fetchall() for query in SNAPSHOT]


def run_loader(dsn, paths, *options, **popen):
    argv = LOADER + ['--dsn', dsn, '--quiet'] + list(options) + list(paths)
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class ServerTest(unittest.TestCase):
    """A test with a database of its own on the file's one server, a private
    folder for lists, and the run's signing key."""
    server = None       # set once per run by the test module
    key = None
    apt_config = None
    databases = 0

    def setUp(self):
        import psycopg
        from psycopg import sql
        ServerTest.databases += 1
        self.database = 'test_%d' % ServerTest.databases
        with psycopg.connect(self.server.dsn, autocommit=True) as conn:
            conn.execute(sql.SQL('CREATE DATABASE {}').format(sql.Identifier(self.database)))
        self.dsn = self.server.dsn.replace('dbname=postgres', 'dbname=' + self.database)
        self.conn = psycopg.connect(self.dsn, autocommit=True)
        self.addCleanup(self.conn.close)
        self.tmpdir = tempfile.mkdtemp(prefix='dralvo-pgtest-')
        self.addCleanup(shutil.rmtree, self.tmpdir)

    def write(self, name, content):
        path = os.path.join(self.tmpdir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def archive(self, files, suite='trixie', top='archive', release_files=None, sign=True):
        """A dists/ tree of `files` ({path inside the Release: bytes as
        stored}) under an InRelease signed by the run's key (or a plain
        Release); `release_files` are what the Release lists instead (a
        damaged list is stored, its good content listed). Returns the lists'
        paths, in the order given, and the Release's."""
        folder = '%s/dists/%s/' % (top, suite)
        paths = [self.write(folder + name, content) for name, content in files.items()]
        text = release_text(release_files or files, suite)
        if sign:
            release = self.write(folder + 'InRelease', self.key.clearsign(text))
        else:
            release = self.write(folder + 'Release', text)
        return paths, release

    def run_loader(self, paths, *options, **popen):
        return run_loader(self.dsn, paths, '--keyring', self.key.keyring, '--apt-config',
                          self.apt_config, *options, **popen)

    def load(self, paths, *options):
        code, out, err = self.run_loader(paths, *options)
        self.assertEqual((code, err), (0, ''), 'the load failed')
        return out

    def hold_workers(self):
        """Makes every worker of the next load wait, mid-COPY, for a lock the
        returned connection holds (the server splits each Maintainer as the
        rows arrive, and the split is made to wait); closing it lets them on."""
        import psycopg
        self.conn.execute(
            "CREATE OR REPLACE FUNCTION dralvo.person_name(value text) RETURNS text "
            "LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN PERFORM pg_advisory_lock_shared(29); "
            "RETURN value; END $$")
        holder = psycopg.connect(self.dsn, autocommit=True)
        holder.execute('SELECT pg_advisory_lock(29)')
        self.addCleanup(holder.close)
        return holder

    def waiting_workers(self, count=1):
        """{application_name: backend pid} of `count` workers whose backends
        wait for a lock (application_name: dralvo-load PID LIST)."""
        deadline = time.time() + 30
        while time.time() < deadline:
            rows = self.conn.execute(
                "SELECT application_name, pid FROM pg_stat_activity "
                "WHERE wait_event_type = 'Lock' AND application_name LIKE 'dralvo-load %'"
            ).fetchall()
            if len(rows) >= count:
                return dict(rows)
            time.sleep(0.02)
        self.fail('the workers did not reach the lock')

    def waiting_worker(self):
        """(pid, list words) of a worker whose backend waits for a lock."""
        name = next(iter(self.waiting_workers()))
        _, pid, words = name.split(' ', 2)
        return int(pid), words

    def wait_for_workers_gone(self):
        deadline = time.time() + 30
        while self.conn.execute("SELECT count(*) FROM pg_stat_activity "
                                "WHERE application_name LIKE 'dralvo-load%'").fetchone()[0]:
            self.assertLess(time.time(), deadline, "the workers' sessions live on")
            time.sleep(0.05)

    def assert_nothing_left(self):
        """No load is running, and every table in the store is a parent, or
        holds rows a list publishes (or rows kept for a reader's snapshot:
        here there is none)."""
        running = self.conn.execute(
            "SELECT count(*) FROM dralvo.load WHERE status = 'running'").fetchone()[0]
        self.assertEqual(running, 0, 'a load left running')
        left = self.conn.execute(
            "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = 'dralvo_store' AND c.relkind IN ('r', 'p') "
            "AND c.relname ~ '_[0-9]+$' AND NOT EXISTS (SELECT 1 FROM dralvo.list l "
            "WHERE c.relname ~ ('_' || l.load_id || '(_' || l.id || ')?$')) "
            "ORDER BY 1").fetchall()
        self.assertEqual(left, [], 'tables left behind')

    assert_loaded_once = assert_nothing_left


def start_server(settings=None):
    """The file's server, or None and why not where this machine has none."""
    try:
        import psycopg  # noqa: F401
    except ImportError as e:
        return None, skips.missing_oracle_message('psycopg 3', 'python3-psycopg', e)
    from dralvo_tools.pgload import server
    if not server.available():
        return None, skips.missing_oracle_message(
            'PostgreSQL', 'postgresql-15', 'no server binaries in %s' % server.PG_BIN)
    if not (which('gpg') and which('gpgv')):
        return None, skips.missing_oracle_message('gpg and gpgv', 'gpg, gpgv', 'not on PATH')
    return server.TemporaryServer(settings).start(), None


def main(settings=None):
    """Runs the calling module's tests against a server of its own; the
    closing line says what ran."""
    own, why = start_server(settings)
    if own is None:
        # On Debian's python3 of a developer build (dev.sh installs both),
        # a missing server or psycopg is a failure, not a skip.
        if skips.oracles_required():
            print('FAILED: ' + why)
            return 1
        print('Skipped: ' + why)
        return skips.SKIPPED
    ServerTest.server = own
    key_home = tempfile.mkdtemp(prefix='dralvo-pgkey-')
    try:
        ServerTest.key = TestKey(key_home)
        ServerTest.apt_config = private_apt_config(os.path.join(key_home, 'apt'))
        result = unittest.main(module='__main__', exit=False, verbosity=1).result
    finally:
        if ServerTest.key is not None:
            ServerTest.key.close()
        shutil.rmtree(key_home, ignore_errors=True)
        own.stop()
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed, %d skipped' % (
        result.testsRun - failed - len(result.skipped), failed, len(result.skipped)))
    return 1 if failed else 0
