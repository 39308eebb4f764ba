"""What users query: dpkg's version order in SQL (debversion, or dralvo's
sort key where the server has no such type), the named columns, their
indexes, a list's identity from its Release, dropping a list, and the
upgrade of a version 1 database (or its refusal, naming what to run)."""
import functools
import gzip
import os
import subprocess
import sys

import dralvo

import pg_fixtures as fx
from pg_fixtures import PACKAGES, SECOND, SOURCES, ServerTest

HERE = os.path.dirname(os.path.abspath(__file__))
PSQL = os.path.join(os.environ.get('DRALVO_PG_BIN', '/usr/lib/postgresql/15/bin'), 'psql')

# Versions whose text order is not dpkg's, from the lists where the text
# order picked the older one; each list has some, two suites have both.
VERSIONS = [('cups', ['2.4.2-3+deb12u9', '2.4.2-3+deb12u11']),
            ('bubblewrap', ['0.8.0-2+deb12u1', '0.12.0-1~deb12u1']),
            ('tilde', ['1.0~rc1', '1.0', '1.0+b1']),
            ('epoch', ['9.9', '1:0.1', '0:8'])]


def versions_list(take):
    return b''.join(b'Package: %s\nVersion: %s\nArchitecture: amd64\n\n' % (
        name.encode(), v.encode()) for name, versions in VERSIONS for v in take(versions))


def dpkg_max(versions):
    key = functools.cmp_to_key(dralvo.version_compare)
    return max(versions, key=key)


class VersionOrder(ServerTest):

    def load_both(self, *options):
        (first,), _ = self.archive({'main/binary-amd64/Packages': versions_list(
            lambda v: v[::2])}, suite='one')
        (second,), _ = self.archive({'main/binary-amd64/Packages': versions_list(
            lambda v: v[1::2])}, suite='two')
        return self.run_loader([first, second], *options)

    def test_max_version_is_dpkgs(self):
        self.assertEqual(self.load_both()[0], 0)
        found = dict(self.conn.execute('SELECT name, max(version)::text FROM dralvo.package '
                                       'GROUP BY name'))
        self.assertEqual(found, dict((n, dpkg_max(v)) for n, v in VERSIONS))
        self.assertEqual(self.conn.execute(
            "SELECT version::text AS v FROM dralvo.package WHERE name = 'tilde' "
            'ORDER BY version').fetchall(), [('1.0~rc1',), ('1.0',), ('1.0+b1',)])
        self.assertEqual(self.conn.execute(
            "SELECT count(*) FROM dralvo.relation WHERE version > '2.30'").fetchone(), (0,))

    def test_without_debversion_the_sort_key_orders_and_says_so(self):
        # A role that may not make the extension, in a database without it.
        self.conn.execute('CREATE ROLE plain LOGIN')
        self.conn.execute('ALTER DATABASE %s OWNER TO plain' % self.database)
        self.conn.execute('ALTER SCHEMA public OWNER TO plain')
        self.conn.execute('DROP EXTENSION IF EXISTS debversion')
        refused = b'Package: odd\nVersion: 1.0_1\nArchitecture: amd64\nDepends: x (>= 1_2)\n\n'
        (first,), _ = self.archive({'main/binary-amd64/Packages': versions_list(
            lambda v: v) + refused})
        code, out, err = fx.run_loader(self.dsn.replace('user=postgres', 'user=plain'),
                                       [first], '--keyring', self.key.keyring)
        self.assertEqual(code, 0, err)
        warnings = err.strip().splitlines()
        self.assertEqual(len(warnings), 2, err)
        self.assertIn('debversion', warnings[0])
        self.assertIn('1 versions that dralvo refuses', warnings[1])
        self.assertEqual(self.conn.execute(
            "SELECT pg_typeof(version)::text, version_key FROM dralvo.package WHERE name = 'odd'"
        ).fetchone(), ('text', None))
        found = dict(self.conn.execute(
            'SELECT DISTINCT ON (name) name, version FROM dralvo.package '
            "WHERE name <> 'odd' ORDER BY name, version_key DESC"))
        self.assertEqual(found, dict((n, dpkg_max(v)) for n, v in VERSIONS))
        self.assertEqual(self.conn.execute(
            "SELECT version, version_key IS NULL FROM dralvo.relation WHERE name = 'x'"
        ).fetchall(), [], 'a relation dralvo refuses is a relation_error, not a row')


