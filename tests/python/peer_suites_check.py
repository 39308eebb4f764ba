"""The peers' own tests, their data through dralvo (peer_suites/): apt's,
dpkg's, python-apt's and python-debian's deb822 inputs, version tables,
relation strings and clear-signed files, each against what the peer's test
expects. Every case agrees, or differs as docs/format.md says (kept.py);
the counts per peer go to stderr. Its own CTest entry, on Debian's python3;
it skips without the peers' sources (./dev.sh corpus fetches them)."""
from __future__ import print_function

import os
import sys
import unittest

import corpus
from fixtures import PY3

HERE = os.path.dirname(os.path.abspath(__file__))
FORMAT_MD = os.path.join(HERE, '..', '..', 'docs', 'format.md')


def peer_sources():
    found = corpus.manifest()
    if found is None:
        raise unittest.SkipTest(corpus.ABSENT)
    if 'peers' not in found:
        raise unittest.SkipTest("the corpus has no peers' sources: ./dev.sh corpus fetches them")
    return found['peers']


@unittest.skipUnless(PY3, "the peers' Python tests are Python 3's")
class PeersOwnTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        from peer_suites import apt_suite, dpkg_suite, python_apt_suite, python_debian_suite
        sources = peer_sources()
        cls.cases = []
        for name, suite in (('apt', apt_suite), ('dpkg', dpkg_suite), ('python-apt', python_apt_suite),
                            ('python-debian', python_debian_suite)):
            cls.cases += suite.cases(sources[name]['dir'])
        cls.results = [(case, case.check()) for case in cls.cases]

    def test_every_case_agrees_or_differs_as_documented(self):
        from peer_suites.kept import DIFFERENCES, KEPT
        keys = [case.key for case in self.cases]
        self.assertEqual(sorted(set(keys)), sorted(keys), 'two cases of one name')
        unexplained = [(case.key, got) for case, got in self.results if got and case.key not in KEPT]
        stale = [case.key for case, got in self.results if not got and case.key in KEPT]
        missing = sorted(set(KEPT) - set(keys))
        lines = ['%-14s %5s %7s %12s %12s' % ('peer', 'cases', 'agreed', 'documented', 'unexplained')]
        for peer in ('apt', 'dpkg', 'python-apt', 'python-debian', None):
            mine = [(c, g) for c, g in self.results if peer is None or c.peer == peer]
            lines.append('%-14s %5d %7d %12d %12d' % (
                peer or 'all', len(mine), sum(1 for _, g in mine if not g),
                sum(1 for c, g in mine if g and c.key in KEPT),
                sum(1 for c, g in mine if g and c.key not in KEPT)))
        print('\n' + '\n'.join(lines), file=sys.stderr)
        for key, got in unexplained:
            print('unexplained: %s: %s' % (key, got[:300]), file=sys.stderr)
        self.assertEqual(unexplained, [])
        self.assertEqual(stale, [], 'listed in kept.py but dralvo now agrees')
        self.assertEqual(missing, [], 'listed in kept.py but no such case')
        with open(FORMAT_MD) as f:
            documented = f.read()
        self.assertEqual([name for name, (words, _) in DIFFERENCES.items() if words not in documented],
                         [], 'a kept difference that docs/format.md does not state')

    def test_each_peer_gives_cases(self):
        for peer in ('apt', 'dpkg', 'python-apt', 'python-debian'):
            self.assertGreater(sum(1 for c in self.cases if c.peer == peer), 40, peer)


if __name__ == '__main__':
    unittest.main()
