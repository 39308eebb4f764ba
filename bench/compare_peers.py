#!/usr/bin/env python3
"""Times dralvo against its peers over Debian package indexes.

    compare_peers.py [--file FILE] [--sources FILE] [--rounds N] [--slow-rounds N] [--charts DIR]
    compare_peers.py --prepare OUT   write the large index to OUT and stop
    compare_peers.py --smoke         one round over bench/smoke.Packages

Without --file the large index is this machine's own main Packages list,
decompressed by apt into a temporary file; where apt has no lists, a file of
the same size made by repeating the stanzas of dpkg's status file stands in.
dpkg's status file is timed as well. The big Sources list (--sources, else
the corpus's main Sources list where ./dev.sh corpus has fetched it) gives
the lenient reader's rows over a source index: dralvo.open against
apt_pkg.TagFile building dicts.

Python 3 (Debian's, with python3-apt and python3-debian) times dralvo against
apt_pkg and python-debian; Python 2.7, and a Python 3 without python3-apt
(pyenv's), against a pure-Python reader and tokenizer of the same format.
Every interpreter also times the floor where the benchmark module
dralvo_floor is built beside dralvo: the same dicts made from a file split in
advance, the interpreter's own cost of them (the "time / floor" column), and
a real job: the packages that depend on libc6, dralvo reading only Package
and Depends. Every row runs once per round, the rounds interleaved, and the
table gives each row's median time of one pass; over a small file a round
repeats a fast row's pass enough times for a sample of about 50 ms. Before
timing, every row's pass is counted and, where it can be, compared item by
item with dralvo's, so the rows do the same work. The peak memory of a
dralvo pass is measured in a child process.

Compressed copies of the large index (lz4 as apt stores it, where the index
is apt's list; gz, xz, zst and bz2 made by the command-line tools at their
default levels; and an `xz -T0` copy, of several blocks) give one group of
rows each: dralvo's dicts against apt_pkg.TagFile's lazy walk over the same
compressed file, which apt decompresses by its extension. Their ratios
(dralvo's time / apt's) are listed after the table, with the peak memory of
a dralvo pass over each and of Parser.from_buffer over the plain bytes.

--charts DIR draws one bar chart per job over the large index into DIR
(reading.png, depends.png, rdepends.png, relations.png, versions.png where
their rows ran, compressed.png), with matplotlib: the charts of
docs/performance.md, which `./dev.sh charts` redraws.

Adding a row: one entry in `rows()`,

    Row('apt_pkg.parse_depends: names', DEPENDS, each(apt_names),
        same=lambda names: [n.encode() for n in names])

a name, the input it reads (an `Input`: STANZAS gets the index's path,
DEPENDS its Depends values; a new kind of work is one more `Input`, with how
to prepare it from the index, how much each yielded item counts and how two
items are compared), and a function of that input returning an iterable of
what one pass yields (a generator, or the peer's own iterator). The timed pass
consumes it; the check counts it. `same`, if given, turns the peer's item into
dralvo's form for the comparison; `slow=True` limits the row to
--slow-rounds rounds over the large index. The first row of each input is
dralvo's, and the others' times are given relative to it.
"""
from __future__ import print_function

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from itertools import imap   # Python 2: a lazy map
except ImportError:
    imap = map

import dralvo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import apt_lists  # noqa: E402  (the home of the apt list helpers is the test suite)
import corpus  # noqa: E402
from declared_window import declared_window  # noqa: E402
import skips  # noqa: E402

clock = getattr(time, 'perf_counter', time.time)

STATUS = '/var/lib/dpkg/status'
SMOKE = os.path.join(HERE, 'smoke.Packages')
STAND_IN_SIZE = 50 * 1000 * 1000   # about the size of a release's main list
MEMORY_PASSES = 20
PY3 = sys.version_info[0] >= 3


# ---- data ----------------------------------------------------------------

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


# ---- compressed copies of the large index --------------------------------

WORK = {}   # 'dir': the run's temporary directory

# (label, file name ending, command that compresses stdin to stdout)
COMPRESSED = [
    ('lz4', '.lz4', ['lz4', '-q', '-c']),
    ('gz', '.gz', ['gzip', '-c']),
    ('xz', '.xz', ['xz', '-c']),
    ('zst', '.zst', ['zstd', '-q', '-c']),
    ('bz2', '.bz2', ['bzip2', '-c']),
    ('xz -T0', '.xz', ['xz', '-T0', '-c']),
    # Two blocks are all -T0 makes of 50 MB; smaller ones show the threads' gain.
    ('xz -T0, 4 MiB blocks', '.xz', ['xz', '-T0', '--block-size=4MiB', '-c']),
]


