"""This machine's package indexes read by dralvo and by libapt-pkg (through
python3-apt) agree: the stanzas, their field names in order, the values, the
package names of every relation field, the structure of every relation field,
and the order of every pair of versions of one package. apt's lists are read
as apt stores them, compressed."""
import random
import unittest

import apt_lists
import dralvo
import skips
from fixtures import PY3

apt_pkg, needs_apt_pkg = skips.oracle('apt_pkg', 'python3-apt')

STATUS = '/var/lib/dpkg/status'
RELATIONS = ('Depends', 'Pre-Depends', 'Recommends', 'Suggests', 'Breaks', 'Conflicts',
             'Replaces', 'Provides')
SHOWN = 10   # disagreements reported per file


def disagreements(path):
    """How dralvo's reading of the index at `path` differs from apt's."""
    found = []
    # Both open the file by its name, apt decompressing by the extension and
    # dralvo by the content.
    theirs = apt_pkg.TagFile(path, bytes=True)
    ours = dralvo.Parser(path.encode())
    for number, section in enumerate(theirs):
        stanza = next(ours, None)
        if stanza is None:
            return found + ['stanza %d: dralvo ended first' % number]
        names = list(section.keys())
        if [key.decode('ascii') for key in stanza] != names:
            found.append(('stanza %d fields' % number, list(stanza), names))
            continue
        for name in names:
            value = stanza[name.encode('ascii')]
            # apt trims the whitespace around a value; dralvo skips one space.
            if value.strip() != section[name]:
                found.append(('stanza %d %s' % (number, name), value, section[name]))
            elif name in RELATIONS:
                text = value.decode('utf-8')
                expected = [alt[0] for group in apt_pkg.parse_depends(text, False)
                            for alt in group]
                if dralvo.parse_depends(text) != expected:
                    found.append(('stanza %d %s' % (number, name), text, expected))
        if len(found) >= SHOWN:
            return found
    if next(ours, None) is not None:
        found.append('dralvo has stanzas after apt\'s last')
    return found


