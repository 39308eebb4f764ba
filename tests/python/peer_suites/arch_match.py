"""Whether a relation's alternative applies on an architecture with some
build profiles, as apt and dpkg reduce a relation: the architecture list
(wildcards as dpkg-architecture matches them) and the restriction lists."""
import os
import subprocess

_MATCHES = {}


def arch_is(arch, wildcard):
    """dpkg-architecture's answer: `arch` is `wildcard` or matches it."""
    key = (arch, wildcard)
    if key not in _MATCHES:
        with open(os.devnull, 'wb') as null:
            status = subprocess.call(['dpkg-architecture', '-a' + arch, '-i', wildcard],
                                     stdout=null, stderr=null)
        _MATCHES[key] = status == 0
    return _MATCHES[key]


def applies(relation, arch=None, profiles=None):
    """`relation` (a dralvo.Relation, str fields) is kept on `arch` with the
    build `profiles` on; either left out (None) is not looked at."""
    arches = list(relation.arches) if arch is not None else []
    if arches:
        negated = [a[1:] for a in arches if a.startswith('!')]
        if negated:
            if any(arch_is(arch, a) for a in negated):
                return False
        elif not any(arch_is(arch, a) for a in arches):
            return False
    if relation.profiles and profiles is not None:
        def term(t):
            return (t[1:] not in profiles) if t.startswith('!') else (t in profiles)
        return any(all(term(t) for t in group) for group in relation.profiles)
    return True
