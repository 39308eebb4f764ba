"""The demo as a user runs it: its report, and one line on stderr for a bad file."""
import gzip
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples',
                    'depends_report.py')

INDEX = (b'Package: app\nDepends: libc6 (>= 2.36), libfoo | libbar\nPre-Depends: dpkg\n\n'
         b'Package: tool\nDepends: libc6:any, libfoo\n\n'
         b'Package: libc6\n\n')


def run(*args):
    proc = subprocess.Popen([sys.executable, DEMO] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


class DependsReport(unittest.TestCase):

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmpdir)

    def write(self, content, name='Packages'):
        path = os.path.join(self.tmpdir, name)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def test_report(self):
        code, out, err = run(self.write(INDEX))
        self.assertEqual((code, err), (0, ''))
        lines = out.splitlines()
        self.assertTrue(lines[0].endswith(': 3 stanzas, 6 fields'), lines[0])
        self.assertEqual([l.split()[1:] for l in lines[2:]],
                         [['libc6', '2'], ['libfoo', '2'], ['dpkg', '1'], ['libbar', '1']])

    def test_several_files_give_a_report_each_in_order(self):
        first = self.write(INDEX, 'first')
        second = self.write(b'Package: x\nDepends: libfoo\n\n', 'second')
        code, out, err = run(first, os.path.join(self.tmpdir, 'missing'), second)
        self.assertEqual(code, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn('missing', err)
        self.assertEqual(out.split('\n\n'), [run(first)[1].rstrip('\n'), run(second)[1]])

    def test_bad_files_give_one_line_and_a_failure(self):
        for path in [os.path.join(self.tmpdir, 'missing'), self.write(b'Package: a\n')]:
            code, out, err = run(path)
            self.assertEqual((code, out), (1, ''))
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn(path, err)

    def test_a_compressed_index_reports_alike(self):
        packed = io.BytesIO()
        with gzip.GzipFile(fileobj=packed, mode='wb') as f:
            f.write(INDEX)
        path = self.write(packed.getvalue(), 'Packages.gz')
        code, out, err = run(path)
        self.assertEqual((code, err), (0, ''))
        self.assertEqual(out.splitlines()[1:], run(self.write(INDEX))[1].splitlines()[1:])
        code, out, err = run(self.write(packed.getvalue()[:-5], 'Truncated.gz'))
        self.assertEqual((code, out), (1, ''))
        self.assertIn('Truncated gzip data', err)

    def test_a_bad_stanza_names_its_line(self):
        path = self.write(b'Package: a\n\nPackage: b\nno colon here\n\n')
        code, out, err = run(path)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(path + ':4: '), err)

    def test_closed_output_pipe_ends_the_output_quietly(self):
        path = self.write(b''.join(b'Package: p%d\nDepends: d%d\n\n' % (i, i) for i in range(50)))
        proc = subprocess.Popen([sys.executable, DEMO, path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdout.close()   # as `| head -0` would
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual((proc.wait(), err), (0, b''))

    def test_default_is_the_dpkg_database(self):
        if not os.path.exists('/var/lib/dpkg/status'):
            self.skipTest('no dpkg database on this machine')
        code, out, err = run()
        self.assertEqual((code, err), (0, ''))
        self.assertIn('/var/lib/dpkg/status: ', out)


if __name__ == '__main__':
    unittest.main()
