"""Readers during reloads: the documented queries, in READ COMMITTED and
REPEATABLE READ, get no error and see one load or the other, never a mix;
an idle transaction does not hold the swap, and a session that does hold it
makes the load fail after its lock timeout, naming that session and
changing nothing."""
import sys
import threading

import pg_fixtures as fx
from pg_fixtures import ServerTest

# The reverse dependencies of libc6, with each one's version: one load's
# rows or the other's, never both.
JOIN_READER = """
SELECT p.version::text, count(*) FROM dralvo.relation r
  JOIN dralvo.package p ON p.list_id = r.list_id AND p.stanza = r.stanza
 WHERE r.name = 'libc6' AND r.field = 'Depends' GROUP BY 1"""
LIST = "SELECT id, stanzas, relations FROM dralvo.list WHERE kind = 'Packages'"
ROWS = ('SELECT count(*), min(version::text), max(version::text), '
        '(SELECT count(*) FROM dralvo.relation r WHERE r.list_id = %s) '
        'FROM dralvo.package WHERE list_id = %s')


def generation(number):
    """A Packages list of its own size and version for each generation:
    every stanza depends on libc6, every third also on zlib1g."""
    count = 2000 + 100 * number
    stanzas = []
    for i in range(count):
        depends = b'libc6 (>= 2.36)' + (b', zlib1g' if i % 3 == 0 else b'')
        stanzas.append(b'Package: p%d\nVersion: 1.%d\nArchitecture: amd64\nDepends: %s\n'
                       b'Maintainer: M <m%d@example.org>\nDescription: package %d\n\n' % (
                           i, number, depends, i % 50, i))
    return b''.join(stanzas), count


def expected(number):
    count = 2000 + 100 * number
    return {'version': '1.%d' % number, 'stanzas': count,
            'relations': count + len(range(0, count, 3))}


class Readers(object):
    """Reader threads, each on a connection of its own, until stopped;
    what each saw that it must not have seen is kept in `problems`."""

    def __init__(self, dsn, generations):
        self.dsn, self.by_version = dsn, dict((expected(g)['version'], expected(g))
                                              for g in generations)
        self.stop = threading.Event()
        self.problems, self.reads = [], [0, 0]
        self.threads = [threading.Thread(target=self.join_reader) for _ in range(2)] + \
            [threading.Thread(target=self.list_reader) for _ in range(2)]

    def run(self, body):
        import psycopg
        try:
            with psycopg.connect(self.dsn, autocommit=True) as conn:
                while not self.stop.is_set():
                    body(conn)
        except Exception as e:          # any error a reader meets fails the test
            self.problems.append('%s: %s' % (type(e).__name__, e))

    def join_reader(self):
        def body(conn):
            rows = conn.execute(JOIN_READER).fetchall()
            self.reads[0] += 1
            if len(rows) != 1 or rows[0][0] not in self.by_version or \
                    rows[0][1] != self.by_version[rows[0][0]]['stanzas']:
                self.problems.append('a mixed join: %r' % (rows,))
        self.run(body)

    def list_reader(self):
        def body(conn):
            with conn.transaction():
                conn.execute('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ')
                list_id, stanzas, relations = conn.execute(LIST).fetchone()
                count, low, high, related = conn.execute(ROWS, (list_id, list_id)).fetchone()
            self.reads[1] += 1
            seen = self.by_version.get(low)
            if low != high or seen is None or (count, related) != (stanzas, relations) or \
                    stanzas != seen['stanzas']:
                self.problems.append('a list row of %d stanzas and %d relations beside %d rows '
                                     'and %d relations, versions %s to %s' % (
                                         stanzas, relations, count, related, low, high))
        self.run(body)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        return False


class ReadersDuringReloads(ServerTest):

    def write_generation(self, number):
        content, _ = generation(number)
        (path,), _ = self.archive({'main/binary-amd64/Packages': content})
        return path

    def test_readers_see_one_load_or_the_other(self):
        import psycopg
        generations = range(6)
        path = self.write_generation(0)
        self.load([path])
        # A REPEATABLE READ transaction that read the list row before the
        # reloads reads that load's rows after them; and while it stays
        # open, idle, it holds no reload.
        stale = psycopg.connect(self.dsn)
        stale.execute('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ')
        list_id, stanzas, relations = stale.execute(LIST).fetchone()
        self.assertEqual(stanzas, expected(0)['stanzas'])
        with Readers(self.dsn, generations) as readers:
            for number in list(generations[1:]) + [0, 3]:
                self.write_generation(number)
                code, out, err = self.run_loader([path], '--lock-timeout', '2')
                self.assertEqual((code, err), (0, ''))
            self.assertEqual(stale.execute(ROWS, (list_id, list_id)).fetchone(),
                             (stanzas, '1.0', '1.0', relations))
            stale.rollback()
            stale.close()
        self.assertEqual(readers.problems, [])
        self.assertTrue(all(readers.reads), readers.reads)
        self.assertEqual(self.conn.execute(JOIN_READER).fetchall(),
                         [('1.3', expected(3)['stanzas'])])

    def test_a_session_that_holds_the_swap_fails_the_load_by_name(self):
        import psycopg
        path = self.write_generation(0)
        self.load([path])
        before = fx.snapshot(self.conn)
        holder = psycopg.connect(self.dsn, application_name='holder')
        holder.execute('SELECT id FROM dralvo.list FOR UPDATE').fetchall()
        pid = holder.execute('SELECT pg_backend_pid()').fetchone()[0]
        self.write_generation(1)
        try:
            code, out, err = self.run_loader([path], '--lock-timeout', '0.2')
        finally:
            holder.rollback()
            holder.close()
        self.assertEqual(code, 1, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn('nothing changed', err)
        self.assertRegex(err, r'session %d \(idle in transaction.*holder' % pid)
        self.assertEqual(fx.snapshot(self.conn), before)
        self.assertEqual(self.conn.execute(
            'SELECT status FROM dralvo.load ORDER BY id DESC LIMIT 1').fetchone(), ('failed',))
        # What the failed swap attached, no reader ever saw; the next load
        # removes it.
        self.load([path])
        self.assert_nothing_left()
        self.assertEqual(self.conn.execute(JOIN_READER).fetchall(),
                         [('1.1', expected(1)['stanzas'])])


if __name__ == '__main__':
    sys.exit(fx.main())
