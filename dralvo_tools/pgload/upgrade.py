"""Schema version 1 to version 2, in the transaction that finds version 1.

Version 1 kept each list's rows in partitions of tables readers queried
directly, versions as text, and fewer named columns. The upgrade moves the
old schema aside, makes version 2, and copies every published list's rows
into it by the rules of columns.py, in SQL: a field version 2 names a
column for leaves `fields` where the column keeps it exactly, as a load
would do. Where version 2 would file a list otherwise (a Translation loaded
as a Packages list, a stanza without a version read as a package), or the
server has no debversion type, it refuses, naming what to run instead."""
import os

from psycopg import sql

from . import lists, schema
from .columns import MAIN_COLUMNS, MAIN_TABLE

OLD = 'dralvo_v1'
V1_TABLES = ('release', 'package', 'source', 'relation', 'relation_error', 'file')
V1_FILLS = {'Packages': ('package', 'relation', 'relation_error'),
            'Sources': ('source', 'relation', 'relation_error', 'file'),
            'Release': ('release', 'relation_error', 'file')}
# Columns version 1 had beside list_id and stanza.
V1_COLUMNS = {
    'release': ['origin', 'label', 'suite', 'codename', 'version', 'date', 'valid_until',
                'fields', 'raw_fields'],
    'package': ['name', 'version', 'architecture', 'source', 'source_version', 'section',
                'priority', 'size', 'sha256', 'multi_arch', 'essential', 'fields', 'raw_fields'],
    'source': ['name', 'version', 'maintainer', 'format', 'directory', 'fields', 'raw_fields'],
}
SIZE = '^(0|[1-9][0-9]{0,17})$'
UNVERIFIED = 'loaded by schema version 1: not verified'


def refusal(conn):
    """Why version 2 cannot take this database over, or None."""
    misfiled = conn.execute(
        "SELECT path FROM dralvo.list WHERE kind = 'Packages' AND load_id IS NOT NULL "
        "AND (component ~ '(^|/)i18n$' OR path ~ 'Translation-[^/_]*$') ORDER BY id").fetchall()
    if misfiled:
        return 'it holds %s as a Packages list, which version 2 loads as a Translation' % (
            misfiled[0][0])
    versionless = conn.execute(
        'SELECT l.path FROM dralvo.package p JOIN dralvo.list l ON l.id = p.list_id '
        'WHERE p.version IS NULL ORDER BY l.id LIMIT 1').fetchall()
    if versionless:
        return ('its list %s holds stanzas without a Version, which version 2 does not load '
                'as packages' % versionless[0][0])
    if schema.choose_version_type(conn) != schema.DEBVERSION:
        return 'the server has no debversion type to convert its versions to'
    return None


def field_expression(column):
    """(value, condition) of a version 2 column from version 1's `fields`:
    the value, and when the field leaves `fields` (None: whenever it is
    there)."""
    field = sql.Literal(column.field.decode('ascii'))
    text = sql.SQL('(t.fields ->> {})').format(field)
    if column.convert == 'size':
        condition = sql.SQL('{} ~ {}').format(text, sql.Literal(SIZE))
        return sql.SQL('CASE WHEN {} THEN {}::bigint END').format(condition, text), condition
    if column.convert == 'bool':
        condition = sql.SQL("{} IN ('yes', 'no')").format(text)
        return sql.SQL("CASE {} WHEN 'yes' THEN true WHEN 'no' THEN false END").format(
            text), condition
    if column.convert == 'version':
        return sql.SQL('{}::debversion').format(text), None
    return text, None


