"""The database schema the loader keeps: its tables, indexes and version.

Every table of list contents is partitioned by list: a load fills a fresh
table per list and table (staging), and the swap attaches those in place of
the old partitions, so a reload replaces exactly the lists given."""
from psycopg import sql

SCHEMA_VERSION = 1
SCHEMA = 'dralvo'

# Metadata tables, one row per list and per load.
META_DDL = [
    """CREATE TABLE IF NOT EXISTS {s}.schema_version (
         version integer NOT NULL)""",
    """CREATE TABLE IF NOT EXISTS {s}.list (
         id serial PRIMARY KEY,
         kind text NOT NULL CHECK (kind IN ('Packages', 'Sources', 'Release')),
         origin text NOT NULL,
         codename text NOT NULL,
         component text NOT NULL,
         architecture text NOT NULL,
         release_id integer REFERENCES {s}.list (id),
         path text,
         load_id integer,
         loaded_at timestamptz,
         stanzas integer,
         relations integer,
         relation_errors integer,
         files integer,
         UNIQUE (origin, codename, component, architecture))""",
    """CREATE TABLE IF NOT EXISTS {s}.load (
         id serial PRIMARY KEY,
         started timestamptz NOT NULL DEFAULT now(),
         finished timestamptz,
         status text NOT NULL DEFAULT 'running'
           CHECK (status IN ('running', 'done', 'failed')),
         error text)""",
]

# The partitioned tables: (name, columns, indexes). Every one starts with
# the list and the stanza's number in it (0 for a Release's one stanza).
OWNER = [('list_id', 'integer NOT NULL'), ('stanza', 'integer NOT NULL')]
TABLES = [
    ('release', OWNER + [
        ('origin', 'text'), ('label', 'text'), ('suite', 'text'), ('codename', 'text'),
        ('version', 'text'), ('date', 'timestamptz'), ('valid_until', 'timestamptz'),
        ('fields', 'jsonb NOT NULL'), ('raw_fields', 'bytea'),
    ], ['PRIMARY KEY (list_id, stanza)']),
    ('package', OWNER + [
        ('name', 'text'), ('version', 'text'), ('architecture', 'text'),
        ('source', 'text'), ('source_version', 'text'), ('section', 'text'),
        ('priority', 'text'), ('size', 'bigint'), ('sha256', 'text'),
        ('multi_arch', 'text'), ('essential', 'boolean'),
        ('fields', 'jsonb NOT NULL'), ('raw_fields', 'bytea'),
    ], ['PRIMARY KEY (list_id, stanza)', '(name)', '(source)']),
    ('source', OWNER + [
        ('name', 'text'), ('version', 'text'), ('maintainer', 'text'), ('format', 'text'),
        ('directory', 'text'), ('fields', 'jsonb NOT NULL'), ('raw_fields', 'bytea'),
    ], ['PRIMARY KEY (list_id, stanza)', '(name)']),
    ('relation', OWNER + [
        ('field', 'text NOT NULL'), ('grp', 'integer NOT NULL'), ('alt', 'integer NOT NULL'),
        ('name', 'text NOT NULL'), ('archqual', 'text NOT NULL'), ('op', 'text NOT NULL'),
        ('version', 'text NOT NULL'), ('arches', 'text[] NOT NULL'),
        ('profiles', 'text[] NOT NULL'),
    ], ['(name)', '(list_id, stanza)']),
    ('relation_error', OWNER + [
        ('field', 'text NOT NULL'), ('value', 'bytea NOT NULL'), ('error', 'text NOT NULL'),
    ], ['(list_id, stanza)']),
    ('file', OWNER + [
        ('field', 'text NOT NULL'), ('digest', 'text NOT NULL'),
        ('size', 'numeric(20, 0) NOT NULL'), ('name', 'text NOT NULL'),
    ], ['(list_id, stanza)']),
]
TABLE_NAMES = [t[0] for t in TABLES]
COLUMNS = dict((name, [c for c, _ in columns]) for name, columns, _ in TABLES)
INDEXES = dict((name, indexes) for name, _, indexes in TABLES)
# The tables each kind of list fills.
FILLS = {
    'Packages': ('package', 'relation', 'relation_error'),
    'Sources': ('source', 'relation', 'relation_error', 'file'),
    'Release': ('release', 'relation_error', 'file'),
}


class SchemaError(Exception):
    """The database holds another version of the schema."""


def table(name):
    return sql.Identifier(SCHEMA, name)


def partition_name(name, list_id, load_id):
    """The table of one list's rows of `name`, as filled by one load."""
    return sql.Identifier(SCHEMA, '%s_%d_%d' % (name, list_id, load_id))


def index_statements(name, target):
    """The index and key statements of table `name`, made on `target` (the
    partitioned table itself, or a staging table before it is attached, where
    the same definitions let the attach adopt the indexes as they are)."""
    out = []
    for index in INDEXES[name]:
        if index.startswith('PRIMARY KEY'):
            out.append(sql.SQL('ALTER TABLE {} ADD ' + index).format(target))
        else:
            out.append(sql.SQL('CREATE INDEX ON {} ' + index).format(target))
    return out


def create(conn):
    """Creates the schema where it is missing; refuses another version.
    A transaction-level advisory lock keeps concurrent loaders from racing."""
    s = sql.Identifier(SCHEMA)
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(hashtext('dralvo schema'))")
        conn.execute(sql.SQL('CREATE SCHEMA IF NOT EXISTS {}').format(s))
        for ddl in META_DDL:
            conn.execute(sql.SQL(ddl).format(s=s))
        found = conn.execute(sql.SQL('SELECT version FROM {}').format(
            table('schema_version'))).fetchall()
        if found and found != [(SCHEMA_VERSION,)]:
            raise SchemaError('the database holds schema version %s; this loader writes '
                              'version %d' % (', '.join(str(v) for v, in found), SCHEMA_VERSION))
        if found:
            return
        conn.execute(sql.SQL('INSERT INTO {} VALUES (%s)').format(table('schema_version')),
                     (SCHEMA_VERSION,))
        for name, columns, _ in TABLES:
            conn.execute(sql.SQL('CREATE TABLE {} ({}) PARTITION BY LIST (list_id)').format(
                table(name), sql.SQL(', ').join(
                    sql.SQL(c + ' ' + t) for c, t in columns)))
            for statement in index_statements(name, table(name)):
                conn.execute(statement)
