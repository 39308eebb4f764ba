#!/usr/bin/env python3
"""The PostgreSQL loader's speed and its readers, on a server of its own,
over the corpus's lists (or apt's own lists, or the LISTs given):

  loader     dralvo load --dsn, every core, as a user runs it (the whole
             process: verification, workers, swap)
  floor      the same rows from ready-made files: one psql per list and
             table, as many at once as the loader's workers, each making its
             table, `\\copy ... (FREEZE)` in the same transaction, then
             building the table's indexes (the GIN on `fields` among them):
             the server's own limit for these rows
  swap       reloads with 8 readers running the documented join: how long
             each swap takes
  readers    20 reloads with 8 readers, join readers in READ COMMITTED and
             list-then-rows readers in REPEATABLE READ: their errors and the
             mixes they saw
  reference  with --reference: python-debian and executemany in batches of
             1,000, one process (bench/pg_reference_loader.py)

then the loader with 1, 2, 4 and every core. Each in a fresh database. The
reloads alternate between the lists and a copy with a tenth of each
Packages list's stanzas cut, each under a Release of the bench's own key
(so that each reload changes what readers see, and verifies).

usage: pg_load_bench.py [--rounds N] [--reloads N] [--readers N] [--reference]
                        [--smoke] [LIST...]

--smoke runs every step once over bench/smoke.Packages, to show the bench
still works (ctest); its times mean nothing.
"""
import argparse
import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)
# The loader runs as `python3 -m dralvo_tools load`, from this checkout.
os.environ['PYTHONPATH'] = os.pathsep.join(
    [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])

import psycopg  # noqa: E402
from psycopg import sql  # noqa: E402

import dralvo  # noqa: E402
from dralvo_tools.pgload import kinds, lists as list_plan, schema, server, upgrade  # noqa: E402

LOADER = [sys.executable, '-m', 'dralvo_tools', 'load']
SKIPPED = 77
CORPUS = os.environ.get('DRALVO_CORPUS', os.path.expanduser('~/.cache/dralvo/corpus'))
JOIN = """
SELECT count(*), count(DISTINCT p.list_id), sum(length(p.version::text)) FROM dralvo.relation r
  JOIN dralvo.package p ON p.list_id = r.list_id AND p.stanza = r.stanza
 WHERE r.name = %s AND r.field = 'Depends'"""
LIST_THEN_ROWS = ["SELECT id, stanzas FROM dralvo.list WHERE kind = 'Packages' ORDER BY id",
                  'SELECT list_id, count(*) FROM dralvo.package GROUP BY 1 ORDER BY 1']


def load_average():
    return ' '.join('%.1f' % x for x in os.getloadavg())


def corpus_lists():
    try:
        with open(os.path.join(CORPUS, 'corpus.json')) as f:
            return json.load(f)['lists']
    except (OSError, ValueError, KeyError):
        return []


