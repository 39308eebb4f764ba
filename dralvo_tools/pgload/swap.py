"""The swap: a load's rows become what readers see, in three short steps,
none of which takes a lock that a reader's does not share.

1. attach: each of the load's tables (`package_12`, holding its lists'
   tables) joins its table's partitions (`dralvo_store.package`). ATTACH
   takes SHARE UPDATE EXCLUSIVE on the parent, which readers' ACCESS SHARE
   does not conflict with; the view still hides the rows.
2. settle: a statement planned before the attach does not scan the new
   partitions. The swap waits until every statement that was running then
   (in this database, holding a lock on a parent) has ended. An idle
   transaction is not waited for: its next statement plans anew.
3. publish: one transaction points each list at the new load
   (`list.load_id`, row locks only). A reader's snapshot sees the old
   pointers or the new ones, and the rows with them.

Each step waits at most `lock_timeout` seconds for another session and is
tried `retries` times; then the swap fails with a message naming the
session it waited for, and publishes nothing."""
import threading
import time

import psycopg
from psycopg import sql

from . import schema

LOCK_NOT_AVAILABLE = '55P03'
POLL_SECONDS = 0.002


class SwapError(Exception):
    """The swap gave up; nothing was published. The message names the
    session it waited for."""


def describe(row):
    """A session in words: pid, what it is doing, since when."""
    pid, state, since, application, query = row
    if state is None:
        return ('session %d (of another role: its state is hidden; pg_read_all_stats shows it)'
                % pid)
    words = 'session %d (%s' % (pid, state)
    if since is not None:
        words += ' since %s' % since.strftime('%H:%M:%S')
    if application:
        words += ", application '%s'" % application
    query = ' '.join((query or '').split())
    if query:
        words += ': %s' % (query if len(query) <= 60 else query[:57] + '...')
    return words + ')'


SESSIONS = """
SELECT a.pid, a.state, CASE WHEN a.state = 'active' THEN a.query_start ELSE a.state_change END,
       a.application_name, a.query
  FROM pg_stat_activity a WHERE a.pid = ANY(%s) ORDER BY a.pid"""


class Watch(object):
    """Polls, from a connection of its own, which sessions block the
    backend `pid` while a step waits; `last` keeps the latest seen."""

    def __init__(self, dsn, pid):
        self.conn = psycopg.connect(dsn, autocommit=True, application_name='dralvo-load swap watch')
        self.pid, self.last, self.stop = pid, [], threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.wait(0.05):
            try:
                pids = self.conn.execute('SELECT pg_blocking_pids(%s)', (self.pid,)).fetchone()[0]
                if pids:
                    self.last = self.conn.execute(SESSIONS, (pids,)).fetchall()
            except psycopg.Error:
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.conn.close()
        return False


class Swap(object):
    """The swap of one load over the loader's connection `conn`."""

    def __init__(self, conn, dsn, load_id, tables, lock_timeout, retries):
        self.conn, self.dsn, self.load_id, self.tables = conn, dsn, load_id, tables
        self.lock_timeout, self.retries = lock_timeout, retries
        self.attached = False
        self.pid = conn.execute('SELECT pg_backend_pid()').fetchone()[0]

    def _tried(self, step, what):
        """Runs step() up to `retries` times while it times out on a lock."""
        blockers = []
        for attempt in range(self.retries):
            with Watch(self.dsn, self.pid) as watch:
                try:
                    return step()
                except psycopg.errors.LockNotAvailable:
                    blockers = watch.last or blockers
            time.sleep(min(0.05 * (attempt + 1), 0.5))
        raise SwapError('%s waited %d times %.1f s for %s' % (
            what, self.retries, self.lock_timeout,
            ', '.join(describe(r) for r in blockers) or 'a lock'))

    def _set_timeout(self):
        self.conn.execute(sql.SQL('SET LOCAL lock_timeout = {}').format(
            sql.Literal('%dms' % max(1, int(self.lock_timeout * 1000)))))

    def attach(self):
        def step():
            with self.conn.transaction():
                self._set_timeout()
                for name in self.tables:
                    self.conn.execute(
                        sql.SQL('ALTER TABLE {} ATTACH PARTITION {} FOR VALUES IN ({})').format(
                            schema.stored(name), schema.load_table(name, self.load_id),
                            sql.Literal(self.load_id)))
                self.conn.execute(sql.SQL('UPDATE {} SET attached = true WHERE id = %s').format(
                    schema.table('load')), (self.load_id,))
            self.attached = True
            return self.conn.execute('SELECT clock_timestamp()').fetchone()[0]
        return self._tried(step, 'the swap')

    def in_flight(self, since, parents):
        """The statements that may have been planned before `since`: running
        since before it, in this database, holding a lock on a parent (the
        loaders' own sessions aside: they never read the views)."""
        return self.conn.execute(
            "SELECT a.pid, a.state, a.query_start, a.application_name, a.query "
            "FROM pg_stat_activity a "
            "WHERE a.pid <> pg_backend_pid() AND a.datname = current_database() "
            "AND a.backend_type = 'client backend' "
            "AND a.application_name NOT LIKE 'dralvo-load%%' "
            "AND (a.state = 'active' AND a.query_start < %s OR a.state IS NULL) "
            "AND EXISTS (SELECT 1 FROM pg_locks k WHERE k.pid = a.pid AND k.granted "
            "AND k.relation = ANY(%s))", (since, parents)).fetchall()

    def settle(self, since):
        parents = [self.conn.execute('SELECT %s::regclass::oid', (
            '%s.%s' % (schema.STORE, name),)).fetchone()[0] for name in self.tables]
        for attempt in range(self.retries):
            deadline = time.time() + self.lock_timeout
            while True:
                running = self.in_flight(since, parents)
                if not running:
                    return
                if time.time() > deadline:
                    break
                time.sleep(POLL_SECONDS)
        raise SwapError('the swap waited %d times %.1f s for statements running when the new '
                        'rows were attached: %s' % (self.retries, self.lock_timeout,
                                                    ', '.join(describe(r) for r in running)))

    def publish(self, statements):
        """Runs `statements(conn)` (the list and load updates) in one
        transaction with the lock timeout."""
        def step():
            with self.conn.transaction():
                self._set_timeout()
                statements(self.conn)
        return self._tried(step, 'the swap')
