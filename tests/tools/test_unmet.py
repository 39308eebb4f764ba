"""`dralvo unmet` as a user runs it: apt's rules one by one over
small made-up lists, and its errors (test_unmet_apt.py: the same report as
`apt-cache unmet` over this machine's lists)."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from tool_paths import command

SCRIPT = command('unmet')


def stanza(name, version=b'1', arch=b'amd64', *fields):
    lines = [b'Package: ' + name, b'Version: ' + version]
    if arch is not None:
        lines.append(b'Architecture: ' + arch)
    return b'\n'.join(lines + list(fields)) + b'\n\n'


def installed(name, version=b'1', arch=b'amd64', *fields):
    return stanza(name, version, arch, b'Status: install ok installed', *fields)


def run_script(args, stdout_closed_early=False):
    proc = subprocess.Popen(SCRIPT + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdout_closed_early:
        first = proc.stdout.readline()
        proc.stdout.close()
        err = proc.stderr.read()
        proc.stderr.close()
        return proc.wait(), first, err
    out, err = proc.communicate()
    return proc.returncode, out, err


def report_pairs(output):
    """(header, line) for every line of a report, and the headers in order."""
    pairs, headers, header = [], [], None
    for line in output.splitlines():
        if line.startswith(b'Package '):
            header = line
            headers.append(line)
        else:
            pairs.append((header, line))
    return pairs, headers


class Report(unittest.TestCase):
    """Runs the script over lists written to a private directory."""

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix='unmet-test-')
        self.addCleanup(shutil.rmtree, self.tmpdir)

    def write(self, name, content):
        path = os.path.join(self.tmpdir, name)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def run_lists(self, lists, status=b'', archs='amd64', important=False):
        """The report over one Packages list and a status file (read last)."""
        files = [self.write('Packages', lists)] if lists else []
        if status:
            files.append(self.write('status', status))
        args = ['--architectures', archs] + (['-i'] if important else []) + files
        code, out, err = run_script(args)
        self.assertEqual((code, err), (0, b''))
        return out

    def unmet(self, lists, status=b'', archs='amd64', important=False):
        """The report's (header, line) pairs."""
        return report_pairs(self.run_lists(lists, status, archs, important))[0]

    def lines_of(self, header, lists, status=b'', archs='amd64'):
        return [line for h, line in self.unmet(lists, status, archs)
                if h == b'Package ' + header + b' has an unmet dep:']

    def assert_unmet(self, cases, archs='amd64', header=b'app version 1'):
        """cases: (relation field line, other stanzas, the lines expected)."""
        for field, others, expected in cases:
            # The targets come first: apt resolves some qualifiers (x:all, Provides
            # of Multi-Arch: foreign packages) by the packages known so far.
            got = self.lines_of(header, others + stanza(b'app', b'1', b'amd64', field),
                                archs=archs)
            self.assertEqual(got, expected, (field, others))


class Fields(Report):

    def test_which_fields_and_in_what_order(self):
        lists = stanza(b'app', b'1', b'amd64',
                       b'Enhances: e', b'Built-Using: bu (= 1)', b'Suggests: s2, s1',
                       b'Breaks: b', b'Recommends: r', b'Conflicts: c', b'Replaces: rp',
                       b'Provides: pv', b'Depends: d', b'Pre-Depends: pd')
        everything = [b' PreDepends: pd', b' Depends: d', b' Recommends: r',
                      b' Suggests: s2', b' Suggests: s1', b' Enhances: e']
        self.assertEqual([l for _, l in self.unmet(lists)], everything)
        self.assertEqual([l for _, l in self.unmet(lists, important=True)], everything[:2])


