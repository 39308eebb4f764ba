"""`dralvo check` as a user runs it, over small made-up lists: its text,
JSON Lines and YAML reports (the YAML read back as dose-distcheck's report
is read), root causes, two snapshots compared, exit statuses and errors.
(test_install_dose.py: the same verdicts as dose-distcheck's.)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tool_paths import command

import dose_reports
import dralvo
from skips import oracle

yaml, needs_yaml = oracle('yaml', 'python3-yaml')


def stanza(name, version='1', arch='amd64', **fields):
    lines = ['Package: ' + name, 'Version: ' + version, 'Architecture: ' + arch]
    lines += ['%s: %s' % (k.replace('_', '-'), v) for k, v in fields.items()]
    return '\n'.join(lines) + '\n\n'


# Two broken for two root causes shared by others: tb breaks ext, old-ext
# needs a tb that is not there.
LIST = (stanza('tb', '2', Breaks='ext (<< 2)') + stanza('ext', '1', arch='all', Depends='tb') +
        stanza('suite', '1', arch='all', Depends='ext') + stanza('suite2', '1', arch='all', Depends='ext') +
        stanza('old-ext', '1', Depends='tb (<< 2)') + stanza('old-suite', '1', Depends='old-ext') +
        stanza('old-suite2', '1', Depends='old-ext') + stanza('fine', '1', Depends='tb'))


def available():
    try:
        list(dralvo.check_installability([], ['amd64']))
    except RuntimeError:
        return False
    return True


@unittest.skipUnless(available(), 'the module was built without a SAT solver')
class Check(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix='check-test-')
        self.addCleanup(shutil.rmtree, self.tmpdir)
        self.packages = self.write('Packages', LIST)

    def write(self, name, text):
        path = os.path.join(self.tmpdir, name)
        with open(path, 'w') as f:
            f.write(text)
        return path

    def run_check(self, *args, env=None):
        proc = subprocess.run(command('check', '--architectures', 'amd64') + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_text_report_and_exit_status(self):
        status, out, err = self.run_check(self.packages)
        self.assertEqual(status, 1, err)
        self.assertEqual(out.splitlines(), [
            'ext 1 all: broken', 'suite 1 all: broken', 'suite2 1 all: broken', 'old-ext 1 amd64: broken',
            'old-suite 1 amd64: broken', 'old-suite2 1 amd64: broken', '6 broken of 8 packages checked'])
        fine = self.write('fine', stanza('fine', '1', Depends='tb') + stanza('tb'))
        self.assertEqual(self.run_check(fine)[:2], (0, '0 broken of 2 packages checked\n'))

    def test_explain_tells_each_reason_with_its_chain(self):
        status, out, _ = self.run_check('--explain', self.packages)
        self.assertIn('suite 1 all: broken\n'
                      '  conflict: tb 2 amd64 (Conflicts or Breaks: ext (<< 2)) and ext 1 all\n'
                      '    suite 1 all [ext] -> ext 1 all [tb] -> tb 2 amd64\n'
                      '    suite 1 all [ext] -> ext 1 all\n', out)
        self.assertIn('old-suite 1 amd64: broken\n'
                      '  missing: old-ext 1 amd64 needs tb (<< 2); there is tb 2 amd64\n'
                      '    old-suite 1 amd64 [old-ext] -> old-ext 1 amd64 [tb (<< 2)]\n', out)

    def test_summary_groups_by_root_cause(self):
        _, out, _ = self.run_check('--summary', self.packages)
        self.assertIn('root causes:\n'
                      '  conflict: tb 2 amd64 / ext 1 all: breaks 2\n'
                      '  missing: old-ext 1 amd64 needs tb (<< 2): breaks 2\n', out)

    def test_json_lines(self):
        status, out, _ = self.run_check('--format', 'json', '--explain', '--max-reasons', '1', self.packages)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(status, 1)
        broken = [r for r in records if r['type'] == 'broken']
        self.assertEqual([r['package'] for r in broken], ['ext', 'suite', 'suite2', 'old-ext', 'old-suite',
                                                          'old-suite2'])
        self.assertEqual(broken[1]['reasons'][0]['kind'], 'conflict')
        self.assertEqual(broken[1]['reasons'][0]['packages'], [['tb', '2', 'amd64'], ['ext', '1', 'all']])
        self.assertEqual(records[-1]['type'], 'summary')
        self.assertEqual((records[-1]['checked'], records[-1]['broken'], records[-1]['status']), (8, 6, 1))
        # Every record has the keys docs/cli.md's table gives its type.
        from test_command import KEYS
        for record in records:
            self.assertEqual(set(record), KEYS['check', record['type']], record)
        _, out, _ = self.run_check('--format', 'json', '--summary', '--all', self.packages)
        for record in (json.loads(line) for line in out.splitlines()):
            self.assertEqual(set(record), KEYS['check', record['type']], record)

    @needs_yaml
    def test_yaml_reads_as_dose_report(self):
        status, out, err = self.run_check('--format', 'yaml', '--explain', self.packages)
        self.assertEqual(status, 1, err)
        doc = yaml.safe_load(out)
        self.assertEqual((doc['output-version'], doc['native-architecture']), ('1.2', 'amd64'))
        self.assertEqual((doc['total-packages'], doc['broken-packages']), (8, 6))
        report = dose_reports.read_report(out)
        self.assertEqual(report[('suite', '1', 'all')], {('conflict', ('ext', '1', 'all'), ('tb', '2', 'amd64'))})
        self.assertEqual(report[('old-suite', '1', 'amd64')],
                         {('missing', ('old-ext', '1', 'amd64'), 'tb (<< 2)')})
        entry = [e for e in doc['report'] if e['package'] == 'old-suite'][0]
        self.assertEqual(entry['reasons'][0]['missing']['depchains'][0]['depchain'],
                         [{'package': 'old-suite', 'version': '1', 'architecture': 'amd64', 'depends': 'old-ext'}])

    def test_yaml_without_pyyaml_says_so(self):
        blocker = os.path.join(self.tmpdir, 'blocked')
        os.mkdir(blocker)
        with open(os.path.join(blocker, 'yaml.py'), 'w') as f:
            f.write('raise ImportError("blocked for the test")\n')
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([blocker] + sys.path))
        status, out, err = self.run_check('--format', 'yaml', self.packages, env=env)
        self.assertEqual((status, out), (2, ''))
        self.assertIn('python3-yaml', err)
        self.assertEqual(subprocess.run(command('unmet', '--format', 'yaml', self.packages),
                                        stderr=subprocess.PIPE).returncode, 2)

    def test_background_and_foreground(self):
        app = self.write('app', stanza('app', Depends='lib'))
        lib = self.write('lib', stanza('lib', Depends='nothing'))
        status, out, _ = self.run_check('--fg', app, '--bg', lib)
        self.assertEqual((status, out.splitlines()[-1]), (1, '1 broken of 1 packages checked'))

    def test_diff_reports_what_changed(self):
        old = self.write('old', stanza('a', '1') + stanza('b', '1', Depends='x') + stanza('c', '1'))
        new = self.write('new', stanza('a', '2', Depends='x') + stanza('b', '2') + stanza('c', '1'))
        status, out, _ = self.run_check('--explain', '--diff', old, '--', new)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            'a 2 amd64: broken now (a 1 amd64 was installable)',
            '  missing: a 2 amd64 needs x; there is no package of the name',
            'b 2 amd64: installable now (b 1 amd64 was broken)',
            '1 broken now, 1 installable now'])
        self.assertEqual(self.run_check('--diff', old, '--', old)[0], 0)
        from test_command import KEYS
        _, out, _ = self.run_check('--format', 'json', '--diff', old, '--', new)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([r['type'] for r in records], ['broke', 'fixed', 'summary'])
        for record in records:
            self.assertEqual(set(record), KEYS['check', record['type']], record)

    def test_errors(self):
        status, _, err = self.run_check(os.path.join(self.tmpdir, 'absent'))
        self.assertEqual(status, 2)
        self.assertIn('absent', err)
        bad = self.write('bad', 'Package: a\nVersion: 1\n\n')
        status, _, err = self.run_check(bad)
        self.assertEqual(status, 2)
        self.assertIn('no Architecture', err)
        self.assertEqual(self.run_check('--diff', self.packages)[0], 2)


if __name__ == '__main__':
    unittest.main()
