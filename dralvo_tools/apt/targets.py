"""apt's index targets: every list a source fetches (from the index target
templates of apt's configuration), where apt keeps it and its Release, and
whether that Release offers it. Python 2.7 and 3.
"""
import os

from .config import AptConfig, read_text, string_to_bool
from .filenames import uri_to_filename
from .source_lists import read_sources


class Release(object):
    """What a Release or InRelease file says about the lists it offers: its
    fields ({lower-case name: value}) and the size of each file its
    checksum tables name."""

    TABLES = ('md5sum', 'sha1', 'sha256', 'sha512')

    def __init__(self, text):
        if text.startswith('-----BEGIN PGP SIGNED MESSAGE-----'):
            # The armour headers end at the first empty line.
            text = text.split('\n\n', 1)[1] if '\n\n' in text else ''
        self.fields, self.sizes = {}, {}
        name = None
        for line in text.split('\n'):
            if not line.strip() or line.startswith('-----BEGIN PGP SIGNATURE'):
                break
            if line[0] in ' \t':
                if name in self.TABLES:
                    parts = line.split()
                    if len(parts) == 3 and parts[1].isdigit():
                        self.sizes[parts[2]] = int(parts[1])
                elif name is not None:
                    self.fields[name] += '\n' + line.strip()
                continue
            name, colon, value = line.partition(':')
            name = name.strip().lower() if colon else None
            if name is not None:
                self.fields[name] = value.strip()

    @classmethod
    def read(cls, path):
        """The Release at `path`, or None if there is none."""
        try:
            return cls(read_text(path))
        except (IOError, OSError):
            return None

    def offers(self, target):
        """Whether apt takes the target's list from this Release: one it
        names, not empty, of an architecture and component it supports, and
        not a binary-all list where it says each architecture's list holds
        the packages of all."""
        fields = self.fields
        arch = target.architecture
        if arch is not None:
            archs = fields.get('architectures', '').split()
            if archs and arch not in archs:
                return False
            if arch == 'all' and target.created_by in fields.get(
                    'no-support-for-architecture-all', '').split():
                return False
        components = fields.get('components', '').split()
        # A component listed as a path (updates/main) counts by its last part.
        if target.component and components and not any(
                target.component in (c, c.rpartition('/')[2]) for c in components):
            return False
        if not self.sizes:
            return True     # no checksums: apt tries every list
        key = target.meta_key
        if key in self.sizes:
            return self.sizes[key] != 0
        return any(name.startswith(key + '.') and '/' not in name[len(key):]
                   and not name.endswith('.diff') for name in self.sizes)


class Target(object):
    """One list apt downloads for a source: what made it (`created_by`:
    Packages, Sources, Translations...), its path inside the Release
    (`meta_key`), and where apt keeps it and its Release."""
    __slots__ = ('created_by', 'identifier', 'meta_key', 'uri', 'base_uri', 'source',
                 'architecture', 'component', 'language', 'filename', 'list_file',
                 'inrelease', 'release', 'release_gpg', '_releases')

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)

    @property
    def exists(self):
        """Whether apt holds the list (the targets apt-get indextargets
        shows by default)."""
        return os.path.exists(self.list_file)

    @property
    def offered(self):
        """Whether the Release apt holds offers the list (see
        Release.offers); None where apt holds no Release for it."""
        release = self._releases.get(self.base_uri, False)
        if release is False:
            release = self._releases[self.base_uri] = (
                Release.read(self.inrelease) or Release.read(self.release))
        return None if release is None else release.offers(self)

    @property
    def release_file(self):
        """The signed InRelease apt holds, else a Release it holds (its
        signature in `release_gpg`), else where the InRelease would be."""
        if os.path.exists(self.inrelease) or not os.path.exists(self.release):
            return self.inrelease
        return self.release

    @property
    def keyring(self):
        return self.source.signed_by()

    @property
    def trusted(self):
        return self.source.trusted()

    def __repr__(self):
        return 'Target(%r, %r, %r)' % (self.created_by, self.meta_key, self.list_file)


def plus_minus(name, options, default, add_all=False):
    """A list option with its += and -= forms applied, as apt reads them."""
    values = options[name].split(',') if name in options else list(default)
    if add_all and 'all' not in values:
        values.append('all')    # implied, unless a source removes it
    for v in options.get(name + '+', '').split(','):
        if v and v not in values:
            values.append(v)
    minus = options.get(name + '-', '').split(',')
    return [v for v in values if v not in minus]