class Columns(ServerTest):

    def test_what_users_query_has_columns_and_indexes(self):
        (packages, sources), _ = self.archive({
            'main/binary-amd64/Packages': PACKAGES, 'main/source/Sources': SOURCES})
        self.load([packages, sources])
        self.assertEqual(self.conn.execute(
            'SELECT maintainer_name, maintainer_email, installed_size, filename, description, '
            "description_md5 FROM dralvo.package WHERE name = 'app'").fetchone(),
            ('A Person', 'a@example.org', 40, 'pool/a/app.deb', 'an app',
             '0123456789abcdef0123456789abcdef'))
        self.assertEqual(self.conn.execute(
            "SELECT binaries, vcs_type, vcs_url, maintainer_email FROM dralvo.source "
            "WHERE name = 'app-src'").fetchone(),
            ('app', 'Git', 'https://example.org/app.git', 'a@example.org'))
        self.assertEqual(self.conn.execute(
            'SELECT position, name, email FROM dralvo.uploader ORDER BY position').fetchall(),
            [(0, 'B, Jr.', 'b@example.org'), (1, 'C', 'c@example.org')])
        self.assertEqual(self.conn.execute(
            "SELECT fields ? 'Maintainer', fields ? 'Installed-Size' FROM dralvo.package "
            "WHERE name = 'app'").fetchone(), (False, False))
        # Each query shape an index serves, planned as if the tables were big.
        self.conn.execute('SET enable_seqscan = off')
        for query in ["SELECT * FROM dralvo.package WHERE maintainer_email = 'a@example.org'",
                      "SELECT * FROM dralvo.package WHERE sha256 = 'x'",
                      "SELECT * FROM dralvo.package WHERE fields @> '{\"Tag\": \"x\"}'",
                      "SELECT * FROM dralvo.file WHERE digest = 'x'",
                      "SELECT * FROM dralvo.file WHERE name = 'x'",
                      "SELECT * FROM dralvo.source WHERE fields @> '{\"Testsuite\": \"x\"}'"]:
            plan = ' '.join(r for r, in self.conn.execute('EXPLAIN ' + query))
            self.assertIn('Index', plan, query)

    def test_a_list_is_its_release_not_its_folder_and_can_be_dropped(self):
        (first,), _ = self.archive({'main/binary-amd64/Packages': PACKAGES}, top='mirror-a')
        self.load([first])
        (second,), _ = self.archive({'main/binary-amd64/Packages': SECOND}, top='mirror-b')
        self.load([second])
        self.assertEqual(self.conn.execute(
            "SELECT count(*), min(path) FROM dralvo.list WHERE kind = 'Packages'").fetchone(),
            (1, second))
        self.assertEqual(self.conn.execute('SELECT name FROM dralvo.package').fetchall(),
                         [('other',)])
        list_id, = self.conn.execute(
            "SELECT id FROM dralvo.list WHERE kind = 'Packages'").fetchone()
        self.load([], '--drop-list', str(list_id))
        self.assertEqual(self.conn.execute('SELECT count(*) FROM dralvo.package').fetchone(), (0,))
        self.assertEqual(self.conn.execute(
            'SELECT load_id, loaded_at FROM dralvo.list WHERE id = %s', (list_id,)).fetchone(),
            (None, None))
        self.assert_nothing_left()


V1_RELEASE = (b'Origin: Test\nLabel: Test\nSuite: testing\nCodename: trixie\n'
              b'Date: Sat, 10 Jun 2023 08:55:02 UTC\nArchitectures: amd64\nComponents: main\n'
              b'SHA256:\n ' + fx.SHA + b' 1234 main/binary-amd64/Packages\n ' + fx.SHA +
              b' 99 main/source/Sources\n\n')
