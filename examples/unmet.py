#!/usr/bin/env python
"""Lists the relations that no package in a set of index files satisfies, in
the format of `apt-cache unmet`.

usage: unmet.py [-i] [--architectures NATIVE[,FOREIGN...]] [--timings] [INDEX_FILE...]

Without files it reads every Packages list apt holds for its sources (as
apt stores them, compressed or not; apt_sources.py finds them) and then
dpkg's status file. -i reports Depends and
Pre-Depends only. The architectures are dpkg's unless --architectures names
them (the native one first).

Packages come in name order (apt uses the order of its hash table). Where
apt's answer depends on the order it reads things in, this decides on the
whole set: apt can leave x:all, or a name provided by a Multi-Arch: foreign
package, unmet when a relation naming it comes before the package itself.
Field names are matched as written (apt ignores their case), and a version
dpkg refuses is an error here, as a relation apt cannot parse is for apt.
"""
from __future__ import print_function

import argparse
import errno
import functools
import gc
import os
import subprocess
import sys
import time

import dralvo

import apt_sources

PY3 = sys.version_info[0] >= 3
STATUS = '/var/lib/dpkg/status'

# The order apt keeps relation fields in; a group left open by a trailing
# '|' continues in the next one present.
APT_FIELD_ORDER = (b'Pre-Depends', b'Depends', b'Conflicts', b'Breaks', b'Recommends',
                   b'Suggests', b'Replaces', b'Enhances')
PARSED_FIELDS = APT_FIELD_ORDER + (b'Provides',)
READ_FIELDS = PARSED_FIELDS + (b'Package', b'Version', b'Architecture', b'Multi-Arch', b'Size',
                               b'Installed-Size')
