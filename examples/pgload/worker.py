"""One worker's job: read one list and fill its staging tables.

The worker has two connections of its own: the list's main table (package,
source or release) streams to one while the list is read, its relation rows
to the other, so the server stores both as they are made; each connection
then builds its tables' indexes, at the same time. The tables commit only
when whole and indexed: a worker that fails or dies before that leaves
nothing, as the server rolls its transactions back (and the loader drops
whatever one committed alone)."""
import os
import threading
import time

import psycopg
from psycopg import sql

import dralvo

from . import schema
from .rows import MAIN_TABLE, StanzaRows

# Stanzas read between two writes: the server parses one batch while the
# next is made.
STREAM_EVERY = 2000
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
    target = schema.partition_name(name, index.list_id, index.load_id)
    # The partition's constraint as a CHECK, so attaching it needs no scan.
    conn.execute(sql.SQL('CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS, CHECK (list_id = {}))')
                 .format(target, schema.table(name), sql.Literal(index.list_id)))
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
    made = [(main_conn, main_name, main_target)]
    failure = None
    with main_conn.cursor() as main_cur, main_cur.copy(
            copy_statement(main_name, main_target)) as main_copy:
        if 'relation' in schema.FILLS[index.kind]:
            target = create_staging(side_conn, 'relation', index)
            made.append((side_conn, 'relation', target))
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
    return made


def copy_rest(index, rows, conn):
    """The small tables (refused values, file entries), sent whole."""
    made = []
    for name, data in sorted(rows.tables().items()):
        if name in (MAIN_TABLE[index.kind], 'relation'):
            continue
        target = create_staging(conn, name, index)
        made.append((conn, name, target))
        with conn.cursor() as cur, cur.copy(copy_statement(name, target)) as copy:
            view = memoryview(data)
            for start in range(0, len(data), CHUNK):
                copy.write(view[start:start + CHUNK])
    return made


def build_indexes(made):
    """Each connection builds its own tables' indexes, both at once."""
    by_conn = {}
    for conn, name, target in made:
        by_conn.setdefault(conn, []).append((name, target))
    failures = []

    def build(conn, tables):
        try:
            for name, target in tables:
                for statement in schema.index_statements(name, target):
                    conn.execute(statement)
        except BaseException as e:
            failures.append(e)
    threads = [threading.Thread(target=build, args=item) for item in by_conn.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def load_list(dsn, index):
    """Fills the staging tables of one list; returns its counts and the
    seconds each step took."""
    rows = StanzaRows(index.kind, index.list_id)
    times = [time.time()]
    with connect(dsn, index.path) as main_conn, connect(dsn, index.path) as side_conn:
        made = stream_tables(index, rows, main_conn, side_conn)
        times.append(time.time())
        made += copy_rest(index, rows, side_conn)
        times.append(time.time())
        build_indexes(made)
        times.append(time.time())
        main_conn.execute('COMMIT')
        side_conn.execute('COMMIT')
        times.append(time.time())
    steps = [b - a for a, b in zip(times, times[1:])]
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': len(rows.relation_error), 'files': rows.files,
            'seconds': dict(zip(('read', 'rest', 'index', 'commit'), steps))}