# What each copy's dralvo pass should take at most, in apt's lazy walk's
# time over the same file; the multi-block copy of two blocks has none.
RATIO_TARGETS = {'lz4': 0.8, 'zst': 0.8, 'gz': 0.5, 'xz': 0.95, 'xz -T0, 4 MiB blocks': 0.3,
                 'bz2': 1.0}
LZ4_OVER_PLAIN_TARGET = 1.25


def apt_stored_copy(path):
    """apt's own stored list, if `path` holds exactly its content."""
    stored = apt_lists.main_packages_list()
    if not stored or not stored.endswith('.lz4'):
        return None
    with open(path, 'rb') as f:
        plain = f.read()
    content = subprocess.check_output(['lz4', '-d', '-c', stored], env=apt_lists.plain_environment())
    return stored if content == plain else None


def compressed_copy(label, ending, command):
    """The Input of one compressed copy; its `tag` names the copy in the
    ratio and memory lines."""
    def prepare(path):
        out = apt_stored_copy(path) if label == 'lz4' else None
        if out is None:
            directory = os.path.join(WORK['dir'], re.sub('[^a-zA-Z0-9]+', '-', label))
            os.mkdir(directory)
            out = os.path.join(directory, os.path.basename(path) + ending)
            with open(path, 'rb') as f, open(out, 'wb') as o:
                subprocess.check_call(command, stdin=f, stdout=o, env=apt_lists.plain_environment())
        return out, os.path.getsize(path)

    def name(given):
        if given.startswith('/var/lib/apt/'):
            return 'apt\'s main list, .lz4 (%.1f MB)' % (os.path.getsize(given) / 1e6)
        return '%s (%s, %.1f MB)' % (os.path.basename(given), label, os.path.getsize(given) / 1e6)
    found = Input('stanzas', prepare, STANZAS.size, STANZAS.normal, label=name)
    found.tag = label
    return found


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


def jumps(make):
    """A SEEKS pass of the parser `make(path)` gives."""
    def run(given):
        path, offsets = given
        index = make(path)
        for at in offsets:
            index.seek(at)
            yield next(index)
    return run


# A real job: the packages whose Depends name TARGET, each peer reading the
# fields it needs and splitting Depends with its own tokenizer.
RDEPENDS = Input('packages', lambda path: (path, os.path.getsize(path)), lambda item: 1)
TARGET = b'libc6'
JOB_FIELDS = [b'Package', b'Depends']


def reverse_depends(stanzas, names_of):
    """The Package of every stanza whose Depends names TARGET."""
    for stanza in stanzas:
        depends = stanza.get(b'Depends')
        if depends is not None and TARGET in names_of(depends):
            yield stanza[b'Package']


def floor_of():
    """The floor row's pass: iterating a dralvo_floor.Floor (the file split
    in advance, by the check's untimed pass), or None where the benchmark
    module is not built."""
    try:
        import dralvo_floor
    except ImportError:
        return None
    floors = {}

    def run(path):
        if path not in floors:
            floors[path] = dralvo_floor.Floor(path)
        return floors[path]
    return run


# ---- the baselines Python 2.7 has: the same format in pure Python --------

BLANKS = (b' ', b'\t')


def pure_python_stanzas(path):
    with open(path, 'rb') as f:
        data = f.read()
    pos = 0
    limit = len(data) - 2
    while pos < limit:
        end = data.find(b'\n\n', pos)
        fields = {}
        if end > pos:
            key = None
            for line in data[pos:end].split(b'\n'):
                if key is not None and line[:1] in BLANKS:
                    parts.append(line)
                    continue
                if key is not None:
                    fields[key] = b'\n'.join(parts)
                key, _, value = line.partition(b':')
                parts = [value[1:] if value[:1] == b' ' else value]
            fields[key] = b'\n'.join(parts)
        yield fields
        pos = end + 2


FIRST_TOKEN = re.compile(br'[^ ,()|]*')
LATER_TOKEN = re.compile(br'[,|][^a-z0-9]*([^ ,()|]*)')


def pure_python_parse_depends(line):
    if not line:
        return []
    first = FIRST_TOKEN.match(line).group()
    return [first] + [name for name in LATER_TOKEN.findall(line, len(first)) if name]


