"""The dralvo command as its users meet it (the console script pip installed,
where the pip-install check runs these; else python -m dralvo_tools): for
each subcommand the exit status of clean input, of findings and of a usage
error, a missing and a damaged file (status 2, one line on stderr), JSON
Lines that parse and hold the keys docs/cli.md documents, progress on a
terminal's stderr and nowhere else, and Ctrl-C and SIGTERM mid-verify and
mid-load (130, 143, nothing left behind, the previous load whole)."""
import errno
import fcntl
import glob
import gzip
import io
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import tool_paths
from tool_paths import command

import dralvo  # noqa: E402
import pg_fixtures  # noqa: E402
import skips  # noqa: E402
from dralvo_tools.cli import COMMANDS  # noqa: E402
from verify_fixtures import DAY, Configuration, environment, release_text, which, write  # noqa: E402

MET = (b'Package: app\nVersion: 1\nArchitecture: amd64\nDepends: lib (>= 1)\n\n'
       b'Package: lib\nVersion: 1.2\nArchitecture: amd64\n\n')
UNMET = (b'Package: app\nVersion: 1\nArchitecture: amd64\nDepends: lib (>= 2), gone\n'
         b'Pre-Depends: dpkg\n\nPackage: lib\nVersion: 1.2\nArchitecture: amd64\n\n')
# gzip's magic and no more: a list that cannot be decoded.
DAMAGED = b'\x1f\x8b\x08\x00'
SOURCES = 'deb [trusted=yes] http://archive.invalid/test testing main\n'
needs_apt = unittest.skipUnless(which('apt-config'), 'apt-config is needed (Debian: apt)')


def documented_keys():
    """{(command, record type): keys} from docs/cli.md's table of records;
    every record also holds `schema` and `type`, a summary `command`,
    `status` and `errors`."""
    with io.open(os.path.join(tool_paths.ROOT, 'docs', 'cli.md'), encoding='utf-8') as f:
        text = f.read()
    keys = {}
    for name, kind, rest in re.findall(r'^\| `(\w+)` \| `(\w+)` \| (`.*`) \|$', text, re.M):
        extra = {'command', 'status', 'errors'} if kind == 'summary' else set()
        keys[name, kind] = set(re.findall(r'`(\w+)`', rest)) | {'schema', 'type'} | extra
    return keys


KEYS = documented_keys()


def plain_environment(**extra):
    """The environment of a user's shell: no sanitizer runtime, no apt
    configuration but the one a test gives."""
    env = environment()
    env.update(extra)
    return env


def interruptible():
    # Python raises KeyboardInterrupt only where SIGINT is not ignored, and
    # a test runner may have had it ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(args, env=None, **kwargs):
    proc = subprocess.Popen(command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env or plain_environment(), **kwargs)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out, err.decode('utf-8', 'replace')


