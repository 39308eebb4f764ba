"""The check itself: the module's check_installability over the lists, and
the few things every output says of a verdict and its reasons."""
import dralvo


def check(foreground, background, architectures, explain, max_reasons, latest=0, ignore_essential=False):
    """One dict per foreground package (check_installability's, in text)."""
    return dralvo.check_installability(
        foreground, architectures, background=background, ignore_essential=ignore_essential,
        latest=latest, explain=explain, max_reasons=max_reasons, text=True)


def identity(triple):
    """'name version architecture'."""
    return ' '.join(triple)


def verdict_identity(v):
    return '%s %s %s' % (v['package'], v['version'], v['architecture'])


def cause_key(reason):
    """What a reason blames, the same for every package it breaks: the unmet
    relation of one package, or one pair of packages."""
    if reason['kind'] == 'missing':
        return ('missing', tuple(reason['chain'][-1]['package']), reason['depends'])
    first, second = (tuple(p) for p in reason['packages'])
    return ('conflict', first, second, reason['conflicts'])
