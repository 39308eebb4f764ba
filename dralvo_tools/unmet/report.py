"""The unmet report: the versions with an unmet group (or a field that does
not parse), in name order, newest version first, each with its unmet
groups; and its lines, the header and groups as apt-cache unmet prints them.
"""
import functools

import dralvo

from .check import Checker
from .relations import APT_FIELD_ORDER

LABELS = {b'Pre-Depends': b'PreDepends'}


def newest_first(versions):
    return sorted(versions, key=functools.cmp_to_key(
        lambda a, b: dralvo.version_compare(b.version, a.version)))


def report(packages, relations, reported):
    """The report's lines, per version: its header, then its unmet groups."""
    return report_lines(unmet_versions(packages, relations, reported), packages.native, reported)


def report_lines(versions, native, reported):
    """The lines of the versions unmet_versions gives, as apt prints them."""
    labels = dict((name, b' ' + LABELS.get(name, name) + b': ') for name in reported)
    out = []
    for v, arch, groups in versions:
        header = v.name if arch == native else v.name + b':' + arch
        out.append(b'Package ' + header + b' version ' + v.version + b' has an unmet dep:\n')
        out.extend(labels[field_name] + printed + b'\n' for field_name, printed in groups)
    return out


def unmet_versions(packages, relations, reported):
    """(version, architecture, [(field name, unmet group as apt prints it)])
    of each version the report shows, in its order. One pass over the
    versions in the order read (the order their stanzas lie in memory)
    checks each distinct value once and picks the versions with an unmet
    group, or a field that does not parse by itself; only those are then
    put in the report's order."""
    checker = Checker(packages, relations)
    native = packages.native
    # The fields not reported still fail the report where they do not parse.
    checked = [name for name in APT_FIELD_ORDER if name not in reported]
    valid, parses = relations.valid, relations.parses
    by_arch = {}
    shown = {}              # (name, arch) -> [Version] to report
    for v in packages.kept:
        arch = native if v.arch == b'all' else v.arch
        memo = by_arch.get(arch)
        if memo is None:
            memo = by_arch[arch] = checker.for_arch(arch)
        known, unmet_of = memo[0], memo[1]
        stanza = v.stanza
        hit = False
        for name in checked:
            value = stanza.get(name)
            if value is not None and value not in valid and not parses(value):
                hit = True
        for name in reported:
            value = stanza.get(name)
            if value is None:
                continue
            found = known.get(value)
            if found is None:
                found = unmet_of(value)
            if found is None or found:
                hit = True
        if hit:
            shown.setdefault((v.name, arch), []).append(v)

    failed = relations.failed
    out = []
    for key in sorted(shown):
        name, arch = key
        known, _, unmet = by_arch[arch]
        versions = shown[key]
        for v in newest_first(versions) if len(versions) > 1 else versions:
            stanza = v.stanza
            if failed and any(stanza.get(field_name) in failed for field_name in APT_FIELD_ORDER):
                groups = fields_one_by_one(v, relations, reported, unmet)
            else:
                groups = [(field_name, printed) for field_name in reported
                          if field_name in stanza for printed in known[stanza[field_name]]]
            if groups:
                out.append((v, arch, groups))
    return out


def fields_one_by_one(v, relations, reported, unmet):
    """The unmet groups of a version with a field that does not parse by
    itself: an error, or a group left open by a trailing '|' that goes on in
    the next field."""
    groups = []
    for name, value, parsed in relations.fields(v):
        if name in reported:
            for printed in unmet(value, parsed):
                groups.append((name, printed))
    return groups
