"""The parts of python-apt's apt_pkg and python-debian's deb822 and
debian_support that the peers' own tests call, over dralvo: the tests run
unchanged with these in the modules' place, so their assertions judge what
dralvo reads. Each adapter only reshapes dralvo's results into the peer's
types (apt's operators, python-debian's relation dicts, a dict that looks
names up ignoring case); it reads nothing itself."""
import collections
import types

import dralvo
from peer_suites.arch_match import applies


# ---- apt_pkg ---------------------------------------------------------------

APT_OPS = {'<<': '<', '<=': '<=', '=': '=', '>=': '>=', '>>': '>', '': ''}


def _apt_groups(value, strip_multi_arch, keep):
    out = []
    for group in dralvo.parse_relations(value):
        alternatives = []
        for alt in group:
            if not keep(alt):
                continue
            name = alt.name
            if alt.archqual and not (strip_multi_arch and alt.archqual in ('any', 'native')):
                name += ':' + alt.archqual
            alternatives.append((name, alt.version, APT_OPS[alt.op]))
        if alternatives:
            out.append(alternatives)
    return out


def _check_dep(version, op, other):
    order = dralvo.version_compare(version, other)
    return {'<<': order < 0, '<': order < 0, '<=': order <= 0, '=': order == 0,
            '>=': order >= 0, '>': order > 0, '>>': order > 0}[op]


apt_pkg = types.ModuleType('apt_pkg')
apt_pkg.config = {'APT::Architecture': 'amd64'}
apt_pkg.parse_depends = lambda value, strip_multi_arch=True: _apt_groups(
    value, strip_multi_arch, lambda alt: not alt.arches and not alt.profiles)
apt_pkg.parse_src_depends = lambda value, strip_multi_arch=True, architecture=None: _apt_groups(
    value, strip_multi_arch, lambda alt: applies(alt, architecture or 'amd64', ()))
apt_pkg.check_dep = _check_dep
apt_pkg.version_compare = dralvo.version_compare


# ---- python-debian's deb822 --------------------------------------------------

def _content(sequence):
    """The bytes of what Deb822 takes: text, bytes, lines of either, or a
    file object."""
    if hasattr(sequence, 'read'):
        sequence = sequence.read()
    if isinstance(sequence, (bytes, str)):
        return sequence.encode('utf-8') if isinstance(sequence, str) else sequence
    lines = [l.encode('utf-8') if isinstance(l, str) else l for l in sequence]
    return b''.join(l if l.endswith(b'\n') else l + b'\n' for l in lines)


class Deb822Dict(collections.abc.MutableMapping):
    """A dict that keeps the first spelling of a name and finds it ignoring
    case, as python-debian's does."""

    def __init__(self, pairs=None):
        self._map = collections.OrderedDict()
        for key, value in (pairs.items() if hasattr(pairs, 'items') else pairs or []):
            self[key] = value

    def _key(self, name):
        return next((k for k in self._map if k.lower() == name.lower()), name)

    def __getitem__(self, name):
        return self._map[self._key(name)]

    def __setitem__(self, name, value):
        self._map[self._key(name)] = value

    def __delitem__(self, name):
        del self._map[self._key(name)]

    def __iter__(self):
        return iter(self._map)

    def __len__(self):
        return len(self._map)

    def copy(self):
        return type(self)(self._map)

    def __eq__(self, other):
        if not isinstance(other, collections.abc.Mapping):
            return NotImplemented
        return sorted(k.lower() for k in self) == sorted(k.lower() for k in other) and all(
            self[k] == other[k] for k in self)

    def __repr__(self):
        return 'Deb822Dict(%r)' % list(self._map.items())


