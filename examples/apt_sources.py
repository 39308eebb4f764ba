"""Where apt keeps its lists: apt's sources read as apt reads them, and each
index target's list file, Release file, keyring and path inside the Release,
without asking apt for each one.

    config = AptConfig.from_apt()          # one `apt-config dump`
    for target in index_targets(config):
        print(target.created_by, target.list_file, target.release_file,
              target.meta_key)

What a machine decides (architectures, the Dir::* folders, Acquire::Languages,
the index target templates) comes from one `apt-config dump` call; APT_CONFIG
in `environ` points it at a private configuration, and `overrides` replace
single settings. Without apt, AptConfig() holds apt's defaults.

Not covered: the `cdrom:` method's own list names, and `mirror+` URIs' mirror
lists. Python 2.7 and 3.
"""
import os
import re
import subprocess

__all__ = ['AptConfig', 'Source', 'Target', 'SourcesError', 'read_sources', 'index_targets',
           'Release', 'uri_to_filename']

# apt's own defaults, for a machine without apt-config.
DEFAULTS = [
    ('Dir', '/'), ('Dir::State', 'var/lib/apt'), ('Dir::State::lists', 'lists/'),
    ('Dir::Etc', 'etc/apt'), ('Dir::Etc::sourcelist', 'sources.list'),
    ('Dir::Etc::sourceparts', 'sources.list.d'),
    ('Acquire::IndexTargets::deb::Packages::MetaKey', '$(COMPONENT)/binary-$(ARCHITECTURE)/Packages'),
    ('Acquire::IndexTargets::deb::Packages::flatMetaKey', 'Packages'),
    ('Acquire::IndexTargets::deb::Translations::MetaKey', '$(COMPONENT)/i18n/Translation-$(LANGUAGE)'),
    ('Acquire::IndexTargets::deb::Translations::flatMetaKey', '$(LANGUAGE)'),
    ('Acquire::IndexTargets::deb-src::Sources::MetaKey', '$(COMPONENT)/source/Sources'),
    ('Acquire::IndexTargets::deb-src::Sources::flatMetaKey', 'Sources'),
    ('Acquire::CompressionTypes::Order::', 'xz'), ('Acquire::CompressionTypes::Order::', 'bz2'),
    ('Acquire::CompressionTypes::xz', 'xz'), ('Acquire::CompressionTypes::bz2', 'bzip2'),
    ('Acquire::CompressionTypes::lzma', 'lzma'), ('Acquire::CompressionTypes::gz', 'gzip'),
    ('Acquire::CompressionTypes::lz4', 'lz4'), ('Acquire::CompressionTypes::zst', 'zstd'),
]

# The characters apt escapes in a list's file name (besides '%', controls,
# space and non-ASCII), and in a suite inside a URI.
FILENAME_ESCAPED = frozenset(bytearray(b'\\|{}[]<>"^~_=!@#$%^&*'))
URI_ESCAPED = frozenset(bytearray(b'+~ '))

# deb822 fields of a source and the one-line option each stands for; the
# first group holds lists (the one-line form separates them by commas).
LIST_OPTIONS = {'architectures': 'arch', 'languages': 'lang', 'targets': 'target'}
PLAIN_OPTIONS = ('trusted', 'check-valid-until', 'valid-until-min', 'valid-until-max',
                 'check-date', 'date-max-future', 'signed-by', 'pdiffs', 'by-hash',
                 'inrelease-path', 'snapshot', 'allow-insecure', 'allow-weak',
                 'allow-downgrade-to-insecure')

TRUE_WORDS = ('yes', 'true', 'with', 'on', 'enable')
FALSE_WORDS = ('no', 'false', 'without', 'off', 'disable')


def native_text(data):
    """Bytes as the interpreter's native str (paths stay bytes on 2.7, as
    the module takes them there)."""
    return data if str is bytes else data.decode('utf-8', 'replace')


def read_text(path):
    with open(path, 'rb') as f:
        return native_text(f.read())


class SourcesError(ValueError):
    """A sources file apt would refuse: names the file and line (or stanza)."""