REPORTED = (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances')
IMPORTANT = (b'Pre-Depends', b'Depends')
LABELS = {b'Pre-Depends': b'PreDepends'}
# Fields apt's version hash covers: copies of a version merge only when it agrees.
HASHED = (b'Installed-Size', b'Depends', b'Pre-Depends', b'Conflicts', b'Breaks', b'Replaces')
PRINTED_OP = {b'<<': b'<', b'>>': b'>', b'<=': b'<=', b'>=': b'>=', b'=': b'='}
SATISFIED_BY = {
    b'<<': lambda c: c < 0, b'<=': lambda c: c <= 0, b'=': lambda c: c == 0,
    b'>=': lambda c: c >= 0, b'>>': lambda c: c > 0,
}
LOWER = bytes(bytearray(range(65))) + b'abcdefghijklmnopqrstuvwxyz' + bytes(bytearray(range(91, 256)))


class InputError(Exception):
    """A problem in one input file: reported as one line, exit status 1."""


def crc16_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16 = crc16_table()


def hashed_text(stanza):
    """What apt's version hash covers: the relation fields with white space,
    '=' and "0:" left out (dpkg rewrites those) and letters in lower case."""
    return b''.join(stanza.get(name, b'').translate(LOWER, b' \t\n\r\f\v=').replace(b'0:', b'')
                    for name in HASHED)


def crc16(data):
    crc = 0xffff
    for c in bytearray(data):
        crc = (crc >> 8) ^ CRC16[(crc ^ c) & 0xff]
    return crc


class Version(object):
    """One version of a package: the first copy's stanza stands for all."""
    __slots__ = ('name', 'arch', 'version', 'stanza', 'path', 'hashed')

    def __init__(self, name, arch, version, stanza, path):
        self.name, self.arch, self.version = name, arch, version
        self.stanza, self.path = stanza, path
        self.hashed = None

    def size(self):
        try:
            return int(self.stanza.get(b'Size', b'0'))
        except ValueError:
            return 0

    def multi_arch(self):
        value = field(self.stanza, b'Multi-Arch')
        if value not in (b'same', b'foreign', b'allowed') or (
                value == b'same' and self.arch == b'all'):
            value = b'no'
        return value, self.arch == b'all'

    def hashed_text(self):
        if self.hashed is None:
            self.hashed = hashed_text(self.stanza)
        return self.hashed

    def same_hash(self, other):
        """Whether apt's version hashes (a CRC-16 of the hashed text) agree."""
        mine, theirs = self.stanza, other.stanza
        if all(mine.get(name) == theirs.get(name) for name in HASHED):
            return True     # the usual copy: the same text, so the same hash
        mine, theirs = self.hashed_text(), other.hashed_text()
        return mine == theirs or crc16(mine) == crc16(theirs)


def field(stanza, name):
    value = stanza.get(name)
    return value.strip() if value is not None else b''


def same_version(old, new):
    """apt's test for a second copy of a known version."""
    if old.version != new.version and dralvo.version_compare(old.version, new.version):
        return False
    old_size, new_size = old.size(), new.size()
    if old_size and new_size and old_size != new_size:
        return False
    return old.multi_arch() == new.multi_arch() and old.same_hash(new)


class PackageSet(object):
    """Every version of every package in the files read, copies merged as apt
    merges them, and the tables that say what satisfies a relation."""

    def __init__(self, native, foreign):
        self.native = native
        self.configured = set([native] + list(foreign))
        self.packages = {}      # (name, arch) -> [Version], in the order first seen
        self.kept = []          # every Version above, in the order read
        self.real = {}          # arch -> name -> the version strings of the above
        self.special = []       # the Versions with Multi-Arch or Provides, in the order read

    def add_file(self, path, stanzas):
        packages, kept, real, special = self.packages, self.kept, self.real, self.special
        native = self.native
        compare = dralvo.version_compare
        for stanza in stanzas:
            try:
                name = stanza[b'Package']
                version = stanza[b'Version'].strip()
                arch = stanza[b'Architecture'].strip()
            except KeyError:
                if b'Package' not in stanza:
                    raise InputError('%s: stanza without a Package field' % path)
                version = field(stanza, b'Version')
                arch = field(stanza, b'Architecture') or b'none'
            if not version:
                continue
            try:
                compare(version, version)
            except ValueError as e:
                raise InputError('%s: package %s: invalid version %s: %s'
                                 % (path, text(name.strip()), text(version), e))
            name = name.strip().lower()   # ASCII letters only, as apt folds them
            of = native if arch == b'all' else arch
            key = (name, of)
            new = Version(name, arch, version, stanza, path)
            known = packages.get(key)
            by_name = real.get(of)
            if by_name is None:
                by_name = real[of] = {}
            if known is None:
                packages[key] = [new]
                by_name[name] = [version]
            elif any(same_version(old, new) for old in known):
                continue    # a copy of a known version: the first stands for it
            else:
                known.append(new)
                by_name[name].append(version)
            kept.append(new)
            if b'Multi-Arch' in stanza or b'Provides' in stanza:
                special.append(new)

    def index(self, relations):
        """Builds the tables the checks look targets up in."""
        real_foreign = {}           # name -> versions of Multi-Arch: foreign packages
        real_allowed = {}           # name -> versions of Multi-Arch: allowed packages
        provided = {}               # arch -> name -> provided versions (None: unversioned)
        provided_foreign = {}       # name -> the same, by Multi-Arch: foreign packages
        provided_any = {}           # name -> the same, for name:any
        native, configured = self.native, self.configured
        for v in self.special:
            name, stanza = v.name, v.stanza
            arch = native if v.arch == b'all' else v.arch
            kind = stanza.get(b'Multi-Arch')
            if kind is not None:
                kind = kind.strip()
            # Only a configured architecture stands in for the others.
            foreign = kind == b'foreign' and arch in configured
            if foreign:
                real_foreign.setdefault(name, []).append(v.version)
            elif kind == b'allowed':
                real_allowed.setdefault(name, []).append(v.version)
            value = stanza.get(b'Provides')
            if value is None:
                continue
            for group in relations(value, v, b'Provides'):
                for p in group:
                    if p.op == b'=':
                        version = p.version
                    elif p.op:
                        continue    # apt ignores other provided relations
                    else:
                        version = None
                    q = p.archqual
                    if q == b'any':
                        provided_any.setdefault(p.name, []).append(version)
                        continue
                    target = arch if not q else native if q == b'native' else q
                    by_name = provided.get(target)
                    if by_name is None:
                        by_name = provided[target] = {}
                    by_name.setdefault(p.name, []).append(version)
                    if q:
                        continue
                    if foreign:
                        provided_foreign.setdefault(p.name, []).append(version)
                    elif kind == b'allowed':
                        provided_any.setdefault(p.name, []).append(version)
        self.real_foreign, self.real_allowed = real_foreign, real_allowed
        self.provided, self.provided_foreign = provided, provided_foreign
        self.provided_any = provided_any
        self.unqualified_tables = {}

    def of_arch(self, table, arch, name):
        """The versions of `name` in `table` (real or provided) for `arch`."""
        by_name = table.get(arch)
        return by_name.get(name) if by_name is not None else None

    def unqualified(self, arch):
        """name -> the versions that can meet an unqualified relation of a
        package of `arch`: real and provided ones of that architecture, and
        those of Multi-Arch: foreign packages (None: provided unversioned)."""
        table = self.unqualified_tables.get(arch)
        if table is None:
            # The real versions' lists are shared, not copied: a name that
            # gains more gets a list of its own.
            table = self.unqualified_tables[arch] = dict(self.real.get(arch, ()))
            for by_name in (self.provided.get(arch, {}), self.real_foreign, self.provided_foreign):
                for name, versions in by_name.items():
                    known = table.get(name)
                    table[name] = versions if known is None else known + versions
        return table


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


def text(b):
    return b.decode('utf-8', 'replace')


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


def newest_first(versions):
    return sorted(versions, key=functools.cmp_to_key(
        lambda a, b: dralvo.version_compare(b.version, a.version)))


def report(packages, relations, reported):
    """The report's lines, per version: its header, then its unmet groups.
    One pass over the versions in the order read (the order their stanzas
    lie in memory) checks each distinct value once and picks the versions
    with an unmet group, or a field that does not parse by itself; only
    those are then put in the report's order."""
    checker = Checker(packages, relations)
    native = packages.native
    labels = dict((name, b' ' + LABELS.get(name, name) + b': ') for name in reported)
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
                lines = fields_one_by_one(v, relations, labels, unmet)
            else:
                lines = [labels[field_name] + printed + b'\n' for field_name in reported
                         if field_name in stanza for printed in known[stanza[field_name]]]
            if lines:
                header = name if arch == native else name + b':' + arch
                out.append(b'Package ' + header + b' version ' + v.version
                           + b' has an unmet dep:\n')
                out.extend(lines)
    return out


def fields_one_by_one(v, relations, labels, unmet):
    """The lines of a version with a field that does not parse by itself: an
    error, or a group left open by a trailing '|' that goes on in the next
    field."""
    lines = []
    for name, value, groups in relations.fields(v):
        label = labels.get(name)
        if label is not None:
            for printed in unmet(value, groups):
                lines.append(label + printed + b'\n')
    return lines


def plain_environment():
    # apt's and dpkg's tools are not built for a sanitizer runtime a caller
    # may preload.
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


def run_quiet(argv):
    out = subprocess.check_output(argv, env=plain_environment())
    return (out.decode() if PY3 else out).split()


def default_files():
    """apt's Packages lists that apt holds, in its order (those `apt-get
    indextargets` names), then dpkg's status file."""
    try:
        config = apt_sources.AptConfig.from_apt(plain_environment())
        targets = apt_sources.index_targets(config)
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
        targets = []
    return [t.list_file for t in targets if t.created_by == 'Packages' and t.exists] + [STATUS]


def architectures(option):
    if option:
        archs = [a.encode('ascii') for a in option.split(',') if a]
        return archs[0], archs[1:]
    native = run_quiet(['dpkg', '--print-architecture'])
    foreign = run_quiet(['dpkg', '--print-foreign-architectures'])
    return native[0].encode('ascii'), [a.encode('ascii') for a in foreign]


def read_index(path):
    """The stanzas of an index file, compressed or not, with the fields read."""
    return list(dralvo.open(path, fields=READ_FIELDS))


def write_all(chunks):
    """Writes the report; a reader that stops early ends it quietly."""
    out = sys.stdout.buffer if PY3 else sys.stdout
    try:
        out.write(b''.join(chunks))
        out.flush()
    except IOError as e:
        if e.errno != errno.EPIPE:
            raise
        # Nothing more can reach the reader; keep the exit flush from failing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)


def main(argv):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(argv[0]),
        description='Relations no package in the index files satisfies, as apt-cache unmet '
                    'prints them.')
    parser.add_argument('-i', dest='important', action='store_true',
                        help='only Depends and Pre-Depends')
    parser.add_argument('--architectures', metavar='NATIVE[,FOREIGN...]',
                        help="the native architecture, then the foreign ones "
                             "(default: dpkg's)")
    parser.add_argument('--timings', action='store_true',
                        help='print where the time went to stderr')
    parser.add_argument('files', nargs='*', metavar='INDEX_FILE',
                        help="index files (default: apt's Packages lists, then dpkg's status)")
    args = parser.parse_args(argv[1:])
    prog = parser.prog
    # Everything made here lives to the end and holds no cycles: collecting
    # would only walk the growing heap again and again.
    gc.disable()

    return report_files(prog, args, time.time())


