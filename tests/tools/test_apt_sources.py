"""The list finder against apt itself: for every Packages and Sources target,
the same (list file, Release file, path inside the Release) as `apt-get
indextargets`, each once, both the lists apt holds and (--no-release-info) every list
it would fetch; on this machine's configuration, on the corpus's, and on
made-up sources that use the whole grammar. Sources apt refuses are refused
too."""
from __future__ import print_function

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import tool_paths  # noqa: F401  (finds the package and the suite's helpers)
from dralvo_tools import apt as apt_sources  # noqa: E402
import corpus  # noqa: E402

KINDS = ('Packages', 'Sources')
FORMAT = '$(CREATED_BY)\t$(FILENAME)\t$(METAKEY)'


def environment(apt_config=None):
    env = dict((k, v) for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'APT_CONFIG'))
    if apt_config:
        env['APT_CONFIG'] = apt_config
    return env


def has_apt():
    try:
        with open(os.devnull, 'wb') as null:
            return subprocess.call(['apt-config', 'dump'], stdout=null) == 0
    except OSError:
        return False


def escaped(meta_key):
    """A path inside a Release as it ends apt's file name of the list."""
    return '_'.join(re.sub(r'[^A-Za-z0-9.+-]', lambda m: '%%%02x' % ord(m.group()), part)
                    for part in meta_key.split('/'))


def release_beside(filename, meta_key):
    """The Release file of a list, from apt's own name of the list: its name
    with the path inside the Release replaced by InRelease (or Release,
    where apt holds that alone)."""
    plain = filename
    if not plain.endswith(escaped(meta_key)):
        plain = plain.rsplit('.', 1)[0]     # the compressed suffix
    assert plain.endswith(escaped(meta_key)), (filename, meta_key)
    prefix = plain[:-len(escaped(meta_key))]
    if os.path.exists(prefix + 'InRelease') or not os.path.exists(prefix + 'Release'):
        return prefix + 'InRelease'
    return prefix + 'Release'


def apt_targets(env, held):
    """apt-get indextargets' (list file, Release file, path inside it)."""
    argv = ['apt-get', 'indextargets', '--format', FORMAT]
    if not held:
        argv.append('--no-release-info')
    # (apt warns of the targets the made-up sources configure twice.)
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise AssertionError('%s failed: %s' % (' '.join(argv), apt_sources.native_text(err)))
    out = apt_sources.native_text(out)
    rows = []
    for line in out.splitlines():
        created_by, filename, meta_key = line.split('\t')
        if created_by in KINDS:
            rows.append((filename, release_beside(filename, meta_key), meta_key))
    return sorted(rows)


def finder_targets(env, held):
    config = apt_sources.AptConfig.from_apt(env)
    return sorted((t.list_file if held else t.filename, t.release_file, t.meta_key)
                  for t in apt_sources.index_targets(config)
                  if t.created_by in KINDS and (t.exists or not held))


class Configuration(object):
    """A private apt configuration in a temporary folder."""

    def __init__(self, sources_list=None, parts=None):
        self.root = tempfile.mkdtemp(prefix='apt-sources-test-')
        self.lists = os.path.join(self.root, 'lists') + '/'
        etc = os.path.join(self.root, 'etc')
        for sub in ('etc/parts', 'etc/sources.list.d', 'lists/partial', 'cache'):
            os.makedirs(os.path.join(self.root, sub))
        self.sources_list = os.path.join(etc, 'sources.list')
        self.parts = os.path.join(etc, 'sources.list.d')
        self.write(self.sources_list, sources_list or '')
        for name, text in (parts or {}).items():
            self.write(os.path.join(self.parts, name), text)
        self.write(os.path.join(self.root, 'status'), '')
        self.apt_config = os.path.join(self.root, 'apt.conf')
        self.write(self.apt_config, '\n'.join([
            'Dir::Etc::parts "%s/etc/parts";' % self.root,
            'Dir::Etc::main "%s/etc/none";' % self.root,
            'Dir::Etc::sourcelist "%s";' % self.sources_list,
            'Dir::Etc::sourceparts "%s";' % self.parts,
            'Dir::State "%s/state";' % self.root,
            'Dir::State::lists "%s";' % self.lists,
            'Dir::State::status "%s/status";' % self.root,
            'Dir::Cache "%s/cache";' % self.root,
            'APT::Architecture "amd64";',
            'APT::Architectures { "amd64"; "i386"; };',
            'Acquire::Languages { "en"; };', '']))

    @staticmethod
    def write(path, text):
        with open(path, 'wb') as f:
            f.write(text.encode('utf-8'))

    def remove(self):
        shutil.rmtree(self.root)


