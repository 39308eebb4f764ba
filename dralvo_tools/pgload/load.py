"""A whole load: plan the lists, fill staging tables in parallel, then swap
them in within one short transaction; on any failure, drop what was staged
and leave the previous load as it was."""
import os
import re
import time

import psycopg
from psycopg import sql

from . import lists as list_plan
from . import pool, schema

# Held by a running load, on its load id: a load marked running whose lock is
# free belongs to a loader that ended before its swap.
LOAD_LOCK = "hashtext('dralvo load')"
STAGED = re.compile(r'^(%s)_(\d+)_(\d+)$' % '|'.join(schema.TABLE_NAMES))


class LoadError(Exception):
    """A load that changed nothing; the message names the bad file."""


def list_ids(conn, lists):
    """Gives each list its id, made the first time the list is seen."""
    table = schema.table('list')
    for index in sorted(lists, key=lambda i: i.kind != 'Release'):
        key = index.key
        conn.execute(sql.SQL(
            'INSERT INTO {} (kind, origin, codename, component, architecture) '
            'VALUES (%s, %s, %s, %s, %s) ON CONFLICT DO NOTHING').format(table),
            (index.kind,) + key)
        index.list_id, = conn.execute(sql.SQL(
            'SELECT id FROM {} WHERE (origin, codename, component, architecture) '
            '= (%s, %s, %s, %s)').format(table), key).fetchone()


def staged_tables(conn, load_ids):
    """The staging tables of the loads given that are not attached."""
    names = conn.execute(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = %s AND c.relkind = 'r' AND NOT c.relispartition",
        (schema.SCHEMA,)).fetchall()
    for name, in names:
        match = STAGED.match(name)
        if match and int(match.group(3)) in load_ids:
            yield sql.Identifier(schema.SCHEMA, name)


def drop_staged(conn, load_ids):
    for target in list(staged_tables(conn, load_ids)):
        conn.execute(sql.SQL('DROP TABLE IF EXISTS {}').format(target))


def clean_stale(conn):
    """Fails the loads whose loader is gone, and drops what they staged."""
    stale = []
    for load_id, in conn.execute(sql.SQL("SELECT id FROM {} WHERE status = 'running'").format(
            schema.table('load'))).fetchall():
        free, = conn.execute('SELECT pg_try_advisory_lock(%s, %%s)' % LOAD_LOCK,
                             (load_id,)).fetchone()
        if free:
            stale.append(load_id)
            conn.execute('SELECT pg_advisory_unlock(%s, %%s)' % LOAD_LOCK, (load_id,))
    if stale:
        drop_staged(conn, set(stale))
        conn.execute(sql.SQL(
            "UPDATE {} SET status = 'failed', finished = now(), "
            "error = 'the loader ended before its swap' WHERE id = ANY(%s)").format(
                schema.table('load')), (stale,))


def swap(conn, lists, results, load_id):
    """Replaces the lists' partitions by the staged ones, all or nothing."""
    with conn.transaction():
        # One order for every loader, so two swaps cannot deadlock.
        conn.execute(sql.SQL('LOCK TABLE {} IN ACCESS EXCLUSIVE MODE').format(
            sql.SQL(', ').join(schema.table(t) for t in schema.TABLE_NAMES)))
        for index in sorted(lists, key=lambda i: i.list_id):
            old, = conn.execute(sql.SQL('SELECT load_id FROM {} WHERE id = %s FOR UPDATE').format(
                schema.table('list')), (index.list_id,)).fetchone()
            if old is not None:
                for name in schema.TABLE_NAMES:
                    conn.execute(sql.SQL('DROP TABLE IF EXISTS {}').format(
                        schema.partition_name(name, index.list_id, old)))
            for name in schema.FILLS[index.kind]:
                conn.execute(sql.SQL('ALTER TABLE {} ATTACH PARTITION {} FOR VALUES IN ({})')
                             .format(schema.table(name),
                                     schema.partition_name(name, index.list_id, load_id),
                                     sql.Literal(index.list_id)))
            counts = results[index.list_id]
            conn.execute(sql.SQL(
                'UPDATE {} SET kind = %s, release_id = %s, path = %s, load_id = %s, '
                'loaded_at = now(), stanzas = %s, relations = %s, relation_errors = %s, '
                'files = %s WHERE id = %s').format(schema.table('list')),
                (index.kind, index.release.list_id if index.release else None,
                 printable_path(index.path), load_id, counts['stanzas'], counts['relations'],
                 counts['relation_errors'], counts['files'], index.list_id))
        conn.execute(sql.SQL("UPDATE {} SET status = 'done', finished = now() WHERE id = %s")
                     .format(schema.table('load')), (load_id,))


def printable_path(path):
    return os.fsdecode(os.path.abspath(path)).encode('utf-8', 'backslashreplace').decode('utf-8')


def load(dsn, paths, cores=None, warn=None, listener=None):
    """Loads the lists at `paths` (and their Releases); returns
    (lists, {list_id: counts}, {phase: seconds}). Raises LoadError. `warn`
    hears of a Release beside a list that cannot be read (then left out);
    `listener`, if given, of the lists planned (`planned(lists)`) and of
    each one staged (`loaded(index)`), for a progress line."""
    times = {}
    started = time.time()
    try:
        lists = list_plan.plan(paths, warn)
        for index in lists:
            index.size = os.path.getsize(index.path)
    except (list_plan.ListError, OSError) as e:
        raise LoadError(str(e))
    if listener is not None:
        listener.planned(lists)
    with psycopg.connect(dsn, autocommit=True, application_name='dralvo-load') as conn:
        try:
            schema.create(conn)
        except schema.SchemaError as e:
            raise LoadError(str(e))
        clean_stale(conn)
        # The lock is held before the row is seen, so no other loader can
        # take this load for one whose loader is gone.
        with conn.transaction():
            load_id, = conn.execute(sql.SQL('INSERT INTO {} DEFAULT VALUES RETURNING id')
                                    .format(schema.table('load'))).fetchone()
            conn.execute('SELECT pg_advisory_lock(%s, %%s)' % LOAD_LOCK, (load_id,))
        try:
            list_ids(conn, lists)
            for index in lists:
                index.load_id = load_id
            times['plan'] = time.time() - started
            results = pool.run_all(dsn, lists, cores or os.cpu_count() or 1,
                                   listener.loaded if listener is not None else None)
            times['workers'] = time.time() - started - times['plan']
            swap_started = time.time()
            swap(conn, lists, results, load_id)
            times['swap'] = time.time() - swap_started
        except BaseException as e:
            message = str(e) if isinstance(e, pool.WorkerError) else '%s: %s' % (
                type(e).__name__, e)
            try:
                drop_staged(conn, {load_id})
                conn.execute(sql.SQL(
                    "UPDATE {} SET status = 'failed', finished = now(), error = %s "
                    "WHERE id = %s").format(schema.table('load')), (message, load_id))
            except psycopg.Error:
                pass    # the next load drops what this one staged
            if isinstance(e, pool.WorkerError):
                raise LoadError('load failed, nothing changed: ' + message)
            raise
    return lists, results, times
