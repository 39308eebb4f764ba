#!/usr/bin/env python
"""Lists the relations that no package in a set of index files satisfies, in
the format of `apt-cache unmet`.

usage: unmet.py [-i] [--architectures NATIVE[,FOREIGN...]] [--timings] [INDEX_FILE...]

Without files it reads every Packages list apt knows (as apt stores them,
compressed or not) and then dpkg's status file. -i reports Depends and
Pre-Depends only.
"""
from __future__ import print_function

import argparse
import errno
import functools
import os
import subprocess
import sys
import tempfile
import time

import dralvo

PY3 = sys.version_info[0] >= 3
STATUS = '/var/lib/dpkg/status'
APT_HELPER = '/usr/lib/apt/apt-helper'

# The order apt keeps relation fields in; a group left open by a trailing
# '|' continues in the next one present.
APT_FIELD_ORDER = (b'Pre-Depends', b'Depends', b'Conflicts', b'Breaks', b'Recommends',
                   b'Suggests', b'Replaces', b'Enhances')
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
COMPRESSED = ('.lz4', '.gz', '.xz', '.bz2', '.lzma', '.zst')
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


def version_hash(stanza):
    """apt's hash of a version's relations: white space, '=' and "0:" are
    left out (dpkg rewrites those) and letters fold to lower case."""
    crc = 0xffff
    for field in HASHED:
        value = stanza.get(field)
        if not value:
            continue
        data = bytearray(value.translate(LOWER, b' \t\n\r\f\v='))
        i, end = 0, len(data)
        while i < end:
            c = data[i]
            if c == 0x30 and i + 1 < end and data[i + 1] == 0x3a:
                i += 2
                continue
            crc = (crc >> 8) ^ CRC16[(crc ^ c) & 0xff]
            i += 1
    return crc


class Version(object):
    __slots__ = ('name', 'arch', 'version', 'size', 'multiarch', 'stanza', 'path', 'hash')

    def __init__(self, name, arch, version, size, multiarch, stanza, path):
        self.name, self.arch, self.version = name, arch, version
        self.size, self.multiarch, self.stanza, self.path = size, multiarch, stanza, path
        self.hash = None

    def same_hash(self, other):
        if self.hash is None:
            self.hash = version_hash(self.stanza)
        if other.hash is None:
            other.hash = version_hash(other.stanza)
        return self.hash == other.hash


def field(stanza, name):
    value = stanza.get(name)
    return value.strip() if value is not None else b''


def multi_arch(stanza, arch):
    value = field(stanza, b'Multi-Arch')
    if value not in (b'same', b'foreign', b'allowed') or (value == b'same' and arch == b'all'):
        value = b'no'
    return value, arch == b'all'


def read_size(stanza):
    try:
        return int(stanza.get(b'Size', b'0'))
    except ValueError:
        return 0


class PackageSet(object):
    """Every version of every package in the files read, copies merged as apt
    merges them, and what satisfies a relation."""

    def __init__(self, native, foreign):
        self.native = native
        self.configured = set([native] + list(foreign))
        self.packages = {}      # (name, arch) -> [Version], in the order first seen
        self.order = []

    def arch_of(self, arch):
        return self.native if arch == b'all' else arch

    def add_file(self, path, parser):
        packages = self.packages
        for stanza in parser:
            name = stanza.get(b'Package')
            if name is None:
                if not stanza:
                    continue
                raise InputError('%s: stanza without a Package field' % path)
            version = field(stanza, b'Version')
            if not version:
                continue
            try:
                dralvo.version_compare(version, version)
            except ValueError as e:
                raise InputError('%s: package %s: invalid version %s: %s'
                                 % (path, text(name.strip()), text(version), e))
            name = name.strip().translate(LOWER)
            arch = field(stanza, b'Architecture') or b'none'
            key = (name, self.arch_of(arch))
            new = Version(name, arch, version, read_size(stanza), multi_arch(stanza, arch),
                          stanza, path)
            known = packages.get(key)
            if known is None:
                packages[key] = [new]
                self.order.append(key)
            elif not any(self.same_version(old, new) for old in known):
                known.append(new)

    @staticmethod
    def same_version(old, new):
        if old.version != new.version and dralvo.version_compare(old.version, new.version):
            return False
        if old.size and new.size and old.size != new.size:
            return False
        return old.multiarch == new.multiarch and old.same_hash(new)

    def index(self, relations):
        """Builds the tables the checks look targets up in."""
        self.real = {}              # (name, arch) -> versions
        self.real_foreign = {}      # name -> versions of Multi-Arch: foreign packages
        self.real_allowed = {}      # name -> versions of Multi-Arch: allowed packages
        self.provided = {}          # (name, arch) -> provided versions (None: unversioned)
        self.provided_foreign = {}  # name -> the same, by Multi-Arch: foreign packages
        self.provided_any = {}      # name -> the same, for name:any
        native = self.native
        for key in self.order:
            name, arch = key
            versions = self.packages[key]
            self.real[key] = [v.version for v in versions]
            for v in versions:
                kind = v.multiarch[0]
                # Only a configured architecture stands in for the others.
                foreign = kind == b'foreign' and arch in self.configured
                if foreign:
                    self.real_foreign.setdefault(name, []).append(v.version)
                elif kind == b'allowed':
                    self.real_allowed.setdefault(name, []).append(v.version)
                value = v.stanza.get(b'Provides')
                if value is None:
                    continue
                for group in relations(value, v, b'Provides'):
                    for p in group:
                        if p.op == b'=':
                            provided = p.version
                        elif p.op:
                            continue    # apt ignores other provided relations
                        else:
                            provided = None
                        if p.archqual == b'any':
                            self.provided_any.setdefault(p.name, []).append(provided)
                            continue
                        if p.archqual:
                            target = native if p.archqual == b'native' else p.archqual
                            self.provided.setdefault((p.name, target), []).append(provided)
                            continue
                        self.provided.setdefault((p.name, arch), []).append(provided)
                        if foreign:
                            self.provided_foreign.setdefault(p.name, []).append(provided)
                        elif kind == b'allowed':
                            self.provided_any.setdefault(p.name, []).append(provided)


