"""The database schema the loader keeps (version 2): what readers query in
the schema `dralvo`, the rows in the schema `dralvo_store`.

Readers query views. Each view is its table's rows restricted to the load
each list publishes (`list.load_id`), so a reload is one update of `list`
rows: a reader's snapshot sees the old pointers or the new ones, and with
them the old rows or the new ones, never a mix, and no reader lock conflicts
with it. The rows are partitioned by load (`package_12`, itself partitioned
by list: `package_12_7`), so the rows of a load are attached before it is
published and detached once no snapshot can see them."""
import psycopg
from psycopg import sql

from .columns import MAIN_COLUMNS, MAIN_TABLE

SCHEMA_VERSION = 2
SCHEMA = 'dralvo'
STORE = 'dralvo_store'
DEBVERSION = 'debversion'
SORT_KEY = 'sort key'

OWNER = [('list_id', 'integer NOT NULL'), ('load_id', 'integer NOT NULL'),
         ('stanza', 'integer NOT NULL')]
FIELDS = [('fields', 'jsonb NOT NULL'), ('raw_fields', 'bytea')]
KEY = ('btree', '(list_id, stanza)')
GIN = ('gin', '(fields jsonb_path_ops)')


def hashed(column):
    # Hash indexes: equality look-ups of names of any length (a btree entry
    # holds at most about 2.7 kB).
    return ('hash', '(%s)' % column)


# The tables of list contents after OWNER: (name, [(column, type) or
# Column], [(method, columns)]).
TABLES = [
    ('release', MAIN_COLUMNS['Release'] + FIELDS, [KEY]),
    ('package', MAIN_COLUMNS['Packages'] + FIELDS,
     [KEY, hashed('name'), hashed('source'), hashed('sha256'), hashed('maintainer_email'),
      hashed('description_md5'), GIN]),
    ('source', MAIN_COLUMNS['Sources'] + FIELDS,
     [KEY, hashed('name'), hashed('maintainer_email'), GIN]),
    ('translation', MAIN_COLUMNS['Translation'] + FIELDS,
     [KEY, hashed('name'), hashed('description_md5')]),
    ('relation', [('field', 'text NOT NULL'), ('grp', 'integer NOT NULL'),
                  ('alt', 'integer NOT NULL'), ('name', 'text NOT NULL'), ('archqual', 'text'),
                  ('op', 'text'), ('version', 'VERSION'), ('arches', 'text[] NOT NULL'),
                  ('profiles', 'text[] NOT NULL')],
     [hashed('name'), KEY]),
    ('relation_error', [('field', 'text NOT NULL'), ('value', 'bytea NOT NULL'),
                        ('error', 'text NOT NULL')], [KEY]),
    ('file', [('field', 'text NOT NULL'), ('digest', 'text NOT NULL'),
              ('size', 'numeric(20, 0) NOT NULL'), ('name', 'text NOT NULL')],
     [KEY, hashed('digest'), hashed('name')]),
    # Filled by the server from source.uploaders, split where the split
    # functions below say.
    ('uploader', [('position', 'integer NOT NULL'), ('uploader', 'text NOT NULL'),
                  ('name', 'text GENERATED ALWAYS AS (dralvo.person_name(uploader)) STORED'),
                  ('email', 'text GENERATED ALWAYS AS (dralvo.person_email(uploader)) STORED')],
     [KEY, hashed('email')]),
]
TABLE_NAMES = [t[0] for t in TABLES]
INDEXES = dict((name, indexes) for name, _, indexes in TABLES)
# The tables each kind of list fills.
FILLS = {
    'Packages': ('package', 'relation', 'relation_error'),
    'Sources': ('source', 'relation', 'relation_error', 'file', 'uploader'),
    'Translation': ('translation', 'relation_error'),
    'Release': ('release', 'relation_error', 'file'),
}
KINDS = tuple(MAIN_TABLE)

# Split one person's `Name <email>` (a Maintainer, an uploader): the name
# before the last '<' and the address up to the closing '>' at the end; where
# the value ends otherwise, it is all name and there is no address. String
# functions, not a regular expression: a third of the time, in every COPY.
FUNCTIONS = [
    r"""CREATE OR REPLACE FUNCTION {s}.person_name(value text) RETURNS text
         LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURNS NULL ON NULL INPUT
         AS $$ SELECT CASE WHEN value LIKE '%<%>'
                THEN btrim(left(value, length(value) - strpos(reverse(value), '<')))
                ELSE btrim(value) END $$""",
    r"""CREATE OR REPLACE FUNCTION {s}.person_email(value text) RETURNS text
         LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURNS NULL ON NULL INPUT
         AS $$ SELECT CASE WHEN value LIKE '%<%>'
                THEN right(left(value, -1), strpos(reverse(value), '<') - 2) END $$""",
]
# How a source's Uploaders value splits into uploaders: at a comma after an
# address's closing bracket (a name may hold a comma).
UPLOADERS_SPLIT = r'(?<=>)\s*,\s*'