@skips.crosscheck
@unittest.skipUnless(PY3, 'python3-apt exists for Python 3 only')
@needs_apt_pkg
class AgreesWithApt(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        apt_pkg.init()

    def test_dpkg_status(self):
        self.assertEqual(disagreements(STATUS), [])

    def test_package_lists(self):
        lists = apt_lists.package_lists()
        if not lists:
            self.skipTest('apt has no package lists here (apt-get update makes them)')
        for stored in lists:   # compressed as apt keeps them (lz4 here)
            self.assertEqual(disagreements(stored), [], stored)


# Every field that holds relations, binary and source.
RELATION_FIELDS = frozenset(
    name.encode('ascii') for name in
    ['Depends', 'Pre-Depends', 'Recommends', 'Suggests', 'Enhances', 'Breaks', 'Conflicts',
     'Replaces', 'Provides', 'Built-Using', 'Static-Built-Using', 'Build-Depends',
     'Build-Depends-Indep', 'Build-Depends-Arch', 'Build-Conflicts', 'Build-Conflicts-Indep',
     'Build-Conflicts-Arch'])

# apt spells the strict relations "<" and ">".
APT_OPS = {'': '', '<<': '<', '<=': '<=', '=': '=', '>=': '>=', '>>': '>'}

# Source-package forms no binary index holds: restrictions and profiles.
SOURCE_FORMS = [
    'debhelper-compat (= 13), libfoo-dev [amd64 i386] <!nocheck>, bar [!amd64] | baz',
    'a <!stage1> <cross>, b <stage1> | c <!stage1 !cross>, d:native (>= 1:2~) [!i386]',
    'gcc-12 (>= 12) [amd64] <!nocheck !nodoc>, python3-all:any (>= 3.11) <!nopython>',
    'x [i386] | y [amd64], z (<< 2) [amd64] <!pkg.z.nojava>',
]

# Strings dpkg refuses, or trims, on which apt gives an order of its own;
# dralvo refuses each. (first, second, sign of apt's answer, dralvo's message)
PINNED = [
    ('', '~0', 1, 'First version is empty'),
    ('9-', '9', -1, 'First version has an empty revision'),
    (':1', '1', 1, 'First version has an empty epoch'),
    ('1:', '1:0', -1, 'First version has nothing after the colon'),
    ('a:1', '1', 1, 'First version has an epoch that is not a number'),
    ('-1', '1', -1, 'First version has an empty upstream version'),
    ('2147483648:1', '1', 1, 'First version has an epoch above 2147483647'),
    (' 1.0', '1.0', 1, 'First version has white space'),
    ('1.0 ', '1.0', 1, 'First version has white space'),
    ('foo5.2', '1', 1, 'First version does not start with a digit'),
    ('0:foo5.2', '1', 1, 'First version does not start with a digit'),
]


def sign(x):
    return (x > 0) - (x < 0)


def ours_as_apt(groups, architecture):
    """parse_relations' reading of a value as apt_pkg gives it: the qualifier
    in the name, apt's operators, and for restricted values the alternatives
    parse_src_depends keeps for `architecture` with no build profile."""
    out = []
    for group in groups:
        kept = [(alt.name.decode() + (':' + alt.archqual.decode() if alt.archqual else ''),
                 alt.version.decode(), APT_OPS[alt.op.decode()])
                for alt in group if applies(alt, architecture)]
        if kept:
            out.append(kept)
    return out


def applies(alt, architecture):
    """Whether apt keeps `alt` for `architecture` (plain names only, no
    wildcards) with no build profile active."""
    arches = [a.decode() for a in alt.arches]
    if arches:
        negated = arches[0].startswith('!')
        if (negated and '!' + architecture in arches) or (not negated and architecture not in arches):
            return False
    # A profile group holds when every term does; with no profile active only
    # negated terms do.
    return not alt.profiles or any(all(t.startswith(b'!') for t in g) for g in alt.profiles)


def relation_disagreements(values, architecture):
    found = []
    for value in values:
        ours = ours_as_apt(dralvo.parse_relations(value), architecture)
        text = value.decode('utf-8')
        if b'[' in value or b'<' in value.replace(b'(<', b'('):
            theirs = apt_pkg.parse_src_depends(text, False, architecture)
        else:
            theirs = apt_pkg.parse_depends(text, False)
        if ours != theirs:
            found.append((text, ours, theirs))
            if len(found) >= SHOWN:
                break
    return found


def version_disagreements(pairs):
    """The pairs on which version_compare and apt's differ in sign; at C speed."""
    firsts = [a for a, _ in pairs]
    seconds = [b for _, b in pairs]
    ours = map(dralvo.version_compare, firsts, seconds)
    theirs = map(apt_pkg.version_compare, firsts, seconds)
    return [pair for pair, x, y in zip(pairs, ours, theirs) if sign(x) != sign(y)][:SHOWN]


@skips.crosscheck
@unittest.skipUnless(PY3, 'python3-apt exists for Python 3 only')
@needs_apt_pkg
class RelationsAndVersionsAgreeWithApt(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        apt_pkg.init()
        cls.architecture = apt_pkg.config.find('APT::Architecture')
        cls.values = []
        cls.versions = {}   # package name -> its versions, across every index
        cls.wanted = []     # (package name, version) of every versioned relation
        cls.lists = apt_lists.package_lists()
        cls.read(STATUS)
        for stored in cls.lists:   # compressed as apt keeps them
            cls.read(stored)

    @classmethod
    def tearDownClass(cls):
        # Hundreds of thousands of objects: kept, they would slow every
        # collection in the tests that run after these.
        del cls.values, cls.versions, cls.wanted

    @classmethod
    def read(cls, path):
        for stanza in dralvo.Parser(path.encode()):
            version = stanza.get(b'Version')
            if version is not None:
                cls.versions.setdefault(stanza[b'Package'], set()).add(version.decode())
            for name, value in stanza.items():
                if name in RELATION_FIELDS:
                    cls.values.append(value)
                    cls.wanted.extend((alt.name, alt.version.decode())
                                      for group in dralvo.parse_relations(value)
                                      for alt in group if alt.version)

    def test_every_relation_field(self):
        self.assertGreater(len(self.values), 1000)
        self.assertEqual(relation_disagreements(self.values, self.architecture), [])

    def test_restrictions_and_profiles(self):
        values = [v.encode() for v in SOURCE_FORMS]
        for architecture in ['amd64', 'i386', 'arm64']:
            self.assertEqual(relation_disagreements(values, architecture), [], architecture)

    def test_versions_of_one_package(self):
        pairs = [(a, b) for versions in self.versions.values()
                 for a in sorted(versions) for b in sorted(versions) if a != b]
        if not self.lists:
            self.skipTest('apt has no package lists here: only dpkg\'s status is read')
        self.assertGreater(len(pairs), 100)
        self.assertEqual(version_disagreements(pairs), [])

    def test_package_and_relation_versions(self):
        pairs = [(have, want) for name, want in self.wanted
                 for have in sorted(self.versions.get(name, ()))]
        self.assertGreater(len(pairs), 1000)
        self.assertEqual(version_disagreements(pairs), [])

    def test_random_pairs(self):
        versions = sorted(set(v for vs in self.versions.values() for v in vs) |
                          set(v for _, v in self.wanted))
        rng = random.Random(20261220)
        pairs = [(rng.choice(versions), rng.choice(versions)) for _ in range(1000000)]
        self.assertEqual(version_disagreements(pairs), [])

    def test_generated_versions(self):
        # Short versions over few bytes meet every rule often: tildes against
        # the end, letters against other bytes, leading zeros, epochs.
        rng = random.Random(11)

        def part(alphabet, most):
            return ''.join(rng.choice(alphabet) for _ in range(rng.randint(1, most)))

        def version():
            epoch = rng.choice(['', '', '0:', '1:', '00:', '10:'])
            upstream = rng.choice('0129') + part('0019.+~aAz:-', 6)
            revision = rng.choice(['', '-' + part('0019.+~aZ', 4)])
            return epoch + upstream + revision

        # A colon or hyphen drawn into the upstream part may break it, or
        # leave a letter first after the epoch it makes.
        def valid(v):
            try:
                return dralvo.version_compare(v, v) == 0
            except ValueError:
                return False

        versions = [v for v in (version() for _ in range(350000)) if valid(v)]
        pairs = list(zip(versions[0::2], versions[1::2]))[:150000]
        self.assertEqual(len(pairs), 150000)
        self.assertEqual(version_disagreements(pairs), [])

    def test_pinned_strings_apt_orders_and_dpkg_refuses(self):
        for first, second, apt_sign, message in PINNED:
            self.assertEqual(sign(apt_pkg.version_compare(first, second)), apt_sign, first)
            try:
                dralvo.version_compare(first, second)
            except ValueError as e:
                self.assertEqual(str(e), message)
            else:
                self.fail('no ValueError for %r' % first)


if __name__ == '__main__':
    unittest.main()