def report_files(prog, args, started):
    timings = {}
    try:
        native, foreign = architectures(args.architectures)
    except (OSError, subprocess.CalledProcessError, IndexError):
        print('%s: cannot ask dpkg for the architectures; use --architectures' % prog,
              file=sys.stderr)
        return 1
    relations = RelationReader()
    files = args.files or default_files()
    listed = time.time()

    packages = PackageSet(native, foreign)
    path = None
    try:
        for path in files:
            packages.add_file(path, read_index(path))
        packages.index(relations)
        indexed = time.time()
        provides_time = relations.parse_time
        out = report(packages, relations, IMPORTANT if args.important else REPORTED)
    except (IOError, OSError) as e:
        print('%s: %s: %s' % (prog, e.filename or path, e.strerror), file=sys.stderr)
        return 1
    except RuntimeError as e:
        print('%s: %s: not a valid index file: %s' % (prog, path, e), file=sys.stderr)
        return 1
    except MemoryError:
        print('%s: %s: not enough memory to read it' % (prog, path), file=sys.stderr)
        return 1
    except InputError as e:
        print('%s: %s' % (prog, e), file=sys.stderr)
        return 1
    write_all(out)
    if args.timings:
        # Relations are parsed while reading (Provides) and while checking.
        timings['listing'] = listed - started
        timings['reading'] = indexed - listed - provides_time
        timings['relations'] = relations.parse_time
        timings['checking'] = time.time() - indexed - (relations.parse_time - provides_time)
        print('timings (s): ' + ', '.join('%s %.3f' % (k, timings[k]) for k in
                                          ('listing', 'reading', 'relations', 'checking')),
              file=sys.stderr)
    return 0


if __name__ == '__main__':
    status = main(sys.argv)
    # Everything is written: what is left is freeing the heap one object at a
    # time, a fifth of the run, with nothing to clean up by it.
    try:
        sys.stdout.flush()
    except IOError:
        status = status or 1
    sys.stderr.flush()
    os._exit(status)
