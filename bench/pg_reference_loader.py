"""The reference the loader is timed against: the same schema and rows,
written the way the archive's gatherers write them. python-debian reads each
list (`Packages`/`Sources.iter_paragraphs`, with its defaults) and parses
relations (`PkgRelation.parse_relations`); psycopg's `executemany` inserts
the rows in batches of 1,000; one process, one transaction per reload."""
import os
import sys

from debian.deb822 import Packages, PkgRelation, Release, Sources
from psycopg import sql
from psycopg.types.json import Jsonb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))

from dralvo_tools.pgload import schema  # noqa: E402
from dralvo_tools.pgload.rows import CHECKSUM_FIELDS, RELATION_FIELDS  # noqa: E402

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
        self.rows = dict((name, []) for name in schema.TABLE_NAMES)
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
            schema.table(table), sql.SQL(', ').join(map(sql.Identifier, columns)),
            sql.SQL(', ').join(sql.Placeholder() * len(columns))),
            [[row[c] for c in columns] for row in pending])
        del pending[:]

    def flush_all(self):
        for table in schema.TABLE_NAMES:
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
    """Reloads the (path, kind, key) lists in one transaction; returns the
    row counts per path."""
    schema.create(conn)
    counts = {}
    with conn.transaction(), conn.cursor() as cur:
        batches = Batches(cur)
        for path, kind, key in lists:
            cur.execute(sql.SQL(
                'INSERT INTO {} (kind, origin, codename, component, architecture) '
                'VALUES (%s, %s, %s, %s, %s) ON CONFLICT DO NOTHING').format(
                    schema.table('list')), (kind,) + key)
            list_id, = cur.execute(sql.SQL(
                'SELECT id FROM {} WHERE (origin, codename, component, architecture) = '
                '(%s, %s, %s, %s)').format(schema.table('list')), key).fetchone()
            for table in schema.TABLE_NAMES:
                # The partition of this list, made once; a reload empties it.
                cur.execute(sql.SQL('CREATE TABLE IF NOT EXISTS {} PARTITION OF {} '
                                    'FOR VALUES IN ({})').format(
                    schema.partition_name(table, list_id, 0), schema.table(table),
                    sql.Literal(list_id)))
                cur.execute(sql.SQL('DELETE FROM {} WHERE list_id = %s').format(
                    schema.table(table)), (list_id,))
            counts[path] = load_list(batches, list_id, path, kind)
        batches.flush_all()
    return counts
