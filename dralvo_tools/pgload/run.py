"""Loads Debian index files into PostgreSQL: every list given (Packages,
Sources, and the Release beside each), or every list apt has.

usage: python3 -m dralvo_tools.pgload.run [--dsn DSN] [--cores N] [--package NAME] [--quiet] [LIST...]

Each list is read and copied into staging tables by a worker process of its
own (at most --cores at once, all cores by default), then one transaction
puts them all in place of the lists' previous load: readers see the old
load or the new one. A failed list changes nothing and is named.

Without --dsn it starts a server of its own for the run (PostgreSQL 15 in a
temporary folder, on a private Unix socket), prints the row counts and the
reverse dependencies of --package (default zlib1g), then stops it.
"""
import argparse
import sys
import time

import psycopg

from . import lists, queries, server
from .load import LoadError, load


def print_counts(conn, out):
    rows = queries.row_counts(conn)
    out.write('%-8s %-40s %9s %10s %7s %8s\n' % (
        'kind', 'list', 'stanzas', 'relations', 'errors', 'files'))
    total = [0, 0, 0, 0]
    for kind, origin, codename, component, arch, *counts in rows:
        name = ' '.join(p for p in (origin, codename, component, arch) if p)
        out.write('%-8s %-40s %9d %10d %7d %8d\n' % ((kind, name[-40:]) + tuple(counts)))
        total = [t + c for t, c in zip(total, counts)]
    out.write('%-8s %-40s %9d %10d %7d %8d\n' % (('total', '%d lists' % len(rows)) + tuple(total)))


def print_reverse_dependencies(conn, name, out, limit=10):
    found = queries.reverse_dependencies(conn, name)
    out.write('\n%d reverse dependencies of %s%s\n' % (
        len(found), name, ', the first %d:' % limit if len(found) > limit else ':'))
    for package, version, arch, field, op, wanted in found[:limit]:
        out.write('  %s %s %s  %s: %s%s\n' % (
            package, version, arch, field, name, ' (%s %s)' % (op, wanted) if op else ''))


def run(dsn, paths, cores, package, quiet, out):
    started = time.time()
    loaded, _, times = load(dsn, paths, cores, warn=lambda message: sys.stderr.write(
        'load_postgres.py: warning: %s\n' % message))
    if quiet:
        return
    out.write('loaded %d lists in %.2f s (workers %.2f s, swap %.3f s)\n\n' % (
        len(loaded), time.time() - started, times['workers'], times['swap']))
    with psycopg.connect(dsn) as conn:
        print_counts(conn, out)
        print_reverse_dependencies(conn, package, out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*', help='index files (default: every list apt has)')
    parser.add_argument('--dsn', help='the server to load into (default: a server of its own)')
    parser.add_argument('--cores', type=int, default=None,
                        help='worker processes at once (default: every core)')
    parser.add_argument('--package', default='zlib1g',
                        help='whose reverse dependencies to print (default: zlib1g)')
    parser.add_argument('--quiet', action='store_true', help='print nothing but errors')
    args = parser.parse_args(argv[1:])
    if args.cores is not None and args.cores < 1:
        parser.error('--cores must be at least 1')
    paths = args.lists or lists.apt_lists()
    if not paths:
        sys.stderr.write('load_postgres.py: no lists given, and apt has none\n')
        return 1
    try:
        if args.dsn is not None:
            run(args.dsn, paths, args.cores, args.package, args.quiet, sys.stdout)
        else:
            with server.TemporaryServer() as own:
                run(own.dsn, paths, args.cores, args.package, args.quiet, sys.stdout)
    except (LoadError, server.ServerError, psycopg.Error) as e:
        sys.stderr.write('load_postgres.py: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