class Compressed(Report):

    def test_a_compressed_list_reads_as_the_plain_one(self):
        lists = stanza(b'app', b'1', b'amd64', b'Depends: gone, lib') + stanza(b'lib', b'1')
        packed = self.write('Packages.gz', b'')
        with gzip.GzipFile(packed, 'wb') as f:
            f.write(lists)
        code, out, err = run_script(['--architectures', 'amd64', packed])
        self.assertEqual((code, err), (0, b''))
        self.assertEqual(out, self.run_lists(lists))
        self.assertEqual(out, b'Package app version 1 has an unmet dep:\n Depends: gone\n')


class Versions(Report):

    def test_every_version_has_its_own_header_newest_first(self):
        lists = (stanza(b'app', b'1.0', b'amd64', b'Depends: gone')
                 + stanza(b'app', b'1.10', b'amd64', b'Depends: gone'))
        status = installed(b'app', b'1.2', b'amd64', b'Depends: gone')
        status += stanza(b'old', b'3', b'amd64', b'Status: deinstall ok config-files',
                         b'Depends: gone')
        status += b'Package: nover\nStatus: purge ok not-installed\nDepends: gone\n\n'
        pairs, headers = report_pairs(self.run_lists(lists, status))
        self.assertEqual(headers, [b'Package app version 1.10 has an unmet dep:',
                                   b'Package app version 1.2 has an unmet dep:',
                                   b'Package app version 1.0 has an unmet dep:',
                                   b'Package old version 3 has an unmet dep:'])
        self.assertEqual(set(l for _, l in pairs), set([b' Depends: gone']))

    def test_copies_of_one_version_merge(self):
        # (first copy, in a list; second copy, in the status file; merged)
        cases = [
            ((b'Version: 1.0',), (b'Version: 1.0-0',), True),
            ((b'Version: 1.0',), (b'Version: 0:1.0',), True),
            ((b'Version: 1.0',), (b'Version: 1.0.0',), False),
            ((b'Depends: a (>= 0:1), b',), (b'Depends: A(>=1),b',), True),
            ((b'Depends: a (>= 1)',), (b'Depends: a (> 1)',), True),
            ((b'Depends: a (>= 10:1)',), (b'Depends: a (>= 11)',), True),
            ((b'Depends: a',), (b'Depends: a, b',), False),
            ((b'Pre-Depends: a',), (b'Depends: a',), True),
            ((b'Conflicts: a',), (b'Breaks: a',), True),
            ((b'Replaces: a',), (),  False),
            ((b'Installed-Size: 10',), (b'Installed-Size: 11',), False),
            ((b'Recommends: other',), (b'Recommends: else',), True),
            ((b'Size: 10',), (b'Size: 10',), True),
            ((b'Size: 10',), (b'Size: 11',), False),
            ((b'Size: 10',), (), True),
            ((b'Multi-Arch: foreign',), (), False),
            ((b'Multi-Arch: same',), (b'Multi-Arch: no',), False),
            ((b'Multi-Arch: bogus',), (), True),
        ]
        for first, second, merged in cases:
            pairs = [(h, l) for h, l in self.unmet(self.copy(first, b'list'),
                                                   self.copy(second, b'status'))
                     if l.startswith(b' Suggests')]
            expected = [(self.header(first), b' Suggests: from-list')]
            if not merged:
                expected.append((self.header(second), b' Suggests: from-status'))
            self.assertEqual(sorted(pairs), sorted(expected), (first, second))

    @staticmethod
    def version_of(fields):
        given = [f[len(b'Version: '):] for f in fields if f.startswith(b'Version: ')]
        return given[0] if given else b'1.0'

    def copy(self, fields, origin):
        """A stanza of app with `fields`, whose Suggests tells where it came from."""
        rest = [f for f in fields if not f.startswith(b'Version: ')]
        if origin == b'status':
            rest.append(b'Status: install ok installed')
        return stanza(b'app', self.version_of(fields), b'amd64',
                      b'Suggests: from-' + origin, *rest)

    def header(self, fields):
        return b'Package app version ' + self.version_of(fields) + b' has an unmet dep:'

    def test_all_and_amd64_copies_stay_apart(self):
        lists = stanza(b'app', b'1', b'all', b'Suggests: from-list')
        status = installed(b'app', b'1', b'amd64', b'Suggests: from-status')
        self.assertEqual(len(report_pairs(self.run_lists(lists, status))[1]), 2)


