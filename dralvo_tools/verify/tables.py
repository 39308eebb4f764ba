"""A signed Release's checksum tables, read for what apt does with them:
apt reads all four (SHA512, SHA256, SHA1, MD5Sum; field names matched
ignoring case, and dralvo gives one field per name) and trusts a Release
only with a SHA512 or SHA256 table; the verifier checks the strongest,
each file's first entry, as apt keeps it. dralvo.parse_checksums reads a
table; where it refuses one (a digest of 65 hex digits, a size that is no
number), that is a finding of its own, and the entries are those apt's own
reading (debReleaseIndex::parseSumData) takes from the same text: apt
accepts the lists whose entries still match, and refuses the Release only
where its reading fails. Python 2.7 and 3.
"""
import dralvo

from .freshness import c_number

# The tables apt reads, strongest first, with their hashlib names; apt
# trusts the first two alone.
TABLES = (('SHA512', 'sha512'), ('SHA256', 'sha256'), ('SHA1', 'sha1'), ('MD5Sum', 'md5'))
STRONG = 2
# bytearrays, whose members are ints on 2.7 as on 3.
BLANKS, SPACES = bytearray(b' \t'), bytearray(b' \t\r\n')


class Table(object):
    """`entries` name -> (digest, size); `digest` the hashlib name; `problem`
    dralvo's refusal of the table (None where it reads it); `refusal`
    apt's reason to refuse the whole Release (its words), else None."""

    def __init__(self, entries, digest=None, problem=None, refusal=None):
        self.entries, self.digest = entries, digest
        self.problem, self.refusal = problem, refusal


def value_of(stanza, name):
    wanted = name.lower().encode('ascii')
    for key, value in stanza.items():
        if key.lower() == wanted:
            return value
    return None


def apt_entries(value):
    """[(name, digest, size)] as apt's parseSumData reads a table's value
    (words split at blanks, the size read by strtoull), or None where
    apt's reading fails."""
    text = bytearray(value.rstrip())      # apt's field ends at its last non-blank
    end, at, found = len(text), 0, []

    def word(start, skipped, stops, last=False):
        """(the word after the `skipped` bytes at `start`, where it stops);
        None where apt's reading fails: at the end, and for a word that is
        not `last`, one that reaches the end."""
        while start < end and text[start] in skipped:
            start += 1
        stop = start
        while stop < end and text[stop] not in stops:
            stop += 1
        if start >= end or (stop == end and not last):
            return None
        return bytes(text[start:stop]), stop

    while at < end:
        digest = word(at, SPACES, BLANKS)
        size = digest and word(digest[1], BLANKS, BLANKS)
        name = size and word(size[1], BLANKS, SPACES, last=True)
        if name is None:
            return None
        found.append((name[0], digest[0], (c_number(size[0].decode('latin-1'), 10) or 0) % 2 ** 64))
        at = name[1]
    return found


def first_entries(entries):
    table = {}
    for name, digest, size in entries:
        table.setdefault(name, (digest, size))
    return table


def read_table(name, digest, value):
    """(entries, problem) of one table: dralvo's reading, or apt's where
    dralvo refuses it (entries None where apt's fails too)."""
    try:
        return [(e.name, e.digest, e.size)
                for e in dralvo.parse_checksums(value, digest=digest)], None
    except ValueError as e:
        return apt_entries(value), '%s table: %s' % (name, e)


def release_table(stanza, path):
    """The Table of a Release's stanza: the strongest table with entries,
    checked with the others as apt reads them all; `path` names the file
    in apt's words."""
    chosen, problems = None, []
    for rank, (name, digest) in enumerate(TABLES):
        value = value_of(stanza, name)
        if value is None:
            continue
        entries, problem = read_table(name, digest, value)
        if problem:
            problems.append(problem)
        if entries is None:
            return Table({}, digest, '; '.join(problems),
                         'apt cannot read its %s table: %s' % (name, problem.split(': ', 1)[1]))
        if chosen is None and entries:
            chosen = (entries, digest, rank)
    problem = '; '.join(problems) or None
    if chosen is None:
        return Table({}, None, problem, 'No Hash entry in Release file %s' % path)
    entries, digest, rank = chosen
    if rank >= STRONG:
        return Table({}, None, problem, 'No Hash entry in Release file %s which is considered '
                                        'strong enough for security purposes' % path)
    return Table(first_entries(entries), digest, problem)
