"""apt's configuration as `apt-config dump` prints it, with the lookups apt
makes of it (lists, booleans, folders built from their parents, the
languages and compression types of index targets), and apt's defaults for a
machine without apt. Python 2.7 and 3.
"""
import os
import re
import subprocess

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

TRUE_WORDS = ('yes', 'true', 'with', 'on', 'enable')
FALSE_WORDS = ('no', 'false', 'without', 'off', 'disable')


def native_text(data):
    """Bytes as the interpreter's native str (paths stay bytes on 2.7, as
    the module takes them there)."""
    return data if str is bytes else data.decode('utf-8', 'replace')


def read_text(path):
    with open(path, 'rb') as f:
        return native_text(f.read())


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
