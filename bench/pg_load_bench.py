#!/usr/bin/env python3
"""The PostgreSQL loader's speed, on a server of its own, over the corpus's
Packages and Sources lists (or apt's own lists, or the LISTs given):

  loader     dralvo load --dsn, every core, as a user runs it
  floor      the same rows from ready-made files: one psql per table at once,
             each creating its table, `\\copy ... (FREEZE)` and building the
             table's indexes afterwards (the server's own limit)
  reference  python-debian and executemany in batches of 1,000, one process
             (bench/pg_reference_loader.py)

then the loader with 1, 2, 4 and every core. Each in a fresh database.

usage: pg_load_bench.py [--rounds N] [--no-reference] [--smoke] [LIST...]

--smoke runs every step once over bench/smoke.Packages, to show the bench
still works (ctest); its times mean nothing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The tools package of this checkout, here and in the processes timed.
sys.path.insert(0, ROOT)
os.environ['PYTHONPATH'] = os.pathsep.join(
    [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])
sys.path.insert(0, HERE)

import psycopg  # noqa: E402
from psycopg import sql  # noqa: E402

import dralvo  # noqa: E402
from dralvo_tools.pgload import lists as list_plan  # noqa: E402
from dralvo_tools.pgload import schema, server  # noqa: E402

LOADER = ['-m', 'dralvo_tools', 'load']
SKIPPED = 77
CORPUS = os.environ.get('DRALVO_CORPUS', os.path.expanduser('~/.cache/dralvo/corpus'))


def corpus_lists():
    try:
        with open(os.path.join(CORPUS, 'corpus.json')) as f:
            listed = json.load(f)['lists']
    except (OSError, ValueError, KeyError):
        return []
    return [p for p in listed if list_plan.kind_of(p) in ('Packages', 'Sources')
            and '_i18n_' not in p]


def loadable(paths, scratch):
    """The lists this build can load, and notes on what it left out: Sources
    need parse_checksums; lists whose Release this build cannot read are
    loaded from links in a folder of their own (without their Release)."""
    notes = []
    if not hasattr(dralvo, 'parse_checksums'):
        dropped = [p for p in paths if list_plan.kind_of(p) != 'Packages']
        if dropped:
            notes.append('%d Sources lists left out: this build has no parse_checksums'
                         % len(dropped))
        paths = [p for p in paths if p not in dropped]
    try:
        list_plan.plan(paths)
    except list_plan.ListError as e:
        notes.append('Releases left out (%s): the lists are loaded from links' % e)
        linked = []
        for p in paths:
            link = os.path.join(scratch, os.path.basename(p))
            os.symlink(os.path.abspath(p), link)
            linked.append(link)
        paths = linked
    return paths, notes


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


def time_loader(dsn, paths, cores=None):
    argv = [sys.executable] + LOADER + ['--dsn', dsn, '--quiet'] + (
        ['--cores', str(cores)] if cores else []) + paths
    started = time.time()
    subprocess.check_call(argv, stdout=subprocess.DEVNULL)
    return time.time() - started


def dump_tables(dsn, folder):
    """The loaded rows, one COPY text file per table, for the floor."""
    files = {}
    with psycopg.connect(dsn) as conn, conn.cursor() as cur:
        for name in schema.TABLE_NAMES:
            files[name] = os.path.join(folder, name + '.copy')
            with open(files[name], 'wb') as out, cur.copy(sql.SQL(
                    'COPY (SELECT {} FROM {}) TO STDOUT').format(
                        sql.SQL(', ').join(map(sql.Identifier, schema.COLUMNS[name])),
                        schema.table(name))) as copy:
                for chunk in copy:
                    out.write(chunk)
    return files


def floor_script(conn, name, path):
    """psql's input for one table: made, filled and indexed as the loader's."""
    target = sql.Identifier('floor_' + name)
    columns = [c + ' ' + t for c, t in next(t[1] for t in schema.TABLES if t[0] == name)]
    lines = ['BEGIN;', 'CREATE TABLE %s (%s);' % (target.as_string(conn), ', '.join(columns)),
             "\\copy %s FROM '%s' WITH (FREEZE)" % (target.as_string(conn), path), 'COMMIT;']
    lines += [s.as_string(conn) + ';' for s in schema.index_statements(name, target)]
    return '\n'.join(lines) + '\n'


def time_floor(dsn, files):
    with psycopg.connect(dsn) as conn:
        scripts = dict((name, floor_script(conn, name, path)) for name, path in files.items())
    psql = os.path.join(server.PG_BIN, 'psql')
    started = time.time()
    running = [subprocess.Popen([psql, '-X', '-q', '-v', 'ON_ERROR_STOP=1', dsn],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
               for _ in scripts]
    for proc, script in zip(running, scripts.values()):
        proc.stdin.write(script.encode())
        proc.stdin.close()
    if any(proc.wait() for proc in running):
        raise RuntimeError('a psql of the floor failed')
    return time.time() - started


def time_reference(dsn, paths):
    from pg_reference_loader import reference_load
    planned = [(i.path, i.kind, i.key) for i in list_plan.plan(paths)]
    started = time.time()
    with psycopg.connect(dsn, autocommit=True) as conn:
        reference_load(conn, planned)
    return time.time() - started


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--no-reference', action='store_true',
                        help='leave out the reference (minutes per round)')
    parser.add_argument('--smoke', action='store_true', help='once over a tiny list')
    args = parser.parse_args(argv[1:])
    if args.smoke:
        if not server.available():
            print('Skipped: no PostgreSQL server binaries in %s' % server.PG_BIN)
            return SKIPPED
        args.rounds, args.lists = 1, [os.path.join(HERE, 'smoke.Packages')]
    scratch = tempfile.mkdtemp(prefix='dralvo-pgbench-')
    try:
        paths = args.lists or corpus_lists() or list_plan.apt_lists()
        paths, notes = loadable(paths, scratch)
        size = sum(os.path.getsize(p) for p in paths)
        print('%d lists, %.0f MB as stored; %d cores; load average before: %s' % (
            len(paths), size / 1e6, os.cpu_count(), ' '.join('%.1f' % x for x in os.getloadavg())))
        for note in notes:
            print('note: ' + note)
        with server.TemporaryServer() as own:
            run(own, paths, args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def run(own, paths, args, scratch):
    databases = Databases(own)
    files = None
    rows = []
    for round_number in range(args.rounds):
        dsn = databases.fresh()
        loader = time_loader(dsn, paths)
        if files is None:
            files = dump_tables(dsn, scratch)
        floor = time_floor(databases.fresh(), files)
        reference = None if args.no_reference else time_reference(databases.fresh(), paths)
        rows.append((loader, floor, reference))
        print('round %d: loader %.2f s, floor %.2f s%s; load average %s' % (
            round_number + 1, loader, floor,
            '' if reference is None else ', reference %.2f s' % reference,
            ' '.join('%.1f' % x for x in os.getloadavg())))
        for loader, floor, reference in rows[-1:]:
            print('         loader/floor %.2f%s' % (
                loader / floor, '' if reference is None else ', loader/reference %.3f' % (
                    loader / reference)))
    all_cores = os.cpu_count()
    print('scaling (one load each, fresh database):')
    for cores in [1, 2] if args.smoke else sorted(set([1, 2, 4, all_cores])):
        seconds = time_loader(databases.fresh(), paths, cores)
        print('  %2d workers: %6.2f s   (load average %s)' % (
            cores, seconds, ' '.join('%.1f' % x for x in os.getloadavg())))


if __name__ == '__main__':
    sys.exit(main(sys.argv))