# ---- the rows ------------------------------------------------------------

class Row(object):
    def __init__(self, name, input, run, same=None, slow=False):
        self.name = name
        self.input = input
        self.run = run     # input -> iterable of what one pass yields
        self.same = same   # peer's item -> dralvo's form; None: only counted
        self.slow = slow
        self.passes = 1    # per timed sample: enough for the clock (see time_rounds)
        self.times = []    # seconds per pass, one entry per round


def each(names_of):
    """A DEPENDS pass: the names of every value."""
    return lambda values: imap(names_of, values)


FLOOR_ROW = 'floor: the same dicts, file split in advance'


def pairs_of(compare):
    """A VERSIONS pass: `compare` mapped over the pairs at C speed."""
    return lambda pairs: imap(compare, pairs[0], pairs[1])


def rows(large):
    """The rows over one index; `large`: also those over its compressed copies."""
    found = [
        Row('dralvo.Parser: dict per stanza', STANZAS, dralvo.Parser),
        Row('dralvo.open (lenient): dict per stanza', STANZAS, dralvo.open, same=lambda s: s),
        Row('dralvo.open, text=True: dict per stanza', STANZAS,
            lambda path: dralvo.open(path, text=True),
            same=lambda s: dict((k.encode('utf-8'), v.encode('utf-8')) for k, v in s.items())),
        # The strict parser maps the file and reads only what it jumps to;
        # dralvo.open also looks for armour through all of it when it opens.
        Row('dralvo.Parser + seek: one stanza each', SEEKS, jumps(dralvo.Parser)),
        Row('dralvo.open + seek: one stanza each', SEEKS, jumps(dralvo.open), same=lambda s: s),
        Row('dralvo.parse_depends: names', DEPENDS, each(dralvo.parse_depends)),
        Row('dralvo.open, fields=[Package, Depends]: rdepends %s' % TARGET.decode(), RDEPENDS,
            lambda path: reverse_depends(dralvo.open(path, fields=JOB_FIELDS),
                                         dralvo.parse_depends)),
        Row('dralvo.Parser, all fields: rdepends %s' % TARGET.decode(), RDEPENDS,
            lambda path: reverse_depends(dralvo.Parser(path), dralvo.parse_depends),
            same=lambda name: name),
    ]
    if large and SOURCES.path:
        found.append(Row('dralvo.open: dict per stanza', SOURCES, dralvo.open))
    packed = [compressed_copy(*c) for c in COMPRESSED] if large else []
    found += [Row('dralvo.Parser: dict per stanza', i, dralvo.Parser) for i in packed]
    floor = floor_of()
    if floor:
        found.append(Row(FLOOR_ROW, STANZAS, floor, same=lambda stanza: stanza))
    try:
        import apt_pkg
        from debian import deb822
        from debian.deb822 import PkgRelation
    except ImportError as e:     # Python 2.7, or a Python 3 without python3-apt
        if skips.oracles_required():
            raise AssertionError(skips.missing_oracle_message(
                'a peer', 'python3-apt and python3-debian', e))
        return found + [
            Row('pure Python reader: dict per stanza', STANZAS, pure_python_stanzas,
                same=lambda stanza: stanza),
            Row('pure Python tokenizer: names', DEPENDS, each(pure_python_parse_depends),
                same=lambda names: names),
            Row('pure Python reader and tokenizer: rdepends %s' % TARGET.decode(), RDEPENDS,
                lambda path: reverse_depends(pure_python_stanzas(path), pure_python_parse_depends),
                same=lambda name: name),
        ]
    # Timed where their peers are.
    found += [
        Row('dralvo.parse_relations: structure', RELATIONS, each(dralvo.parse_relations)),
        Row('dralvo.version_compare', VERSIONS, pairs_of(dralvo.version_compare)),
    ]

    def apt_dicts(path):
        with apt_pkg.TagFile(path, bytes=True) as tags:
            for s in tags:
                yield {k: s[k] for k in s.keys()}

    def deb822_paragraphs(use_apt_pkg):
        def run(path):
            with open(path, 'rb') as f:
                for paragraph in deb822.Packages.iter_paragraphs(f, use_apt_pkg=use_apt_pkg):
                    yield paragraph
        return run

    def apt_names(value):
        return [alt[0] for group in apt_pkg.parse_depends(value, False) for alt in group]

    def section_dict(section):   # keys() gives str even with bytes=True
        return {k.encode(): section[k] for k in section.keys()}

    # apt puts the qualifier into the name and spells "<<" and ">>" "<" and ">".
    apt_ops = {'<': b'<<', '>': b'>>'}

    def apt_relations(groups):
        out = []
        for group in groups:
            out.append([])
            for name, version, op in group:
                name, _, archqual = name.partition(':')
                out[-1].append((name.encode(), archqual.encode(), apt_ops.get(op, op.encode()),
                                version.encode()))
        return out

    # python-debian decodes, keeps "<" and ">" as written and gives None for
    # what is absent.
    debian_ops = {'<': b'<=', '>': b'>='}

    def debian_relations(groups):
        def alt(d):
            op, version = d['version'] or ('', '')
            return ((d['name'] or '').encode(), (d['archqual'] or '').encode(),
                    debian_ops.get(op, op.encode()), version.encode())
        return [[alt(d) for d in group] for group in groups]

    def debian_parse(value):
        return PkgRelation.parse_relations(value.decode('utf-8'))

    def apt_reverse_depends(path):
        # The lazy walk with two look-ups per section.
        with apt_pkg.TagFile(path, bytes=True) as tags:
            for section in tags:
                depends = section.get('Depends')
                if depends is not None and TARGET.decode() in apt_names(depends):
                    yield section['Package']

    def deb822_reverse_depends(path):
        target = TARGET.decode()
        with open(path, 'rb') as f:
            for paragraph in deb822.Packages.iter_paragraphs(
                    f, fields=[n.decode() for n in JOB_FIELDS], use_apt_pkg=True):
                depends = paragraph.get('Depends')
                if depends is not None and any(
                        alt['name'] == target
                        for group in deb822.PkgRelation.parse_relations(depends)
                        for alt in group):
                    yield paragraph['Package']

    def apt_jumps(given):
        path, offsets = given
        with apt_pkg.TagFile(path, bytes=True) as tags:
            for at in offsets:
                tags.jump(at)
                section = tags.section
                yield {k: section[k] for k in section.keys()}

    if large and SOURCES.path:
        found.append(Row('apt_pkg.TagFile: dict per section', SOURCES, apt_dicts,
                         same=lambda d: {k.encode(): v for k, v in d.items()}))
    return found + [
        Row('apt_pkg.TagFile jump: one section each, dict', SEEKS, apt_jumps,
            same=lambda d: {k.encode(): v for k, v in d.items()}),
        Row('apt_pkg.TagFile: sections only', STANZAS,
            lambda path: apt_pkg.TagFile(path, bytes=True), same=section_dict),
        Row('apt_pkg.TagFile: dict per section', STANZAS, apt_dicts,
            same=lambda d: {k.encode(): v for k, v in d.items()}),
        # python-debian decodes and strips: counted only.
        Row('deb822 iter_paragraphs, use_apt_pkg=False', STANZAS, deb822_paragraphs(False),
            slow=True),
        Row('deb822 iter_paragraphs, use_apt_pkg=True', STANZAS, deb822_paragraphs(True),
            slow=True),
        Row('apt_pkg.parse_depends: names', DEPENDS, each(apt_names),
            same=lambda names: [n.encode() for n in names]),
        Row('apt_pkg.parse_depends(v, False)', RELATIONS,
            each(lambda v: apt_pkg.parse_depends(v, False)), same=apt_relations),
        Row('debian PkgRelation.parse_relations', RELATIONS, each(debian_parse),
            same=debian_relations, slow=True),
        Row('apt_pkg.version_compare', VERSIONS, pairs_of(apt_pkg.version_compare),
            same=lambda order: order),
        Row('apt_pkg.TagFile, two look-ups: rdepends %s' % TARGET.decode(), RDEPENDS,
            apt_reverse_depends, same=lambda name: name),
        Row('deb822 iter_paragraphs(fields=...): rdepends %s' % TARGET.decode(), RDEPENDS,
            deb822_reverse_depends, same=lambda name: name.encode(), slow=True),
    ] + [Row(APT_LAZY, i, lambda path: apt_pkg.TagFile(path, bytes=True), same=section_dict)
         for i in packed]