# Every form of the two grammars apt reads: options, quoting, escapes, flat
# repositories, user and port in a URI, $(ARCH), Enabled, *-Add/-Remove,
# Targets, an embedded key; files sources.list.d holds but apt skips.
SOURCES_LIST = '''# a comment line
deb [arch=arm64 lang=de,en] http://user:pw@example.org:8080/x~y/a_b=c/ suite+x~1 main comp~2 # a comment
deb file:/srv/flat ./
deb http://example.org/flat2 sub/dir/
deb-src "http://example.org/quoted dir" sid main
  deb [ arch+=armhf arch-=i386 target-=Translations ] http://example.org/plusminus sid main
deb [trusted=yes signed-by=/etc/keys/a.gpg,/etc/keys/b.gpg] http://example.org/%7euser/debian $(ARCH) main
deb http://[::1]:3142/debian sid main
deb\thttp://example.org/tabs\tsid\tmain\tcontrib
deb http://archive.example/debian bookworm-updates main
'''
PARTS = {
    'a.sources': '''# a comment
Types: deb deb-src
URIs: http://archive.example/debian https://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://example.org/disabled
Suites: sid
Components: main
Enabled: no

types: deb
uris: http://example.org/remove
suites: sid
components: main
Architectures-Remove: all
Languages: fr
Targets: Packages

Types: deb
URIs: http://example.org/embedded
Suites: sid
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBF
 -----END PGP PUBLIC KEY BLOCK-----
''',
    'b.list': 'deb http://example.org/b-list sid main\n',
    'c.list.disabled': 'deb http://example.org/ignored sid main\n',
    'notes.txt': 'not a source\n',
}
STANZA = 'Package: %s\nVersion: 1\nArchitecture: %s\n\n'
DEBIAN = 'archive.example_debian_dists_'