def meets(versions, op, wanted):
    if not op:
        return bool(versions)
    test = SATISFIED_BY[op]
    compare = dralvo.version_compare
    for v in versions:
        if v is not None and test(compare(v, wanted)):
            return True
    return False


class Checker(object):
    """Decides, once per relation and architecture, whether anything satisfies it."""

    def __init__(self, packages):
        self.p = packages
        self.memo = {}

    def alternatives(self, rel, arch):
        """The alternatives apt checks for one written alternative, as
        (kind, name, arch, printed): a depender of an architecture that is
        not configured reads name:any as name:any | name:ARCH."""
        q = rel.archqual
        if not q:
            return ((b'', rel.name, arch),)
        if q == b'any':
            if arch in self.p.configured:
                return ((b'any', rel.name, None),)
            return ((b'any', rel.name, None), (b'', rel.name, arch))
        if q == b'all':
            return ((b'all', rel.name, self.p.native),)
        return ((b'arch', rel.name, self.p.native if q == b'native' else q),)

    def satisfied(self, kind, name, arch, op, wanted):
        key = (kind, name, arch, op, wanted)
        found = self.memo.get(key)
        if found is not None:
            return found
        p = self.p
        if kind == b'any':
            found = (meets(p.real_allowed.get(name, ()), op, wanted)
                     or meets(p.provided_any.get(name, ()), op, wanted))
        elif kind == b'all':
            found = meets(p.real.get((name, arch), ()), op, wanted)
        else:
            found = (meets(p.real.get((name, arch), ()), op, wanted)
                     or meets(p.provided.get((name, arch), ()), op, wanted))
            if not found and not kind:
                found = (meets(p.real_foreign.get(name, ()), op, wanted)
                         or meets(p.provided_foreign.get(name, ()), op, wanted))
        self.memo[key] = found
        return found

    def printed(self, kind, name, arch, rel):
        if kind == b'any':
            out = name + b':any'
        elif kind == b'all':
            out = name + b':all'
        elif kind or arch != self.p.native:
            out = name + b':' + arch
        else:
            out = name
        if rel.op:
            out += b' (' + PRINTED_OP[rel.op] + b' ' + rel.version + b')'
        return out

    def unmet_group(self, group, arch):
        """The printed group, or None when one alternative is met."""
        printed = []
        for rel in group:
            for kind, name, target in self.alternatives(rel, arch):
                if self.satisfied(kind, name, target, rel.op, rel.version):
                    return None
                printed.append(self.printed(kind, name, target, rel))
        return b' | '.join(printed)


def text(b):
    return b.decode('utf-8', 'replace')


class RelationReader(object):
    """parse_relations once per distinct value; errors name the file."""

    def __init__(self):
        self.cache = {}

    def __call__(self, value, version, field_name):
        groups = self.cache.get(value)
        if groups is None:
            try:
                groups = dralvo.parse_relations(value)
            except ValueError as e:
                raise InputError('%s: package %s version %s: %s: %s'
                                 % (version.path, text(version.name), text(version.version),
                                    text(field_name), e))
            if (b'[' in value or b'<' in value) and any(
                    r.arches or r.profiles for group in groups for r in group):
                # apt refuses these outside source packages, and so fails.
                raise InputError('%s: package %s version %s: %s: architecture restrictions '
                                 'and build profiles belong to source packages'
                                 % (version.path, text(version.name), text(version.version),
                                    text(field_name)))
            self.cache[value] = groups
        return groups

    def fields(self, version):
        """(field, groups) in apt's order, a trailing '|' carried over."""
        stanza = version.stanza
        out = []
        carried = None
        for name in APT_FIELD_ORDER:
            value = stanza.get(name)
            if value is None:
                continue
            open_group = value.rstrip().endswith(b'|')
            if open_group:
                value = value.rstrip()[:-1]
            groups = self(value, version, name)
            if carried is not None:
                groups = [carried + groups[0]] + groups[1:] if groups else [carried]
                carried = None
            if open_group:
                if not groups:
                    raise InputError('%s: package %s version %s: %s: empty alternative'
                                     % (version.path, text(version.name),
                                        text(version.version), text(name)))
                carried = groups[-1]
                groups = groups[:-1]
            out.append((name, groups))
        if carried is not None:
            raise InputError('%s: package %s version %s: the last relation field ends in "|"'
                             % (version.path, text(version.name), text(version.version)))
        return out


