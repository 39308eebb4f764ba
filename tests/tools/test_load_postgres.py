"""The loader against a PostgreSQL server of the test's own: row counts and
the documented queries against dralvo in process, a killed worker and a
corrupt list leaving the previous load whole, reloads that change nothing,
loaders at once, and hostile values that come back byte for byte."""
import gzip
import os
import shutil
import signal
import subprocess
import sys

import dralvo

import pg_fixtures as fx
from pg_fixtures import PACKAGES, SECOND, SOURCES, TRANSLATION, ServerTest
import apt_lists  # noqa: E402  (the test suite's; tool_paths puts its folder on the path)


class Counts(ServerTest):

    def real_list(self):
        """apt's main Packages list, copied as apt stores it, where it exists
        (without its Release: loaded unsigned)."""
        stored = apt_lists.main_packages_list()
        if not stored:
            return []
        copy = os.path.join(self.tmpdir, 'real', os.path.basename(stored))
        os.makedirs(os.path.dirname(copy))
        shutil.copy(stored, copy)
        return [copy]

    def test_counts_and_queries_equal_dralvo_in_process(self):
        (packages, sources, translation), release = self.archive({
            'main/binary-amd64/Packages': PACKAGES,
            'main/source/Sources.gz': gzip.compress(SOURCES),
            'main/i18n/Translation-en': TRANSLATION})
        (second,), second_release = self.archive(
            {'main/binary-amd64/Packages.gz': gzip.compress(SECOND)}, suite='other')
        package_lists = [packages, second] + self.real_list()
        self.load(package_lists + [sources, translation], '--cores', '2', '--unsigned')
        by_path = dict((path, (kind, counts)) for path, kind, *counts in self.conn.execute(
            'SELECT path, kind, stanzas, relations, relation_errors, files FROM dralvo.list'))
        self.assertEqual(len(by_path), len(package_lists) + 4)
        for path in package_lists + [sources, translation, release, second_release]:
            kind, counts = by_path[os.path.abspath(path)]
            expected = fx.counts_in_process(path, kind)
            self.assertEqual(tuple(counts), expected, path)
            rows = self.conn.execute(
                'SELECT (SELECT count(*) FROM dralvo.package p WHERE p.list_id = l.id) + '
                '(SELECT count(*) FROM dralvo.source s WHERE s.list_id = l.id) + '
                '(SELECT count(*) FROM dralvo.translation t WHERE t.list_id = l.id) + '
                '(SELECT count(*) FROM dralvo.release r WHERE r.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.relation r WHERE r.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.relation_error e WHERE e.list_id = l.id), '
                '(SELECT count(*) FROM dralvo.file f WHERE f.list_id = l.id) '
                'FROM dralvo.list l WHERE l.path = %s', (os.path.abspath(path),)).fetchone()
            self.assertEqual(rows, expected, path)
        from dralvo_tools.pgload import queries
        for name in ('libc6', 'app', 'zlib1g', 'libfoo', 'nothing-needs-this'):
            self.assertEqual(sorted(queries.reverse_dependencies(self.conn, name),
                                    key=lambda row: tuple(v or '' for v in row)),
                             fx.reverse_dependencies_in_process(package_lists, name), name)
        self.assertEqual(queries.packages_of_source(self.conn, 'app-src'),
                         [('app', '1.0-1', 'amd64', 'trixie', 'main')])
        self.assertEqual(queries.files_of_source(self.conn, 'app-src'), [
            ('1.0', 'pool/main/a/app-src/app-src_1.0.dsc', 1200, fx.SHA.decode()),
            ('1.0', 'pool/main/a/app-src/app-src_1.0.orig.tar.xz', 34000, fx.SHA.decode())])
        self.assertEqual(self.conn.execute(
            'SELECT l.origin, l.suite, l.codename, l.component, l.architecture, r.suite '
            'FROM dralvo.list l JOIN dralvo.release r ON r.list_id = l.release_id '
            'WHERE l.path = %s', (os.path.abspath(sources),)).fetchone(),
            ('Test', 'trixie', 'trixie', 'main', 'source', 'trixie'))
        self.assertEqual(self.conn.execute(
            'SELECT kind, language, stanzas FROM dralvo.list WHERE path = %s',
            (os.path.abspath(translation),)).fetchone(), ('Translation', 'en', 1))