# The lists the version 1 databases were loaded from, as they were then.
V1_PACKAGES = (
    b'Package: app\nVersion: 1.0-1\nArchitecture: amd64\nSource: app-src (1.0)\n'
    b'Depends: libc6 (>= 2.36), libfoo | libbar:any (<< 2)\nPre-Depends: dpkg\n'
    b'Suggests: libc6\nSize: 1234\nDescription: an app\n more text\n\n'
    b'Package: tool\nVersion: 2:3.1\nArchitecture: all\nDepends: libc6:any, libfoo\n'
    b'Recommends: libc6 (= 2.36-9)\nEssential: yes\nMulti-Arch: foreign\n\n'
    b'Package: broken\nVersion: 1\nArchitecture: amd64\nDepends: libc6 (>= \n'
    b'Breaks: app (<< 1.0)\n\n'
    b'Package: libc6\nVersion: 2.36-9\nArchitecture: amd64\nProvides: libc6-any (= 1)\n\n')
V1_SOURCES = SOURCES.replace(b'Uploaders: B, Jr. <b@example.org>, C <c@example.org>\n', b'')
V1_SOURCES = V1_SOURCES.replace(b'Vcs-Git: https://example.org/app.git\n', b'')
# Where the version 1 databases' lists were, under /srv/lists.
V1_LISTS = [('archive/dists/trixie/main/binary-amd64/Packages', V1_PACKAGES),
            ('archive/dists/trixie/main/source/Sources.gz', None),
            ('flat/other_Packages', SECOND)]
# What neither version can say alike: where each load read its lists from,
# how it verified them.
NOT_COMPARED = ('path', 'verified', 'verification', 'digest', 'size')


class Upgrade(ServerTest):

    def restore(self, name):
        subprocess.run([PSQL, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-f',
                        os.path.join(HERE, 'schema_v1', name), self.dsn],
                       check=True, stdout=subprocess.DEVNULL)

    def comparable(self, conn):
        rows = fx.snapshot(conn)
        names = fx.SNAPSHOT[0].split(' FROM ')[0][len('SELECT '):].split(', ')
        keep = [i for i, n in enumerate(names) if n not in NOT_COMPARED]
        return [[tuple(r[i] for i in keep) for r in rows[0]]] + rows[1:]

    def test_version_1_is_upgraded_to_what_a_load_gives(self):
        self.restore('archive.sql')
        v1_packages = self.conn.execute('SELECT count(*) FROM dralvo.package').fetchone()
        code, out, err = self.run_loader([], '--cleanup')
        self.assertEqual((code, err), (0, ''))
        self.assertEqual(self.conn.execute(
            'SELECT version, version_type FROM dralvo.schema_version').fetchone(),
            (2, 'debversion'))
        self.assertEqual(self.conn.execute('SELECT count(*) FROM dralvo.package').fetchone(),
                         v1_packages)
        upgraded = self.comparable(self.conn)
        # The same files, loaded afresh into version 2.
        paths = []
        for name, content in V1_LISTS:
            content = content if content is not None else gzip.compress(V1_SOURCES)
            paths.append(self.write(name, content))
        self.write('archive/dists/trixie/Release', V1_RELEASE)
        import psycopg
        with psycopg.connect(self.server.dsn, autocommit=True) as conn:
            conn.execute('CREATE DATABASE %s_fresh' % self.database)
        fresh_dsn = self.dsn.replace(self.database, self.database + '_fresh')
        code, out, err = fx.run_loader(fresh_dsn, paths, '--no-verify')
        self.assertEqual((code, err), (0, ''))
        with psycopg.connect(fresh_dsn, autocommit=True) as fresh:
            self.assertEqual(upgraded, self.comparable(fresh))
        # And the upgraded database reloads as any other.
        self.load(paths[:1], '--no-verify')
        self.assert_nothing_left()

    def test_version_1_that_version_2_files_otherwise_is_refused(self):
        self.restore('translation_as_packages.sql')
        before = self.conn.execute('SELECT * FROM dralvo.list ORDER BY id').fetchall()
        code, out, err = self.run_loader([], '--cleanup')
        self.assertEqual(code, 1, err)
        self.assertEqual(err.count('\n'), 1, err)
        self.assertIn('Translation-en as a Packages list', err)
        self.assertIn("DROP SCHEMA IF EXISTS dralvo, dralvo_store CASCADE", err)
        self.assertEqual(self.conn.execute('SELECT version FROM dralvo.schema_version').fetchone(),
                         (1,))
        self.assertEqual(self.conn.execute('SELECT * FROM dralvo.list ORDER BY id').fetchall(),
                         before)


if __name__ == '__main__':
    sys.exit(fx.main())