def newest_first(versions):
    return sorted(versions, key=functools.cmp_to_key(
        lambda a, b: dralvo.version_compare(b.version, a.version)))


def report(packages, relations, reported, timings):
    """The report's lines, per version: its header, then its unmet groups."""
    started = time.time()
    parsed = []
    for key in packages.order:
        for v in packages.packages[key]:
            parsed.append((v, relations.fields(v)))
    timings['relations'] += time.time() - started

    started = time.time()
    checker = Checker(packages)
    unmet_lines = {}
    for v, fields in parsed:
        arch = packages.arch_of(v.arch)
        lines = []
        for name, groups in fields:
            if name not in reported:
                continue
            label = b' ' + LABELS.get(name, name) + b': '
            for group in groups:
                printed = checker.unmet_group(group, arch)
                if printed is not None:
                    lines.append((REPORTED.index(name), label + printed + b'\n'))
        if lines:
            lines.sort(key=lambda line: line[0])
            unmet_lines[id(v)] = [line for _, line in lines]
    out = []
    for key in sorted(packages.order):
        name, arch = key
        shown = name if arch == packages.native else name + b':' + arch
        versions = packages.packages[key]
        for v in newest_first(versions) if len(versions) > 1 else versions:
            lines = unmet_lines.get(id(v))
            if lines:
                out.append(b'Package ' + shown + b' version ' + v.version
                           + b' has an unmet dep:\n')
                out.extend(lines)
    timings['checking'] += time.time() - started
    return out


def run_quiet(argv):
    env = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')
    out = subprocess.check_output(argv, env=env)
    return (out.decode() if PY3 else out).split()


def default_files():
    try:
        lists = run_quiet(['apt-get', 'indextargets', '--format', '$(FILENAME)',
                           'Created-By: Packages'])
    except (OSError, subprocess.CalledProcessError):
        lists = []
    return [f for f in lists if os.path.exists(f)] + [STATUS]


def architectures(option):
    if option:
        archs = [a.encode('ascii') for a in option.split(',') if a]
        return archs[0], archs[1:]
    native = run_quiet(['dpkg', '--print-architecture'])
    foreign = run_quiet(['dpkg', '--print-foreign-architectures'])
    return native[0].encode('ascii'), [a.encode('ascii') for a in foreign]


def open_index(path, scratch):
    """A parser over the file; a compressed file this build of dralvo cannot
    read is decompressed by apt into a scratch file first."""
    name = path.encode() if PY3 else path
    try:
        return dralvo.Parser(name)
    except RuntimeError:
        if not path.endswith(COMPRESSED) or not os.path.exists(APT_HELPER):
            raise
    plain = os.path.join(scratch, '%d' % len(os.listdir(scratch)))
    with open(plain, 'wb') as out:
        if subprocess.call([APT_HELPER, 'cat-file', path], stdout=out) != 0:
            raise InputError('%s: cannot decompress' % path)
    return dralvo.Parser(plain.encode() if PY3 else plain)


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
    timings = dict((k, 0.0) for k in ('listing', 'reading', 'relations', 'checking'))

    started = time.time()
    try:
        native, foreign = architectures(args.architectures)
    except (OSError, subprocess.CalledProcessError, IndexError):
        print('%s: cannot ask dpkg for the architectures; use --architectures' % prog,
              file=sys.stderr)
        return 1
    files = args.files or default_files()
    timings['listing'] = time.time() - started

    scratch = tempfile.mkdtemp(prefix='unmet-')
    try:
        started = time.time()
        packages = PackageSet(native, foreign)
        relations = RelationReader()
        path = None
        try:
            for path in files:
                packages.add_file(path, open_index(path, scratch))
            packages.index(relations)
            timings['reading'] = time.time() - started
            out = report(packages, relations, IMPORTANT if args.important else REPORTED,
                         timings)
        except (IOError, OSError) as e:
            print('%s: %s: %s' % (prog, e.filename or path, e.strerror), file=sys.stderr)
            return 1
        except RuntimeError as e:
            print('%s: %s: not a valid index file: %s' % (prog, path, e), file=sys.stderr)
            return 1
        except InputError as e:
            print('%s: %s' % (prog, e), file=sys.stderr)
            return 1
    finally:
        for name in os.listdir(scratch):
            os.remove(os.path.join(scratch, name))
        os.rmdir(scratch)
    started = time.time()
    write_all(out)
    timings['checking'] += time.time() - started
    if args.timings:
        print('timings (s): ' + ', '.join('%s %.3f' % (k, timings[k]) for k in
                                          ('listing', 'reading', 'relations', 'checking')),
              file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
