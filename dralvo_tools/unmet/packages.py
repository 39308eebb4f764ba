"""The versions of the unmet report's index files, copies of one version merged as
apt merges them (the same version, size, Multi-Arch and version hash), and
the tables of what can satisfy a relation: real versions per architecture,
Multi-Arch: foreign and allowed ones, and Provides.
"""
import dralvo

# Fields apt's version hash covers: copies of a version merge only when it agrees.
HASHED = (b'Installed-Size', b'Depends', b'Pre-Depends', b'Conflicts', b'Breaks', b'Replaces')
LOWER = bytes(bytearray(range(65))) + b'abcdefghijklmnopqrstuvwxyz' + bytes(bytearray(range(91, 256)))


class InputError(Exception):
    """A problem in one input file: reported as one line, exit status 2."""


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


def text(b):
    return b.decode('utf-8', 'replace')