class AptConfig(object):
    """apt's configuration as `apt-config dump` prints it: an ordered list of
    (name, value) items, names compared ignoring case as apt does."""

    def __init__(self, items=None, overrides=None):
        self.items = []
        self.values = {}
        for name, value in DEFAULTS if items is None else items:
            self.set(name, value)
        for name, value in (overrides or {}).items():
            self.set(name, value, replace=True)

    @classmethod
    def from_apt(cls, environ=None, overrides=None):
        """The configuration apt-config sees in `environ` (default: this
        process's; its APT_CONFIG names a private configuration file)."""
        env = dict(os.environ if environ is None else environ)
        env.pop('LD_PRELOAD', None)     # apt is not built for a preloaded sanitizer
        out = subprocess.check_output(['apt-config', 'dump'], env=env)
        return cls(parse_dump(native_text(out)), overrides)

    def set(self, name, value, replace=False):
        if replace:
            key = name.lower().rstrip(':')
            self.items = [(n, v) for n, v in self.items
                          if n.lower().rstrip(':') != key and not n.lower().startswith(key + '::')]
            self.values = dict((k, v) for k, v in self.values.items()
                               if k != key and not k.startswith(key + '::'))
            if isinstance(value, (list, tuple)):
                self.items.append((name, ''))
                for v in value:
                    self.items.append((name + '::', v))
                return
        self.items.append((name, value))
        if not name.endswith('::'):
            self.values[name.lower()] = value

    def find(self, name, default=''):
        value = self.values.get(name.lower())
        return default if value is None or value == '' and default else value

    def find_bool(self, name, default):
        return string_to_bool(self.values.get(name.lower()), default)

    def find_list(self, name, default=None):
        """A list setting: its `name::` items, else its value split at commas."""
        key = name.lower() + '::'
        found = [v for n, v in self.items if n.lower() == key]
        if found:
            return found
        value = self.values.get(name.lower())
        if value:
            return [v for v in value.split(',') if v]
        return list(default or [])

    def children(self, name):
        """The names of the items directly below `name`, in order."""
        prefix = name.lower() + '::'
        seen = []
        for n, _ in self.items:
            if n.lower().startswith(prefix):
                child = n[len(prefix):].split('::')[0]
                if child and child not in seen:
                    seen.append(child)
        return seen

    def find_file(self, name):
        """A path setting with its parents' folders before it, as apt builds
        it (Dir::State::lists inside Dir::State inside Dir)."""
        value = self.find(name)
        parts = name.split('::')
        while len(parts) > 1 and not value.startswith(('/', './', '~/', '../')):
            parts.pop()
            parent = self.find('::'.join(parts))
            if not parent:
                continue
            value = parent.rstrip('/') + '/' + value if value else parent
        return value

    def find_dir(self, name):
        path = self.find_file(name)
        return path if path.endswith('/') else path + '/'

    def architectures(self):
        archs = self.find_list('APT::Architectures')
        native = self.find('APT::Architecture')
        if not archs and native:
            archs = [native]
        return archs

    def languages(self, lists_dir=None):
        """apt's languages for index targets: the configured ones (with
        "environment" taken from the locale), then those apt has Translation
        lists of; "none" ends the configured ones."""
        configured = self.find_list('Acquire::Languages') or ['environment', 'en']
        codes = []
        for code in configured:
            if code == 'environment':
                for c in environment_languages():
                    if c not in codes:
                        codes.append(c)
            elif code not in codes:
                codes.append(code)
        if lists_dir is not None and os.path.isdir(lists_dir):
            for name in sorted(os.listdir(lists_dir)):
                name = name.replace('%5f', '_')
                dash = name.rfind('-')
                under = name.rfind('_', 0, dash) if dash >= 0 else -1
                if under < 0 or name[under + 1:dash] != 'Translation':
                    continue
                code = name[dash + 1:]
                if code and code != 'en' and re.match(r'^[A-Za-z_]+$', code) and code not in codes:
                    codes.append(code)
        return codes

    def compression_types(self):
        """The list suffixes apt looks for, in its order of preference."""
        types = [t for t in self.find_list('Acquire::CompressionTypes::Order')]
        for t in self.children('Acquire::CompressionTypes'):
            if t.lower() != 'order' and t not in types:
                types.append(t)
        if 'uncompressed' not in types:
            types.append('uncompressed')
        return types


def parse_dump(text):
    items = []
    for line in text.splitlines():
        name, sep, rest = line.partition(' ')
        if not sep or not rest.startswith('"'):
            continue
        value = rest[1:rest.rfind('"')] if rest.endswith('";') else rest[1:]
        items.append((name, value.replace('\\"', '"')))
    return items


def string_to_bool(value, default):
    if value is None:
        return default
    value = value.strip().lower()
    if value in TRUE_WORDS:
        return True
    if value in FALSE_WORDS:
        return False
    try:
        return int(value) != 0
    except ValueError:
        return default


def environment_languages():
    """The languages of LC_ALL / LC_MESSAGES / LANG and LANGUAGE, as apt
    reads them ("C" means English only)."""
    env = os.environ
    locale = env.get('LC_ALL') or env.get('LC_MESSAGES') or env.get('LANG') or 'C'
    short_end = locale.find('_') if '_' in locale else 2
    long_end = min([i for i in (locale.find('.'), locale.find('@')) if i >= 0] or [short_end + 3])
    long_code, short_code = locale[:long_end], locale[:long_end][:short_end]
    if short_code in ('C', 'POSIX'):
        return ['en']
    codes = [long_code] if long_code != short_code else []
    codes.append(short_code)
    added = 0
    for code in env.get('LANGUAGE', '').split(':'):
        if added == 3:
            break
        if code and code != 'en' and code not in codes:
            codes.append(code)
            added += 1
    return codes


