"""The loader against a PostgreSQL server of the run's own: row counts
and the reverse-dependency query against dralvo in process, a killed worker
and a corrupt list leaving the previous load whole, reloads that change
nothing, and hostile values that come back byte for byte."""
import gzip
import os
import shutil
import signal
import subprocess
import sys
import unittest

import dralvo

import pg_fixtures as fx
from pg_fixtures import PACKAGES, SECOND, ServerTest
import apt_lists  # noqa: E402  (the test suite's; tool_paths puts its folder on the path)



class Counts(ServerTest):

    def real_list(self):
        """apt's main Packages list, copied as apt stores it, where it exists."""
        stored = apt_lists.main_packages_list()
        if not stored:
            return []
        copy = os.path.join(self.tmpdir, 'real', os.path.basename(stored))
        os.makedirs(os.path.dirname(copy))
        shutil.copy(stored, copy)
        return [copy]

    def test_counts_and_reverse_dependencies_equal_dralvo_in_process(self):
        (archive_packages, sources), release = fx.write_archive(self)
        packages = [archive_packages, self.write('b/Packages.gz', gzip.compress(SECOND))
                    ] + self.real_list()
        self.load(packages + [sources], '--cores', '2')
        by_path = dict((path, (kind, counts)) for path, kind, *counts in self.conn.execute(
            'SELECT path, kind, stanzas, relations, relation_errors, files FROM dralvo.list'))
        self.assertEqual(len(by_path), len(packages) + 2)
        for path in packages + [sources, release]:
            kind, counts = by_path[os.path.abspath(path)]
            expected = fx.counts_in_process(path, kind)
            self.assertEqual(tuple(counts), expected, path)
            rows = self.conn.execute(
                'SELECT (SELECT count(*) FROM dralvo.package p WHERE p.list_id = l.id) + '
                '(SELECT count(*) FROM dralvo.source s WHERE s.list_id = l.id) + '
                '(SELECT count(*) FROM dralvo.release r WHERE r.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.relation r WHERE r.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.relation_error e WHERE e.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.file f WHERE f.list_id = l.id) '
                'FROM dralvo.list l WHERE l.path = %s', (os.path.abspath(path),)).fetchone()
            self.assertEqual(rows, expected, path)
        from dralvo_tools.pgload import queries
        for name in ('libc6', 'app', 'zlib1g', 'libfoo', 'nothing-needs-this'):
            self.assertEqual(sorted(queries.reverse_dependencies(self.conn, name)),
                             fx.reverse_dependencies_in_process(packages, name), name)
        self.assertEqual(queries.packages_of_source(self.conn, 'app-src'),
                         [('app', '1.0-1', 'amd64', 'trixie', 'main')])
        self.assertEqual(queries.files_of_source(self.conn, 'app-src'), [
            ('1.0', 'pool/main/a/app-src/app-src_1.0.dsc', 1200, fx.SHA.decode()),
            ('1.0', 'pool/main/a/app-src/app-src_1.0.orig.tar.xz', 34000, fx.SHA.decode())])
        self.assertEqual(self.conn.execute(
            'SELECT l.origin, l.codename, l.component, l.architecture, r.suite, r.date '
            'FROM dralvo.list l LEFT JOIN dralvo.release r ON r.list_id = l.release_id '
            'WHERE l.path = %s', (os.path.abspath(sources),)).fetchone()[:5],
            ('Test', 'trixie', 'main', 'source', 'testing'))


