"""What the loader's tests share: a server started once per run, small lists
written on the fly, the answers computed in process with dralvo alone, and
the database's rows read back as plain values."""
import gzip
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
    'Release': [],
}
CHECKSUM_FIELDS = {'Packages': [], 'Sources': [(b'Files', 'md5'), (b'Checksums-Sha256', 'sha256')],
                   'Release': [(b'SHA256', 'sha256')]}
NEEDS = (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests')

PACKAGES = (
    b'Package: app\nVersion: 1.0-1\nArchitecture: amd64\nSource: app-src (1.0)\n'
    b'Depends: libc6 (>= 2.36), libfoo | libbar:any (<< 2)\nPre-Depends: dpkg\n'
    b'Suggests: libc6\nSize: 1234\nDescription: an app\n more text\n\n'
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
    b'Format: 3.0 (quilt)\nDirectory: pool/main/a/app-src\n'
    b'Build-Depends: debhelper-compat (= 13), libc6-dev [amd64 !i386] <!nocheck> <stage1 cross>,\n'
    b' python3:any | python3-dev\nBuild-Conflicts: libfoo (<< 1) [hurd-any]\n'
    b'Files:\n ' + MD5 + b' 1200 app-src_1.0.dsc\n ' + MD5 + b' 34000 app-src_1.0.orig.tar.xz\n'
    b'Checksums-Sha256:\n ' + SHA + b' 1200 app-src_1.0.dsc\n ' + SHA +
    b' 34000 app-src_1.0.orig.tar.xz\n\n'
    b'Package: odd-src\nVersion: 2\nBuild-Depends: x (>= \nFiles:\n nothex 12 odd.dsc\n'
    b'Checksums-Sha256:\n ' + SHA + b' 12 we\\ird"name.dsc\n\n'
    b'Package: cr-src\nVersion: 3\nChecksums-Sha256:\n ' + SHA + b' 13 cr\rname.dsc\n\n')
RELEASE = (b'Origin: Test\nLabel: Test\nSuite: testing\nCodename: trixie\n'
           b'Date: Sat, 10 Jun 2023 08:55:02 UTC\nArchitectures: amd64\nComponents: main\n'
           b'SHA256:\n ' + SHA + b' 1234 main/binary-amd64/Packages\n ' + SHA +
           b' 99 main/source/Sources\n\n')


def write_archive(test):
    """A dists/ tree: a Release, a Packages and a Sources list of main;
    returns the two lists' paths and the Release's."""
    top = 'archive/dists/trixie/'
    return ([test.write(top + 'main/binary-amd64/Packages', PACKAGES),
             test.write(top + 'main/source/Sources.gz', gzip.compress(SOURCES))],
            test.write(top + 'Release', RELEASE))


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
                            found.append(tuple(v.decode() for v in (
                                stanza[b'Package'], stanza[b'Version'], stanza[b'Architecture'],
                                field, r.op, r.version)))
    return sorted(found)


# Every table a load fills, read back in one order; load ids and times aside.
SNAPSHOT = [
    'SELECT kind, origin, codename, component, architecture, release_id, path, stanzas, '
    'relations, relation_errors, files FROM dralvo.list WHERE loaded_at IS NOT NULL '
    'ORDER BY id',
] + ['SELECT * FROM dralvo.%s t ORDER BY t' % t
     for t in ('release', 'package', 'source', 'relation', 'relation_error', 'file')]


def snapshot(conn):
    return [conn.execute(query).fetchall() for query in SNAPSHOT]


def run_loader(dsn, paths, *options):
    proc = subprocess.run(LOADER + ['--dsn', dsn, '--quiet'] + list(options)
                          + list(paths), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class ServerTest(unittest.TestCase):
    """A test with a database of its own on the run's one server, and a
    private folder for lists."""
    server = None       # set once per run by the test module
    databases = 0

    def setUp(self):
        import psycopg
        from psycopg import sql
        ServerTest.databases += 1
        name = 'test_%d' % ServerTest.databases
        with psycopg.connect(self.server.dsn, autocommit=True) as conn:
            conn.execute(sql.SQL('CREATE DATABASE {}').format(sql.Identifier(name)))
        self.dsn = self.server.dsn.replace('dbname=postgres', 'dbname=' + name)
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

    def load(self, paths, *options):
        code, out, err = run_loader(self.dsn, paths, *options)
        self.assertEqual((code, err), (0, ''), 'the load failed')
        return out

    def waiting_worker(self):
        """(pid, file name) of a worker whose backend waits for a lock (seen
        from outside the lock's transaction, which sees one fixed snapshot
        of the server's activity)."""
        deadline = time.time() + 30
        while time.time() < deadline:
            row = self.conn.execute(
                "SELECT application_name FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND application_name LIKE 'dralvo-load %' LIMIT 1").fetchone()
            if row:
                _, pid, name = row[0].split(' ', 2)
                return int(pid), name
            time.sleep(0.02)
        self.fail('no worker reached the lock')

    def wait_for_workers_gone(self):
        deadline = time.time() + 30
        while self.conn.execute("SELECT count(*) FROM pg_stat_activity "
                                "WHERE application_name LIKE 'dralvo-load %'").fetchone()[0]:
            self.assertLess(time.time(), deadline, 'killed workers\' sessions live on')
            time.sleep(0.05)

    def assert_loaded_once(self):
        """No staging table is left, attached or not, beside the current
        partitions."""
        tables = self.conn.execute(
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = 'dralvo' AND c.relkind = 'r' AND c.relname ~ '_[0-9]+_[0-9]+$' "
            "AND NOT EXISTS (SELECT 1 FROM dralvo.list l WHERE c.relname LIKE "
            "'%\\_' || l.id || '\\_' || l.load_id)").fetchone()[0]
        self.assertEqual(tables, 0, 'staging tables left behind')


def start_server():
    """The run's server, or None and why not where this machine has none."""
    try:
        import psycopg  # noqa: F401
    except ImportError as e:
        return None, skips.missing_oracle_message('psycopg 3', 'python3-psycopg', e)
    from dralvo_tools.pgload import server
    if not server.available():
        return None, skips.missing_oracle_message(
            'PostgreSQL', 'postgresql-15', 'no server binaries in %s' % server.PG_BIN)
    return server.TemporaryServer().start(), None