class Satisfaction(Report):

    def test_versions_and_provides(self):
        have = (stanza(b'lib', b'1:2.0-1') + stanza(b'pkg', b'1', b'amd64',
                b'Provides: plain, exact (= 2.0), other (>= 5), dup'))
        self.assert_unmet([
            (b'Depends: lib', have, []),
            (b'Depends: lib (>= 1:2.0)', have, []),
            (b'Depends: lib (>= 2.1)', have, []),
            (b'Depends: lib (>= 1:2.1)', have, [b' Depends: lib (>= 1:2.1)']),
            (b'Depends: lib (<< 1:2.0-1)', have, [b' Depends: lib (< 1:2.0-1)']),
            (b'Depends: plain', have, []),
            (b'Depends: plain (>= 1)', have, [b' Depends: plain (>= 1)']),
            (b'Depends: exact', have, []),
            (b'Depends: exact (>= 1.5)', have, []),
            (b'Depends: exact (>> 2.0)', have, [b' Depends: exact (> 2.0)']),
            (b'Depends: other', have, [b' Depends: other']),
            (b'Depends: dup, pkg, gone', have, [b' Depends: gone']),
        ])

    def test_groups_and_operators_print_as_apt_prints_them(self):
        have = stanza(b'lib', b'2')
        self.assert_unmet([
            (b'Depends: gone | lib', have, []),
            (b'Depends: gone | lib (>= 3), lib (>= 3) | lib (<= 1)', have,
             [b' Depends: gone | lib (>= 3)', b' Depends: lib (>= 3) | lib (<= 1)']),
            (b'Suggests: lib (<< 2), lib (>> 2), lib(< 1), lib (> 3), lib (=1.0)', have,
             [b' Suggests: lib (< 2)', b' Suggests: lib (> 2)', b' Suggests: lib (<= 1)',
              b' Suggests: lib (>= 3)', b' Suggests: lib (= 1.0)']),
            (b'Depends: lib (< 2), lib (> 2)', have, []),
            (b'Depends: gone,\n gone2 (>=\n 1)', have,
             [b' Depends: gone', b' Depends: gone2 (>= 1)']),
        ])

    def test_names_in_relations_are_case_sensitive(self):
        lists = stanza(b'Mixed', b'1', b'amd64', b'Suggests: gone', b'Provides: Upper')
        lists += stanza(b'app', b'1', b'amd64', b'Suggests: Mixed, mixed, Upper, upper')
        self.assertEqual(sorted(self.unmet(lists)), [
            (b'Package app version 1 has an unmet dep:', b' Suggests: Mixed'),
            (b'Package app version 1 has an unmet dep:', b' Suggests: upper'),
            (b'Package mixed version 1 has an unmet dep:', b' Suggests: gone')])