def run_on_terminal(args, env):
    """(status, stdout, what the terminal got) of a run whose stderr is a
    pseudo-terminal (80 columns) and stdout a pipe."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 80, 0, 0))
    proc = subprocess.Popen(command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=slave, env=env)
    os.close(slave)
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return      # EIO: every end of the terminal is closed
            if not data:
                return
            chunks.append(data)
    reader = threading.Thread(target=drain)
    reader.start()
    out, _ = proc.communicate(timeout=120)
    reader.join(30)
    os.close(master)
    return proc.returncode, out, b''.join(chunks).decode('utf-8', 'replace')


class CommandChecks(object):
    """What the tests check of a run; files go to self.tmpdir."""

    def path(self, name):
        return os.path.join(self.tmpdir, name)

    def assert_records(self, name, out):
        """The records of a --format json run, each with its documented keys,
        the summary last; returns them."""
        records = [json.loads(line) for line in out.decode('utf-8').splitlines()]
        self.assertTrue(records, 'no JSON at all')
        self.assertEqual([r['type'] for r in records].index('summary'), len(records) - 1)
        for record in records:
            self.assertEqual(record['schema'], 1)
            self.assertEqual(set(record), KEYS[name, record['type']], record)
        self.assertEqual(records[-1]['command'], name)
        return records

    def assert_one_error_line(self, err, name, mention):
        self.assertEqual(err.count('\n'), 1, err)
        self.assertTrue(err.startswith('dralvo %s: ' % name), err)
        self.assertIn(mention, err)

    def assert_statuses(self, name, cases, env=None):
        """Each case: (arguments, status, what its one line on stderr names,
        or None for a run with nothing on stderr)."""
        for args, expected, mention in cases:
            code, out, err = run([name] + args, env)
            self.assertEqual(code, expected, (args, err))
            if mention is None:
                self.assertEqual(err, '', args)
            else:
                self.assert_one_error_line(err, name, mention)

    def trusted_archive(self, content=b'Package: hello\nVersion: 1\n\n', listed=None):
        """A private apt configuration with one trusted=yes source: its
        Packages list `content`, its Release listing `listed` (default: the
        same); (configuration, target)."""
        conf = Configuration(self.path('apt'), SOURCES)
        target = conf.target()
        if content is not None:
            write(target.filename, content)
        write(target.release, release_text(
            {'main/binary-amd64/Packages': content if listed is None else listed},
            time.time() - DAY))
        return conf, target


class CommandTest(CommandChecks, unittest.TestCase):

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix='dralvo-command-')
        self.addCleanup(shutil.rmtree, self.tmpdir)

    def write(self, name, content):
        path = self.path(name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        write(path, content)
        return path


class Framework(CommandTest):
    """What every subcommand does alike."""

    def test_version_and_help(self):
        self.assertEqual(run(['--version']), (0, ('dralvo %s\n' % dralvo.__version__).encode(), ''))
        code, listing, err = run(['--help'])
        self.assertEqual((code, err), (0, ''))
        for name in COMMANDS:
            self.assertIn('    %s ' % name, listing.decode())
            code, out, err = run(['help', name])
            self.assertEqual((code, err), (0, ''))
            self.assertEqual(run([name, '--help']), (0, out, ''))
            self.assertIn('example:\n  $ dralvo %s' % name, out.decode())

    def test_usage_errors_give_2_and_one_line(self):
        cases = [([], 'dralvo: '), (['nosuch'], 'dralvo: '), (['help', 'nosuch'], 'dralvo: ')]
        for name in COMMANDS:
            cases += [([name, '--bogus'], 'dralvo %s: ' % name),
                      ([name, '--format', 'xml'], 'dralvo %s: ' % name)]
        cases += [(['report', '--top', 'x'], 'dralvo report: '),
                  (['load', '--cores', '0'], 'dralvo load: ')]
        for args, start in cases:
            code, out, err = run(args)
            self.assertEqual((code, out), (2, b''), args)
            self.assertEqual(err.count('\n'), 1, (args, err))
            self.assertTrue(err.startswith(start), (args, err))

    def test_shared_options_go_before_the_subcommand_or_after_it(self):
        path = self.write('Packages', UNMET)
        first = run(['--format', 'json', 'unmet', '--architectures', 'amd64', path])
        self.assertEqual(first, run(['unmet', '--format', 'json', '--architectures', 'amd64', path]))
        self.assertEqual(first[0], 0)
        self.assert_records('unmet', first[1])


class Unmet(CommandTest):

    def test_statuses(self):
        met, unmet = self.write('met', MET), self.write('unmet', UNMET)
        missing, damaged = self.path('missing'), self.write('damaged.gz', DAMAGED)
        archs = ['--architectures', 'amd64']
        self.assert_statuses('unmet', [
            (archs + [met], 0, None),
            (archs + [unmet], 0, None),
            (archs + ['--fail-on-findings', unmet], 1, None),
            (archs + ['--fail-on-findings', met], 0, None),
            (archs + [missing], 2, missing),
            (archs + [damaged, met], 2, damaged),
        ])
        # A file left out, and the others still reported.
        code, out, err = run(['unmet'] + archs + [unmet, damaged])
        self.assertEqual((code, out), (2, run(['unmet'] + archs + [unmet])[1]))

    def test_json_records_are_the_report_s_lines(self):
        path = self.write('Packages', UNMET)
        code, text, err = run(['unmet', '--architectures', 'amd64', path])
        code, out, err = run(['unmet', '--architectures', 'amd64', '--format', 'json', path])
        self.assertEqual((code, err), (0, ''))
        records = self.assert_records('unmet', out)
        self.assertEqual(text.decode().splitlines(), [
            'Package app version 1 has an unmet dep:', ' PreDepends: dpkg',
            ' Depends: lib (>= 2)', ' Depends: gone'])
        self.assertEqual([(r['package'], r['version'], r['field'], r['relation'], r['file'])
                          for r in records[:-1]],
                         [('app', '1', 'Pre-Depends', 'dpkg', path),
                          ('app', '1', 'Depends', 'lib (>= 2)', path),
                          ('app', '1', 'Depends', 'gone', path)])
        self.assertEqual((records[-1]['versions'], records[-1]['unmet'], records[-1]['status']),
                         (1, 3, 0))


class Report(CommandTest):

    def test_statuses_and_json(self):
        good, missing = self.write('Packages', UNMET), self.path('missing')
        damaged = self.write('damaged.gz', DAMAGED)
        self.assert_statuses('report', [([good], 0, None), ([missing], 2, missing),
                                        ([good, damaged], 2, damaged)])
        code, out, err = run(['report', '--format', 'json', good, missing, good])
        self.assertEqual(code, 2)
        records = self.assert_records('report', out)
        self.assertEqual([r['file'] for r in records[:-1]], [good, good])
        self.assertEqual(records[0]['most_depended_upon'][:2],
                         [{'package': 'dpkg', 'dependers': 1}, {'package': 'gone', 'dependers': 1}])
        self.assertEqual(records[-1]['errors'], [{'file': missing,
                                                  'error': 'No such file or directory'}])


@needs_apt
class Lists(CommandTest):

    def test_statuses_and_json(self):
        conf, target = self.trusted_archive()
        missing = self.path('missing.conf')
        refused = Configuration(self.path('refused'), SOURCES)
        write(os.path.join(refused.root, 'sources.list'), b'deb [arch=amd64 http://x testing main\n')
        self.assert_statuses('lists', [
            (['--apt-config', conf.apt_config], 0, None),
            (['--apt-config', missing], 2, missing),
            (['--apt-config', refused.apt_config], 2, 'sources.list'),
        ])
        code, out, err = run(['lists', '--apt-config', conf.apt_config, '--format', 'json'])
        records = self.assert_records('lists', out)
        self.assertEqual([(r['created_by'], r['list_file'], r['release_file'], r['trusted'])
                          for r in records[:-1]],
                         [('Packages', target.filename, target.release, True)])
        code, out, err = run(['lists', '--apt-config', conf.apt_config])
        self.assertEqual(out.decode(), '  '.join(
            ('Packages', 'main/binary-amd64/Packages', target.filename, target.release)) + '\n')


@needs_apt
class Verify(CommandTest):

    def test_statuses_and_json(self):
        conf, target = self.trusted_archive()
        missing = self.path('missing.dsc')
        corpus = self.write('corpus/corpus.json', b'{')
        self.assert_statuses('verify', [
            (['--apt-config', conf.apt_config], 0, None),
            (['--apt-config', conf.apt_config, '--dsc', missing], 2, missing),
            (['--corpus', os.path.dirname(corpus)], 2, os.path.dirname(corpus)),
            (['--apt-config', self.path('none.conf')], 2, 'none.conf'),
        ])
        code, out, err = run(['verify', '--apt-config', conf.apt_config, '--format', 'json'])
        records = self.assert_records('verify', out)
        self.assertEqual([(r['kind'], r['file'], r['status'], r['passed']) for r in records[:-1]],
                         [('release', target.release, 'UNVERIFIED', True),
                          ('list', target.filename, 'UNVERIFIED', True)])
        self.assertEqual(records[-1]['statuses'], {'UNVERIFIED': 2})
        # The list changed under its Release: a finding.
        write(target.filename, b'Package: hello\nVersion: 2\n\n')
        code, out, err = run(['verify', '--apt-config', conf.apt_config])
        self.assertEqual((code, err), (1, ''))
        self.assertTrue(out.decode().splitlines()[1].startswith('MISMATCH '), out)

    def test_ctrl_c_and_sigterm_mid_verify(self):
        """The list is a FIFO: the verifier, its Release done, waits to read
        it, and is signalled there (once blocked in the read: a signal that
        comes just before a read starts is seen only when the read ends)."""
        conf, target = self.trusted_archive(content=None, listed=b'Package: hello\n\n')
        os.mkfifo(target.filename)
        for sig, expected, said in ((signal.SIGINT, 130, 'interrupted'),
                                    (signal.SIGTERM, 143, 'terminated')):
            proc = subprocess.Popen(command('verify', '--apt-config', conf.apt_config),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=plain_environment(), preexec_fn=interruptible)
            writer = None
            try:
                writer = self.wait_for_reader(target.filename, proc)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
            finally:
                if writer is not None:
                    os.close(writer)
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual((proc.returncode, err.decode()), (expected, 'dralvo verify: %s\n' % said))

    def wait_for_reader(self, fifo, proc):
        """A writing end of the FIFO, opened once the verifier has opened it,
        returned once the verifier waits in its read (the kernel's wait
        channel, a pipe read)."""
        deadline = time.time() + 60
        writer = None
        while True:
            if writer is None:
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as e:
                    if e.errno != errno.ENXIO:
                        raise
            else:
                with open('/proc/%d/wchan' % proc.pid) as f:
                    if 'pipe' in f.read():
                        return writer
            if proc.poll() is not None or time.time() > deadline:
                if writer is not None:
                    os.close(writer)
                self.fail('the verifier never read the list')
            time.sleep(0.01)


class Progress(CommandTest):
    """Progress on a terminal's stderr; never on stdout, nor without one."""

    def test_progress_shows_on_a_terminal_only(self):
        files = [self.write('a', UNMET), self.write('b', MET)]
        cases = [(['report'] + files, 'files'),
                 (['unmet', '--architectures', 'amd64'] + files, 'files')]
        if which('apt-config'):
            conf, _ = self.trusted_archive()
            cases.append((['verify', '--apt-config', conf.apt_config], 'items'))
        env = plain_environment(DRALVO_PROGRESS_DELAY='0')
        for args, unit in cases:
            code, out, err = run(args, env)
            self.assertEqual((code, err), (0, ''), args)
            shown = run_on_terminal(args, env)
            self.assertEqual(shown[:2], (0, out), args)
            self.assertIn('dralvo %s' % args[0], shown[2], args)
            self.assertIn(unit, shown[2], args)
            self.assertEqual(run_on_terminal(args + ['--quiet'], env), (0, out, ''), args)