class Source(object):
    """One line or stanza's entry for one type, URI and suite."""
    __slots__ = ('type', 'uri', 'suite', 'components', 'options', 'origin')

    def __init__(self, type, uri, suite, components, options, origin):
        self.type, self.uri, self.suite = type, uri, suite
        self.components, self.options, self.origin = components, options, origin

    @property
    def flat(self):
        return self.suite.endswith('/')

    def base_uri(self):
        """The folder of the suite's Release files (and the lists' paths)."""
        if self.suite == '/':
            return self.uri
        if self.flat:
            return self.uri + uri_encode(self.suite)
        return self.uri + 'dists/' + uri_encode(self.suite) + '/'

    def signed_by(self):
        """The keyrings (paths), fingerprints or embedded key named by
        Signed-By, or [] where apt's trusted keyrings apply."""
        value = self.options.get('signed-by', '').strip()
        if not value:
            return []
        if '-----BEGIN PGP PUBLIC KEY BLOCK-----' in value:
            return [value]
        return [v for v in re.split(r'[\s,]+', value) if v]

    def trusted(self):
        """True for trusted=yes (never verified), False for trusted=no, else
        None."""
        value = self.options.get('trusted')
        return None if value is None else string_to_bool(value, None)

    def __repr__(self):
        return 'Source(%r, %r, %r, %r)' % (self.type, self.uri, self.suite, self.components)


def read_sources(config=None, sourcelist=None, sourceparts=None):
    """Every entry of apt's sources: Dir::Etc::sourcelist, then the .list and
    .sources files of Dir::Etc::sourceparts in name order. Raises
    SourcesError where apt would refuse a file."""
    config = config or AptConfig()
    native = config.find('APT::Architecture')
    if sourcelist is None:
        sourcelist = config.find_file('Dir::Etc::sourcelist')
    if sourceparts is None:
        sourceparts = config.find_dir('Dir::Etc::sourceparts')
    files = [sourcelist] if sourcelist and os.path.isfile(sourcelist) else []
    if sourceparts and os.path.isdir(sourceparts):
        for name in sorted(os.listdir(sourceparts)):
            if re.match(r'^[A-Za-z0-9_.-]+\.(list|sources)$', name):
                path = os.path.join(sourceparts, name)
                if os.path.isfile(path):
                    files.append(path)
    entries = []
    for path in files:
        text = read_text(path)
        if path.endswith('.sources'):
            entries.extend(parse_deb822(text, path, native))
        else:
            entries.extend(parse_one_line(text, path, native))
    return entries


