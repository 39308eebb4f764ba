"""A whole load, in phases: plan the lists, verify their Releases, fill
the load's tables in parallel (each list verified by its worker), swap them
in (swap.py), retire what they replace (retire.py). On any failure, or
Ctrl-C, or SIGTERM, the workers are stopped, what was staged is dropped, the
load is marked failed with its cause, and nothing readers see has changed.

Every failure is a LoadError: one line, and the exit status it means. Ctrl-C
(KeyboardInterrupt) and SIGTERM (the command's Terminated) are raised again
once the load is marked failed, for the command to report."""
import os
import threading
import time

import psycopg
from psycopg import sql

from . import lists as list_plan
from ..cli.status import Terminated
from . import pool, retire, schema, swap, upgrade, verification

# Words for each phase, as messages and the load table name them.
PHASES = {'plan': 'planning', 'verify': 'verifying the Releases', 'schema': 'readying the schema',
          'stage': 'staging the lists', 'swap': 'the swap', 'retire': 'retiring old rows'}
TOO_MANY_CONNECTIONS = ('too many connections', 'too many clients')


def interruption(e):
    """The words for an interrupting exception, or None."""
    if isinstance(e, Terminated):
        return 'terminated (SIGTERM)'
    if isinstance(e, KeyboardInterrupt):
        return 'interrupted (SIGINT)'
    return None


class LoadError(Exception):
    """A load that failed or was refused, changing nothing readers see;
    `status` is the command's exit status (1, 2, 130, 143), the message one
    line."""

    def __init__(self, message, status=1):
        Exception.__init__(self, ' '.join(message.split()))
        self.status = status


class LoadOptions(object):
    """What a load may do: `verify` (False: --no-verify), `unsigned` (lists
    without a Release, and unsigned Releases, load unverified), the swap's
    `lock_timeout` (seconds) and `retries`, `drop` (lists to unpublish: ids
    or files), `cleanup` (only remove what failed loads left), the
    verifier's `keyrings` and `apt_config`."""

    def __init__(self, cores=None, verify=True, unsigned=False, lock_timeout=5.0, retries=3,
                 drop=(), cleanup=False, keyrings=(), apt_config=None, retire_timeout=0.2):
        self.cores = cores or os.cpu_count() or 1
        self.verify, self.unsigned = verify, unsigned
        self.lock_timeout, self.retries = lock_timeout, retries
        self.drop, self.cleanup = list(drop), cleanup
        self.keyrings, self.apt_config = list(keyrings), apt_config
        self.retire_timeout = retire_timeout


class LoadResult(object):
    def __init__(self):
        self.lists, self.results, self.times, self.load_id = [], {}, {}, None
        self.version_type, self.kept = None, 0


def connection_problem(e):
    """The words for a connection that failed or was lost."""
    text = ' '.join(str(e).split())
    if any(words in text for words in TOO_MANY_CONNECTIONS):
        return text + ' (each worker holds up to three connections: lower --cores)'
    return text


def server_is_gone(conn):
    try:
        conn.execute('SELECT 1')
        return False
    except psycopg.Error:
        return True


def connect(dsn):
    try:
        return psycopg.connect(dsn, autocommit=True, application_name='dralvo-load')
    except psycopg.ProgrammingError as e:
        raise LoadError('cannot use the DSN: %s' % connection_problem(e), 2)
    except psycopg.Error as e:
        raise LoadError('cannot connect: %s' % connection_problem(e))