class Load(CommandChecks, pg_fixtures.ServerTest):
    """dralvo load against a server of the run's own, a database per test
    (skipped, saying why, without psycopg or PostgreSQL, as in the pyenv
    venvs; a failure where oracles are required: Debian's python3)."""

    @classmethod
    def setUpClass(cls):
        server, why = pg_fixtures.start_server()
        if server is None:
            if skips.oracles_required():
                raise AssertionError(why)
            raise unittest.SkipTest(why)
        pg_fixtures.ServerTest.server = server

    @classmethod
    def tearDownClass(cls):
        pg_fixtures.ServerTest.server.stop()

    def setUp(self):
        pg_fixtures.ServerTest.setUp(self)
        # Lists without a Release, loaded as such: a list's identity is then
        # its file name.
        self.lists = [self.write('a/met_Packages', MET),
                      self.write('b/unmet_Packages.gz', gzip.compress(UNMET))]
        code, out, err = run(['load', '--dsn', self.dsn, '--unsigned'] + self.lists)
        self.assertEqual((code, err), (0, ''))
        self.before = pg_fixtures.snapshot(self.conn)

    def assert_unchanged(self):
        self.assertEqual(pg_fixtures.snapshot(self.conn), self.before)
        self.assert_loaded_once()

    def test_statuses_and_json(self):
        dsn = ['--dsn', self.dsn, '--unsigned']
        missing, refused = self.path('missing'), self.write('c/Packages.gz', DAMAGED)
        self.assert_statuses('load', [(dsn + [missing], 2, missing),
                                      (dsn + self.lists + [refused], 1, refused)])
        self.assert_unchanged()
        code, out, err = run(['load', '--format', 'json'] + dsn + self.lists)
        self.assertEqual((code, err), (0, ''))
        records = self.assert_records('load', out)
        self.assertEqual(sorted((r['file'], r['stanzas']) for r in records[:-1]),
                         sorted(zip(self.lists, (2, 2))))
        self.assertEqual(records[-1]['stanzas'], 4)

    def test_ctrl_c_and_sigterm_mid_load_keep_the_previous_load(self):
        """Every worker waits for a lock the test holds, so the load is
        surely mid-way when the signal comes: Ctrl-C as a terminal sends it
        (to the whole process group), SIGTERM as `kill` does."""
        for sig, expected, said in ((signal.SIGINT, 130, 'interrupted'),
                                    (signal.SIGTERM, 143, 'terminated')):
            watcher = self.hold_workers()
            loader = subprocess.Popen(command('load', '--dsn', self.dsn, '--unsigned',
                                              *self.lists),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=plain_environment(), start_new_session=True,
                                      preexec_fn=interruptible)
            try:
                self.waiting_worker()
                if sig == signal.SIGINT:
                    os.killpg(loader.pid, sig)
                else:
                    loader.send_signal(sig)
                out, err = loader.communicate(timeout=60)
            finally:
                watcher.close()
                if loader.poll() is None:
                    os.killpg(loader.pid, signal.SIGKILL)
                    loader.wait()
            err = err.decode()
            self.assertEqual(loader.returncode, expected, err)
            self.assertTrue(err.endswith('dralvo load: %s\n' % said), err)
            self.assertNotIn('Traceback', err)
            self.wait_for_workers_gone()
            self.assert_unchanged()

    def test_ctrl_c_with_a_server_of_its_own_leaves_no_server(self):
        # The server runs as the postgres user when root starts it.
        top = self.path('tmp')
        os.mkdir(top)
        for folder in (self.tmpdir, top):
            os.chmod(folder, 0o755)
        # The two small lists load within a moment of the server's start: a
        # test scheduled that late finds the load over, and tries again.
        for _ in range(5):
            data, err = self.interrupt_as_the_server_starts(top)
            if data:
                break
        else:
            self.fail('the load ended before its server could be held, five times')
        self.assertEqual(os.listdir(top), [])
        # The server's last process may still be on its way out.
        deadline = time.time() + 5
        while processes_naming(data) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_naming(data), [])

    def interrupt_as_the_server_starts(self, top):
        """Ctrl-C to a loader while the server it started is held still
        (SIGSTOP), so the signal surely lands before the load ends. The
        server's data folder and the loader's stderr; no folder where the
        load ended before the server was held."""
        loader = subprocess.Popen(command('load', '--unsigned', *self.lists),
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=plain_environment(TMPDIR=top),
                                  start_new_session=True, preexec_fn=interruptible)
        postmaster = None
        try:
            postmaster, data = stop_the_postmaster(top, loader)
            if postmaster is None:
                loader.communicate(timeout=60)
                return None, None
            os.killpg(loader.pid, signal.SIGINT)
            wait_until_taken(loader.pid, signal.SIGINT)
            os.kill(postmaster, signal.SIGCONT)
            _, err = loader.communicate(timeout=60)
        finally:
            if postmaster is not None:
                try:
                    os.kill(postmaster, signal.SIGCONT)
                except OSError:   # gone already
                    pass
            if loader.poll() is None:
                os.killpg(loader.pid, signal.SIGKILL)
                loader.wait()
        self.assertEqual(loader.returncode, 130, err)
        self.assertTrue(err.endswith(b'dralvo load: interrupted\n'), err)
        return data, err