class Architectures(Report):

    def test_targets_take_the_depending_architecture(self):
        others = (stanza(b'nat', b'1', b'amd64', b'Provides: pnat')
                  + stanza(b'ind', b'1', b'all')
                  + stanza(b'forn', b'1', b'amd64', b'Multi-Arch: foreign', b'Provides: pforn')
                  + stanza(b'forn32', b'1', b'i386', b'Multi-Arch: foreign'))
        fields = b'Depends: nat, pnat, ind, forn, pforn, forn32, gone'
        lists = others + stanza(b'app', b'1', b'i386', fields) + stanza(b'app', b'1', b'all', fields)
        lines = self.unmet(lists, archs='amd64,i386')
        self.assertEqual(sorted(lines), sorted([
            (b'Package app:i386 version 1 has an unmet dep:', b' Depends: nat:i386'),
            (b'Package app:i386 version 1 has an unmet dep:', b' Depends: pnat:i386'),
            (b'Package app:i386 version 1 has an unmet dep:', b' Depends: ind:i386'),
            (b'Package app:i386 version 1 has an unmet dep:', b' Depends: gone:i386'),
            (b'Package app version 1 has an unmet dep:', b' Depends: gone')]))

    def test_architectures_not_configured(self):
        lists = stanza(b'forn', b'1', b'amd64', b'Multi-Arch: foreign')
        status = installed(b'odd', b'1', b'armel', b'Multi-Arch: foreign',
                           b'Depends: forn, gone, gone:any, gone:native')
        status += installed(b'app', b'1', b'amd64', b'Depends: odd')
        status += installed(b'noarch', b'1', None, b'Depends: forn, gone')
        self.assertEqual(sorted(self.unmet(lists, status, archs='amd64')), sorted([
            (b'Package odd:armel version 1 has an unmet dep:', b' Depends: gone:armel'),
            (b'Package odd:armel version 1 has an unmet dep:',
             b' Depends: gone:any | gone:armel'),
            (b'Package odd:armel version 1 has an unmet dep:', b' Depends: gone:amd64'),
            (b'Package app version 1 has an unmet dep:', b' Depends: odd'),
            (b'Package noarch:none version 1 has an unmet dep:', b' Depends: gone:none')]))

    def test_any(self):
        have = (stanza(b'allowed', b'1', b'amd64', b'Multi-Arch: allowed', b'Provides: pallowed')
                + stanza(b'forn', b'1', b'amd64', b'Multi-Arch: foreign',
                         b'Provides: pforn, panyq:any')
                + stanza(b'plain', b'2', b'amd64', b'Provides: pplain'))
        self.assert_unmet([
            (b'Depends: allowed:any, pallowed:any, panyq:any, allowed:any (>= 1)', have, []),
            (b'Depends: forn:any, pforn:any, plain:any, pplain:any, allowed:any (>= 2)', have,
             [b' Depends: forn:any', b' Depends: pforn:any', b' Depends: plain:any',
              b' Depends: pplain:any', b' Depends: allowed:any (>= 2)']),
            (b'Depends: panyq', have, [b' Depends: panyq']),
        ], archs='amd64,i386')

    def test_qualified_architectures(self):
        have = (stanza(b'lib32', b'1', b'i386', b'Provides: plib32')
                + stanza(b'forn32', b'1', b'i386', b'Multi-Arch: foreign')
                + stanza(b'prov', b'1', b'i386', b'Provides: q64:amd64, q32:i386')
                + stanza(b'nat', b'1', b'amd64', b'Provides: pnat')
                + stanza(b'ind', b'1', b'all', b'Provides: pind'))
        self.assert_unmet([
            (b'Depends: lib32:i386, plib32:i386, q32:i386, forn32:i386', have, []),
            (b'Depends: lib32:amd64, forn32:amd64, q32:amd64, q32', have,
             [b' Depends: lib32:amd64', b' Depends: forn32:amd64', b' Depends: q32:amd64',
              b' Depends: q32']),
            (b'Depends: q64, q64:amd64, nat:native, pnat:native, ind:amd64', have, []),
            (b'Depends: gone:native, gone:amd64, gone:i386', have,
             [b' Depends: gone:amd64', b' Depends: gone:amd64', b' Depends: gone:i386']),
            (b'Depends: nat:all, ind:all, pnat:all, pind:all', have,
             [b' Depends: pnat:all', b' Depends: pind:all']),
        ], archs='amd64,i386')


