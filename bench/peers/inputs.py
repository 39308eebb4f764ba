"""What the rows read: the large index, and each kind of work prepared from
an index file (an `Input`)."""
import os
import random

import dralvo

import apt_lists   # the apt list helpers and the corpus are the test suite's
import corpus

from . import BENCH

STATUS = '/var/lib/dpkg/status'
SMOKE = os.path.join(BENCH, 'smoke.Packages')
STAND_IN_SIZE = 50 * 1000 * 1000   # about the size of a release's main list


def prepare_large_index(out):
    """Writes the large index to `out`; returns a line saying what it is."""
    listed = apt_lists.main_packages_list()
    if listed:
        apt_lists.decompress(listed, out)
        return 'apt list %s' % os.path.basename(listed)
    with open(STATUS, 'rb') as f:
        stanzas = f.read()
    with open(out, 'wb') as f:
        written = 0
        while written < STAND_IN_SIZE:
            f.write(stanzas)
            written += len(stanzas)
    return ('apt has no Packages lists here: stand-in of %s repeated to %d bytes'
            % (STATUS, written))


class Input(object):
    """What a group of rows reads, prepared once per index file.

    `prepare(path)` gives (what each pass is handed, the bytes it covers, for
    MB/s); `size(item)` how much one yielded item counts (the check compares
    the totals); `normal(item)` the form in which items are compared;
    `label`, if given, names the file the rows read in place of the index."""

    def __init__(self, unit, prepare, size, normal=lambda item: item, label=None):
        self.unit = unit
        self.prepare = prepare
        self.size = size
        self.normal = normal
        self.label = label
        self.tag = None   # a compressed copy's name (copies.py)


def depends_values(path):
    values = [s[b'Depends'] for s in dralvo.Parser(path) if b'Depends' in s]
    return values, sum(len(v) for v in values)


# Every field of a binary index that holds relations.
RELATION_FIELDS = frozenset([b'Depends', b'Pre-Depends', b'Recommends', b'Suggests', b'Enhances',
                             b'Breaks', b'Conflicts', b'Replaces', b'Provides', b'Built-Using',
                             b'Static-Built-Using'])
VERSION_PAIRS = 1000000   # at most; a small index gives a hundred per version


def relation_values(path):
    values = [v for s in dralvo.Parser(path) for k, v in s.items() if k in RELATION_FIELDS]
    return values, sum(len(v) for v in values)


def version_pairs(path):
    """Pairs drawn (seeded) from the index's versions: the firsts and the
    seconds, as two lists, so a pass maps the comparison over them."""
    versions = [s[b'Version'] for s in dralvo.Parser(path) if b'Version' in s]
    n = min(VERSION_PAIRS, 100 * len(versions))
    rng = random.Random(1)
    firsts = [rng.choice(versions) for _ in range(n)]
    seconds = [rng.choice(versions) for _ in range(n)]
    return (firsts, seconds), sum(len(v) for v in firsts + seconds)


def relation_tuples(groups):
    return [[tuple(alt[:4]) for alt in group] for group in groups]


# apt_pkg strips the white space around a value, dralvo keeps it.
STANZAS = Input('stanzas', lambda path: (path, os.path.getsize(path)), lambda item: 1,
                normal=lambda stanza: dict((k, v.strip()) for k, v in stanza.items()))
DEPENDS = Input('names', depends_values, len)
# A pass yields each value's groups; compared as (name, archqual, op, version).
RELATIONS = Input('alternatives', relation_values, lambda groups: sum(len(g) for g in groups),
                  normal=relation_tuples)
# A pass yields each pair's comparison; compared by sign.
VERSIONS = Input('pairs', version_pairs, lambda order: 1,
                 normal=lambda order: (order > 0) - (order < 0))


# The big Sources list, read whole: the lenient reader's work over a source index.
def sources_label(given):
    return '%s (%.1f MB)' % (os.path.basename(given).split('_dists_')[-1], os.path.getsize(given) / 1e6)


SOURCES = Input('stanzas', lambda path: (path, os.path.getsize(path)), STANZAS.size, STANZAS.normal,
                label=sources_label)
SOURCES.path = None   # set by main: the Sources list to read, if there is one


def corpus_sources():
    """The corpus's biggest Sources list, or None."""
    found = corpus.manifest()
    lists = [path for path in (found or {}).get('lists', []) if path.endswith('_Sources')]
    return max(lists, key=os.path.getsize) if lists else None


# Random access: SEEK_COUNT stanzas of the index, each read alone after a
# jump to its offset (taken from a pass of dralvo.open's positions), in file
# order: apt_pkg's jump back to an offset outside its buffer fails at times
# ("Unable to parse package file"), forward it does not.
SEEK_COUNT = 2000


def seek_offsets(path):
    index = dralvo.open(path, fields=[b'Package'])
    offsets = []
    while True:
        at = index.position
        if next(index, None) is None:
            break
        offsets.append(at)
    picked = sorted(random.Random(17).sample(offsets, min(SEEK_COUNT, len(offsets))))
    return (path, picked), os.path.getsize(path) * len(picked) // max(len(offsets), 1)


SEEKS = Input('stanzas', seek_offsets, lambda item: 1, STANZAS.normal)


# A real job: the packages whose Depends name TARGET, each peer reading the
# fields it needs and splitting Depends with its own tokenizer.
RDEPENDS = Input('packages', lambda path: (path, os.path.getsize(path)), lambda item: 1)
TARGET = b'libc6'
JOB_FIELDS = [b'Package', b'Depends']