def main_select(name, kind, old):
    """The SELECT of version 2's rows of a main table from version 1's."""
    kept = V1_COLUMNS[name]
    values, fields = [sql.SQL('t.stanza')], sql.SQL('t.fields')
    for column in MAIN_COLUMNS[kind]:
        if column.convert == 'generated':
            continue
        if column.name in kept:
            cast = '::debversion' if column.sql_type == 'VERSION' else ''
            values.append(sql.SQL('t.{}' + cast).format(sql.Identifier(column.name)))
            continue
        value, condition = field_expression(column)
        values.append(value)
        key = sql.Literal(column.field.decode('ascii'))
        if condition is None:
            fields = sql.SQL('({} - {})').format(fields, key)
        else:
            fields = sql.SQL('CASE WHEN {} THEN {} - {} ELSE {} END').format(
                condition, fields, key, fields)
    values += [fields, sql.SQL('t.raw_fields')]
    return sql.SQL('SELECT {} FROM {} t').format(sql.SQL(', ').join(values), old)


OTHER_SELECTS = {
    'relation': "SELECT t.stanza, t.field, t.grp, t.alt, t.name, NULLIF(t.archqual, ''), "
                "NULLIF(t.op, ''), NULLIF(t.version, '')::debversion, t.arches, t.profiles "
                "FROM {} t",
    'relation_error': 'SELECT t.stanza, t.field, t.value, t.error FROM {} t',
    'file': 'SELECT t.stanza, t.field, t.digest, t.size, t.name FROM {} t',
}


def identity(row, suites):
    """The version 2 identity of a version 1 list row."""
    list_id, kind, origin, codename, component, architecture, release_id, path = row
    if not origin and not codename and component == path:
        return lists.Identity(kind=kind, name=lists.plain_name(os.path.basename(path)))
    suite, own_codename = suites.get(release_id if kind != 'Release' else list_id, ('', ''))
    return lists.Identity(kind=kind, origin=origin, suite=suite, codename=own_codename,
                          component=component, architecture=architecture)


def copy_lists(conn):
    """The list and load rows; returns [(list id, kind, load id)] of the
    lists published."""
    conn.execute(sql.SQL(
        "INSERT INTO dralvo.load (id, started, finished, status, error, verify, retired) "
        "SELECT id, started, finished, CASE status WHEN 'running' THEN 'failed' ELSE status END, "
        "CASE status WHEN 'running' THEN 'the loader of schema version 1 ended before its swap' "
        "ELSE error END, false, true FROM {}.load").format(sql.Identifier(OLD)))
    suites = dict((list_id, (suite or '', codename or '')) for list_id, suite, codename in
                  conn.execute(sql.SQL('SELECT list_id, suite, codename FROM {}.release '
                                       'WHERE stanza = 0').format(sql.Identifier(OLD))))
    rows = conn.execute(sql.SQL(
        'SELECT id, kind, origin, codename, component, architecture, release_id, path, load_id, '
        'loaded_at, stanzas, relations, relation_errors, files FROM {}.list '
        "ORDER BY kind <> 'Release', id").format(sql.Identifier(OLD))).fetchall()
    seen, published = {}, []
    names = sql.SQL(', ').join(map(sql.Identifier, lists.Identity.FIELDS))
    for row in rows:
        key = identity(row[:8], suites).key()
        if key in seen:
            raise schema.SchemaError(
                'the database holds schema version 1 of dralvo, whose lists %s and %s are one '
                'list in version 2; %s' % (seen[key], row[7], schema.DROP_AND_RELOAD))
        seen[key] = row[7]
        conn.execute(sql.SQL(
            'INSERT INTO dralvo.list (id, {}, release_id, path, load_id, loaded_at, verified, '
            'verification, stanzas, relations, relation_errors, files) VALUES ({}, %s, %s, %s, '
            '%s, false, %s, %s, %s, %s, %s)').format(
                names, sql.SQL(', ').join([sql.Placeholder()] * 9)),
            (row[0],) + key + (row[6], row[7], row[8], row[9], UNVERIFIED) + tuple(row[10:]))
        if row[8] is not None and row[9] is not None:
            published.append((row[0], row[1], row[8]))
    for table in ('list', 'load'):
        conn.execute(sql.SQL("SELECT setval(pg_get_serial_sequence('dralvo.{}', 'id'), "
                             "greatest((SELECT max(id) FROM dralvo.{}), 1))").format(
            sql.SQL(table), sql.SQL(table)))
    return published