def uploaders_insert(target, sources):
    """The statement that fills a list's uploader table from its source
    table: one row per uploader, numbered from 0."""
    return sql.SQL(
        'INSERT INTO {} (stanza, position, uploader) '
        'SELECT s.stanza, u.position - 1, u.uploader FROM {} s, '
        'regexp_split_to_table(s.uploaders, {}) WITH ORDINALITY AS u (uploader, position) '
        "WHERE u.uploader <> ''").format(target, sources, sql.Literal(UPLOADERS_SPLIT))

META_DDL = [
    """CREATE TABLE {s}.schema_version (
         version integer NOT NULL,
         version_type text NOT NULL CHECK (version_type IN ('debversion', 'sort key')))""",
    """CREATE TABLE {s}.list (
         id serial PRIMARY KEY,
         kind text NOT NULL CHECK (kind IN ('Packages', 'Sources', 'Translation', 'Release')),
         origin text NOT NULL,
         suite text NOT NULL,
         codename text NOT NULL,
         component text NOT NULL,
         architecture text NOT NULL,
         language text NOT NULL,
         name text NOT NULL,
         release_id integer REFERENCES {s}.list (id),
         path text,
         load_id integer,
         loaded_at timestamptz,
         published_xid xid8,
         verified boolean,
         verification text,
         digest text,
         size bigint,
         stanzas integer,
         relations integer,
         relation_errors integer,
         files integer,
         UNIQUE (kind, origin, suite, codename, component, architecture, language, name))""",
    """CREATE TABLE {s}.load (
         id serial PRIMARY KEY,
         started timestamptz NOT NULL DEFAULT now(),
         finished timestamptz,
         status text NOT NULL DEFAULT 'running'
           CHECK (status IN ('running', 'done', 'failed')),
         verify boolean NOT NULL DEFAULT true,
         phase text,
         error text,
         attached boolean NOT NULL DEFAULT false,
         retired boolean NOT NULL DEFAULT false)""",
]


DROP_AND_RELOAD = ("drop it (psql -c 'DROP SCHEMA IF EXISTS dralvo, dralvo_store CASCADE' DSN) "
                   "and load the lists again (dralvo load --dsn DSN LIST...)")


class SchemaError(Exception):
    """The database holds a schema this loader cannot use; the message says
    what to do."""


def table(name):
    return sql.Identifier(SCHEMA, name)


def stored(name):
    return sql.Identifier(STORE, name)


def load_table(name, load_id):
    """A load's rows of table `name`, partitioned by list."""
    return sql.Identifier(STORE, '%s_%d' % (name, load_id))


def list_table(name, load_id, list_id):
    """One list's rows of table `name`, as one load filled them."""
    return sql.Identifier(STORE, '%s_%d_%d' % (name, load_id, list_id))


def columns(name, version_type):
    """[(column, SQL type)] of table `name` after OWNER, the version columns
    typed as `version_type` gives (with a bytea key beside each in the sort
    key form)."""
    spec = next(cols for table_name, cols, _ in TABLES if table_name == name)
    out = []
    for column in spec:
        if not isinstance(column, tuple):
            if column.generated:
                column = (column.name, '%s GENERATED ALWAYS AS (%s) STORED' % (
                    column.sql_type, column.generated))
            else:
                column = (column.name, column.sql_type)
        column_name, sql_type = column
        if sql_type == 'VERSION':
            out.append((column_name, 'debversion' if version_type == DEBVERSION else 'text'))
            if version_type == SORT_KEY:
                out.append((column_name + '_key', 'bytea'))
        else:
            out.append(column)
    return out


def copied_columns(name, version_type):
    """The columns a COPY fills, in order: the stanza's number and the
    table's own (list_id and load_id are the staging table's defaults,
    generated columns the server's)."""
    return ['stanza'] + [c for c, t in columns(name, version_type) if 'GENERATED' not in t]


def view_columns(name, version_type):
    return ['list_id', 'stanza'] + [c for c, _ in columns(name, version_type)]


def create_indexes(name, target):
    """The index statements of table `name` on `target`: a leaf after its
    COPY, or a partitioned table, whose partitioned indexes then adopt its
    leaves' as they are attached (the definitions must be the same)."""
    return [sql.SQL('CREATE INDEX ON {} USING %s %s' % index).format(target)
            for index in INDEXES[name]]