def enabled_targets(config, kind, options):
    """The index targets a source of `kind` (deb, deb-src) fetches: those
    enabled by default, or named by its Targets, in apt's order."""
    prefix = 'Acquire::IndexTargets::%s::' % kind
    every = config.children(prefix[:-2])
    default = [t for t in every if config.find_bool(prefix + t + '::DefaultEnabled', True)]
    chosen = plus_minus('target', options, default)
    for name in every:
        if name in options:
            same = [t for t in every if config.find(prefix + t + '::Identifier', t) == name]
            if string_to_bool(options[name], False):
                chosen.extend(same)
            else:
                chosen = [t for t in chosen if t not in same]
    unique = []
    for t in chosen:
        if t not in unique:
            unique.append(t)
    return unique


def index_targets(config=None, sources=None, lists_dir=None, architectures=None,
                  languages=None):
    """Every index target of apt's sources, in apt's order: what `apt-get
    indextargets --no-release-info` lists. Those apt holds have `exists`
    set (what `apt-get indextargets` lists); `offered` tells which of the
    rest the Release leaves out."""
    config = config or AptConfig()
    if sources is None:
        sources = read_sources(config)
    if lists_dir is None:
        lists_dir = config.find_dir('Dir::State::lists')
    if architectures is None:
        architectures = config.architectures()
    if languages is None:
        languages = config.languages(lists_dir)
    native = config.find('APT::Architecture') or (architectures[0] if architectures else '')
    suffixes = ['' if t == 'uncompressed' else '.' + t for t in config.compression_types()]
    targets = []
    seen = set()
    releases = {}       # base URI -> its Release, read when first asked for
    for source in sources:
        base = source.base_uri()
        inrelease_name = source.options.get('inrelease-path', 'InRelease')
        inrelease = lists_dir + uri_to_filename(base + inrelease_name)
        release = lists_dir + uri_to_filename(base + 'Release')
        archs = plus_minus('arch', source.options, architectures, add_all=source.type == 'deb')
        langs = plus_minus('lang', source.options, languages)
        prefix = 'Acquire::IndexTargets::%s::' % source.type
        components = source.components or ['']
        for created_by in enabled_targets(config, source.type, source.options):
            key = prefix + created_by + '::'
            template = config.find(key + ('flatMetaKey' if source.flat else 'MetaKey'))
            if not template:
                continue
            identifier = config.find(key + 'Identifier', created_by)
            for component in components:
                for language in langs:
                    if language == 'none' and '$(LANGUAGE)' in template:
                        continue
                    for arch in archs:
                        values = {}
                        if '$(COMPONENT)' in template:
                            values['COMPONENT'] = component
                        if '$(LANGUAGE)' in template:
                            values['LANGUAGE'] = language
                        if '$(ARCHITECTURE)' in template:
                            values['ARCHITECTURE'] = native if arch == 'any' else arch
                        elif '$(NATIVE_ARCHITECTURE)' in template:
                            values['ARCHITECTURE'] = native
                        values['NATIVE_ARCHITECTURE'] = native
                        meta_key = template
                        for name, value in values.items():
                            meta_key = meta_key.replace('$(%s)' % name, value)
                        if (base, meta_key) not in seen:
                            seen.add((base, meta_key))
                            uri = base + meta_key
                            filename = lists_dir + uri_to_filename(uri)
                            targets.append(Target(
                                created_by=created_by, identifier=identifier,
                                meta_key=meta_key, uri=uri, base_uri=base, source=source,
                                architecture=values.get('ARCHITECTURE'),
                                component=values.get('COMPONENT'),
                                language=values.get('LANGUAGE'), filename=filename,
                                list_file=existing(filename, suffixes),
                                inrelease=inrelease, release=release,
                                release_gpg=release + '.gpg', _releases=releases))
                        if '$(ARCHITECTURE)' not in template:
                            break
                    if '$(LANGUAGE)' not in template:
                        break
    return targets


def existing(filename, suffixes):
    """The list as apt keeps it (compressed or not), else its plain name."""
    for suffix in suffixes:
        if os.path.exists(filename + suffix):
            return filename + suffix
    return filename
