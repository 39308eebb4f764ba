"""A load's report for people: the row counts of every list loaded, and the
reverse dependencies of one package, over the loaded tables."""
from . import queries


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
