"""apt's sources as apt reads them: sources.list's one-line entries and the
deb822 stanzas of .sources files, each an entry per type, URI and suite,
refused where apt would refuse the file. Python 2.7 and 3.
"""
import os
import re

from .config import AptConfig, read_text, string_to_bool
from .filenames import uri_encode

# deb822 fields of a source and the one-line option each stands for; the
# first group holds lists (the one-line form separates them by commas).
LIST_OPTIONS = {'architectures': 'arch', 'languages': 'lang', 'targets': 'target'}
PLAIN_OPTIONS = ('trusted', 'check-valid-until', 'valid-until-min', 'valid-until-max',
                 'check-date', 'date-max-future', 'signed-by', 'pdiffs', 'by-hash',
                 'inrelease-path', 'snapshot', 'allow-insecure', 'allow-weak',
                 'allow-downgrade-to-insecure')


class SourcesError(ValueError):
    """A sources file apt would refuse: names the file and line (or stanza)."""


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
