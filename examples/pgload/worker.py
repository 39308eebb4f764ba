"""One worker's job: read one list and fill its staging tables, on a
connection of its own, in one transaction that it commits only when the
tables are whole and indexed. A worker that fails or dies leaves nothing:
the server rolls its transaction back."""
import os
import time

import psycopg
from psycopg import sql

import dralvo

from . import schema
from .rows import MAIN_TABLE, StanzaRows

# Rows of the main table sent per write while the list is read: the server
# parses them while the next are made.
STREAM_EVERY = 2000
CHUNK = 1 << 20


def application_name(path):
    """How the server's views (pg_stat_activity) show this worker."""
    return ('dralvo-load %d %s' % (os.getpid(), os.path.basename(path)))[:63]


def create_staging(cur, name, index):
    target = schema.partition_name(name, index.list_id, index.load_id)
    # The partition's constraint as a CHECK, so attaching it needs no scan.
    cur.execute(sql.SQL('CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS, CHECK (list_id = {}))')
                .format(target, schema.table(name), sql.Literal(index.list_id)))
    return target


def copy_statement(name, target):
    # FREEZE: the table is new in this transaction, so its rows can be
    # written frozen, and never rewritten by a later vacuum.
    return sql.SQL('COPY {} ({}) FROM STDIN (FREEZE)').format(
        target, sql.SQL(', ').join(map(sql.Identifier, schema.COLUMNS[name])))


def stream_main_table(cur, index, rows):
    """Reads the list, sending the main table's rows as they are made; the
    other tables' rows stay in `rows`."""
    name = MAIN_TABLE[index.kind]
    target = create_staging(cur, name, index)
    add, main = rows.add, rows.main
    failure = None
    with cur.copy(copy_statement(name, target)) as copy:
        # The list's own error, not psycopg's account of an aborted COPY:
        # the rows sent so far go with the transaction.
        try:
            with dralvo.open(index.path) as parser:
                for stanza in parser:
                    add(stanza)
                    if len(main) >= STREAM_EVERY:
                        copy.write(b''.join(main))
                        del main[:]
        except (ValueError, RuntimeError, OSError) as e:
            failure = e
        copy.write(b''.join(main))
        del main[:]
    if failure is not None:
        raise failure
    return target


def copy_table(cur, name, index, data):
    target = create_staging(cur, name, index)
    with cur.copy(copy_statement(name, target)) as copy:
        view = memoryview(data)
        for start in range(0, len(data), CHUNK):
            copy.write(view[start:start + CHUNK])
    return target


def load_list(dsn, index):
    """Fills the staging tables of one list; returns its counts."""
    rows = StanzaRows(index.kind, index.list_id)
    with psycopg.connect(dsn, application_name=application_name(index.path),
                         autocommit=True) as conn:
        # A killed worker's backend notices the lost client soon, even while
        # it waits, and rolls back.
        conn.execute("SET client_connection_check_interval = '1s'")
        with conn.transaction(), conn.cursor() as cur:
            times = [time.time()]
            made = [(MAIN_TABLE[index.kind], stream_main_table(cur, index, rows))]
            times.append(time.time())
            for name, data in sorted(rows.tables().items()):
                if name != MAIN_TABLE[index.kind]:
                    made.append((name, copy_table(cur, name, index, data)))
            times.append(time.time())
            for name, target in made:
                for statement in schema.index_statements(name, target):
                    cur.execute(statement)
            times.append(time.time())
        times.append(time.time())
    steps = [b - a for a, b in zip(times, times[1:])]
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': len(rows.relation_error), 'files': rows.files,
            'seconds': dict(zip(('read', 'copy', 'index', 'commit'), steps))}
