"""One index's depends report: how many stanzas and fields it has, and how
many of its stanzas depend on each package through Depends or Pre-Depends
(a stanza that names a package in both fields, or with and without ":any",
counts once)."""
import os

import dralvo

RELATION_FIELDS = (b'Depends', b'Pre-Depends')


class IndexCounts(object):
    """The counts of one index: `dependers` maps a package name (bytes) to
    the number of stanzas that depend on it."""
    __slots__ = ('path', 'stanzas', 'fields', 'dependers')

    def __init__(self, path):
        self.path, self.stanzas, self.fields, self.dependers = path, 0, 0, {}

    def most_depended_upon(self, count=10):
        """(name, dependers) of the `count` packages most depended upon,
        most first, then by name."""
        return sorted(self.dependers.items(), key=lambda item: (-item[1], item[0]))[:count]


def count_index(path):
    """The counts of the index at `path` (str); the parser's errors as it
    raises them (OSError, dralvo.ParseError, RuntimeError, MemoryError)."""
    counts = IndexCounts(path)
    dependers = counts.dependers
    parser = dralvo.Parser(os.fsencode(path))
    try:
        for stanza in parser:
            counts.stanzas += 1
            counts.fields += len(stanza)
            wanted = set()
            for field in RELATION_FIELDS:
                value = stanza.get(field)
                if value is not None:
                    wanted.update(name.split(b':', 1)[0] for name in dralvo.parse_depends(value))
            for name in wanted:
                dependers[name] = dependers.get(name, 0) + 1
    finally:
        parser.close()
    return counts