class Loader(object):
    """One run of the loader over the database `dsn`."""

    def __init__(self, dsn, options, events):
        self.dsn, self.options, self.events = dsn, options, events
        self.conn = None
        self.load_id = None
        self.phase = 'plan'
        self.published = False
        self.result = LoadResult()

    def warn(self, message):
        self.events('warning', message=message)

    def enter(self, phase):
        self.phase = phase
        self.events('phase', name=phase)
        if self.load_id is not None and not self.published:
            self.conn.execute(sql.SQL('UPDATE {} SET phase = %s WHERE id = %s').format(
                schema.table('load')), (phase, self.load_id))

    def plan(self, paths):
        try:
            # Not verifying, a list needs no Release to be loaded.
            return list_plan.plan(paths, self.options.unsigned or not self.options.verify)
        except list_plan.ListError as e:
            raise LoadError(str(e), e.status)

    def verify_releases(self, lists):
        """Judges the Releases (gpgv, a process each) in a thread of its
        own, while the loader readies the database; `finish()` gives the
        verdict (raises LoadError for a Release refused)."""
        outcome = {}
        if not (self.options.verify and lists):
            return lambda: None

        def judge():
            verifier = verification.Verifier(self.options.apt_config, self.options.keyrings)
            try:
                verifier.prepare(lists, self.options.unsigned)
            except verification.VerifyError as e:
                outcome['refused'] = e
            except BaseException as e:      # raised again in the loader's thread
                outcome['failed'] = e
            finally:
                verifier.close()
        thread = threading.Thread(target=judge)
        thread.start()

        def finish():
            thread.join()
            if 'refused' in outcome:
                raise LoadError('load refused, nothing changed: %s' % outcome['refused'])
            if 'failed' in outcome:
                raise outcome['failed']
        return finish

    def ready_schema(self):
        self.enter('schema')
        try:
            version_type = schema.create(self.conn, upgrade.upgrade_v1)
        except schema.SchemaError as e:
            raise LoadError(str(e))
        if version_type == schema.SORT_KEY:
            self.warn('the server has no debversion type (Debian: postgresql-15-debversion, and '
                      'CREATE EXTENSION debversion): versions sort by their version_key columns, '
                      'which dralvo computes')
        self.result.version_type = version_type
        return version_type

    def start_load(self):
        # The lock is held before the row is seen, so no other loader can
        # take this load for one whose loader is gone.
        with self.conn.transaction():
            self.load_id, = self.conn.execute(sql.SQL(
                'INSERT INTO {} (verify, phase) VALUES (%s, %s) RETURNING id').format(
                    schema.table('load')), (self.options.verify, self.phase)).fetchone()
            retire.lock_load(self.conn, self.load_id)
        self.result.load_id = self.load_id

    def list_ids(self, lists):
        """Gives each list its id, made the first time the list is seen."""
        table = schema.table('list')
        names = sql.SQL(', ').join(map(sql.Identifier, list_plan.Identity.FIELDS))
        for index in sorted(lists, key=lambda i: i.kind != 'Release'):
            key = index.identity.key()
            self.conn.execute(sql.SQL(
                'INSERT INTO {} ({}) VALUES (%s, %s, %s, %s, %s, %s, %s, %s) '
                'ON CONFLICT DO NOTHING').format(table, names), key)
            index.list_id, = self.conn.execute(
                sql.SQL('SELECT id FROM {} WHERE ({}) = ({})').format(
                    table, names, sql.SQL(', ').join([sql.Placeholder()] * len(key))),
                key).fetchone()
            index.load_id = self.load_id

    def dropped_ids(self):
        """The list ids --drop names: ids, or files identified as a load
        would identify them."""
        ids = []
        for item in self.options.drop:
            if str(item).isdigit():
                ids.append(int(item))
                continue
            try:
                planned = list_plan.plan([item], unsigned=True)
            except list_plan.ListError as e:
                raise LoadError(str(e), e.status)
            for index in planned:
                if os.path.abspath(index.path) != os.path.abspath(item):
                    continue
                found = self.conn.execute(sql.SQL('SELECT id FROM {} WHERE ({}) = ({})').format(
                    schema.table('list'), sql.SQL(', ').join(
                        map(sql.Identifier, list_plan.Identity.FIELDS)),
                    sql.SQL(', ').join([sql.Placeholder()] * 8)), index.identity.key()).fetchone()
                if found is None:
                    raise LoadError('%s: no such list is loaded' % item, 2)
                ids.append(found[0])
        return sorted(set(ids))

    def filled_tables(self, lists):
        filled = set()
        for index in lists:
            filled.update(schema.FILLS[index.kind])
        return [name for name in schema.TABLE_NAMES if name in filled]

    def create_load_tables(self, tables, version_type):
        """The load's table of each table its lists fill, partitioned by
        list, with the indexes its lists' tables bring when attached."""
        with self.conn.transaction():
            for name in tables:
                target = schema.load_table(name, self.load_id)
                self.conn.execute(sql.SQL(
                    'CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS INCLUDING GENERATED) '
                    'PARTITION BY LIST (list_id)').format(target, schema.stored(name)))
                for statement in schema.create_indexes(name, target):
                    self.conn.execute(statement)

    def publish_statements(self, lists, results, dropped):
        def run(conn):
            list_table = schema.table('list')
            for index in sorted(lists, key=lambda i: i.list_id):
                counts = results[index.list_id]
                verified, how = verification.verdict(index, self.options.verify)
                conn.execute(sql.SQL(
                    'UPDATE {} SET release_id = %s, path = %s, load_id = %s, loaded_at = now(), '
                    'published_xid = pg_current_xact_id(), verified = %s, verification = %s, '
                    'digest = %s, size = %s, stanzas = %s, relations = %s, relation_errors = %s, '
                    'files = %s WHERE id = %s').format(list_table),
                    (index.release.list_id if index.release else None,
                     list_plan.printable_path(index.path), self.load_id, verified, how,
                     counts['digest'], counts['size'], counts['stanzas'], counts['relations'],
                     counts['relation_errors'], counts['files'], index.list_id))
            if dropped:
                conn.execute(sql.SQL(
                    'UPDATE {} SET load_id = NULL, loaded_at = NULL, '
                    'published_xid = pg_current_xact_id() WHERE id = ANY(%s)').format(list_table),
                    (dropped,))
            conn.execute(sql.SQL(
                "UPDATE {} SET status = 'done', finished = now(), phase = NULL WHERE id = %s")
                .format(schema.table('load')), (self.load_id,))
        return run

    def swap(self, lists, results, tables, dropped):
        self.enter('swap')
        started = time.time()
        step = swap.Swap(self.conn, self.dsn, self.load_id, tables, self.options.lock_timeout,
                         self.options.retries)
        try:
            if tables:
                since = step.attach()
                step.settle(since)
            step.publish(self.publish_statements(lists, results, dropped))
        except swap.SwapError as e:
            raise LoadError('load failed in the swap, nothing changed: %s' % e)
        self.published = True
        self.result.times['swap'] = time.time() - started

    def run(self, paths):
        started = time.time()
        lists = self.plan(paths)
        self.result.lists = lists
        self.events('planned', lists=lists)
        if self.options.verify and lists:
            self.enter('verify')
        verified = self.verify_releases(lists)
        try:
            self.conn = connect(self.dsn)
        except BaseException:
            verified()
            raise
        try:
            self.stages(lists, verified, started)
        except BaseException as e:
            raise self.failed(e)
        finally:
            self.conn.close()
        return self.result

    def stages(self, lists, verified, started):
        version_type = self.ready_schema()
        retire.fail_stale(self.conn)
        retire.retire(self.conn, self.options.retire_timeout)
        dropped = self.dropped_ids()
        verified()
        self.result.times['plan'] = time.time() - started
        if not lists and not dropped:
            return
        self.start_load()
        self.list_ids(lists)
        tables = self.filled_tables(lists)
        self.create_load_tables(tables, version_type)
        self.enter('stage')
        staged = time.time()

        def done(index, counts):
            if counts['refused_versions']:
                self.warn('%s: %d versions that dralvo refuses have no version_key' % (
                    index.path, counts['refused_versions']))
            self.events('list-done', index=index, counts=counts)
        results = pool.run_all(self.dsn, lists, self.options.cores, self.options.verify,
                               version_type, done)
        self.result.results = results
        self.result.times['workers'] = time.time() - staged
        self.swap(lists, results, tables, dropped)
        self.enter('retire')
        # Its own lock goes first: a loader that published after this one
        # made this load's rows old, and they go too.
        retire.unlock_load(self.conn, self.load_id)
        self.result.kept = retire.retire(self.conn, self.options.retire_timeout)

    def failed(self, e):
        """What to raise for `e` (a LoadError, or the interruption itself),
        after the load is marked failed and what it staged is dropped (as
        far as the server still answers)."""
        interrupted = interruption(e)
        where = PHASES.get(self.phase, self.phase)
        if self.published:
            if interrupted:
                return e        # the load is done; what it replaced goes next time
            return LoadError('%s after the lists were published: the load is done; what it '
                             'replaced is removed by the next load' % e)
        if interrupted:
            self.record_failure('%s during %s, nothing changed' % (interrupted, where))
            return e
        if isinstance(e, LoadError):
            status, message, cause = e.status, str(e), str(e)
        elif isinstance(e, pool.WorkerError):
            status = 1
            if server_is_gone(self.conn):
                cause = 'the server closed the connection (it crashed or was shut down)'
            elif e.sqlstate == '53100':
                cause = 'the server ran out of disk space: %s' % e
            elif any(words in e.message for words in TOO_MANY_CONNECTIONS):
                cause = connection_problem(e)
            else:
                cause = str(e)
            message = 'load failed during %s, nothing changed: %s' % (where, cause)
        elif isinstance(e, psycopg.Error):
            status = 1
            if server_is_gone(self.conn):
                cause = ('the server closed the connection (it crashed or was shut down): %s'
                         % ' '.join(str(e).split()))
            else:
                cause = ' '.join(str(e).split())
            message = 'load failed during %s, nothing changed: %s' % (where, cause)
        else:
            raise e
        self.record_failure(cause)
        return LoadError(message, status)

    def record_failure(self, cause):
        """Marks the load failed and drops what it staged, over a connection
        of its own (the loader's may be in any state); where the server does
        not answer, the next load does it."""
        if self.load_id is None:
            return
        try:
            with psycopg.connect(self.dsn, autocommit=True, application_name='dralvo-load',
                                 connect_timeout=5) as conn:
                conn.execute(sql.SQL(
                    "UPDATE {} SET status = 'failed', finished = now(), error = %s WHERE id = %s")
                    .format(schema.table('load')), (cause, self.load_id))
                attached, = conn.execute(sql.SQL('SELECT attached FROM {} WHERE id = %s').format(
                    schema.table('load')), (self.load_id,)).fetchone()
                if not attached:
                    retire.drop_unattached(conn, self.load_id)
                    conn.execute(sql.SQL('UPDATE {} SET retired = true WHERE id = %s').format(
                        schema.table('load')), (self.load_id,))
        except psycopg.Error:
            pass


def load(dsn, paths, options=None, events=None):
    """Loads the lists at `paths` (and their Releases) into the database
    `dsn`; returns a LoadResult. Raises LoadError. `events(kind, **fields)`
    hears of warnings ('warning', message), the lists planned ('planned',
    lists), phases ('phase', name) and each list done ('list-done', index,
    counts)."""
    options = options or LoadOptions()
    loader = Loader(dsn, options, events or (lambda kind, **fields: None))
    return loader.run(paths)
