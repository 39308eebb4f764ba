"""One worker's job: read one list and fill its staging tables, on a
connection of its own, in one transaction that it commits only when the
tables are whole and indexed. A worker that fails or dies leaves nothing:
the server rolls its transaction back."""
import os

import psycopg
from psycopg import sql

import dralvo

from . import schema
from .rows import StanzaRows

# Sent to the server per write: large enough to keep the per-call cost low.
CHUNK = 1 << 20


def application_name(path):
    """How the server's views (pg_stat_activity) show this worker."""
    return ('dralvo-load %d %s' % (os.getpid(), os.path.basename(path)))[:63]


def read_rows(index):
    rows = StanzaRows(index.kind, index.list_id)
    add = rows.add
    with dralvo.open(index.path) as parser:
        for stanza in parser:
            add(stanza)
    return rows


def copy_table(cur, target, columns, data):
    statement = sql.SQL('COPY {} ({}) FROM STDIN (FREEZE)').format(
        target, sql.SQL(', ').join(map(sql.Identifier, columns)))
    with cur.copy(statement) as copy:
        view = memoryview(data)
        for start in range(0, len(data), CHUNK):
            copy.write(view[start:start + CHUNK])


def load_list(dsn, index, load_id):
    """Fills the staging tables of one list; returns its counts."""
    rows = read_rows(index)
    tables = rows.tables()
    with psycopg.connect(dsn, application_name=application_name(index.path),
                         autocommit=True) as conn:
        # A killed worker's backend notices the lost client soon, even while
        # it waits, and rolls back.
        conn.execute("SET client_connection_check_interval = '1s'")
        with conn.transaction(), conn.cursor() as cur:
            for name in schema.FILLS[index.kind]:
                target = schema.partition_name(name, index.list_id, load_id)
                # The partition's constraint as a CHECK, so attaching it
                # needs no scan.
                cur.execute(sql.SQL(
                    'CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS, CHECK (list_id = {}))').format(
                        target, schema.table(name), sql.Literal(index.list_id)))
                copy_table(cur, target, schema.COLUMNS[name], tables.get(name, b''))
                for statement in schema.index_statements(name, target):
                    cur.execute(statement)
    return {'stanzas': rows.stanzas, 'relations': rows.relations,
            'relation_errors': len(rows.relation_error), 'files': rows.files}
