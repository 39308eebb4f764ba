#!/usr/bin/env python3
"""The output of docs/postgres.md's queries: loads the lists given (default:
the corpus's bookworm Packages and Sources lists) into a server of its own
and runs each query through psql, as the page shows it.

usage: pg_doc_queries.py [--package NAME] [--source NAME] [LIST...]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))

import psycopg  # noqa: E402

from dralvo_tools.pgload import load, queries, server  # noqa: E402

CORPUS = os.environ.get('DRALVO_CORPUS', os.path.expanduser('~/.cache/dralvo/corpus'))


def bookworm_lists():
    with open(os.path.join(CORPUS, 'corpus.json')) as f:
        listed = json.load(f)['lists']
    return [p for p in listed if '_dists_bookworm_' in p
            and (p.endswith('_Packages') or p.endswith('_Sources'))]


def psql(dsn, query, **variables):
    """The query's output as psql prints it, its %s parameters given as psql
    variables (quoted by psql itself)."""
    names = list(variables)
    text = query % tuple(":'%s'" % n for n in names) + ';\n'
    argv = [os.path.join(server.PG_BIN, 'psql'), '-X', dsn]
    for name in names:
        argv += ['-v', '%s=%s' % (name, variables[name])]
    return subprocess.run(argv, input=text.encode(), stdout=subprocess.PIPE,
                          check=True).stdout.decode()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*')
    parser.add_argument('--package', default='libzstd1')
    parser.add_argument('--source', default='libzstd')
    args = parser.parse_args(argv[1:])
    paths = args.lists or bookworm_lists()
    with server.TemporaryServer() as own:
        load.load(own.dsn, paths)
        with psycopg.connect(own.dsn) as conn:
            total = conn.execute(
                'SELECT count(*), sum(stanzas), sum(relations), sum(files) FROM dralvo.list '
                "WHERE kind <> 'Release'").fetchone()
        print('%d lists, %d stanzas, %d relation alternatives, %d file entries\n' % total)
        needs = "ARRAY['%s']" % "', '".join(queries.NEEDS)
        print(psql(own.dsn, queries.REVERSE_DEPENDENCIES.replace('%s)', needs + ')', 1),
                   name=args.package))
        print(psql(own.dsn, queries.PACKAGES_OF_SOURCE, source=args.source))
        print(psql(own.dsn, queries.FILES_OF_SOURCE, source=args.source))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
