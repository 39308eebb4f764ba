"""The unmet report's check: whether anything in a PackageSet satisfies a relation,
decided once per relation and architecture, and printed as apt-cache unmet
prints what nothing satisfies.
"""
import dralvo

PRINTED_OP = {b'<<': b'<', b'>>': b'>', b'<=': b'<=', b'>=': b'>=', b'=': b'='}
SATISFIED_BY = {
    b'<<': lambda c: c < 0, b'<=': lambda c: c <= 0, b'=': lambda c: c == 0,
    b'>=': lambda c: c >= 0, b'>>': lambda c: c > 0,
}


def meets(versions, op, wanted):
    """Whether one of `versions` (None: no list) meets the constraint."""
    if not versions:
        return False
    if not op:
        return True
    test = SATISFIED_BY[op]
    compare = dralvo.version_compare
    for v in versions:
        if v is not None and test(compare(v, wanted)):
            return True
    return False


class Checker(object):
    """Decides once per relation and architecture whether anything satisfies
    it, and once per field value which of its groups are unmet."""

    def __init__(self, packages, relations):
        self.p = packages
        self.relations = relations
        # arch -> (known, unmet_of, unmet): see for_arch
        self.memos = {}

    def for_arch(self, arch):
        """(known, unmet_of, unmet) for packages of `arch`. unmet(value,
        groups) gives the printed groups of a field that nothing satisfies
        and remembers them in known[value] (value None: groups of no single
        value); unmet_of(value) does the same from the value alone, parsing
        it, or gives None where it does not parse."""
        memo = self.memos.get(arch)
        if memo is None:
            memo = self.memos[arch] = self.make_unmet(arch)
        return memo

    def make_unmet(self, arch):
        known = {}
        relations = {}      # Relation -> printed, None when met
        check = self.check
        unqualified = self.p.unqualified(arch)
        prefix = b'' if arch == self.p.native else b':' + arch
        reader = self.relations
        failed = reader.failed

        def unmet(value, groups):
            found = NOTHING
            for group in groups:
                printed = None      # made only once an alternative is unmet
                for rel in group:
                    # Most relations are plain names: one look-up decides.
                    # (Fields by index: name, archqual, op.)
                    if not rel[1] and not rel[2]:
                        if rel[0] in unqualified:
                            break
                        shown = rel[0] + prefix
                    else:
                        shown = relations.get(rel, False)
                        if shown is False:
                            shown = relations[rel] = check(rel, arch)
                        if shown is None:
                            break
                    if printed is None:
                        printed = [shown]
                    else:
                        printed.append(shown)
                else:
                    if found is NOTHING:
                        found = []
                    found.append(b' | '.join(printed))
            if value is not None:
                known[value] = found
            return found

        def unmet_of(value):
            # The groups go once checked: only the answer is kept.
            if value in failed:
                return None
            groups = reader.parsed(value)
            return None if groups is None else unmet(value, groups)

        return known, unmet_of, unmet

    def check(self, rel, arch):
        """None if the relation is met, else how apt prints it."""
        q, name, op, wanted = rel.archqual, rel.name, rel.op, rel.version
        p = self.p
        if not q:
            if meets(p.unqualified(arch).get(name), op, wanted):
                return None
            shown = name if arch == p.native else name + b':' + arch
        elif q == b'any':
            if (meets(p.real_allowed.get(name), op, wanted)
                    or meets(p.provided_any.get(name), op, wanted)):
                return None
            shown = name + b':any'
            if arch not in p.configured:
                # A depender of an architecture not configured reads x:any
                # as x:any | x:ARCH.
                if meets(p.unqualified(arch).get(name), op, wanted):
                    return None
                return (shown + printed_version(op, wanted) + b' | ' + name + b':' + arch
                        + printed_version(op, wanted))
        elif q == b'all':
            # Looked up as native, met by real versions only.
            if meets(p.of_arch(p.real, p.native, name), op, wanted):
                return None
            shown = name + b':all'
        else:
            # Only that architecture's packages and Provides: Multi-Arch:
            # foreign ones stand in for unqualified relations only.
            target = p.native if q == b'native' else q
            if (meets(p.of_arch(p.real, target, name), op, wanted)
                    or meets(p.of_arch(p.provided, target, name), op, wanted)):
                return None
            shown = name + b':' + target
        return shown + printed_version(op, wanted)


# The answer for a value with nothing unmet, shared.
NOTHING = ()


def printed_version(op, wanted):
    return b' (' + PRINTED_OP[op] + b' ' + wanted + b')' if op else b''