def quote_words(text):
    """apt's words of a one-line entry: white space separates them, except
    inside "..." or [...]; quotes go and %XX escapes are decoded."""
    words = []
    i, n = 0, len(text)
    while True:
        while i < n and text[i] in ' \t':
            i += 1
        if i == n:
            return words
        start = i
        while i < n and not text[i].isspace():
            if text[i] in '"[':
                close = text.find('"' if text[i] == '"' else ']', i + 1)
                if close < 0:
                    raise ValueError('an unclosed %s' % text[i])
                i = close
            i += 1
        word = text[start:i].replace('"', '')
        words.append(re.sub(r'%([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), word))


def fixup_uri(uri, native):
    if ':' not in uri:
        return None
    uri = uri.replace('$(ARCH)', native)
    return uri if uri.endswith('/') else uri + '/'


def parse_one_line(text, path, native):
    entries = []
    for number, line in enumerate(text.split('\n'), 1):
        line = line.split('#', 1)[0].strip(' \t\r')
        if not line:
            continue
        where = '%s:%d' % (path, number)
        kind = re.split(r'[ \t\v]', line, 1)[0]
        if kind == line:
            raise SourcesError('%s: malformed line (type)' % where)
        if kind not in ('deb', 'deb-src'):
            raise SourcesError('%s: type %r is not known' % (where, kind))
        rest = line[len(kind):].lstrip()
        options = {}
        if rest.startswith('['):
            close = rest.find(']')
            if close < 0:
                raise SourcesError('%s: [option] unparseable' % where)
            for option in rest[1:close].split():
                key, eq, value = option.partition('=')
                if not eq or not key or not value:
                    raise SourcesError('%s: malformed option %r' % (where, option))
                options[key] = value
            rest = rest[close + 1:]
        try:
            words = quote_words(rest)
        except ValueError as e:
            raise SourcesError('%s: %s' % (where, e))
        if len(words) < 2:
            raise SourcesError('%s: malformed line (%s)' % (where, 'dist' if words else 'URI'))
        uri = fixup_uri(words[0], native)
        if uri is None:
            raise SourcesError('%s: malformed line (URI parse)' % where)
        suite, components = words[1], words[2:]
        if suite.endswith('/'):
            if components:
                raise SourcesError('%s: a suite ending in / takes no components' % where)
            suite = suite.replace('$(ARCH)', native)
        elif not components:
            raise SourcesError('%s: malformed line (component)' % where)
        entries.append(Source(kind, uri, suite, components, options, where))
    return entries


def deb822_stanzas(text, path):
    """(stanza number, {lower-case name: value}) of a deb822 file with
    comment lines."""
    stanzas, fields, name = [], {}, None
    for line in text.replace('\r\n', '\n').split('\n') + ['']:
        if line.startswith('#'):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, name = {}, None
            continue
        where = '%s:%d' % (path, len(stanzas) + 1)
        if line[0] in ' \t':
            if name is None:
                raise SourcesError('%s: malformed stanza (a continuation line starts it)' % where)
            fields[name] += '\n' + line.strip()
            continue
        name, colon, value = line.partition(':')
        if not colon:
            raise SourcesError('%s: malformed stanza (a line without a colon)' % where)
        name = name.strip().lower()
        fields[name] = value.strip()
    return list(enumerate(stanzas, 1))


def parse_deb822(text, path, native):
    entries = []
    for number, fields in deb822_stanzas(text, path):
        where = '%s:%d' % (path, number)
        if 'types' not in fields:
            raise SourcesError('%s: malformed stanza (type)' % where)
        if not string_to_bool(fields.get('enabled'), True):
            continue
        options = {}
        for field, option in LIST_OPTIONS.items():
            for suffix, plus in (('', ''), ('-add', '+'), ('-remove', '-')):
                if field + suffix in fields:
                    options[option + plus] = ','.join(fields[field + suffix].split())
        for option in PLAIN_OPTIONS:
            if option in fields:
                options[option] = fields[option]
        uris = fields.get('uris', '').split()
        suites = [s.replace('$(ARCH)', native) for s in fields.get('suites', '').split()]
        components = fields.get('components', '').split()
        if not uris:
            raise SourcesError('%s: malformed stanza (URI)' % where)
        if not suites:
            raise SourcesError('%s: malformed stanza (Suite)' % where)
        for kind in fields['types'].split():
            if kind not in ('deb', 'deb-src'):
                raise SourcesError('%s: type %r is not known' % (where, kind))
            for uri in uris:
                fixed = fixup_uri(uri, native)
                if fixed is None:
                    raise SourcesError('%s: malformed stanza (URI parse)' % where)
                for suite in suites:
                    if suite.endswith('/'):
                        if components:
                            raise SourcesError('%s: a suite ending in / takes no components'
                                               % where)
                    elif not components:
                        raise SourcesError('%s: malformed stanza (Component)' % where)
                    entries.append(Source(kind, fixed, suite, list(components), options, where))
    return entries


def quote(text, escaped):
    out = []
    for byte in bytearray(text if isinstance(text, bytes) else text.encode('utf-8')):
        if byte in escaped or byte == 0x25 or byte <= 0x20 or byte >= 0x7f:
            out.append('%%%02x' % byte)
        else:
            out.append(chr(byte))
    return ''.join(out)


def uri_encode(part):
    return quote(part, URI_ESCAPED)


def uri_to_filename(uri):
    """apt's file name for what it downloads from `uri`: scheme, user and
    password left out, host[:port] and path escaped, '/' made '_'."""
    colon = uri.find(':')
    if colon < 0:
        colon = len(uri)
    rest = uri[colon + 1:]
    host = ''
    if rest.startswith('//'):
        rest = rest[2:]
        slash, bracket = 0, False
        while slash < len(rest) and (rest[slash] != '/' or bracket):
            if rest[slash] == '[':
                bracket = True
            elif bracket and rest[slash] == ']':
                bracket = False
            slash += 1
        host, path = rest[:slash], rest[slash:]
        host = host.rpartition('@')[2]
        port_end = max(host.rfind(']') + 1, 0)
        host = host.replace('[', '').replace(']', '')
        if port_end:
            port_end -= 2   # the two brackets are gone
        port = host.rfind(':')
        if port >= 0 and port >= port_end:
            number = re.match(r'\d*', host[port + 1:]).group()
            host = host[:port] + (':' + str(int(number)) if number and int(number) else '')
    else:
        path = rest
    if not path:
        path = '/'
    elif not path.startswith('/'):
        path = '/' + path
    return quote(host + path, FILENAME_ESCAPED).replace('/', '_')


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