class Oddities(Report):

    def test_an_open_group_goes_on_in_the_next_field(self):
        cases = [
            ((b'Depends: a |', b'Recommends: b'), [b' Recommends: a | b']),
            ((b'Recommends: c', b'Depends: a, x |'), [b' Depends: a', b' Recommends: x | c']),
            ((b'Depends: a |', b'Breaks: c', b'Suggests: s'), [b' Suggests: s']),
            ((b'Depends: p', b'Pre-Depends: a | b |'), [b' Depends: a | b | p']),
        ]
        for fields, expected in cases:
            self.assertEqual([l for _, l in self.unmet(stanza(b'app', b'1', b'amd64', *fields))],
                             expected, fields)


class Timings(Report):

    def test_timings_go_to_stderr_in_one_line(self):
        path = self.write('Packages', stanza(b'app', b'1', b'amd64', b'Depends: gone'))
        code, out, err = run_script(['--architectures', 'amd64', '--timings', path])
        self.assertEqual((code, out.count(b'\n')), (0, 2))
        self.assertTrue(re.match(br'timings \(s\): listing [0-9.]+, reading [0-9.]+, '
                                 br'relations [0-9.]+, checking [0-9.]+\n$', err), err)


class Errors(Report):

    def assert_fails(self, args, *mentions):
        code, out, err = run_script(args)
        self.assertEqual((code, out), (2, b''))
        self.assertEqual(len(err.splitlines()), 1, err)
        for text in mentions:
            self.assertIn(text.encode(), err)

    def test_bad_input_gives_one_line_and_a_failure(self):
        good = self.write('good', stanza(b'app', b'1'))
        for name, content, mention in [
                ('signedafterstanza', b'Package: a\n\n-----BEGIN PGP SIGNED MESSAGE-----\n',
                 'not a valid index file'),
                ('badrelation', stanza(b'a', b'1', b'amd64', b'Suggests: b (>= 1'), 'Suggests'),
                ('restricted', stanza(b'a', b'1', b'amd64', b'Depends: b [i386]'), 'Depends'),
                ('profiles', stanza(b'a', b'1', b'amd64', b'Recommends: b <!nocheck>'),
                 'Recommends'),
                ('relationversion', stanza(b'a', b'1', b'amd64', b'Depends: b (>= 1:)')
                 + stanza(b'b', b'1'), 'Depends'),
                ('providedversion', stanza(b'a', b'1', b'amd64', b'Provides: b (= 1:)'),
                 'Provides'),
                ('badprovides', stanza(b'a', b'1', b'amd64', b'Provides: b ('), 'Provides'),
                ('badversion', stanza(b'a', b'1:'), 'invalid version'),
                ('nopackage', b'Version: 1\n\n', 'Package'),
                ('lastopen', stanza(b'a', b'1', b'amd64', b'Enhances: b |'), '|')]:
            self.assert_fails(['--architectures', 'amd64', good, self.write(name, content)],
                              name, mention)
        self.assert_fails(['--architectures', 'amd64', os.path.join(self.tmpdir, 'missing')],
                          'missing')

    def test_a_file_that_cannot_be_read_is_left_out(self):
        good = self.write('good', stanza(b'app', b'1', b'amd64', b'Depends: gone'))
        for bad in (os.path.join(self.tmpdir, 'missing'), self.write('bad.gz', b'\x1f\x8b\x08\0')):
            code, out, err = run_script(['--architectures', 'amd64', good, bad])
            self.assertEqual((code, out), (2, b'Package app version 1 has an unmet dep:\n'
                                              b' Depends: gone\n'))
            self.assertEqual(err.decode().count('\n'), 1, err)
            self.assertTrue(err.decode().startswith('dralvo unmet: %s: ' % bad), err)

    def test_a_closed_pipe_ends_the_report_quietly(self):
        lists = b''.join(stanza(b'app%d' % i, b'1', b'amd64', b'Depends: gone')
                         for i in range(20000))
        code, first, err = run_script(['--architectures', 'amd64', self.write('big', lists)],
                                      stdout_closed_early=True)
        self.assertEqual((code, err), (0, b''))
        self.assertTrue(first.startswith(b'Package app'), first)


if __name__ == '__main__':
    unittest.main()