def compressed(tool, text):
    proc = subprocess.Popen([tool, '-c'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return proc.communicate(text.encode())[0]


@unittest.skipUnless(has_apt(), 'apt-config and apt-get are not installed')
class AgreesWithApt(unittest.TestCase):

    def assert_same(self, env, label):
        counts = []
        for held in (True, False):
            theirs, ours = apt_targets(env, held), finder_targets(env, held)
            # As lists: a target given twice is a fault too.
            self.assertEqual(ours, theirs, '%s: apt only %s; finder only %s'
                             % (label, sorted(set(theirs) - set(ours)),
                                sorted(set(ours) - set(theirs))))
            counts.append(len(theirs))
        print('%s: %d lists held, %d targets in all, all equal' % (label, counts[0], counts[1]),
              file=sys.stderr)
        return counts

    def test_this_machine(self):
        self.assert_same(environment(), 'this machine')

    def test_corpus(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        env = environment(found['apt_config'])
        held, _ = self.assert_same(env, 'corpus')
        self.assertGreaterEqual(held, 20)
        # apt fetched what the Releases offer and nothing else.
        config = apt_sources.AptConfig.from_apt(env)
        wrong = [t for t in apt_sources.index_targets(config) if t.offered != t.exists]
        self.assertEqual(wrong, [])

    def test_grammar(self):
        conf = Configuration(SOURCES_LIST, PARTS)
        self.addCleanup(conf.remove)
        lists = conf.lists
        # A signed Release (its name only matters), lists plain and compressed
        # (two forms of one: apt's order of preference picks), and a suite
        # with a Release and Release.gpg only.
        conf.write(lists + DEBIAN + 'bookworm_InRelease',
                   'Suite: bookworm\nArchitectures: amd64 i386\nComponents: main contrib\n')
        conf.write(lists + DEBIAN + 'bookworm_main_binary-amd64_Packages', STANZA % ('a', 'amd64'))
        for tool, suffix in (('lz4', '.lz4'), ('gzip', '.gz')):
            with open(lists + DEBIAN + 'bookworm_main_binary-i386_Packages' + suffix, 'wb') as f:
                f.write(compressed(tool, STANZA % ('b', 'i386')))
        with open(lists + DEBIAN + 'bookworm_main_source_Sources.xz', 'wb') as f:
            f.write(compressed('xz', 'Package: s\nVersion: 1\nBinary: a\n\n'))
        conf.write(lists + DEBIAN + 'bookworm-updates_Release',
                   'Suite: bookworm-updates\nComponents: main contrib\n')
        conf.write(lists + DEBIAN + 'bookworm-updates_Release.gpg', '')
        conf.write(lists + DEBIAN + 'bookworm-updates_main_binary-amd64_Packages',
                   STANZA % ('c', 'amd64'))
        held, every = self.assert_same(environment(conf.apt_config), 'made-up sources')
        self.assertEqual(held, 4)

        config = apt_sources.AptConfig.from_apt(environment(conf.apt_config))
        by_repo = {}    # URI -> its first target
        for t in apt_sources.index_targets(config):
            by_repo.setdefault(t.source.uri, t)
        signed = by_repo['http://example.org/~user/debian/']
        self.assertEqual((signed.keyring, signed.trusted),
                         (['/etc/keys/a.gpg', '/etc/keys/b.gpg'], True))
        mirror = by_repo['https://mirror.example/debian/']
        self.assertEqual((mirror.keyring, mirror.trusted),
                         (['/usr/share/keyrings/debian-archive-keyring.gpg'], None))
        # The one-line entry comes first and names no keyring.
        self.assertEqual(by_repo['http://archive.example/debian/'].keyring, [])
        embedded = by_repo['http://example.org/embedded/'].keyring
        self.assertEqual(len(embedded), 1)
        self.assertTrue(embedded[0].startswith('-----BEGIN PGP PUBLIC KEY BLOCK-----\n.\n'))
        self.assertEqual(by_repo['http://example.org/b-list/'].keyring, [])
        self.assertNotIn('http://example.org/disabled/', by_repo)
        self.assertNotIn('http://example.org/ignored/', by_repo)

    def test_refusals(self):
        # What apt refuses, and the entry its message names.
        cases = [
            ('sources.list', 'deb http://x\n'),
            ('sources.list', 'deb http://x sid\n'),
            ('sources.list', 'deb http://x ./ main\n'),
            ('sources.list', 'debx http://x sid main\n'),
            ('sources.list', 'deb [arch=amd64 http://x sid main\n'),
            ('sources.list', 'deb [arch] http://x sid main\n'),
            ('sources.list', 'deb nocolon sid main\n'),
            ('sources.list', 'deb "http://x sid main\n'),
            ('sources.list', '# fine\ndeb http://x sid main\ndeb\n'),
            ('a.sources', 'URIs: http://x\nSuites: sid\nComponents: main\n'),
            ('a.sources', 'Types: deb\nSuites: sid\nComponents: main\n'),
            ('a.sources', 'Types: deb\nURIs: http://x\nComponents: main\n'),
            ('a.sources', 'Types: deb\nURIs: http://x\nSuites: sid\n'),
            ('a.sources', 'Types: deb\nURIs: http://x\nSuites: ./\nComponents: main\n'),
            ('a.sources', 'Types: debx\nURIs: http://x\nSuites: sid\nComponents: main\n'),
            ('a.sources', ' Types: deb\nURIs: http://x\nSuites: sid\nComponents: main\n'),
            ('a.sources', 'Types: deb\nURIs: http://x\nSuites: sid\nComponents: main\n\n'
                          '# the second\nTypes: deb\n'),
        ]
        for name, text in cases:
            if name == 'sources.list':
                conf = Configuration(text)
                path = conf.sources_list
            else:
                conf = Configuration(parts={name: text})
                path = os.path.join(conf.parts, name)
            try:
                env = environment(conf.apt_config)
                proc = subprocess.Popen(['apt-get', 'indextargets', '--no-release-info'],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                message = apt_sources.native_text(proc.communicate()[1])
                self.assertNotEqual(proc.returncode, 0, text)
                number = re.search(r'(?:entry|line|stanza) (\d+)', message).group(1)
                config = apt_sources.AptConfig.from_apt(env)
                with self.assertRaises(apt_sources.SourcesError) as raised:
                    apt_sources.read_sources(config)
                self.assertIn('%s:%s:' % (path, number), str(raised.exception), message)
            finally:
                conf.remove()


if __name__ == '__main__':
    unittest.main()
