"""The unmet report's relation fields: each distinct value parsed once, with errors
that name the file, package and version, and a version's fields in apt's
order with a group left open by a trailing '|' carried into the next field.
"""
import time

import dralvo

from .packages import InputError, text

# The order apt keeps relation fields in; a group left open by a trailing
# '|' continues in the next one present.
APT_FIELD_ORDER = (b'Pre-Depends', b'Depends', b'Conflicts', b'Breaks', b'Recommends',
                   b'Suggests', b'Replaces', b'Enhances')
PARSED_FIELDS = APT_FIELD_ORDER + (b'Provides',)


def restricted(groups):
    """Whether the groups hold architecture restrictions or build profiles.
    Callers ask only where the value holds a "[" or "<", found with find:
    bytes' `in` tries its argument as an integer first, and pays for the
    exception that fails it on every call."""
    return any(r.arches or r.profiles for group in groups for r in group)


class RelationReader(object):
    """parse_relations once per distinct value; errors name the file."""

    def __init__(self):
        self.cache = {}         # value -> its groups, for the values kept whole
        self.valid = set()      # values known to parse, their groups dropped
        self.failed = set()     # values that do not parse
        self.parse_time = 0.0

    def __call__(self, value, version, field_name):
        groups = self.cache.get(value)
        if groups is not None:
            return groups
        started = time.time()
        try:
            groups = dralvo.parse_relations(value)
        except ValueError as e:
            raise self.error(version, field_name, e)
        if (value.find(b'[') >= 0 or value.find(b'<') >= 0) and restricted(groups):
            # apt refuses these outside source packages, and so fails.
            raise self.error(version, field_name, 'architecture restrictions and build '
                             'profiles belong to source packages')
        self.cache[value] = groups
        self.parse_time += time.time() - started
        return groups

    def parsed(self, value):
        """The groups of `value`, or None where it does not parse (noted in
        failed: an error only in a version that keeps its fields, or the
        start of an open group)."""
        started = time.time()
        try:
            groups = dralvo.parse_relations(value)
        except ValueError:
            groups = None
        if groups is not None and (value.find(b'[') >= 0 or value.find(b'<') >= 0):
            groups = None if restricted(groups) else groups
        if groups is None:
            self.failed.add(value)
        else:
            self.valid.add(value)
        self.parse_time += time.time() - started
        return groups

    def parses(self, value):
        return value in self.valid or (value not in self.failed and self.parsed(value) is not None)

    @staticmethod
    def error(version, field_name, problem):
        return InputError('%s: package %s version %s: %s: %s'
                          % (version.path, text(version.name), text(version.version),
                             text(field_name), problem))

    def fields(self, version):
        """(field, value, groups) in apt's order; value is None where a group
        left open by a trailing '|' was carried into the groups."""
        stanza = version.stanza
        out = []
        carried = None
        for name in APT_FIELD_ORDER:
            value = stanza.get(name)
            if value is None:
                continue
            groups = self.cache.get(value)
            if groups is None:
                stripped = value.rstrip()
                if stripped.endswith(b'|'):
                    groups = self(stripped[:-1], version, name)
                    if not groups:
                        raise InputError('%s: package %s version %s: %s: empty alternative'
                                         % (version.path, text(version.name),
                                            text(version.version), text(name)))
                    if carried is not None:
                        groups = [carried + groups[0]] + groups[1:]
                    carried = groups[-1]
                    out.append((name, None, groups[:-1]))
                    continue
                groups = self(value, version, name)
            if carried is not None:
                groups = [carried + groups[0]] + groups[1:] if groups else [carried]
                carried = None
                value = None
            out.append((name, value, groups))
        if carried is not None:
            raise InputError('%s: package %s version %s: the last relation field ends in "|"'
                             % (version.path, text(version.name), text(version.version)))
        return out