class Failures(ServerTest):
    """A load that fails changes nothing: the previous rows stay, nothing
    staged is left, and the error names the file."""

    def setUp(self):
        ServerTest.setUp(self)
        self.lists = [self.write('a/one_Packages', PACKAGES), self.write('b/two_Packages', SECOND)]
        self.load(self.lists, '--unsigned')
        self.before = fx.snapshot(self.conn)
        self.loads = self.load_ids()

    def load_ids(self):
        return [i for i, in self.conn.execute('SELECT id FROM dralvo.load ORDER BY id')]

    def assert_unchanged(self, path):
        """The rows as they were, nothing left, and the list named: by the
        load marked failed, where it got as far as starting one."""
        self.assertEqual(fx.snapshot(self.conn), self.before)
        self.assert_nothing_left()
        new = self.load_ids()[len(self.loads):]
        self.loads += new
        for load_id in new:
            status, error = self.conn.execute(
                'SELECT status, error FROM dralvo.load WHERE id = %s', (load_id,)).fetchone()
            self.assertEqual(status, 'failed')
            self.assertIn(path, error)

    def test_corrupt_lists_roll_back_the_whole_reload(self):
        cases = [
            ('c/Packages', b'Package: x\nVersion: 1\n\nPackage: y\nno colon\n\n',
             'Line without colon at line 5'),
            ('c/Packages.gz', gzip.compress(PACKAGES)[:-8], 'runcated'),
        ]
        for name, content, reason in cases:
            bad = self.write(name, content)
            code, out, err = self.run_loader(self.lists + [bad], '--unsigned')
            self.assertEqual(code, 1, err)
            self.assertIn(bad + ': ', err)
            self.assertIn(reason, err)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assert_unchanged(bad)
            os.unlink(bad)

    def test_a_killed_worker_leaves_the_previous_load(self):
        # Every worker stops mid-COPY, so the one killed is surely mid-load,
        # its rows not committed.
        holder = self.hold_workers()
        loader = subprocess.Popen(fx.LOADER + ['--dsn', self.dsn, '--unsigned'] + self.lists,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            pid, words = self.waiting_worker()
            os.kill(pid, signal.SIGKILL)
            out, err = loader.communicate(timeout=60)
        finally:
            holder.close()
            if loader.poll() is None:
                loader.kill()
                loader.wait()
        err = err.decode()
        self.assertEqual(loader.returncode, 1, err)
        self.assertIn('SIGKILL', err)
        self.assertTrue(any(p in err for p in self.lists), err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.wait_for_workers_gone()
        self.assert_unchanged(self.lists[0] if self.lists[0] in err else self.lists[1])


class Reloads(ServerTest):

    def test_loading_the_same_lists_twice_gives_the_same_rows(self):
        lists = [self.write('a/one_Packages', PACKAGES),
                 self.write('b/two_Packages.gz', gzip.compress(SECOND))]
        self.load(lists, '--unsigned')
        first = fx.snapshot(self.conn)
        self.load(lists, '--unsigned')
        self.assertEqual(fx.snapshot(self.conn), first)
        self.assert_nothing_left()
        # A reload of one list replaces it alone.
        self.write('b/two_Packages.gz', gzip.compress(SECOND.replace(b'other', b'renamed')))
        self.load(lists[1:], '--unsigned')
        names = [n for n, in self.conn.execute('SELECT name FROM dralvo.package ORDER BY 1')]
        self.assertEqual(names, ['app', 'broken', 'libc6', 'renamed', 'tool'])
        self.assert_nothing_left()

    def test_loaders_at_once_on_one_database(self):
        """Many loaders, one database: two at once on the same lists, and on
        lists of their own, end as one load of each would."""
        lists = [self.write('a/Packages', PACKAGES), self.write('b/other_Packages', SECOND)]
        self.load(lists, '--unsigned')
        alone = fx.snapshot(self.conn)
        for first, second in [(lists, lists), (lists[:1], lists[1:])]:
            loaders = [subprocess.Popen(fx.LOADER + ['--dsn', self.dsn, '--quiet', '--unsigned']
                                        + paths, stderr=subprocess.PIPE)
                       for paths in (first, second)]
            self.assertEqual([(p.wait(), p.stderr.read()) for p in loaders], [(0, b'')] * 2)
            for p in loaders:
                p.stderr.close()
            self.assertEqual(fx.snapshot(self.conn), alone)
            self.assert_nothing_left()


MIB = b'M' * (1 << 20)
LONG = b'n' * 3000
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
    # Names longer than a btree entry holds, in every indexed column.
    [(b'Package', LONG), (b'Version', b'1'), (b'Source', LONG + b'-src'),
     (b'SHA256', LONG), (b'Maintainer', b'X <' + LONG + b'>'), (b'Depends', LONG)],
]
NAMED = [('name', b'Package'), ('version', b'Version'), ('architecture', b'Architecture'),
         ('section', b'Section'), ('priority', b'Priority'), ('sha256', b'SHA256'),
         ('md5sum', b'MD5sum'), ('filename', b'Filename'), ('maintainer', b'Maintainer'),
         ('homepage', b'Homepage'), ('description', b'Description'),
         ('description_md5', b'Description-md5'), ('tag', b'Tag'), ('multi_arch', b'Multi-Arch')]


def stanza_from_row(row):
    """A stanza back from its package row, by the schema's documented rules."""
    out = {}
    for column, field in NAMED:
        if row[column] is not None:
            out[field] = row[column].encode()
    for column, field in (('size', b'Size'), ('installed_size', b'Installed-Size')):
        if row[column] is not None:
            out[field] = b'%d' % row[column]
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
        self.load([path], '--unsigned')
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
        long = LONG.decode()
        for query, value in [('SELECT stanza FROM dralvo.package WHERE name = %s', long),
                             ('SELECT stanza FROM dralvo.package WHERE source = %s', long + '-src'),
                             ('SELECT stanza FROM dralvo.package WHERE sha256 = %s', long),
                             ('SELECT stanza FROM dralvo.package WHERE maintainer_email = %s',
                              long),
                             ('SELECT stanza FROM dralvo.relation WHERE name = %s', long)]:
            self.assertEqual(self.conn.execute(query, (value,)).fetchall(), [(3,)], query)

    def test_file_names_and_refused_tables_come_back_as_written(self):
        self.load([self.write('s/Sources', SOURCES)], '--unsigned')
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


if __name__ == '__main__':
    sys.exit(fx.main())
