#!/usr/bin/env python3
"""Cross-check: dpkg's version order in SQL over the corpus. Loads every
Packages list of the corpus (or the LISTs given) into a server of its own,
once with the debversion type and once, as a role that may not make the
extension, with dralvo's sort key, and compares the highest version of each
(name, architecture) with what dralvo.version_compare gives over the same
lists' versions; the versions' text order beside them, for scale.

usage: pg_version_order.py [LIST...]
"""
import functools
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
os.environ['PYTHONPATH'] = os.pathsep.join(
    [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])

import psycopg  # noqa: E402
from psycopg import sql  # noqa: E402

import dralvo  # noqa: E402
from dralvo_tools.pgload import kinds, lists as list_plan, server  # noqa: E402

CORPUS = os.environ.get('DRALVO_CORPUS', os.path.expanduser('~/.cache/dralvo/corpus'))
LOADER = [sys.executable, '-m', 'dralvo_tools', 'load', '--quiet']
BY_DEBVERSION = ('SELECT name, architecture, max(version)::text FROM dralvo.package '
                 'WHERE version IS NOT NULL GROUP BY 1, 2')
BY_KEY = ('SELECT DISTINCT ON (name, architecture) name, architecture, version '
          'FROM dralvo.package WHERE version_key IS NOT NULL '
          'ORDER BY name, architecture, version_key DESC')
BY_TEXT = ('SELECT name, architecture, max(version::text) FROM dralvo.package '
           'WHERE version IS NOT NULL GROUP BY 1, 2')


def packages_lists():
    with open(os.path.join(CORPUS, 'corpus.json')) as f:
        listed = json.load(f)['lists']
    return [p for p in listed if kinds.recognise(p, list_plan.find_release(p)[1]) == 'Packages']


def expected(paths):
    """{(name, architecture): the highest version}, by dralvo.version_compare."""
    key = functools.cmp_to_key(dralvo.version_compare)
    best = {}
    for path in paths:
        for stanza in dralvo.open(path, fields=[b'Package', b'Architecture', b'Version']):
            group = (stanza[b'Package'].decode(), stanza[b'Architecture'].decode())
            version = stanza[b'Version']
            if group not in best or key(version) > key(best[group]):
                best[group] = version
    return dict((g, v.decode()) for g, v in best.items())


def disagreements(found, wanted):
    return sum(1 for g, v in wanted.items()
               if g not in found or dralvo.version_compare(found[g], v) != 0)


def main(argv):
    paths = argv[1:] or packages_lists()
    wanted = expected(paths)
    print('%d lists, %d (name, architecture) groups' % (len(paths), len(wanted)))
    with server.TemporaryServer() as own:
        with psycopg.connect(own.dsn, autocommit=True) as conn:
            conn.execute('CREATE ROLE plain LOGIN')
            conn.execute('CREATE DATABASE debversion')
            conn.execute('CREATE DATABASE sortkey OWNER plain')
        for database, user, query in (('debversion', 'postgres', BY_DEBVERSION),
                                      ('sortkey', 'plain', BY_KEY)):
            dsn = own.dsn.replace('dbname=postgres', 'dbname=' + database).replace(
                'user=postgres', 'user=' + user)
            if database == 'sortkey':
                with psycopg.connect(own.dsn.replace('dbname=postgres', 'dbname=sortkey'),
                                     autocommit=True) as conn:
                    conn.execute(sql.SQL('ALTER SCHEMA public OWNER TO plain'))
            subprocess.run(LOADER + ['--dsn', dsn] + paths, check=True,
                           stderr=subprocess.DEVNULL)
            with psycopg.connect(dsn) as conn:
                found = dict(((n, a), v) for n, a, v in conn.execute(query))
                text = dict(((n, a), v) for n, a, v in conn.execute(BY_TEXT))
            print('%-11s max(version) against version_compare: %d disagreements '
                  '(the text order: %d)' % (database, disagreements(found, wanted),
                                            disagreements(text, wanted)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
