"""The text report: one line per broken package, and with --explain its
reasons, each with its chain; a count at the end."""
from .verdicts import identity, verdict_identity


def chain_text(chain):
    """'a 1 amd64 [b (>= 2)] -> b 2 amd64 [c] -> ...': each package with the
    relation that pulls in the next; a chain the essential packages start
    begins with '(essential)'."""
    parts = []
    for link in chain:
        part = '(essential)' if link['package'] is None else identity(link['package'])
        if link['depends'] is not None:
            part += ' [%s]' % link['depends']
        parts.append(part)
    return ' -> '.join(parts)


def reason_lines(reason):
    if reason['kind'] == 'missing':
        last = reason['chain'][-1]
        there = ', '.join(identity(p) for p in reason['existing']) or 'no package of the name'
        yield '  missing: %s needs %s; there is %s' % (identity(last['package']), reason['depends'], there)
        if len(reason['chain']) > 1:
            yield '    ' + chain_text(reason['chain'])
        return
    first, second = reason['packages']
    if reason['conflicts']:
        yield '  conflict: %s (Conflicts or Breaks: %s) and %s' % (identity(first), reason['conflicts'],
                                                                  identity(second))
    else:
        yield '  conflict: %s and %s, two versions of one package' % (identity(first), identity(second))
    for chain in reason['chains']:
        if len(chain) > 1:
            yield '    ' + chain_text(chain)


def verdict_lines(v):
    """The lines of one broken package."""
    yield '%s: broken' % verdict_identity(v)
    for reason in v.get('reasons', ()):
        for line in reason_lines(reason):
            yield line
    if v.get('more_reasons'):
        yield '  and %d more' % v['more_reasons']


def summary_lines(causes, explain):
    """--summary: each root cause with the number of packages it breaks,
    most first (and the packages, with --explain)."""
    yield 'root causes:'
    for cause, broken in causes:
        if cause[0] == 'missing':
            what = 'missing: %s needs %s' % (identity(cause[1]), cause[2])
        else:
            what = 'conflict: %s / %s' % (identity(cause[1]), identity(cause[2]))
        yield '  %s: breaks %d' % (what, len(broken))
        if explain:
            for name in broken:
                yield '    ' + name
