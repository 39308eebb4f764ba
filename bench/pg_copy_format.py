#!/usr/bin/env python3
"""COPY text against COPY binary for the loader's two big tables, over one
Packages list, on a server of its own: the time to make the rows in Python
and have the server store them (one process, one connection).

usage: pg_copy_format.py [--rounds N] [LIST]   (default: apt's main Packages list)

  text            the loader's own COPY text lines, written in 1 MiB chunks
  binary-psycopg  psycopg's binary COPY, one write_row per row with the
                  column types set (psycopg packs each value)
  binary-struct   COPY binary made by hand with struct, as tight as Python goes
"""
import argparse
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))

import psycopg  # noqa: E402
from psycopg import sql  # noqa: E402
from psycopg.types.json import Jsonb  # noqa: E402

import dralvo  # noqa: E402
from dralvo_tools.pgload import schema, server  # noqa: E402
from dralvo_tools.pgload.copy_text import escape, is_plain, json_object  # noqa: E402
from dralvo_tools.pgload.rows import RELATION_FIELDS, StanzaRows  # noqa: E402

BINARY_HEADER = b'PGCOPY\n\xff\r\n\0' + struct.pack('!ii', 0, 0)
TEXT_ARRAY_OID = 25     # element type of text[]


def relation_values(path):
    """The relation table's rows as Python values."""
    rows = []
    for number, stanza in enumerate(dralvo.open(path)):
        for field in RELATION_FIELDS['Packages']:
            value = stanza.get(field)
            if value is None:
                continue
            try:
                groups = dralvo.parse_relations(value)
            except ValueError:
                continue
            name = field.decode()
            for g, group in enumerate(groups):
                for a, r in enumerate(group):
                    rows.append((1, number, name, g, a, r.name.decode(), r.archqual.decode(),
                                 r.op.decode(), r.version.decode(),
                                 [w.decode() for w in r.arches],
                                 [b' '.join(p).decode() for p in r.profiles]))
    return rows


def package_values(path):
    """A package row reduced to the owner, the name and the jsonb of the rest."""
    rows = []
    for number, stanza in enumerate(dralvo.open(path)):
        rest = dict((k.decode(), v.decode('utf-8', 'replace')) for k, v in stanza.items())
        rows.append((1, number, rest.pop("Package", None), Jsonb(rest)))
    return rows


def text_array_binary(words):
    if not words:
        return struct.pack('!iii', 0, 0, TEXT_ARRAY_OID)
    parts = [struct.pack('!iiiii', 1, 0, TEXT_ARRAY_OID, len(words), 1)]
    for w in words:
        b = w.encode()
        parts.append(struct.pack('!i', len(b)) + b)
    return b''.join(parts)


def relation_binary_struct(path):
    out = [BINARY_HEADER]
    pack_int = struct.Struct('!ii').pack
    for row in relation_values(path):
        list_id, stanza, field, g, a, name, archqual, op, version, arches, profiles = row
        cols = [pack_int(4, list_id), pack_int(4, stanza)]
        for text in (field,):
            b = text.encode()
            cols.append(struct.pack('!i', len(b)) + b)
        cols += [pack_int(4, g), pack_int(4, a)]
        for text in (name, archqual, op, version):
            b = text.encode()
            cols.append(struct.pack('!i', len(b)) + b)
        for words in (arches, profiles):
            b = text_array_binary(words)
            cols.append(struct.pack('!i', len(b)) + b)
        out.append(struct.pack('!h', 11) + b''.join(cols))
    out.append(struct.pack('!h', -1))
    return b''.join(out)


def timed_copy(conn, table, columns, fmt, make):
    """Seconds to make the rows (make(copy)) and COPY them into a new table."""
    target = schema.partition_name(table, 1, 999)
    with conn.transaction():
        conn.execute(sql.SQL('CREATE TABLE {} (LIKE {})').format(target, schema.table(table)))
        started = time.time()
        with conn.cursor() as cur:
            statement = sql.SQL('COPY {} ({}) FROM STDIN (FREEZE{})').format(
                target, sql.SQL(', ').join(map(sql.Identifier, columns)),
                sql.SQL(', FORMAT binary' if fmt == 'binary' else ''))
            with cur.copy(statement) as copy:
                make(copy)
        elapsed = time.time() - started
        conn.execute(sql.SQL('DROP TABLE {}').format(target))
    return elapsed


def write_chunks(copy, data):
    view = memoryview(data)
    for start in range(0, len(data), 1 << 20):
        copy.write(view[start:start + (1 << 20)])


# The text rows go out as they are made, every STREAM_EVERY stanzas, as
# the loader sends its main table (psycopg's write_row streams alike).
STREAM_EVERY = 2000


def relation_text(path, copy):
    """The relation rows as the loader makes them, alone."""
    rows = StanzaRows('Packages', 1)
    for number, stanza in enumerate(dralvo.open(path)):
        owner = b'1\t%d\t' % number
        for field in RELATION_FIELDS['Packages']:
            value = stanza.get(field)
            if value is not None:
                rows.add_relations(owner, field, value)
        if number % STREAM_EVERY == 0:
            copy.write(b''.join(rows.relation))
            del rows.relation[:]
    copy.write(b''.join(rows.relation))


def package_text(path, copy):
    """(owner, name, jsonb of the other fields) rows, by the loader's helpers."""
    out = []
    for number, stanza in enumerate(dralvo.open(path)):
        name = stanza.pop(b'Package', b'')
        joined = b''.join(stanza) + b''.join(stanza.values())
        out.append(b'1\t%d\t%s\t%s\n' % (number, escape(name),
                                           json_object(list(stanza.items()), is_plain(joined))))
        if len(out) == STREAM_EVERY:
            copy.write(b''.join(out))
            del out[:]
    copy.write(b''.join(out))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('list', nargs='?')
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args(argv[1:])
    import apt_lists
    path = args.list or apt_lists.main_packages_list()
    if path is None:
        sys.stderr.write('pg_copy_format.py: no list given and apt has none\n')
        return 1
    relation_columns = schema.COLUMNS['relation']
    ways = [
        ('relation', 'text', relation_columns,
         lambda copy: relation_text(path, copy)),
        ('relation', 'binary-psycopg', relation_columns, lambda copy: (
            copy.set_types(['int4', 'int4', 'text', 'int4', 'int4', 'text', 'text', 'text',
                            'text', 'text[]', 'text[]']),
            [copy.write_row(row) for row in relation_values(path)])),
        ('relation', 'binary-struct', relation_columns,
         lambda copy: write_chunks(copy, relation_binary_struct(path))),
        ('package', 'text (owner, name, jsonb)', ['list_id', 'stanza', 'name', 'fields'],
         lambda copy: package_text(path, copy)),
        ('package', 'binary-psycopg (owner, name, jsonb)', ['list_id', 'stanza', 'name', 'fields'],
         lambda copy: (copy.set_types(['int4', 'int4', 'text', 'jsonb']),
                       [copy.write_row(row) for row in package_values(path)])),
    ]
    print('COPY formats over %s (%d rounds, best and median, seconds; load %s)' % (
        path, args.rounds, ' '.join('%.1f' % x for x in os.getloadavg())))
    with server.TemporaryServer() as own, psycopg.connect(own.dsn, autocommit=True) as conn:
        schema.create(conn)
        for table, name, columns, make in ways:
            fmt = 'binary' if name.startswith('binary') else 'text'
            times = sorted(timed_copy(conn, table, columns, fmt, make) for _ in range(args.rounds))
            print('  %-9s %-38s %7.2f %7.2f' % (table, name, times[0], times[len(times) // 2]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
