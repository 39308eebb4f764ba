"""--diff OLD... -- NEW...: the packages whose verdict changed between two
snapshots. Packages are compared by name and architecture, at the newest
version each snapshot has: one that was installable and is broken now
(with the new reasons), or was broken and is installable now. A name only
one snapshot has is no change of verdict and is left out."""
from .verdicts import verdict_identity

import dralvo


def newest(verdicts):
    """{(name, architecture): the verdict of its newest version}."""
    out = {}
    for v in verdicts:
        key = (v['package'], v['architecture'])
        seen = out.get(key)
        if seen is None or dralvo.version_compare(v['version'], seen['version']) > 0:
            out[key] = v
    return out


def changes(old, new):
    """(kind, old verdict, new verdict) for each change, in name order:
    kind 'broken' (installable before) or 'fixed' (broken before)."""
    before, after = newest(old), newest(new)
    out = []
    for key in sorted(set(before) & set(after)):
        was, now = before[key], after[key]
        if was['installable'] and not now['installable']:
            out.append(('broken', was, now))
        elif now['installable'] and not was['installable']:
            out.append(('fixed', was, now))
    return out


def change_line(kind, was, now):
    if kind == 'broken':
        return '%s: broken now (%s was installable)' % (verdict_identity(now), verdict_identity(was))
    return '%s: installable now (%s was broken)' % (verdict_identity(now), verdict_identity(was))
