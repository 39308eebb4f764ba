#!/usr/bin/env python3
"""Where the loader's rows are cheapest to make: in Python (the baseline,
bench/pg_rows_baseline.py) or in the module's C++ writer (what the loader
uses), over the same lists, without a server. Each list's rows are made by
both, compared byte for byte (a list where they differ is named and not
timed), then timed: the best of --rounds each, with the reading alone beside
them (dralvo.open's stanzas, no rows).

usage: pg_rows_bench.py [--rounds N] [LIST...]   (default: the corpus's
                                                  bookworm main amd64 Packages
                                                  and main Sources)
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, HERE)

import dralvo  # noqa: E402

import pg_rows_baseline as baseline  # noqa: E402
from dralvo_tools.pgload import kinds, rows as writer  # noqa: E402
from dralvo_tools.pgload.lists import find_release  # noqa: E402

CORPUS = os.environ.get('DRALVO_CORPUS', os.path.expanduser('~/.cache/dralvo/corpus'))
TABLES = ('main', 'relation', 'file', 'relation_error')


def default_lists():
    try:
        with open(os.path.join(CORPUS, 'corpus.json')) as f:
            listed = json.load(f)['lists']
    except (OSError, ValueError, KeyError):
        return []
    return [p for p in listed if p.endswith(('_dists_bookworm_main_binary-amd64_Packages',
                                             '_dists_bookworm_main_source_Sources'))]


def short_name(path):
    """A corpus file's name from its suite on (its folders are joined by
    _), else the file's name."""
    name = os.path.basename(path)
    return name[name.index('_dists_') + 7:] if '_dists_' in name else name


def with_baseline(path, kind, version_type):
    rows = baseline.StanzaRows(kind, version_type)
    for stanza in dralvo.open(path):
        rows.add(stanza)
    tables = rows.tables()
    return [tables.get(baseline.MAIN_TABLE[kind]), tables.get('relation', b''),
            tables.get('file', b''), tables['relation_error']]


def with_writer(path, kind, version_type):
    rows = writer.StanzaRows(kind, version_type)
    out = dict((t, []) for t in TABLES)
    for number, stanza in enumerate(dralvo.open(path)):
        rows.add(stanza)
        if number % 100 == 99:
            taken = rows.take()
            out['main'].append(taken[writer.MAIN_TABLE[kind]])
            out['relation'].append(taken['relation'])
            out['file'].append(taken['file'])
    taken = rows.tables()
    out['main'].append(taken[writer.MAIN_TABLE[kind]])
    out['relation'].append(taken['relation'])
    out['file'].append(taken['file'])
    out['relation_error'].append(taken['relation_error'])
    return [b''.join(out[t]) for t in TABLES]


def reading(path, kind, version_type):
    for _ in dralvo.open(path):
        pass


def best(job, path, kind, version_type, rounds):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        job(path, kind, version_type)
        times.append(time.perf_counter() - started)
    return min(times)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*')
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args(argv[1:])
    paths = args.lists or default_lists()
    if not paths:
        print('no lists given, and no corpus at %s' % CORPUS)
        return 2
    print('%-50s %8s %9s %9s %8s' % ('list', 'reading', 'Python', 'writer', 'ratio'))
    for path in paths:
        kind = kinds.recognise(path, find_release(path)[1])
        for version_type in ('debversion', 'sort key'):
            ours, theirs = with_writer(path, kind, version_type), with_baseline(
                path, kind, version_type)
            differ = [t for t, a, b in zip(TABLES, ours, theirs) if a != b]
            name = '%s (%s)' % (short_name(path), version_type)
            if differ:
                print('%-50s the rows differ (%s): not timed' % (name, ', '.join(differ)))
                continue
            read = best(reading, path, kind, version_type, args.rounds)
            python = best(with_baseline, path, kind, version_type, args.rounds)
            cpp = best(with_writer, path, kind, version_type, args.rounds)
            print('%-50s %7.3fs %8.3fs %8.3fs %7.1fx' % (name, read, python, cpp, python / cpp))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
