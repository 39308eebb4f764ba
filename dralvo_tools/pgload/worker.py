"""One worker's job: read one list and fill its staging tables.

The worker has a connection of its own per big table: the list's main table
(package, source or release), its relation rows and its file entries each
stream to one while the list is read, so the server stores them, indexes
and all, as they are made, in a backend each.
The tables commit only when whole: a worker that fails or dies before that
leaves nothing, as the server rolls its transactions back (and the loader
drops whatever one committed alone)."""
import contextlib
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
# Where StanzaRows keeps each streamed table's lines.
STREAMED_ROWS = {'package': 'main', 'source': 'main', 'release': 'main', 'relation': 'relation',
                 'file': 'file'}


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


def read_streaming(index, rows, streams):
    """Reads the list, sending each streamed table's rows every
    STREAM_EVERY stanzas; the other tables' rows stay in `rows`."""
    add, main = rows.add, rows.main
    pending = [(getattr(rows, STREAMED_ROWS[name]), copy) for name, copy in streams]
    with dralvo.open(index.path) as parser:
        for stanza in parser:
            add(stanza)
            if len(main) >= STREAM_EVERY:
                for lines, copy in pending:
                    copy.write(b''.join(lines))
                    del lines[:]
    for lines, copy in pending:
        copy.write(b''.join(lines))
        del lines[:]


def streamed_tables(kind):
    """The tables a list's rows stream to, one connection each: the main
    table, and the relation and file tables where the kind fills them."""
    return [MAIN_TABLE[kind]] + [t for t in ('relation', 'file') if t in schema.FILLS[kind]]


def stream_tables(index, rows, conns):
    """Fills the streamed tables while the list is read, each through a
    COPY of its own connection. The list's own error is raised, not
    psycopg's account of a COPY cut short."""
    failure = None
    with contextlib.ExitStack() as stack:
        streams = []
        for name, conn in zip(streamed_tables(index.kind), conns):
            target = create_staging(conn, name, index)
            cur = stack.enter_context(conn.cursor())
            streams.append((name, stack.enter_context(cur.copy(copy_statement(name, target)))))
        try:
            read_streaming(index, rows, streams)
        except (ValueError, RuntimeError, OSError) as e:
            failure = e
    if failure is not None:
        raise failure


def copy_rest(index, rows, conn):
    """The tables that stream nothing (refused values), sent whole."""
    streamed = streamed_tables(index.kind)
    for name, data in sorted(rows.tables().items()):
        if name in streamed:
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
    with contextlib.ExitStack() as stack:
        conns = [stack.enter_context(connect(dsn, index.path))
                 for _ in streamed_tables(index.kind)]
        stream_tables(index, rows, conns)
        times.append(time.time())
        copy_rest(index, rows, conns[0])
        times.append(time.time())
        for conn in conns:
            conn.execute('COMMIT')
        times.append(time.time())
    steps = [b - a for a, b in zip(times, times[1:])]
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': len(rows.relation_error), 'files': rows.files,
            'seconds': dict(zip(('read', 'rest', 'commit'), steps))}