class Key(object):
    """The bench's own signing key, for the archives it writes."""

    def __init__(self, folder):
        self.home = folder
        os.makedirs(folder, mode=0o700)
        self.gpg(['--quick-gen-key', 'dralvo bench <bench@archive.invalid>', 'ed25519', 'sign',
                  '1d'])
        self.keyring = os.path.join(folder, 'keyring.gpg')
        with open(self.keyring, 'wb') as f:
            f.write(self.gpg(['--export']))

    def gpg(self, args, data=None):
        return subprocess.run(['gpg', '--homedir', self.home, '--batch', '--quiet',
                               '--pinentry-mode', 'loopback', '--passphrase', ''] + args,
                              input=data, stdout=subprocess.PIPE, check=True).stdout

    def close(self):
        subprocess.call(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'])


def write_archive(top, lists, cut, key):
    """The lists under dists/<suite>/ of `top` as their Releases place them,
    each suite's InRelease (signed by `key`) listing them; with `cut`, every
    Packages list loses its last tenth of stanzas. Returns the paths."""
    by_suite = {}
    for path in lists:
        release, inside = list_plan.find_release(path)
        kind = kinds.recognise(path, inside) if inside else None
        if release is None or kind in (None, 'Release'):
            continue
        identity = list_plan.release_identity(release)
        content = dralvo.open(path).content.tobytes()
        if cut and kind == 'Packages':
            stanzas = content.split(b'\n\n')
            content = b'\n\n'.join(stanzas[:len(stanzas) * 9 // 10]) + b'\n\n'
        inside = list_plan.plain_name(inside)
        by_suite.setdefault((identity.origin, identity.suite, identity.codename), {})[inside] = \
            content
    paths = []
    for number, ((origin, suite, codename), files) in enumerate(sorted(by_suite.items())):
        folder = os.path.join(top, 'dists', 'suite%d' % number)
        lines = ['Origin: ' + origin, 'Suite: ' + suite, 'Codename: ' + codename,
                 'Date: ' + time.strftime('%a, %d %b %Y %H:%M:%S UTC', time.gmtime()), 'SHA256:']
        for inside, content in sorted(files.items()):
            path = os.path.join(folder, inside)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(content)
            paths.append(path)
            lines.append(' %s %d %s' % (hashlib.sha256(content).hexdigest(), len(content), inside))
        with open(os.path.join(folder, 'InRelease'), 'wb') as f:
            f.write(key.gpg(['--clearsign'], ('\n'.join(lines) + '\n').encode()))
    return paths


class Databases(object):
    """A fresh database per timed run, on the bench's one server."""

    def __init__(self, own):
        self.own = own
        self.count = 0

    def fresh(self):
        self.count += 1
        name = 'bench_%d' % self.count
        with psycopg.connect(self.own.dsn, autocommit=True) as conn:
            conn.execute(sql.SQL('CREATE DATABASE {}').format(sql.Identifier(name)))
        return self.own.dsn.replace('dbname=postgres', 'dbname=' + name)


def run_loader(dsn, paths, keyring, cores=None, quiet=True):
    argv = LOADER + ['--dsn', dsn, '--keyring', keyring] + (['--quiet'] if quiet else []) + (
        ['--cores', str(cores)] if cores else []) + paths
    started = time.time()
    out = subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout.decode()
    return time.time() - started, out


def swap_seconds(out):
    return float(re.search(r'swap ([0-9.]+) s', out).group(1))


def dump_tables(dsn, folder):
    """The loaded rows, one COPY text file per list and table, for the
    floor: [(bytes, table, list id, path)], the largest first."""
    files = []
    with psycopg.connect(dsn) as conn:
        version_type = schema.version_type(conn)
        leaves = conn.execute(
            "SELECT c.relname FROM pg_class c WHERE c.relnamespace = 'dralvo_store'::regnamespace "
            "AND c.relkind = 'r' ORDER BY 1").fetchall()
        for name, in leaves:
            table, load_id, list_id = re.match(r'(.*)_(\d+)_(\d+)$', name).groups()
            path = os.path.join(folder, name + '.copy')
            columns = schema.copied_columns(table, version_type)
            with open(path, 'wb') as out, conn.cursor().copy(sql.SQL(
                    'COPY (SELECT {} FROM {}) TO STDOUT').format(
                        sql.SQL(', ').join(map(sql.Identifier, columns)),
                        sql.Identifier(schema.STORE, name))) as copy:
                for chunk in copy:
                    out.write(chunk)
            files.append((os.path.getsize(path), table, int(list_id), path))
    return sorted(files, reverse=True), version_type


def floor_script(conn, table, list_id, path, version_type):
    """psql's input for one list's table: made, filled and indexed as the
    loader's are."""
    target = sql.Identifier(schema.STORE, 'floor_%s_%d' % (table, list_id))
    columns = sql.SQL(', ').join(map(sql.Identifier, schema.copied_columns(table, version_type)))
    lines = ['BEGIN;', sql.SQL('CREATE TABLE {} (LIKE {} INCLUDING DEFAULTS INCLUDING GENERATED);')
             .format(target, schema.stored(table)).as_string(conn),
             sql.SQL('ALTER TABLE {} ALTER list_id SET DEFAULT {}, ALTER load_id SET DEFAULT 1;')
             .format(target, sql.Literal(list_id)).as_string(conn),
             "\\copy %s (%s) FROM '%s' WITH (FREEZE)" % (
                 target.as_string(conn), columns.as_string(conn), path), 'COMMIT;']
    lines += [s.as_string(conn) + ';' for s in schema.create_indexes(table, target)]
    return '\n'.join(lines) + '\n'


def time_floor(dsn, files, version_type, cores):
    with psycopg.connect(dsn, autocommit=True) as conn:
        schema.create(conn, upgrade.upgrade_v1)
        scripts = [floor_script(conn, table, list_id, path, version_type)
                   for _, table, list_id, path in files]
    psql = os.path.join(server.PG_BIN, 'psql')

    def one(script):
        subprocess.run([psql, '-X', '-q', '-v', 'ON_ERROR_STOP=1', dsn], input=script.encode(),
                       stdout=subprocess.DEVNULL, check=True)
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=cores) as pool:
        list(pool.map(one, scripts))
    return time.time() - started


def reader(dsn, kind, name, expected, stop, out):
    """One reader until `stop`: (queries, errors, mixes, first problem)."""
    queries = errors = mixes = 0
    problem = None
    try:
        conn = psycopg.connect(dsn, autocommit=True)
    except psycopg.Error as e:
        out.send((0, 1, 0, str(e)))
        return
    while not stop.is_set():
        try:
            if kind == 'join':
                seen = conn.execute(JOIN, (name,)).fetchone()
                mixed = seen not in expected['join']
            else:
                with conn.transaction():
                    conn.execute('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ')
                    listed = conn.execute(LIST_THEN_ROWS[0]).fetchall()
                    rows = conn.execute(LIST_THEN_ROWS[1]).fetchall()
                mixed = dict(listed) != dict(rows)
            queries += 1
            if mixed:
                mixes += 1
                problem = problem or 'a mixed read: %r' % (seen if kind == 'join' else listed,)
        except psycopg.Error as e:
            errors += 1
            problem = problem or ' '.join(str(e).split())
    conn.close()
    out.send((queries, errors, mixes, problem))


def expected_join(dsn, name):
    with psycopg.connect(dsn) as conn:
        return conn.execute(JOIN, (name,)).fetchone()


def with_readers(dsn, archives, keyring, reloads, kinds_of_readers, name, expected):
    """Reloads alternating between the archives while readers run; returns
    (swap seconds of each reload, [(queries, errors, mixes, problem)])."""
    context = multiprocessing.get_context('fork')
    stop = context.Event()
    pipes, processes = [], []
    for kind in kinds_of_readers:
        receive, send = context.Pipe(duplex=False)
        process = context.Process(target=reader, args=(dsn, kind, name, expected, stop, send))
        process.start()
        pipes.append(receive)
        processes.append(process)
    swaps = []
    try:
        for number in range(reloads):
            _, out = run_loader(dsn, archives[(number + 1) % 2], keyring, quiet=False)
            swaps.append(swap_seconds(out))
    finally:
        stop.set()
        results = [p.recv() for p in pipes]
        for process in processes:
            process.join()
    return swaps, results


def readers_report(label, swaps, results, count):
    queries = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    mixes = sum(r[2] for r in results)
    print('%s: %d reloads, %d readers, %d queries: %d reader errors, %d mixed reads; '
          'swap median %.3f s, max %.3f s; load average %s' % (
              label, len(swaps), count, queries, errors, mixes, statistics.median(swaps),
              max(swaps), load_average()))
    for r in results:
        if r[3]:
            print('  first problem: ' + r[3])
            break


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--reloads', type=int, default=20)
    parser.add_argument('--readers', type=int, default=8)
    parser.add_argument('--reference', action='store_true',
                        help='also time the python-debian reference (minutes per round)')
    parser.add_argument('--smoke', action='store_true', help='once over a tiny list')
    args = parser.parse_args(argv[1:])
    if args.smoke:
        if not server.available():
            print('Skipped: no PostgreSQL server binaries in %s' % server.PG_BIN)
            return SKIPPED
        args.rounds, args.reloads, args.readers = 1, 2, 2
        args.lists = [os.path.join(HERE, 'smoke.Packages')]
    scratch = tempfile.mkdtemp(prefix='dralvo-pgbench-')
    key = None
    try:
        key = Key(os.path.join(scratch, 'key'))
        given = args.lists or corpus_lists() or list_plan.apt_lists()
        if args.smoke:
            given = [os.path.join(scratch, 'given', 'dists', 'smoke', 'main', 'binary-amd64',
                                  'Packages')]
            os.makedirs(os.path.dirname(given[0]))
            shutil.copy(os.path.join(HERE, 'smoke.Packages'), given[0])
            with open(os.path.join(scratch, 'given', 'dists', 'smoke', 'Release'), 'w') as f:
                f.write('Origin: Smoke\nSuite: smoke\nCodename: smoke\nComponents: main\n')
        archives = [write_archive(os.path.join(scratch, name), given, cut, key)
                    for name, cut in (('lists', False), ('cut', True))]
        size = sum(os.path.getsize(p) for p in archives[0])
        print('%d lists, %.0f MB; %d cores; load average before: %s' % (
            len(archives[0]), size / 1e6, os.cpu_count(), load_average()))
        with server.TemporaryServer() as own:
            run(own, archives, key.keyring, args, scratch)
    finally:
        if key is not None:
            key.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def run(own, archives, keyring, args, scratch):
    databases = Databases(own)
    paths = archives[0]
    cores = os.cpu_count()
    files = None
    for round_number in range(args.rounds):
        dsn = databases.fresh()
        loader, _ = run_loader(dsn, paths, keyring)
        if files is None:
            files, version_type = dump_tables(dsn, scratch)
        floor = time_floor(databases.fresh(), files, version_type, cores)
        print('round %d: loader %.2f s, floor %.2f s: loader/floor %.2f; load average %s' % (
            round_number + 1, loader, floor, loader / floor, load_average()))
        if args.reference:
            from pg_reference_loader import reference_load
            planned = [(i.path, i.kind) for i in list_plan.plan(paths)]
            started = time.time()
            with psycopg.connect(databases.fresh(), autocommit=True) as conn:
                reference_load(conn, planned)
            reference = time.time() - started
            print('         reference %.2f s: loader/reference %.3f' % (reference,
                                                                        loader / reference))
    dsn = databases.fresh()
    run_loader(dsn, archives[1], keyring)
    name = 'zlib1g'
    expected = {'join': [expected_join(dsn, name)]}
    run_loader(dsn, archives[0], keyring)
    expected['join'].append(expected_join(dsn, name))
    swaps, results = with_readers(dsn, archives, keyring, max(2, args.reloads // 4),
                                  ['join'] * args.readers, name, expected)
    readers_report('swap with %d join readers' % args.readers, swaps, results, args.readers)
    half = args.readers // 2
    swaps, results = with_readers(dsn, archives, keyring, args.reloads,
                                  ['join'] * (args.readers - half) + ['list'] * half, name,
                                  expected)
    readers_report('readers (READ COMMITTED joins, REPEATABLE READ list then rows)', swaps,
                   results, args.readers)
    print('scaling (one load each, fresh database):')
    for workers in [1, 2] if args.smoke else sorted(set([1, 2, 4, cores])):
        seconds, _ = run_loader(databases.fresh(), paths, keyring, workers)
        print('  %2d workers: %6.2f s   (load average %s)' % (workers, seconds, load_average()))


if __name__ == '__main__':
    sys.exit(main(sys.argv))