class Deb822(Deb822Dict):
    """The first stanza of what it is given, read by dralvo.open's reader."""

    def __init__(self, sequence=None, fields=None, _parsed=None, **_options):
        Deb822Dict.__init__(self)
        if _parsed is None and sequence is not None:
            stanzas = dralvo.Parser.from_buffer(_content(sequence), text=True, fields=fields)
            _parsed = next(stanzas, {})
        for key, value in (_parsed or {}).items():
            self[key] = value

    @classmethod
    def iter_paragraphs(cls, sequence, fields=None, use_apt_pkg=False, shared_storage=False,
                        encoding='utf-8', strict=None):
        for stanza in dralvo.Parser.from_buffer(_content(sequence), text=True, fields=fields):
            yield cls(_parsed=stanza)


ArchRestriction = collections.namedtuple('ArchRestriction', ['enabled', 'arch'])
BuildRestriction = collections.namedtuple('BuildRestriction', ['enabled', 'profile'])


class PkgRelation(object):

    @staticmethod
    def parse_relations(value):
        def alternative(alt):
            return {'name': alt.name, 'archqual': alt.archqual or None,
                    'version': (alt.op, alt.version) if alt.op else None,
                    'arch': [ArchRestriction(not a.startswith('!'), a.lstrip('!')) for a in alt.arches]
                    or None,
                    'restrictions': [[BuildRestriction(not t.startswith('!'), t.lstrip('!')) for t in g]
                                     for g in alt.profiles] or None}
        return [[alternative(alt) for alt in group] for group in dralvo.parse_relations(value)]

    @staticmethod
    def str(relations):
        def alternative(alt):
            text = alt['name'] + (':' + alt['archqual'] if alt['archqual'] else '')
            if alt['version']:
                text += ' (%s %s)' % alt['version']
            if alt['arch']:
                text += ' [%s]' % ' '.join(('' if a.enabled else '!') + a.arch for a in alt['arch'])
            for group in alt['restrictions'] or []:
                text += ' <%s>' % ' '.join(('' if t.enabled else '!') + t.profile for t in group)
            return text
        return ', '.join(' | '.join(alternative(a) for a in group) for group in relations)


class _Related(Deb822):
    RELATION_FIELDS = ()

    @property
    def relations(self):
        out = {}
        for name in self.RELATION_FIELDS:
            value = self.get(name)
            out[name] = PkgRelation.parse_relations(value) if value else []
        return out


class Packages(_Related):
    RELATION_FIELDS = ('depends', 'pre-depends', 'recommends', 'suggests', 'breaks', 'conflicts',
                       'provides', 'replaces', 'enhances', 'built-using')


class Sources(_Related):
    RELATION_FIELDS = ('build-depends', 'build-depends-indep', 'build-depends-arch',
                       'build-conflicts', 'build-conflicts-indep', 'build-conflicts-arch', 'binary')


deb822 = types.ModuleType('debian.deb822')
for _name, _value in [('Deb822Dict', Deb822Dict), ('Deb822', Deb822), ('PkgRelation', PkgRelation),
                      ('Packages', Packages), ('Sources', Sources), ('Dsc', Deb822),
                      ('Changes', Deb822), ('Release', Deb822)]:
    setattr(deb822, _name, _value)


# ---- python-debian's debian_support -----------------------------------------

class Version(object):
    """A version ordered by dralvo.version_compare."""

    def __init__(self, version):
        self.full_version = str(version)

    def _compare(self, other):
        return dralvo.version_compare(self.full_version, str(other))

    def __str__(self):
        return self.full_version

    def __repr__(self):
        return 'Version(%r)' % self.full_version

    def __lt__(self, other):
        return self._compare(other) < 0

    def __le__(self, other):
        return self._compare(other) <= 0

    def __eq__(self, other):
        return self._compare(other) == 0

    def __ge__(self, other):
        return self._compare(other) >= 0

    def __gt__(self, other):
        return self._compare(other) > 0

    def __hash__(self):
        return hash(self.full_version)


debian_support = types.ModuleType('debian.debian_support')
debian_support.Version = debian_support.NativeVersion = debian_support.AptPkgVersion = Version
debian_support._have_apt_pkg = False
debian_support.__all__ = ['Version', 'NativeVersion', 'AptPkgVersion']

debian = types.ModuleType('debian')
debian.deb822, debian.debian_support = deb822, debian_support
