"""A load's report for people: the row counts of every list loaded, and the
reverse dependencies of one package, over the loaded tables."""
from . import queries


def print_counts(conn, out):
    rows = queries.row_counts(conn)
    out.write('%-11s %-40s %9s %10s %7s %8s\n' % (
        'kind', 'list', 'stanzas', 'relations', 'errors', 'files'))
    total = [0, 0, 0, 0]
    for row in rows:
        kind, words, counts = row[0], row[1:7], row[7:]
        name = ' '.join(p for p in words if p)
        out.write('%-11s %-40s %9d %10d %7d %8d\n' % ((kind, name[-40:]) + tuple(counts)))
        total = [t + c for t, c in zip(total, counts)]
    out.write('%-11s %-40s %9d %10d %7d %8d\n' % (
        ('total', '%d lists' % len(rows)) + tuple(total)))


def print_reverse_dependencies(conn, name, out, limit=10):
    found = queries.reverse_dependencies(conn, name)
    out.write('\n%d reverse dependencies of %s%s\n' % (
        len(found), name, ', the first %d:' % limit if len(found) > limit else ':'))
    for package, version, arch, field, op, wanted in found[:limit]:
        version = version if isinstance(version, str) else str(version)
        out.write('  %s %s %s  %s: %s%s\n' % (
            package, version, arch, field, name, ' (%s %s)' % (op, wanted) if op else ''))
