"""One worker's job: verify one list, read it and fill its tables of the load.

The worker has a connection of its own per big table: the list's main table
and its relation and file rows each stream to one while the list is read,
each into a new table made in the same transaction (so COPY writes its rows
frozen), while the list is verified. Once the rows are in and committed, the
connections build the tables' indexes (faster than keeping them during the
COPY), the longest first, as many at once as there are connections; then
each table is attached to the load's (`package_12`, which no reader sees
before the swap). What a worker that fails or dies leaves, the loader drops
(retire.drop_unattached)."""
import contextlib
import os
import threading
import time

import psycopg
from psycopg import sql

from . import schema, verification
from .columns import MAIN_TABLE
from .rows import StanzaRows

# Stanzas read between two writes. Small batches keep the server busy while
# the next rows are made: psycopg hands libpq a batch and returns, and libpq
# sends only what the socket takes at each write.
STREAM_EVERY = 100
CHUNK = 1 << 20
APPLICATION_NAME_BYTES = 63


class WorkerError(Exception):
    """A list refused by its worker; the message says why (the file is named
    by the caller)."""


def application_name(index):
    """How the server's views (pg_stat_activity) show this worker: its pid,
    unique, then the list in a few words, cut from the front to fit."""
    head = 'dralvo-load %d ' % os.getpid()
    words = index.identity.short().encode('utf-8')
    room = APPLICATION_NAME_BYTES - len(head)
    if len(words) > room:
        words = words[-room:]
    return head + words.decode('utf-8', 'ignore')


def connect(dsn, index):
    conn = psycopg.connect(dsn, application_name=application_name(index), autocommit=True)
    # A killed worker's backend notices the lost client soon, even while it
    # waits, and rolls back.
    conn.execute("SET client_connection_check_interval = '1s'")
    conn.execute('BEGIN')
    return conn


def create_staging(conn, name, index):
    """The list's table of `name` for this load, with the partition's
    constraint as a CHECK (so attaching it needs no scan) and the list and
    load as defaults (so the rows need not carry them). It is made like
    the load's table, which readers never lock, not like the one they read."""
    target = schema.list_table(name, index.load_id, index.list_id)
    conn.execute(sql.SQL(
        'CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS INCLUDING GENERATED, '
        'CHECK (list_id = {} AND load_id = {}))').format(
            target, schema.load_table(name, index.load_id), sql.Literal(index.list_id),
            sql.Literal(index.load_id)))
    conn.execute(sql.SQL('ALTER TABLE {} ALTER list_id SET DEFAULT {}, '
                         'ALTER load_id SET DEFAULT {}').format(
        target, sql.Literal(index.list_id), sql.Literal(index.load_id)))
    return target


def copy_statement(name, target, version_type):
    # FREEZE: the table is new in this transaction, so its rows are written
    # frozen, never to be rewritten by a vacuum.
    return sql.SQL('COPY {} ({}) FROM STDIN (FREEZE)').format(
        target, sql.SQL(', ').join(map(sql.Identifier,
                                       schema.copied_columns(name, version_type))))


def streamed_tables(kind):
    """The tables a list's rows stream to, one connection each: the main
    table, and the relation and file tables where the kind fills them."""
    return [MAIN_TABLE[kind]] + [t for t in ('relation', 'file') if t in schema.FILLS[kind]]


def read_streaming(parser, rows, streams):
    """Reads the list, sending each streamed table's rows every
    STREAM_EVERY stanzas; the refused values stay in `rows`."""
    add = rows.add
    read = 0
    for stanza in parser:
        add(stanza)
        read += 1
        if read == STREAM_EVERY:
            read = 0
            taken = rows.take()
            for name, copy in streams:
                copy.write(taken[name])
    taken = rows.take()
    for name, copy in streams:
        copy.write(taken[name])


def stream_tables(parser, index, rows, conns, version_type):
    """Fills the streamed tables while the list is read, each through a
    COPY of its own connection. The list's own error is raised, not
    psycopg's account of a COPY cut short."""
    failure = None
    with contextlib.ExitStack() as stack:
        streams = []
        for name, conn in zip(streamed_tables(index.kind), conns):
            target = schema.list_table(name, index.load_id, index.list_id)
            cur = stack.enter_context(conn.cursor())
            streams.append((name, stack.enter_context(cur.copy(
                copy_statement(name, target, version_type)))))
        try:
            read_streaming(parser, rows, streams)
        except (ValueError, RuntimeError, OSError, MemoryError) as e:
            failure = e
    if failure is not None:
        raise failure