APT_LAZY = 'apt_pkg.TagFile: sections only'


def check(row, reference, given):
    """Counts what `row` yields over `given`, comparing each item with what
    `reference` (dralvo's row) yields where the row says how; raises
    AssertionError on the first difference. Gives the count."""
    expected = iter(reference.run(given))
    total = 0
    for number, item in enumerate(row.run(given)):
        total += row.input.size(item)
        if row.same is not None:
            mine = next(expected, None)
            if mine is None or row.input.normal(row.same(item)) != row.input.normal(mine):
                raise AssertionError('%s and %s disagree on item %d'
                                     % (row.name, reference.name, number))
    return total


def one_pass(row, given):
    for _ in row.run(given):
        pass


# ---- memory, in a child process ------------------------------------------

def proc_status_kib(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Starts VmHWM again from the present resident size (Linux 4.0 on)."""
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')


def buffer_memory_child(path):
    """A dralvo pass over Parser.from_buffer of the plain index's bytes, read
    into memory twice over (about 100 MB); prints the peak over the resident
    size with the bytes read, in KiB."""
    with open(path, 'rb') as f:
        data = f.read() * 2
    reset_peak()
    start = proc_status_kib('VmRSS')
    for _ in dralvo.Parser.from_buffer(data):
        pass
    print(json.dumps({'start': start, 'peak': proc_status_kib('VmHWM'), 'size': len(data)}))


def memory_child(path):
    """One dralvo pass, then more with re-initialisation between them; prints
    the interpreter's resident memory at each point, in KiB."""
    start = proc_status_kib('VmRSS')
    p = dralvo.Parser(path)
    for _ in p:
        pass
    report = {'start': start, 'first_peak': proc_status_kib('VmHWM'),
              'first_end': proc_status_kib('VmRSS'),
              'first_end_anon': proc_status_kib('RssAnon')}
    for _ in range(MEMORY_PASSES - 1):
        p.__init__(path)
        for _ in p:
            pass
    report['last_end'] = proc_status_kib('VmRSS')
    report['last_end_anon'] = proc_status_kib('RssAnon')
    print(json.dumps(report))


def child_report(option, path):
    out = subprocess.check_output([sys.executable, os.path.abspath(__file__), option, path])
    return json.loads(out.decode())


def show_compressed_memory(copies, plain):
    """Peak of one dralvo pass over each compressed copy, against the bound
    of its compressed size plus the window its stream declares plus 16 MiB
    (the decoder reads the mapped file, and its content streams through a
    ring of chunks); and of a pass over from_buffer of plain bytes, against
    16 MiB. Copies of several xz blocks decode them in threads, each holding
    a block: they have no bound."""
    print('Peak memory of a dralvo pass over a compressed copy, over the interpreter at start '
          '(KiB; bound: compressed + declared window + 16 MiB; the content is %d):'
          % (os.path.getsize(plain) / 1024))
    for label, path in copies:
        m = child_report('--memory-child', path)
        peak = m['first_peak'] - m['start']
        if label.startswith('xz -T0'):
            print('  %-24s %7d  (several blocks: no bound)' % (label, peak))
            continue
        window = declared_window(path)
        bound = (os.path.getsize(path) + window) / 1024.0 + 16 * 1024
        print('  %-24s %7d  (bound %d, window %d: %s)'
              % (label, peak, bound, window / 1024, 'holds' if peak <= bound else 'MISSES'))
    m = child_report('--buffer-memory-child', plain)
    print('Parser.from_buffer over %.0f MB of plain bytes in memory: peak grows %d KiB (bound 16384)'
          % (m['size'] / 1e6, m['peak'] - m['start']))


def show_memory(path):
    m = child_report('--memory-child', path)
    print('Memory of a dralvo pass over %s (KiB; the file is %.0f):'
          % (os.path.basename(path), os.path.getsize(path) / 1024.0))
    print('  peak over the interpreter at start: %d' % (m['first_peak'] - m['start']))
    print('  resident after pass 1: %d (anonymous %d); after pass %d: %d (anonymous %d)'
          % (m['first_end'], m['first_end_anon'], MEMORY_PASSES, m['last_end'], m['last_end_anon']))
    print('  growth from pass 1 to pass %d: %d' % (MEMORY_PASSES, m['last_end'] - m['first_end']))


# ---- running and reporting -----------------------------------------------

def time_rounds(table, rounds, slow_rounds, given, sample_seconds):
    """A checking pass per row first, which also warms it up; then one timed
    pass, which fixes how many passes make a sample of about
    `sample_seconds`; then the interleaved rounds."""
    first = {}   # input -> (its first row, that row's count)
    for row in table:
        reference, count = first.get(row.input, (row, None))
        n = check(row, reference, given[row.input])
        first.setdefault(row.input, (row, n))
        if count is not None and n != count:
            raise AssertionError('%s yields %d %s, %s %d'
                                 % (row.name, n, row.input.unit, reference.name, count))
        started = clock()
        one_pass(row, given[row.input])
        row.passes = max(1, int(sample_seconds / max(clock() - started, 1e-6)))
    for r in range(rounds):
        for row in table:
            if row.slow and r >= slow_rounds:
                continue
            started = clock()
            for _ in range(row.passes):
                one_pass(row, given[row.input])
            row.times.append((clock() - started) / row.passes)


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2.0


def describe(path):
    n = sum(1 for _ in dralvo.Parser(path))
    size = os.path.getsize(path)
    shown = '%.1f MB' % (size / 1e6) if size >= 1e5 else '%d bytes' % size
    return '%s (%s, %d stanzas)' % (os.path.basename(path), shown, n)


def bench_file(path, rounds, slow_rounds, sample_seconds, large=False):
    """Times every row over the index at `path`; gives the table's lines, the
    ratio lines of the compressed copies and those copies (label, path)."""
    table = rows(large)
    inputs = []
    for row in table:
        if row.input not in inputs:
            inputs.append(row.input)
    table.sort(key=lambda row: inputs.index(row.input))   # stable: dralvo's stays first
    prepared = {}
    for row in table:
        if row.input not in prepared:
            prepared[row.input] = row.input.prepare(SOURCES.path if row.input is SOURCES else path)
    time_rounds(table, rounds, slow_rounds,
                dict((i, given) for i, (given, _) in prepared.items()), sample_seconds)
    label = describe(path)
    base = {}
    floor = [median(row.times) for row in table if row.name == FLOOR_ROW]
    lines = []
    ratios = []
    copies = []
    results = []
    for row in table:
        if not row.times:
            continue   # a slow row with --slow-rounds 0
        m = median(row.times)
        results.append((row, m))
        base.setdefault(row.input, m)   # dralvo's row comes first of each input
        given = prepared[row.input][0]
        shown = row.input.label(given) if row.input.label else label
        to_floor = '%.2f' % (m / floor[0]) if floor and row.input is STANZAS else ''
        lines.append('| %s | %s | %d x %d | %.5f | %.0f | %.2f | %s |'
                     % (shown, row.name, len(row.times), row.passes, m,
                        prepared[row.input][1] / m / 1e6, m / base[row.input], to_floor))
        if row.input.label and row.name == APT_LAZY:
            ratio = base[row.input] / m
            target = RATIO_TARGETS.get(row.input.tag)
            verdict = ('  (target <= %.2f: %s)' % (target, 'holds' if ratio <= target else 'MISSES')
                       if target else '')
            ratios.append('  %-24s %.2f%s' % (row.input.tag, ratio, verdict))
            copies.append((row.input.tag, given))
            if row.input.tag == 'lz4' and STANZAS in base:
                over = base[row.input] / base[STANZAS]
                ratios.append('  lz4 pass / plain pass    %.2f  (target <= %.2f: %s)'
                              % (over, LZ4_OVER_PLAIN_TARGET,
                                 'holds' if over <= LZ4_OVER_PLAIN_TARGET else 'MISSES'))
    summary = []
    if floor:
        summary.append('dralvo / floor %.2f' % (base[STANZAS] / floor[0]))
    medians = dict(((row.input, row.name), median(row.times)) for row in table if row.times)
    for mine, theirs, what in [
            ((STANZAS, 'dralvo.open (lenient): dict per stanza'), (STANZAS, FLOOR_ROW), 'open / floor'),
            ((STANZAS, 'dralvo.open, text=True: dict per stanza'),
             (STANZAS, 'deb822 iter_paragraphs, use_apt_pkg=False'), 'text=True / deb822'),
            ((SOURCES, 'dralvo.open: dict per stanza'), (SOURCES, 'apt_pkg.TagFile: dict per section'),
             'Sources open / apt_pkg dicts'),
            ((SEEKS, 'dralvo.Parser + seek: one stanza each'),
             (SEEKS, 'apt_pkg.TagFile jump: one section each, dict'), 'Parser seek / apt_pkg jump'),
            ((SEEKS, 'dralvo.open + seek: one stanza each'),
             (SEEKS, 'apt_pkg.TagFile jump: one section each, dict'), 'open seek / apt_pkg jump')]:
        if mine in medians and theirs in medians:
            summary.append('%s %.3f' % (what, medians[mine] / medians[theirs]))
    for row in table:
        if row.input is RDEPENDS and row.times and not row.name.startswith('dralvo'):
            summary.append('real job dralvo / %s %.2f'
                           % (row.name.split(':')[0], base[RDEPENDS] / median(row.times)))
    summary = '%s: %s' % (label, '; '.join(summary)) if summary else None
    return lines, ratios, copies, summary, results


# ---- charts ----------------------------------------------------------------

# (input, file name, title): one chart per job.
CHARTS = [
    (STANZAS, 'reading', 'A dict per stanza'),
    (RDEPENDS, 'rdepends', 'A real job: the packages that depend on %s' % TARGET.decode()),
    (DEPENDS, 'depends', 'The package names of every Depends value'),
    (RELATIONS, 'relations', 'Every relation field, parsed'),
    (VERSIONS, 'versions', 'Pairs of versions compared'),
]
DRALVO_COLOUR, FLOOR_COLOUR, PEER_COLOUR = '#1f6fb4', '#a0a0a0', '#e8882a'


def colour(name):
    if name.startswith('dralvo'):
        return DRALVO_COLOUR
    return FLOOR_COLOUR if name == FLOOR_ROW else PEER_COLOUR


def milliseconds(value):
    return '%.0f ms' % value if value >= 100 else '%.3g ms' % value


def finish_chart(pyplot, figure, axes, path, title, note):
    axes.set_xlabel('milliseconds per pass, median (shorter is faster)')
    axes.set_title(title, fontsize=11, loc='left')
    figure.text(0.01, 0.01, note, fontsize=7, color='#555555')
    for side in ('top', 'right'):
        axes.spines[side].set_visible(False)
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    figure.savefig(path, dpi=100)
    pyplot.close(figure)


def bar_chart(pyplot, path, title, note, bars):
    """A horizontal bar per (label, seconds, colour), the first on top, each
    labelled with its time and its ratio to the first."""
    figure, axes = pyplot.subplots(figsize=(9, 1.5 + 0.42 * len(bars)))
    ms = [seconds * 1e3 for _, seconds, _ in bars]
    axes.barh(range(len(bars)), ms, color=[c for _, _, c in bars], height=0.7)
    axes.set_yticks(range(len(bars)))
    axes.set_yticklabels([label for label, _, _ in bars])
    axes.invert_yaxis()
    axes.set_xlim(0, max(ms) * 1.3)
    for y, value in enumerate(ms):
        axes.text(value + max(ms) * 0.01, y, u' %s  (%.2f\u00d7)' % (milliseconds(value), value / ms[0]),
                  va='center', fontsize=8)
    finish_chart(pyplot, figure, axes, path, title, note)


def draw_charts(directory, results, label, rounds):
    """One chart per job of the rows over the large index, and one of the
    compressed copies: dralvo's time beside apt_pkg's lazy walk on each."""
    import matplotlib
    matplotlib.use('Agg')
    from matplotlib import pyplot
    if not os.path.isdir(directory):
        os.makedirs(directory)
    note = '%s; Python %s, %s, median of %d rounds, load average %.1f' % (
        label, sys.version.split()[0], time.strftime('%Y-%m-%d'), rounds, os.getloadavg()[0])
    suffix = ': rdepends %s' % TARGET.decode()
    drawn = []
    for input, name, title in CHARTS:
        bars = [(row.name[:-len(suffix)] if row.name.endswith(suffix) else row.name, m,
                 colour(row.name)) for row, m in results if row.input is input]
        if len(bars) > 1:
            bar_chart(pyplot, os.path.join(directory, name + '.png'), title, note, bars)
            drawn.append(name + '.png')
    bars = []
    for row, m in results:
        if row.input.label:
            bars.append(('%s: %s' % (row.input.tag, 'dralvo' if row.name.startswith('dralvo')
                                     else 'apt_pkg'), m, colour(row.name)))
    bars.sort(key=lambda bar: [c[0] for c in COMPRESSED].index(bar[0].split(': ')[0]))
    if bars:
        figure_path = os.path.join(directory, 'compressed.png')
        compressed_chart(pyplot, figure_path, note, bars)
        drawn.append('compressed.png')
    return drawn


def compressed_chart(pyplot, path, note, bars):
    """dralvo's dicts and apt_pkg's lazy walk side by side for each copy."""
    tags = []
    for label, _, _ in bars:
        tag = label.split(': ')[0]
        if tag not in tags:
            tags.append(tag)
    figure, axes = pyplot.subplots(figsize=(9, 1.7 + 0.6 * len(tags)))
    height = 0.38
    top = max(m for _, m, _ in bars) * 1e3
    names = {'dralvo': 'dralvo.Parser: dict per stanza', 'apt_pkg': APT_LAZY}
    for label, m, c in bars:
        tag, who = label.split(': ')
        y = tags.index(tag) + (-height / 2 if who == 'dralvo' else height / 2)
        axes.barh(y, m * 1e3, height=height, color=c, label=names[who])
        axes.text(m * 1e3 + top * 0.01, y, ' ' + milliseconds(m * 1e3), va='center', fontsize=8)
    axes.set_yticks(range(len(tags)))
    axes.set_yticklabels(tags)
    axes.invert_yaxis()
    axes.set_xlim(0, top * 1.25)
    handles, labels = axes.get_legend_handles_labels()
    unique = dict(zip(labels, handles))
    axes.legend(list(unique.values()), list(unique.keys()), loc='best', fontsize=8)
    finish_chart(pyplot, figure, axes, path,
                 'Compressed copies of the index, decompression included', note)


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--file', help='the large index to time (default: apt\'s main list)')
    parser.add_argument('--sources', help='the Sources list to time (default: the corpus\'s)')
    parser.add_argument('--rounds', type=int, default=9)
    parser.add_argument('--slow-rounds', type=int, default=3,
                        help='rounds of the python-debian rows over the large index (0: none)')
    parser.add_argument('--prepare', metavar='OUT', help='write the large index to OUT and stop')
    parser.add_argument('--smoke', action='store_true', help='one round over bench/smoke.Packages')
    parser.add_argument('--charts', metavar='DIR',
                        help='draw a chart per job over the large index into DIR (matplotlib)')
    parser.add_argument('--memory-child', metavar='FILE', help=argparse.SUPPRESS)
    parser.add_argument('--buffer-memory-child', metavar='FILE', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        memory_child(args.memory_child)
        return 0
    if args.buffer_memory_child:
        buffer_memory_child(args.buffer_memory_child)
        return 0
    if args.prepare:
        print(prepare_large_index(args.prepare))
        return 0

    tmpdir = tempfile.mkdtemp(prefix='dralvo-bench-')
    WORK['dir'] = tmpdir
    try:
        if args.smoke:
            large, source, rounds, slow_rounds, sample_seconds = SMOKE, 'the smoke file', 1, 1, 0
        else:
            large, source = args.file, 'given'
            if not large:
                large = os.path.join(tmpdir, 'Packages')
                source = prepare_large_index(large)
            rounds, slow_rounds, sample_seconds = args.rounds, args.slow_rounds, 0.05
        SOURCES.path = None if args.smoke else (args.sources or corpus_sources())
        files = [(large, slow_rounds)]
        if not args.smoke and os.path.exists(STATUS):
            files.append((STATUS, rounds))

        print('Python %s, dralvo from %s' % (sys.version.split()[0], os.path.dirname(dralvo.__file__)))
        print('Large index: %s' % source)
        lines = []
        ratios = []
        copies = []
        summaries = []
        charts = []
        for path, slow in files:
            found, found_ratios, found_copies, summary, results = bench_file(
                path, rounds, slow, sample_seconds, large=path == large)
            if args.charts and path == large:
                charts = draw_charts(args.charts, results, describe(path), rounds)
            lines += found
            ratios += found_ratios
            copies += found_copies
            if summary:
                summaries.append(summary)
        print()
        print('| file | parser | rounds x passes | median s per pass | MB/s | time / dralvo '
              '| time / floor |')
        print('|---|---|--:|--:|--:|--:|--:|')
        print('\n'.join(lines))
        if ratios:
            print()
            print('dralvo dicts / apt_pkg.TagFile lazy walk, same compressed file:')
            print('\n'.join(ratios))
        print()
        for summary in summaries:
            print(summary)
        print()
        show_memory(large)
        if copies and not args.smoke:
            print()
            show_compressed_memory(copies, large)
        if charts:
            print()
            print('Charts in %s: %s' % (args.charts, ', '.join(charts)))
    finally:
        shutil.rmtree(tmpdir)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
