"""check_installability: the rules' case files (tests/cases/install/, whose
verdicts are dose-distcheck's), the shape of its results, its errors.
Python 2.7 and 3."""
import os
import shutil
import tempfile
import unittest

import dralvo
import install_cases
from fixtures import PY3

NO_SOLVER = 'built without a SAT solver'


def available():
    """False where the module was built without CaDiCaL."""
    try:
        list(dralvo.check_installability([], ['amd64']))
    except RuntimeError as e:
        if 'without a SAT solver' in str(e):
            return False
        raise
    return True


def check(case, folder, **options):
    fg, bg = install_cases.write_lists(case, folder)
    inp = case['input']
    return list(dralvo.check_installability(
        fg, [a.decode('ascii') for a in inp['architectures']], background=bg,
        ignore_essential=inp.get('ignore_essential', False), latest=inp.get('latest', 0),
        explain=True, **options))


class InFolder(unittest.TestCase):
    """A test with a folder of its own for the lists it writes."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)


@unittest.skipUnless(available(), NO_SOLVER)
class RuleCases(InFolder):
    def test_every_case_gives_its_verdicts_and_reasons(self):
        for rule, case in install_cases.every_case():
            got = {}
            for v in check(case, self.folder):
                if not v['installable']:
                    key = install_cases.identity((v['package'], v['version'], v['architecture']))
                    got[key] = sorted(install_cases.reason_key(r) for r in v['reasons'])
            self.assertEqual(got, install_cases.expected(case), '%s/%s' % (rule, case['name']))


@unittest.skipUnless(available(), NO_SOLVER)
class Results(InFolder):
    def write(self, name, content):
        path = os.path.join(self.folder, name)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    STANZAS = (b'Package: a\nVersion: 1\nArchitecture: amd64\nDepends: b (>= 2) | c\n\n'
               b'Package: b\nVersion: 1\nArchitecture: amd64\n\n'
               b'Package: d\nVersion: 1\nArchitecture: all\nDepends: a\n\n')

    def test_one_dict_per_package_in_order_bytes(self):
        path = self.write('Packages', self.STANZAS)
        got = [(v['package'], v['version'], v['architecture'], v['installable'])
               for v in dralvo.check_installability([path], ['amd64'])]
        self.assertEqual(got, [(b'a', b'1', b'amd64', False), (b'b', b'1', b'amd64', True),
                               (b'd', b'1', b'all', False)])

    def test_reasons_chain_and_existing_versions(self):
        path = self.write('Packages', self.STANZAS)
        d = list(dralvo.check_installability([path], ['amd64'], explain=True))[2]
        self.assertEqual(d['more_reasons'], 0)
        (reason,) = d['reasons']
        self.assertEqual(reason['kind'], 'missing')
        self.assertEqual(reason['chain'], [{'package': (b'd', b'1', b'all'), 'depends': b'a'},
                                           {'package': (b'a', b'1', b'amd64'), 'depends': b'b (>= 2) | c'}])
        self.assertEqual(reason['depends'], b'b (>= 2) | c')
        self.assertEqual(reason['existing'], [(b'b', b'1', b'amd64')])

    @unittest.skipUnless(PY3, 'text=True needs Python 3')
    def test_text_and_a_cap_on_reasons(self):
        deps = ', '.join('m%d' % i for i in range(12))
        path = self.write('Packages', ('Package: a\nVersion: 1\nArchitecture: amd64\nDepends: %s\n\n'
                                       % deps).encode())
        (d,) = dralvo.check_installability([path], ['amd64'], explain=True, max_reasons=3, text=True)
        self.assertEqual(d['package'], 'a')
        self.assertEqual([r['depends'] for r in d['reasons']], ['m0', 'm1', 'm2'])
        self.assertEqual(d['more_reasons'], 9)

    def test_compressed_and_background_lists(self):
        import gzip
        fg = self.write('fg', b'Package: a\nVersion: 1\nArchitecture: amd64\nDepends: b\n\n')
        bg = os.path.join(self.folder, 'bg.gz')
        with gzip.open(bg, 'wb') as f:
            f.write(b'Package: b\nVersion: 1\nArchitecture: amd64\nDepends: x\n\n'
                    b'Package: x\nVersion: 1\nArchitecture: amd64\n\n')
        got = [(v['package'], v['installable']) for v in dralvo.check_installability([fg], ['amd64'], background=[bg])]
        self.assertEqual(got, [(b'a', True)])

    def test_errors_name_the_list(self):
        missing = os.path.join(self.folder, 'absent')
        with self.assertRaises(EnvironmentError) as caught:
            dralvo.check_installability([missing], ['amd64'])
        self.assertEqual(caught.exception.filename, missing)
        bad = self.write('bad', b'Package: a\nArchitecture: amd64\n\n')
        with self.assertRaises(ValueError) as caught:
            dralvo.check_installability([bad], ['amd64'])
        self.assertIn('no Version', str(caught.exception))
        self.assertIn('bad', str(caught.exception))
        relation = self.write('relation', b'Package: a\nVersion: 1\nArchitecture: amd64\nDepends: b (>> )\n\n')
        with self.assertRaises(ValueError) as caught:
            dralvo.check_installability([relation], ['amd64'])
        self.assertIn('Depends', str(caught.exception))
        for arches in ([], [''], [1]):
            with self.assertRaises((ValueError, TypeError)):
                dralvo.check_installability([relation], arches)

    def test_lists_of_a_multiple_of_64_packages(self):
        # The system's place comes after the packages', and the flags of
        # the packages asked for fill whole words of 64: the sanitized
        # suites see any read of a flag for the system.
        for count in (63, 64, 128):
            path = self.write('Packages', b''.join(
                b'Package: p%d\nVersion: 1\nArchitecture: all\n\n' % i for i in range(count)))
            verdicts = list(dralvo.check_installability([path], ['amd64']))
            self.assertEqual([v['installable'] for v in verdicts], [True] * count)

    def test_empty_list_has_no_packages(self):
        empty = self.write('empty', b'')
        self.assertEqual(list(dralvo.check_installability([empty], ['amd64'])), [])


if __name__ == '__main__':
    unittest.main()