class Failures(ServerTest):
    """A load that fails changes nothing: the previous rows stay, nothing
    staged is left, and the error names the file."""

    def setUp(self):
        ServerTest.setUp(self)
        self.lists = [self.write('a/one_Packages', PACKAGES), self.write('b/two_Packages', SECOND)]
        self.load(self.lists)
        self.before = fx.snapshot(self.conn)

    def assert_unchanged(self):
        self.assertEqual(fx.snapshot(self.conn), self.before)
        self.assert_loaded_once()
        status, error = self.conn.execute(
            'SELECT status, error FROM dralvo.load ORDER BY id DESC LIMIT 1').fetchone()
        self.assertEqual(status, 'failed')
        return error

    def test_corrupt_lists_roll_back_the_whole_reload(self):
        cases = [
            ('c/Packages', b'Package: x\n\nPackage: y\nno colon\n\n',
             'Line without colon at line 4'),
            ('c/Packages.gz', gzip.compress(PACKAGES)[:-8], 'Truncated gzip'),
        ]
        for name, content, reason in cases:
            bad = self.write(name, content)
            code, out, err = fx.run_loader(self.dsn, self.lists + [bad])
            self.assertEqual(code, 1, err)
            self.assertIn(bad + ': ' + reason, err)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assertIn(bad, self.assert_unchanged())
            os.unlink(bad)

    def test_an_unreadable_release_is_left_out_beside_its_lists_and_fails_when_given(self):
        release = self.write('x/dists/s/Release', b'Origin: X\nno colon here\n\n')
        packages = self.write('x/dists/s/main/binary-amd64/Packages', SECOND)
        code, out, err = fx.run_loader(self.dsn, [packages])
        self.assertEqual(code, 0, err)
        self.assertIn('warning: %s: ' % release, err)
        self.assertEqual(self.conn.execute(
            'SELECT origin, component, release_id FROM dralvo.list WHERE path = %s',
            (packages,)).fetchone(), ('', packages, None))
        code, out, err = fx.run_loader(self.dsn, [release])
        self.assertEqual(code, 1, err)
        self.assertIn(release + ': ', err)

    def test_a_killed_worker_leaves_the_previous_load(self):
        # Every worker waits for this lock once its list is read and its big
        # tables sent, so the one killed is surely mid-load, its staged rows
        # not committed.
        import psycopg
        watcher = psycopg.connect(self.dsn, autocommit=True)
        watcher.execute('BEGIN')
        watcher.execute('LOCK TABLE dralvo.relation_error IN ACCESS EXCLUSIVE MODE')
        loader = subprocess.Popen(fx.LOADER + ['--dsn', self.dsn] + self.lists,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            pid, name = self.waiting_worker()
            os.kill(pid, signal.SIGKILL)
            out, err = loader.communicate(timeout=60)
        finally:
            watcher.execute('ROLLBACK')
            watcher.close()
            if loader.poll() is None:
                loader.kill()
                loader.wait()
        err = err.decode()
        self.assertEqual(loader.returncode, 1, err)
        self.assertIn('SIGKILL', err)
        self.assertIn([p for p in self.lists if p.endswith(name)][0], err)
        self.wait_for_workers_gone()
        self.assert_unchanged()


class Reloads(ServerTest):

    def test_loading_the_same_lists_twice_gives_the_same_rows(self):
        lists = [self.write('a/Packages', PACKAGES), self.write('b/Packages', SECOND)]
        self.load(lists)
        first = fx.snapshot(self.conn)
        self.load(lists)
        self.assertEqual(fx.snapshot(self.conn), first)
        self.assert_loaded_once()
        # A reload of one list replaces it alone.
        self.write('b/Packages', SECOND.replace(b'other', b'renamed'))
        self.load(lists[1:])
        names = [n for n, in self.conn.execute('SELECT name FROM dralvo.package ORDER BY 1')]
        self.assertEqual(names, ['app', 'broken', 'libc6', 'renamed', 'tool'])
        self.assert_loaded_once()


    def test_loaders_at_once_on_one_database(self):
        """Many loaders, one database: two at once on the same lists, and on
        lists of their own, end as one load of each would."""
        lists = [self.write('a/Packages', PACKAGES), self.write('b/Packages', SECOND)]
        self.load(lists)
        alone = fx.snapshot(self.conn)
        for first, second in [(lists, lists), (lists[:1], lists[1:])]:
            loaders = [subprocess.Popen(fx.LOADER + ['--dsn', self.dsn, '--quiet']
                                        + paths, stderr=subprocess.PIPE)
                       for paths in (first, second)]
            self.assertEqual([(p.wait(), p.stderr.read()) for p in loaders], [(0, b'')] * 2)
            for p in loaders:
                p.stderr.close()
            self.assertEqual(fx.snapshot(self.conn), alone)
            self.assert_loaded_once()


MIB = b'M' * (1 << 20)
# Values that COPY, JSON, SQL quoting or UTF-8 would each break if mishandled.
HOSTILE = [
    [(b'Package', b"q\"uo'te"), (b'Version', b'1\\2'), (b'Architecture', b'a\tb'),
     (b'Section', b'\\N'), (b'Description', b'line\n two \\n\t"tab"\n .'),
     (b'X-Quotes', b'"\'\\"\\\\'), (b'X-Big', MIB), (b'Depends', b'a, b')],
    [(b'Package', b'nul\0name'), (b'Version', b'\xff\xfe'), (b'X-Bin', b'\x80abc'),
     (b'X-Nul', b'a\0b'), (b'Depends', b'x\0y'), (b'Recommends', b'caf\xc3'),
     (b'Size', b'0123'), (b'Essential', b'maybe'), (b'X-\xffkey', b'v'),
     (b'X-Control', b'bell\x07 cr\r esc\x1b')],
    [(b'Package', b'big'), (b'Size', b'18446744073709551615'), (b'Essential', b'no'),
     (b'Description', MIB + b'\n ' + MIB), (b'X-Utf8', 'pâté ✓ \U0001f600'.encode())],
]
NAMED = [('name', b'Package'), ('version', b'Version'), ('architecture', b'Architecture'),
         ('section', b'Section'), ('priority', b'Priority'), ('sha256', b'SHA256'),
         ('multi_arch', b'Multi-Arch')]


def stanza_from_row(row):
    """A stanza back from its package row, by the schema's documented rules."""
    out = {}
    for column, field in NAMED:
        if row[column] is not None:
            out[field] = row[column].encode()
    if row['size'] is not None:
        out[b'Size'] = b'%d' % row['size']
    if row['essential'] is not None:
        out[b'Essential'] = b'yes' if row['essential'] else b'no'
    out.update((k.encode(), v.encode()) for k, v in row['fields'].items())
    if row['raw_fields'] is not None:
        out.update(next(iter(dralvo.Parser.from_buffer(bytes(row['raw_fields']) + b'\n'))))
    return out


class HostileValues(ServerTest):

    def test_values_come_back_byte_for_byte(self):
        content = b''.join(b''.join(k + b': ' + v + b'\n' for k, v in stanza) + b'\n'
                           for stanza in HOSTILE)
        path = self.write('h/Packages', content)
        self.load([path])
        expected = list(dralvo.open(path))
        self.assertEqual(len(expected), len(HOSTILE))
        from psycopg.rows import dict_row
        rows = self.conn.cursor(row_factory=dict_row).execute(
            'SELECT * FROM dralvo.package ORDER BY stanza').fetchall()
        self.assertEqual([stanza_from_row(r) for r in rows], expected)
        self.assertEqual(rows[0]['name'], "q\"uo'te")
        self.assertIsNone(rows[1]['name'])          # not text: kept raw
        self.assertIsNone(rows[2]['size'])          # beyond bigint: kept in fields
        errors = self.conn.execute(
            'SELECT stanza, field, value FROM dralvo.relation_error ORDER BY 1, 2').fetchall()
        self.assertEqual(errors, [(1, 'Depends', b'x\0y'), (1, 'Recommends', b'caf\xc3')])

    def test_file_names_and_refused_tables_come_back_as_written(self):
        self.load([self.write('s/Sources', fx.SOURCES)])
        self.assertEqual(self.conn.execute(
            'SELECT field, name FROM dralvo.file WHERE stanza > 0 ORDER BY size').fetchall(),
            [('Checksums-Sha256', 'we\\ird"name.dsc'), ('Checksums-Sha256', 'cr\rname.dsc')])
        odd = list(dralvo.open(self.tmpdir + '/s/Sources'))[1]
        expected = []
        for field, parse in ((b'Build-Depends', dralvo.parse_relations),
                             (b'Files', lambda v: dralvo.parse_checksums(v, 'md5'))):
            with self.assertRaises(ValueError) as refused:
                parse(odd[field])
            expected.append((field.decode(), odd[field], str(refused.exception)))
        self.assertEqual(self.conn.execute(
            'SELECT field, value, error FROM dralvo.relation_error ORDER BY 1').fetchall(),
            expected)


def main():
    server, why = fx.start_server()
    if server is None:
        # On Debian's python3 of a developer build (dev.sh installs both),
        # a missing server or psycopg is a failure, not a skip.
        if fx.skips.oracles_required():
            print('FAILED: ' + why)
            return 1
        print('Skipped: ' + why)
        return fx.skips.SKIPPED
    ServerTest.server = server
    try:
        result = unittest.main(exit=False, verbosity=1).result
    finally:
        server.stop()
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed, %d skipped' % (
        result.testsRun - failed - len(result.skipped), failed, len(result.skipped)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