def copy_rows(conn, published):
    """Each published list's rows into a table of its own under its load's,
    indexed and attached as a load attaches them."""
    by_load = {}
    for list_id, kind, load_id in published:
        by_load.setdefault(load_id, []).append((list_id, kind))
    for load_id, members in sorted(by_load.items()):
        tables = [n for n in schema.TABLE_NAMES
                  if any(n in schema.FILLS[kind] for _, kind in members)]
        for name in tables:
            target = schema.load_table(name, load_id)
            conn.execute(sql.SQL('CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS INCLUDING '
                                 'GENERATED) PARTITION BY LIST (list_id)').format(
                target, schema.stored(name)))
            for statement in schema.create_indexes(name, target):
                conn.execute(statement)
        for list_id, kind in members:
            for name in schema.FILLS[kind]:
                copy_list_table(conn, name, kind, list_id, load_id)
        for name in tables:
            conn.execute(sql.SQL('ALTER TABLE {} ATTACH PARTITION {} FOR VALUES IN ({})').format(
                schema.stored(name), schema.load_table(name, load_id), sql.Literal(load_id)))
        conn.execute('UPDATE dralvo.load SET attached = true, retired = false WHERE id = %s',
                     (load_id,))


def copy_list_table(conn, name, kind, list_id, load_id):
    target = schema.list_table(name, load_id, list_id)
    conn.execute(sql.SQL(
        'CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS INCLUDING GENERATED, '
        'CHECK (list_id = {} AND load_id = {}))').format(
            target, schema.load_table(name, load_id), sql.Literal(list_id), sql.Literal(load_id)))
    conn.execute(sql.SQL('ALTER TABLE {} ALTER list_id SET DEFAULT {}, '
                         'ALTER load_id SET DEFAULT {}').format(
        target, sql.Literal(list_id), sql.Literal(load_id)))
    columns = sql.SQL(', ').join(map(sql.Identifier,
                                     schema.copied_columns(name, schema.DEBVERSION)))
    if name == 'uploader':
        conn.execute(schema.uploaders_insert(target, schema.list_table('source', load_id,
                                                                       list_id)))
    elif name in V1_FILLS[kind]:
        old = sql.Identifier(OLD, '%s_%d_%d' % (name, list_id, load_id))
        select = (main_select(name, kind, old) if name == MAIN_TABLE[kind]
                  else sql.SQL(OTHER_SELECTS[name]).format(old))
        conn.execute(sql.SQL('INSERT INTO {} ({}) ').format(target, columns) + select)
    for statement in schema.create_indexes(name, target):
        conn.execute(statement)
    conn.execute(sql.SQL('ALTER TABLE {} ATTACH PARTITION {} FOR VALUES IN ({})').format(
        schema.load_table(name, load_id), target, sql.Literal(list_id)))


def upgrade_v1(conn):
    """Version 1 to version 2 inside the caller's transaction, or
    SchemaError (the transaction then rolls back, leaving version 1)."""
    why = refusal(conn)
    if why is not None:
        raise schema.SchemaError('the database holds schema version 1 of dralvo, which this '
                                 'loader cannot upgrade: %s; %s' % (why, schema.DROP_AND_RELOAD))
    conn.execute(sql.SQL('ALTER SCHEMA {} RENAME TO {}').format(
        sql.Identifier(schema.SCHEMA), sql.Identifier(OLD)))
    schema.create_objects(conn, schema.DEBVERSION)
    copy_rows(conn, copy_lists(conn))
    conn.execute(sql.SQL('DROP SCHEMA {} CASCADE').format(sql.Identifier(OLD)))