def stop_the_postmaster(top, loader):
    """Stops (SIGSTOP) the postmaster of the server the loader starts under
    `top`, once its postmaster.pid names it (initdb's single-user backend
    writes one of its own). Its pid and data folder, or Nones once the
    loader has ended."""
    deadline = time.time() + 60
    while loader.poll() is None and time.time() < deadline:
        for pid_file in glob.glob(os.path.join(top, 'dralvo-pg-*', 'data', 'postmaster.pid')):
            try:
                with open(pid_file) as f:
                    pid = int(f.readline())
                with open('/proc/%d/cmdline' % pid, 'rb') as f:
                    argv = f.read().split(b'\0')
            except (OSError, ValueError):   # being written, or gone
                continue
            if b'--single' not in argv and b'--boot' not in argv:
                os.kill(pid, signal.SIGSTOP)
                return pid, os.path.dirname(pid_file)
        time.sleep(0.005)
    return None, None


def wait_until_taken(pid, signum, timeout=10):
    """Waits until the process `pid` no longer has `signum` pending: its
    handler has run."""
    mask = 1 << (signum - 1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open('/proc/%d/status' % pid) as f:
                pending = [int(line.split()[1], 16) for line in f
                           if line.startswith(('SigPnd:', 'ShdPnd:'))]
        except OSError:   # ended
            return
        if not any(p & mask for p in pending):
            return
        time.sleep(0.005)


def processes_naming(text):
    """The command lines of the processes that hold `text` in theirs."""
    found = []
    for path in glob.glob('/proc/[0-9]*/cmdline'):
        try:
            with open(path, 'rb') as f:
                line = f.read()
        except OSError:
            continue
        if text.encode() in line:
            found.append(line.replace(b'\0', b' ').decode('utf-8', 'replace'))
    return found


if __name__ == '__main__':
    unittest.main()