def table_ddl(name, target, version_type, partitioned_by):
    body = sql.SQL(', ').join(sql.SQL('{} %s' % sql_type).format(sql.Identifier(column))
                              for column, sql_type in OWNER + columns(name, version_type))
    return sql.SQL('CREATE TABLE {} ({}) PARTITION BY LIST (%s)' % partitioned_by).format(
        target, body)


# A view's rows are those of the loads the lists publish: the first test
# lets the server skip whole loads no list publishes (their partitions are
# pruned as the query starts), the second keeps each list's own load, a
# (list, load) pair written as one bigint. Both arrays are made once per
# statement, from its snapshot: a plan that joins `list` row by row can be
# far off when the new tables have no statistics yet.
VIEW_FILTER = (
    'WHERE t.load_id = ANY (ARRAY(SELECT DISTINCT l.load_id FROM {list} l '
    'WHERE l.load_id IS NOT NULL)) '
    'AND ((t.list_id::bigint << 32) | t.load_id) = ANY (ARRAY(SELECT (l.id::bigint << 32) | '
    'l.load_id FROM {list} l WHERE l.load_id IS NOT NULL))')


def view_ddl(name, version_type):
    return sql.SQL('CREATE VIEW {} AS SELECT {} FROM {} t ' + VIEW_FILTER).format(
        table(name), sql.SQL(', ').join(sql.SQL('t.') + sql.Identifier(c)
                                        for c in view_columns(name, version_type)),
        stored(name), list=table('list'))


def found_version(conn):
    """The schema version the database holds (1, 2, ...), or None."""
    exists, = conn.execute("SELECT to_regclass('dralvo.schema_version') IS NOT NULL").fetchone()
    if not exists:
        return None
    found = conn.execute('SELECT version FROM dralvo.schema_version').fetchall()
    return found[0][0] if len(found) == 1 else None


def version_type(conn):
    return conn.execute('SELECT version_type FROM dralvo.schema_version').fetchone()[0]


def choose_version_type(conn):
    """debversion where the server has the extension (made here where this
    role may), else the sort key dralvo computes."""
    if conn.execute("SELECT 1 FROM pg_extension WHERE extname = 'debversion'").fetchone():
        return DEBVERSION
    if not conn.execute("SELECT 1 FROM pg_available_extensions WHERE name = 'debversion'"
                        ).fetchone():
        return SORT_KEY
    try:
        with conn.transaction():
            conn.execute('CREATE EXTENSION debversion')
    except psycopg.Error:   # no privilege: the sort key, said at each load
        return SORT_KEY
    return DEBVERSION


def create_objects(conn, version_type):
    """Every object of version 2 in an empty `dralvo` and `dralvo_store`
    (inside the caller's transaction)."""
    s = sql.Identifier(SCHEMA)
    conn.execute(sql.SQL('CREATE SCHEMA IF NOT EXISTS {}').format(s))
    conn.execute(sql.SQL('CREATE SCHEMA IF NOT EXISTS {}').format(sql.Identifier(STORE)))
    for ddl in FUNCTIONS:
        conn.execute(sql.SQL(ddl).format(s=s))
    for ddl in META_DDL:
        conn.execute(sql.SQL(ddl).format(s=s))
    conn.execute(sql.SQL('INSERT INTO {} VALUES (%s, %s)').format(table('schema_version')),
                 (SCHEMA_VERSION, version_type))
    for name in TABLE_NAMES:
        conn.execute(table_ddl(name, stored(name), version_type, 'load_id'))
        for statement in create_indexes(name, stored(name)):
            conn.execute(statement)
        conn.execute(view_ddl(name, version_type))


def create(conn, upgrade_v1):
    """Makes the schema where it is missing, upgrades version 1 through
    `upgrade_v1(conn)` (in the same transaction), refuses any other version.
    Returns the version type. A transaction-level advisory lock keeps
    concurrent loaders from racing."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(hashtext('dralvo schema'))")
        found = found_version(conn)
        if found == SCHEMA_VERSION:
            return version_type(conn)
        if found == 1:
            upgrade_v1(conn)
            return version_type(conn)
        if found is not None or conn.execute(
                "SELECT to_regclass('dralvo.list') IS NOT NULL").fetchone()[0]:
            raise SchemaError(
                'the database holds schema version %s of dralvo; this loader writes version %d '
                "and cannot upgrade it: " + DROP_AND_RELOAD % (found, SCHEMA_VERSION))
        chosen = choose_version_type(conn)
        create_objects(conn, chosen)
        return chosen
