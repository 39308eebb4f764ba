#!/usr/bin/env python3
"""Isolated subinterpreters reading in parallel: 1, 2, 4 and 8 of them, each
in a thread of its own and with a GIL of its own, each reading the large
index (a dict per stanza) and counting its stanzas. Prints each row's median
time over the rounds, the stanzas read per second by all together, and the
speed-up over one (the work of N readers in the time of one would be N).
For contrast, the same readers as threads of one interpreter, which share
its GIL.

usage: subinterpreters.py [--file FILE] [--rounds N] [--smoke]

Python 3.12 or later (_xxsubinterpreters on 3.12, _interpreters on 3.13).
Without --file the large index is this machine's main Packages list,
decompressed by apt into a temporary file, as for compare_peers.py. The
machine's load is printed too: other work on its cores shows in the rows
with more readers first. --smoke runs every row once over
bench/smoke.Packages, to show the bench still works (ctest); its times mean
nothing.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_peers  # noqa: E402  (the large index, prepared as it does)

try:
    import _interpreters as interpreters

    def create():
        return interpreters.create('isolated')

    def run(interp, code):
        failure = interpreters.run_string(interp, code)
        if failure is not None:
            raise RuntimeError(failure.formatted)
except ImportError:
    import _xxsubinterpreters as interpreters

    def create():
        return interpreters.create(isolated=True)

    def run(interp, code):
        interpreters.run_string(interp, code)

READERS = [1, 2, 4, 8]

# Run in each subinterpreter: its dralvo import is its own; a read counts the
# stanzas, whose count the thread checks.
SETUP = 'import dralvo\n'
READ = ('count = 0\n'
        'for stanza in dralvo.Parser(%r):\n'
        '    count += 1\n'
        'assert count == %d, count\n')


def timed_row(readers):
    """Seconds for every call of `readers` to return, all started together,
    each in a thread of its own."""
    start = threading.Barrier(len(readers) + 1)
    failures = []

    def reader(read):
        start.wait()
        try:
            read()
        except Exception as e:
            failures.append(e)
    threads = [threading.Thread(target=reader, args=(read,)) for read in readers]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - began
    if failures:
        raise failures[0]
    return seconds


def print_rows(what, readers, stanzas, rounds):
    print(what + ':')
    print()
    print('| readers | median s per round | stanzas/s, all | speed-up |')
    print('|--:|--:|--:|--:|')
    one = None
    for count in READERS:
        median = statistics.median(timed_row(readers[:count]) for _ in range(rounds))
        rate = count * stanzas / median
        one = one or rate
        print('| %d | %.3f | %.0f | %.2f |' % (count, median, rate, rate / one))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--file', help="the large index (default: apt's main list)")
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--smoke', action='store_true', help='one round over bench/smoke.Packages')
    args, _ = parser.parse_known_args()   # dev.sh hands every benchmark the same arguments

    scratch = tempfile.mkdtemp(prefix='dralvo-bench-')
    try:
        if args.smoke:
            path, what, rounds = compare_peers.SMOKE, 'smoke test', 1
        elif args.file:
            path, what, rounds = args.file, 'given', args.rounds
        else:
            path = os.path.join(scratch, 'Packages')
            what, rounds = compare_peers.prepare_large_index(path), args.rounds
        import dralvo
        stanzas = sum(1 for _ in dralvo.Parser(path.encode()))
        read = READ % (path.encode(), stanzas)
        print('Python %s, dralvo from %s' % (sys.version.split()[0], os.path.dirname(dralvo.__file__)))
        print('Large index: %s, %.1f MB, %d stanzas; %d rounds; %d cores, load %.1f %.1f %.1f'
              % (what, os.path.getsize(path) / 1e6, stanzas, rounds, os.cpu_count(),
                 *os.getloadavg()))
        print()
        interps = [create() for _ in range(max(READERS))]
        try:
            for interp in interps:
                run(interp, SETUP)
            in_subinterpreters = [lambda interp=interp: run(interp, read) for interp in interps]
            print_rows('Isolated subinterpreters, a thread each', in_subinterpreters, stanzas, rounds)
            in_threads = [lambda: exec(read, {'dralvo': dralvo})] * max(READERS)
            print_rows('Threads of one interpreter', in_threads, stanzas, rounds)
        finally:
            for interp in interps:
                interpreters.destroy(interp)
    finally:
        shutil.rmtree(scratch)


if __name__ == '__main__':
    main()
