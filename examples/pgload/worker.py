"""One worker's job: read one list and fill its staging tables.

The worker has two connections of its own: the list's main table (package,
source or release) streams to one while the list is read, its relation rows
to the other, so the server stores both, indexes and all, as they are made.
The tables commit only when whole: a worker that fails or dies before that
leaves nothing, as the server rolls its transactions back (and the loader
drops whatever one committed alone)."""
import os
import time

import psycopg
from psycopg import sql

import dralvo

from . import schema
from .rows import MAIN_TABLE, StanzaRows

# Stanzas read between two writes. Small batches keep the server busy while
# the next rows are made: psycopg 3.1 hands libpq a batch and returns, and
# libpq sends only what the socket takes at each write.
STREAM_EVERY = 100
CHUNK = 1 << 20


def application_name(path):
    """How the server's views (pg_stat_activity) show this worker."""
    return ('dralvo-load %d %s' % (os.getpid(), os.path.basename(path)))[:63]


def connect(dsn, path):
    conn = psycopg.connect(dsn, application_name=application_name(path), autocommit=True)
    # A killed worker's backend notices the lost client soon, even while it
    # waits, and rolls back.
    conn.execute("SET client_connection_check_interval = '1s'")
    conn.execute('BEGIN')
    return conn


def create_staging(conn, name, index):
    """A staging table with the partition's indexes, made before its rows:
    the server keeps them while it waits for the next batch, where building
    them afterwards would add to the load's time."""
    target = schema.partition_name(name, index.list_id, index.load_id)
    # The partition's constraint as a CHECK, so attaching it needs no scan.
    conn.execute(sql.SQL('CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS, CHECK (list_id = {}))')
                 .format(target, schema.table(name), sql.Literal(index.list_id)))
    for statement in schema.index_statements(name, target):
        conn.execute(statement)
    return target


def copy_statement(name, target):
    # FREEZE: the table is new in this transaction, so its rows are written
    # frozen, never to be rewritten by a vacuum.
    return sql.SQL('COPY {} ({}) FROM STDIN (FREEZE)').format(
        target, sql.SQL(', ').join(map(sql.Identifier, schema.COLUMNS[name])))


def read_streaming(index, rows, main_copy, relation_copy):
    """Reads the list, sending main and relation rows every STREAM_EVERY
    stanzas; the small tables' rows stay in `rows`."""
    add, main, relation = rows.add, rows.main, rows.relation
    with dralvo.open(index.path) as parser:
        for stanza in parser:
            add(stanza)
            if len(main) >= STREAM_EVERY:
                main_copy.write(b''.join(main))
                del main[:]
                if relation_copy is not None:
                    relation_copy.write(b''.join(relation))
                    del relation[:]
    main_copy.write(b''.join(main))
    del main[:]
    if relation_copy is not None:
        relation_copy.write(b''.join(relation))
        del relation[:]


def stream_tables(index, rows, main_conn, side_conn):
    """Fills the main table and the relation table (where the kind has
    one) while the list is read. The list's own error is raised, not
    psycopg's account of a COPY cut short."""
    main_name = MAIN_TABLE[index.kind]
    main_target = create_staging(main_conn, main_name, index)
    failure = None
    with main_conn.cursor() as main_cur, main_cur.copy(
            copy_statement(main_name, main_target)) as main_copy:
        if 'relation' in schema.FILLS[index.kind]:
            target = create_staging(side_conn, 'relation', index)
            with side_conn.cursor() as cur, cur.copy(copy_statement('relation', target)) as copy:
                try:
                    read_streaming(index, rows, main_copy, copy)
                except (ValueError, RuntimeError, OSError) as e:
                    failure = e
        else:
            try:
                read_streaming(index, rows, main_copy, None)
            except (ValueError, RuntimeError, OSError) as e:
                failure = e
    if failure is not None:
        raise failure


def copy_rest(index, rows, conn):
    """The small tables (refused values, file entries), sent whole."""
    for name, data in sorted(rows.tables().items()):
        if name in (MAIN_TABLE[index.kind], 'relation'):
            continue
        target = create_staging(conn, name, index)
        with conn.cursor() as cur, cur.copy(copy_statement(name, target)) as copy:
            view = memoryview(data)
            for start in range(0, len(data), CHUNK):
                copy.write(view[start:start + CHUNK])


def load_list(dsn, index):
    """Fills the staging tables of one list; returns its counts and the
    seconds each step took."""
    rows = StanzaRows(index.kind, index.list_id)
    times = [time.time()]
    with connect(dsn, index.path) as main_conn, connect(dsn, index.path) as side_conn:
        stream_tables(index, rows, main_conn, side_conn)
        times.append(time.time())
        copy_rest(index, rows, side_conn)
        times.append(time.time())
        main_conn.execute('COMMIT')
        side_conn.execute('COMMIT')
        times.append(time.time())
    steps = [b - a for a, b in zip(times, times[1:])]
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': len(rows.relation_error), 'files': rows.files,
            'seconds': dict(zip(('read', 'rest', 'commit'), steps))}
