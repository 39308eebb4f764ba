"""The rows: what each peer does in one pass over an Input.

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
try:
    from itertools import imap   # Python 2: a lazy map
except ImportError:
    imap = map

import dralvo

import skips   # the test suite's

from .baselines import pure_python_parse_depends, pure_python_stanzas
from .copies import COMPRESSED, compressed_copy
from .inputs import (DEPENDS, JOB_FIELDS, RDEPENDS, RELATIONS, SEEKS, SOURCES, STANZAS, TARGET,
                     VERSIONS, Input)


def jumps(make):
    """A SEEKS pass of the parser `make(path)` gives."""
    def run(given):
        path, offsets = given
        index = make(path)
        for at in offsets:
            index.seek(at)
            yield next(index)
    return run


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
DECODER_ROW = 'dralvo_floor.decode: the decoder alone, %s, 1 MiB rooms'


def decoder_rows(copies):
    """The parser's decoder alone over each copy (dralvo_floor.decode), with
    gzip's fast inflate and with zlib's: what the copy's pass overlaps with
    the reading."""
    import dralvo_floor
    found = []
    for copy in copies:
        decoded = Input('decoded bytes', copy.prepare, lambda size: size, label=copy.label)
        decoded.decodes = copy
        found += [Row(DECODER_ROW % dralvo.gzip_inflate, decoded, lambda path: [dralvo_floor.decode(path)]),
                  Row(DECODER_ROW % 'zlib', decoded, lambda path: [dralvo_floor.decode(path, 1)])]
    return found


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
        found += decoder_rows([i for i in packed if i.tag == 'gz'])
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
