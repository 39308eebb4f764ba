"""A throwaway PostgreSQL server: initdb in a temporary folder, reachable only
on a Unix socket in that folder, run as an unprivileged user, stopped and
removed at the end. The demo, the tests and the benchmarks use it; the
machine's own clusters are never touched."""
import os
import pwd
import subprocess
import sys
import tempfile

PG_BIN = os.environ.get('DRALVO_PG_BIN', '/usr/lib/postgresql/15/bin')
# A server that lives for one run: durability buys nothing, so the settings
# trade it for speed; wal_level=minimal lets COPY into a table made in the
# same transaction skip the WAL.
SETTINGS = {
    'listen_addresses': "''",
    'fsync': 'off',
    'synchronous_commit': 'off',
    'full_page_writes': 'off',
    'wal_level': 'minimal',
    'max_wal_senders': '0',
    'max_wal_size': "'4GB'",
    'checkpoint_timeout': "'30min'",
    'shared_buffers': "'512MB'",
    'maintenance_work_mem': "'256MB'",
    'max_connections': '100',
    # A query over the partitioned tables locks every partition and its
    # indexes: readers of many lists, during a reload, need more than 64.
    'max_locks_per_transaction': '512',
    'autovacuum': 'off',
}

# Watches the parent through a pipe: when the pipe closes (the parent ended,
# even by SIGKILL), the server is stopped and its folder removed.
WATCHDOG = r'''
import os, shutil, subprocess, sys
sys.stdin.buffer.read()
pg_ctl, data, top, user = sys.argv[1:5]
subprocess.call(([] if user == '-' else ['runuser', '-u', user, '--']) +
                [pg_ctl, '-D', data, '-m', 'immediate', '-w', 'stop'],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
shutil.rmtree(top, ignore_errors=True)
'''


class ServerError(Exception):
    """The server could not be made or started; the message says why."""


def available():
    """Whether this machine can run the server (its binaries are installed)."""
    return os.access(os.path.join(PG_BIN, 'initdb'), os.X_OK)


def server_user():
    """The user the server runs as: root may not run it, so root hands it to
    the `postgres` system user that Debian's package creates."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam('postgres')
    except KeyError:
        raise ServerError('running as root needs the postgres system user '
                          '(Debian\'s postgresql-15 creates it)')


class TemporaryServer(object):
    """with TemporaryServer() as server: psycopg.connect(server.dsn)"""

    def __init__(self, settings=None):
        self.settings = dict(SETTINGS, **(settings or {}))
        self.top = None
        self.watchdog = None

    def _as_user(self, argv):
        return argv if self.user is None else ['runuser', '-u', self.user.pw_name, '--'] + argv

    def _run(self, argv):
        proc = subprocess.run(self._as_user(argv), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, cwd=self.top)
        if proc.returncode:
            raise ServerError('%s failed:\n%s' % (os.path.basename(argv[0]),
                                                  proc.stdout.decode(errors='replace')))

    def start(self):
        if not available():
            raise ServerError('no PostgreSQL server binaries in %s (Debian: postgresql-15)'
                              % PG_BIN)
        self.user = server_user()
        self.top = tempfile.mkdtemp(prefix='dralvo-pg-')
        self.data = os.path.join(self.top, 'data')
        self.socket_dir = self.top
        if self.user is not None:
            os.chown(self.top, self.user.pw_uid, self.user.pw_gid)
        pg_ctl = os.path.join(PG_BIN, 'pg_ctl')
        self.watchdog = subprocess.Popen(
            [sys.executable, '-c', WATCHDOG, pg_ctl, self.data, self.top,
             self.user.pw_name if self.user else '-'],
            stdin=subprocess.PIPE, start_new_session=True)
        try:
            self._run([os.path.join(PG_BIN, 'initdb'), '-D', self.data, '-U', 'postgres',
                       '--auth=trust', '-E', 'UTF8', '--locale=C', '--no-sync'])
            with open(os.path.join(self.data, 'postgresql.auto.conf'), 'a') as conf:
                for name, value in sorted(self.settings.items()):
                    conf.write('%s = %s\n' % (name, value))
                conf.write("unix_socket_directories = '%s'\n" % self.socket_dir)
            self._run([pg_ctl, '-D', self.data, '-l', os.path.join(self.top, 'log'),
                       '-w', '-t', '60', 'start'])
            # Inside the try: a Ctrl-C between the start and the return
            # leaves no server behind (__exit__ runs only once this returns).
            self.dsn = 'host=%s dbname=postgres user=postgres' % self.socket_dir
            return self
        except BaseException:
            self.stop()
            raise

    def log(self):
        """The server's log so far (for a failure message)."""
        try:
            with open(os.path.join(self.top, 'log'), errors='replace') as f:
                return f.read()
        except (OSError, TypeError):
            return ''

    def stop(self):
        """Stops the server and removes its folder; safe to call twice."""
        if self.watchdog is not None:
            self.watchdog.stdin.close()     # the watchdog stops and removes it
            self.watchdog.wait()
            self.watchdog = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