def copy_rest(index, rows, conn, version_type):
    """The tables that stream nothing: the refused values, sent whole, and
    the uploaders' (filled by index_jobs)."""
    streamed = streamed_tables(index.kind)
    made = []
    for name, data in sorted(rows.tables().items()):
        if name in streamed or name not in schema.FILLS[index.kind]:
            continue
        target = create_staging(conn, name, index)
        made.append(name)
        with conn.cursor() as cur, cur.copy(copy_statement(name, target, version_type)) as copy:
            view = memoryview(data)
            for start in range(0, len(data), CHUNK):
                copy.write(view[start:start + CHUNK])
    if 'uploader' in schema.FILLS[index.kind]:
        create_staging(conn, 'uploader', index)     # filled once committed
        made.append('uploader')
    return made


def attach(conn, name, index):
    conn.execute(sql.SQL('ALTER TABLE {} ATTACH PARTITION {} FOR VALUES IN ({})').format(
        schema.load_table(name, index.load_id), schema.list_table(name, index.load_id,
                                                                  index.list_id),
        sql.Literal(index.list_id)))


# How long an index takes to build, a row: a GIN index's many keys (a
# stanza's fields) and a hash index's one insert a row each outlast a sorted
# btree.
INDEX_COST = {'gin': 16, 'hash': 3, 'btree': 1}


def index_jobs(names, index, rows_of):
    """(cost, table, statements) of every index of the tables, the longest
    first; the uploaders, which the server splits out of the sources once
    those are committed, come with their indexes as one job."""
    jobs = []
    for name in names:
        target = schema.list_table(name, index.load_id, index.list_id)
        statements = schema.create_indexes(name, target)
        if name == 'uploader':
            fill = schema.uploaders_insert(
                target, schema.list_table('source', index.load_id, index.list_id))
            jobs.append((8 * rows_of('source'), name, [fill] + statements))
            continue
        for (method, _), statement in zip(schema.INDEXES[name], statements):
            jobs.append((INDEX_COST[method] * rows_of(name), name, [statement]))
    return sorted(jobs, key=lambda job: -job[0])


def on_each(conns, work):
    """work(conn) on every connection at once, a thread each; the first
    failure is raised in the caller's thread."""
    failures = []

    def run(conn):
        try:
            work(conn)
        except BaseException as e:      # raised again below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(conn,)) for conn in conns]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def finish_all(conns, names, index, rows_of):
    """Commits the rows, builds every index (each connection takes the next
    longest), and attaches each table to the load's as soon as its last
    index is built."""
    on_each(conns, lambda conn: conn.execute('COMMIT'))
    jobs = index_jobs(names, index, rows_of)
    left = dict((name, sum(1 for job in jobs if job[1] == name)) for name in names)
    lock = threading.Lock()

    def build(conn):
        while True:
            with lock:
                if not jobs:
                    return
                _, name, statements = jobs.pop(0)
            for statement in statements:
                conn.execute(statement)
            with lock:
                left[name] -= 1
                ready = left[name] == 0
            if ready:
                attach(conn, name, index)
    on_each(conns, build)


def prepare(dsn, index, version_type):
    """The connections, each with its staging table made (in a thread of its
    own, while the list is verified)."""
    conns = []
    try:
        for name in streamed_tables(index.kind):
            conn = connect(dsn, index)
            conns.append(conn)
            create_staging(conn, name, index)
    except BaseException:
        for conn in conns:
            conn.close()
        raise
    return conns


def load_list(dsn, index, verify, version_type):
    """Verifies and fills the tables of one list; returns its counts and the
    seconds each step took."""
    times = [time.time()]
    ready = {}

    def connect_all():
        try:
            ready['conns'] = prepare(dsn, index, version_type)
        except BaseException as e:      # raised again below
            ready['failure'] = e
    connecting = threading.Thread(target=connect_all)
    connecting.start()
    try:
        parser, digest, size = verification.open_verified(index, verify)
    except BaseException as e:
        connecting.join()
        for conn in ready.get('conns', ()):
            conn.close()
        if isinstance(e, verification.VerifyError):
            raise WorkerError(str(e))
        raise
    connecting.join()
    if 'failure' in ready:
        raise ready['failure']
    language = index.identity.language if index.kind == 'Translation' else ''
    rows = StanzaRows(index.kind, version_type, language)
    times.append(time.time())
    with contextlib.ExitStack() as stack:
        stack.callback(parser.close)
        conns = [stack.enter_context(conn) for conn in ready['conns']]
        stream_tables(parser, index, rows, conns, version_type)
        times.append(time.time())
        names = streamed_tables(index.kind) + copy_rest(index, rows, conns[0], version_type)
        counts = {'relation': rows.relations, 'file': rows.files}
        finish_all(conns, names, index, lambda name: counts.get(name, rows.stanzas))
        times.append(time.time())
    steps = [b - a for a, b in zip(times, times[1:])]
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': rows.relation_errors, 'files': rows.files,
            'refused_versions': rows.refused_versions, 'digest': digest, 'size': size,
            'seconds': dict(zip(('verify', 'read', 'finish'), steps))}
