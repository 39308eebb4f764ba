"""The reference the loader is timed against: rows of the loader's tables
(their main columns, the relations and the checksum tables), written the way
the archive's gatherers write them. python-debian reads each list
(`Packages`/`Sources.iter_paragraphs`, with its defaults) and parses
relations (`PkgRelation.parse_relations`); psycopg's `executemany` inserts
the rows in batches of 1,000 into plain tables of the schema
`dralvo_reference`; one process, one transaction per reload."""
import os
import sys

from debian.deb822 import Packages, PkgRelation, Release, Sources
from psycopg import sql
from psycopg.types.json import Jsonb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))

from dralvo_tools.pgload.columns import CHECKSUM_FIELDS, RELATION_FIELDS  # noqa: E402

SCHEMA = 'dralvo_reference'
TABLES = {
    'release': 'list_id integer, stanza integer, origin text, label text, suite text, '
               'codename text, version text, fields jsonb, raw_fields bytea',
    'package': 'list_id integer, stanza integer, name text, version text, architecture text, '
               'section text, priority text, sha256 text, multi_arch text, source text, '
               'source_version text, size bigint, essential boolean, fields jsonb, '
               'raw_fields bytea',
    'source': 'list_id integer, stanza integer, name text, version text, maintainer text, '
              'format text, directory text, fields jsonb, raw_fields bytea',
    'relation': 'list_id integer, stanza integer, field text, grp integer, alt integer, '
                'name text, archqual text, op text, version text, arches text[], '
                'profiles text[]',
    'file': 'list_id integer, stanza integer, field text, digest text, size numeric, name text',
}

BATCH = 1000
READERS = {'Packages': Packages, 'Sources': Sources, 'Release': Release}
NAMED = {
    'Packages': [('name', 'Package'), ('version', 'Version'), ('architecture', 'Architecture'),
                 ('section', 'Section'), ('priority', 'Priority'), ('sha256', 'SHA256'),
                 ('multi_arch', 'Multi-Arch')],
    'Sources': [('name', 'Package'), ('version', 'Version'), ('maintainer', 'Maintainer'),
                ('format', 'Format'), ('directory', 'Directory')],
    'Release': [('origin', 'Origin'), ('label', 'Label'), ('suite', 'Suite'),
                ('codename', 'Codename'), ('version', 'Version')],
}
MAIN = {'Packages': 'package', 'Sources': 'source', 'Release': 'release'}
DIGEST_KEYS = {'md5': 'md5sum', 'sha256': 'sha256'}


class Batches(object):
    """Rows per table, sent by executemany every BATCH rows."""

    def __init__(self, cur):
        self.cur = cur
        self.rows = dict((name, []) for name in TABLES)
        self.columns = {}

    def add(self, table, row):
        pending = self.rows[table]
        pending.append(row)
        if len(pending) >= BATCH:
            self.flush(table)

    def flush(self, table):
        pending = self.rows[table]
        if not pending:
            return
        columns = self.columns.setdefault(table, list(pending[0]))
        self.cur.executemany(sql.SQL('INSERT INTO {} ({}) VALUES ({})').format(
            sql.Identifier(SCHEMA, table), sql.SQL(', ').join(map(sql.Identifier, columns)),
            sql.SQL(', ').join(sql.Placeholder() * len(columns))),
            [[row[c] for c in columns] for row in pending])
        del pending[:]

    def flush_all(self):
        for table in TABLES:
            self.flush(table)


def relation_rows(value):
    """parse_relations' rows from python-debian's parse of one value."""
    for g, group in enumerate(PkgRelation.parse_relations(value)):
        for a, r in enumerate(group):
            op, version = r['version'] or ('', '')
            yield {'grp': g, 'alt': a, 'name': r['name'], 'archqual': r['archqual'] or '',
                   'op': op, 'version': version,
                   'arches': [('' if x.enabled else '!') + x.arch for x in r['arch'] or ()],
                   'profiles': [' '.join(('' if t.enabled else '!') + t.profile for t in term)
                                for term in r['restrictions'] or ()]}


def load_list(batches, list_id, path, kind):
    counts = [0, 0, 0]
    with open(path, 'rb') as f:
        for number, stanza in enumerate(READERS[kind].iter_paragraphs(f)):
            owner = {'list_id': list_id, 'stanza': number}
            row = dict(owner)
            # Multivalued fields (Files, Checksums-*) as the text they came as.
            rest = dict((k, stanza.get_as_string(k)) for k in stanza)
            for column, field in NAMED[kind]:
                row[column] = rest.pop(field, None)
            if kind == 'Packages':
                source = stanza.get('Source', stanza.get('Package', ''))
                name, _, version = source.partition(' (')
                row['source'] = name
                row['source_version'] = version[:-1] if version else stanza.get('Version')
                size = rest.get('Size', '')
                row['size'] = int(rest.pop('Size')) if size.isdigit() else None
                row['essential'] = {'yes': True, 'no': False}.get(rest.get('Essential'))
                if row['essential'] is not None:
                    rest.pop('Essential')
            row['fields'] = Jsonb(rest)
            row['raw_fields'] = None
            batches.add(MAIN[kind], row)
            counts[0] += 1
            for field in RELATION_FIELDS[kind]:
                value = stanza.get(field.decode())
                if value is None:
                    continue
                for rel in relation_rows(value):
                    rel.update(owner, field=field.decode())
                    batches.add('relation', rel)
                    counts[1] += 1
            for field, digest in CHECKSUM_FIELDS[kind]:
                # python-debian's own parse of the table: dicts of the digest,
                # size and name.
                for entry in stanza.get(field.decode(), ()):
                    batches.add('file', dict(owner, field=field.decode(),
                                             digest=entry[DIGEST_KEYS[digest]],
                                             size=int(entry['size']), name=entry['name']))
                    counts[2] += 1
    return counts


def reference_load(conn, lists):
    """Reloads the (path, kind) lists in one transaction; returns the row
    counts per path."""
    counts = {}
    with conn.transaction(), conn.cursor() as cur:
        cur.execute(sql.SQL('CREATE SCHEMA IF NOT EXISTS {}').format(sql.Identifier(SCHEMA)))
        for table, columns in TABLES.items():
            cur.execute(sql.SQL('CREATE TABLE IF NOT EXISTS {} (%s)' % columns).format(
                sql.Identifier(SCHEMA, table)))
        batches = Batches(cur)
        for list_id, (path, kind) in enumerate(lists):
            if kind not in READERS:
                continue
            for table in TABLES:
                # A reload replaces the list's rows.
                cur.execute(sql.SQL('DELETE FROM {} WHERE list_id = %s').format(
                    sql.Identifier(SCHEMA, table)), (list_id,))
            counts[path] = load_list(batches, list_id, path, kind)
        batches.flush_all()
    return counts
