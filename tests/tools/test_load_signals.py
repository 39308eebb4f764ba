"""Signals, crashes and their messages: SIGTERM and Ctrl-C stop the workers,
drop what was staged and mark the load failed with the real cause, in one
line; a server that crashes mid-load is named as the cause, and what the
load left goes with the next one (or --cleanup); each worker shows in the
server's views under a name of its own; too many connections say what to
do."""
import os
import signal
import subprocess
import sys
import time

import pg_fixtures as fx
from pg_fixtures import PACKAGES, ServerTest

ARCHES = ('amd64', 'arm64', 'i386')


class Stopped(ServerTest):
    """Loads whose workers wait, mid-COPY, for a lock the test holds: the
    server splits each Maintainer as the rows arrive, and the split is made
    to wait."""

    def setUp(self):
        ServerTest.setUp(self)
        self.lists, _ = self.archive(dict(
            ('main/binary-%s/Packages' % arch, PACKAGES.replace(b'amd64', arch.encode()))
            for arch in ARCHES))
        self.load(self.lists[:1])
        self.before = fx.snapshot(self.conn)

    def start(self, *options):
        loader = subprocess.Popen(
            fx.LOADER + ['--dsn', self.dsn, '--quiet', '--keyring', self.key.keyring] +
            list(options) + self.lists, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.addCleanup(lambda: loader.poll() is None and (loader.kill(), loader.wait()))
        return loader

    def assert_stopped(self, loader, status, said):
        out, err = loader.communicate(timeout=30)
        err = err.decode()
        self.assertEqual((loader.returncode, err), (status, 'dralvo load: %s\n' % said))
        self.wait_for_workers_gone()
        self.assertEqual(fx.snapshot(self.conn), self.before)
        self.assert_nothing_left()
        return self.conn.execute(
            'SELECT status, phase, error FROM dralvo.load ORDER BY id DESC LIMIT 1').fetchone()

    def test_sigterm_and_ctrl_c_stop_everything(self):
        for signum, status, said, words in [
                (signal.SIGTERM, 143, 'terminated', 'terminated (SIGTERM)'),
                (signal.SIGINT, 130, 'interrupted', 'interrupted (SIGINT)')]:
            holder = self.hold_workers()
            loader = self.start('--cores', '3')
            workers = self.waiting_workers(len(ARCHES))
            if signum == signal.SIGINT:
                os.killpg(loader.pid, signum)       # as a terminal's Ctrl-C does
            else:
                os.kill(loader.pid, signum)         # as timeout and systemd do
            self.assertEqual(self.assert_stopped(loader, status, said), (
                'failed', 'stage', words + ' during staging the lists, nothing changed'))
            holder.close()
            for pid in set(int(name.split()[1]) for name in workers):
                with self.assertRaises(ProcessLookupError):
                    os.kill(pid, 0)

    def test_each_worker_has_a_name_of_its_own(self):
        self.hold_workers()
        loader = self.start('--cores', '3')
        names = list(self.waiting_workers(len(ARCHES)))
        loader.send_signal(signal.SIGTERM)
        loader.communicate(timeout=30)
        self.assertEqual(len(set(n.split(' ', 2)[2] for n in names)), len(ARCHES), names)
        for arch in ARCHES:
            self.assertEqual(len([n for n in names if n.endswith('/' + arch)]), 1, names)
        self.assertTrue(all(len(n.encode()) <= 63 for n in names), names)

    def test_a_server_crash_is_named_and_the_next_load_cleans_up(self):
        self.hold_workers()
        loader = self.start('--cores', '3')
        workers = self.waiting_workers(len(ARCHES))
        # SIGKILL of one backend makes the server end every session and
        # recover, as after a crash.
        os.kill(next(iter(workers.values())), signal.SIGKILL)
        out, err = loader.communicate(timeout=60)
        self.reconnect()
        err = err.decode()
        self.assertEqual(loader.returncode, 1, err)
        self.assertEqual(err.count('\n'), 1, err)
        self.assertIn('during staging the lists, nothing changed: the server closed the '
                      'connection', err)
        code, out, err = self.run_loader([], '--cleanup')
        self.assertEqual((code, err), (0, ''))
        self.assertEqual(fx.snapshot(self.conn), self.before)
        self.assert_nothing_left()
        status, error = self.conn.execute(
            'SELECT status, error FROM dralvo.load ORDER BY id DESC LIMIT 1').fetchone()
        self.assertEqual(status, 'failed')
        self.assertIn('nothing changed', error)

    def reconnect(self):
        import psycopg
        deadline = time.time() + 30
        while True:
            try:
                self.conn = psycopg.connect(self.dsn, autocommit=True)
                self.addCleanup(self.conn.close)
                psycopg.connect(self.server.dsn).close()
                return
            except psycopg.OperationalError:
                self.assertLess(time.time(), deadline, 'the server did not come back')
                time.sleep(0.1)



class Connections(ServerTest):

    def test_too_many_connections_say_what_to_do(self):
        self.conn.execute('CREATE ROLE few LOGIN CONNECTION LIMIT 2')
        self.conn.execute('CREATE EXTENSION debversion')
        self.conn.execute('ALTER DATABASE %s OWNER TO few' % self.database)
        self.conn.execute('ALTER SCHEMA public OWNER TO few')
        lists, _ = self.archive(dict(('main/binary-%s/Packages' % arch, PACKAGES)
                                     for arch in ARCHES))
        dsn = self.dsn.replace('user=postgres', 'user=few')
        code, out, err = fx.run_loader(dsn, lists, '--keyring', self.key.keyring, '--cores', '3')
        self.assertEqual(code, 1, err)
        self.assertIn('lower --cores', err)
        self.assertEqual(err.count('\n'), 1, err)


if __name__ == '__main__':
    sys.exit(fx.main())
