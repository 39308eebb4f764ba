#!/usr/bin/env python3
"""Times dralvo against its peers over Debian package indexes.

    compare_peers.py [--file FILE] [--sources FILE] [--rounds N] [--slow-rounds N] [--charts DIR]
    compare_peers.py --prepare OUT   write the large index to OUT and stop
    compare_peers.py --smoke         one round over bench/smoke.Packages

Without --file the large index is this machine's own main Packages list,
decompressed by apt into a temporary file; where apt has no lists, a file of
the same size made by repeating the stanzas of dpkg's status file stands in.
dpkg's status file is timed as well. The big Sources list (--sources, else
the corpus's main Sources list where ./dev.sh corpus has fetched it) gives
the lenient reader's rows over a source index: dralvo.open against
apt_pkg.TagFile building dicts.

Python 3 (Debian's, with python3-apt and python3-debian) times dralvo against
apt_pkg and python-debian; Python 2.7, and a Python 3 without python3-apt
(pyenv's), against a pure-Python reader and tokenizer of the same format.
Every interpreter also times the floor where the benchmark module
dralvo_floor is built beside dralvo: the same dicts made from a file split in
advance, the interpreter's own cost of them (the "time / floor" column), and
a real job: the packages that depend on libc6, dralvo reading only Package
and Depends. Every row runs once per round, the rounds interleaved, and the
table gives each row's median time of one pass; over a small file a round
repeats a fast row's pass enough times for a sample of about 50 ms. Before
timing, every row's pass is counted and, where it can be, compared item by
item with dralvo's, so the rows do the same work; the pure-Python baselines
are first run over the test suite's case files (tests/cases/) and must read
each as the module does. The peak memory of a dralvo pass is measured in a
child process.

Compressed copies of the large index (lz4 as apt stores it, where the index
is apt's list; gz (`gzip -n`), xz, zst and bz2 made by the command-line
tools at their default levels; a bgzip copy of many members; and `xz -T0`
copies, of several blocks) give one group of rows each: dralvo's dicts
against apt_pkg.TagFile's lazy walk over the same compressed file, which apt
decompresses by its extension; and, with dralvo_floor, the parser's decoder
alone over the gz copy, with gzip's fast inflate and with zlib's. Their
ratios (dralvo's time / apt's) are listed after the table, with the gz pass
over the slower of the plain pass and the decoder alone, the bgzip pass over
the plain pass (and the cores it kept busy), and the peak memory of a dralvo
pass over each and of Parser.from_buffer over the plain bytes.

--charts DIR draws one bar chart per job over the large index into DIR
(reading.png, depends.png, rdepends.png, relations.png, versions.png where
their rows ran, compressed.png), with matplotlib: the charts of
docs/performance.md, which `./dev.sh charts` redraws.

The parts live in bench/peers/, one job each (its __init__ lists them);
adding a row is one entry in peers/rows.py (its docstring says how).
"""
from __future__ import print_function

import os
import shutil
import sys
import tempfile

import dralvo

from peers.baselines import check_baselines
from peers.charts import draw_charts
from peers.copies import WORK
from peers.inputs import SMOKE, SOURCES, STATUS, corpus_sources, prepare_large_index
from peers.memory import buffer_memory_child, memory_child, show_compressed_memory, show_memory
from peers.table import bench_file, describe


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--file', help='the large index to time (default: apt\'s main list)')
    parser.add_argument('--sources', help='the Sources list to time (default: the corpus\'s)')
    parser.add_argument('--rounds', type=int, default=9)
    parser.add_argument('--slow-rounds', type=int, default=3,
                        help='rounds of the python-debian rows over the large index (0: none)')
    parser.add_argument('--prepare', metavar='OUT', help='write the large index to OUT and stop')
    parser.add_argument('--smoke', action='store_true', help='one round over bench/smoke.Packages')
    parser.add_argument('--charts', metavar='DIR',
                        help='draw a chart per job over the large index into DIR (matplotlib)')
    parser.add_argument('--memory-child', metavar='FILE', help=argparse.SUPPRESS)
    parser.add_argument('--buffer-memory-child', metavar='FILE', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        memory_child(args.memory_child)
        return 0
    if args.buffer_memory_child:
        buffer_memory_child(args.buffer_memory_child)
        return 0
    if args.prepare:
        print(prepare_large_index(args.prepare))
        return 0

    tmpdir = tempfile.mkdtemp(prefix='dralvo-bench-')
    WORK['dir'] = tmpdir
    try:
        if args.smoke:
            large, source, rounds, slow_rounds, sample_seconds = SMOKE, 'the smoke file', 1, 1, 0
        else:
            large, source = args.file, 'given'
            if not large:
                large = os.path.join(tmpdir, 'Packages')
                source = prepare_large_index(large)
            rounds, slow_rounds, sample_seconds = args.rounds, args.slow_rounds, 0.05
        SOURCES.path = None if args.smoke else (args.sources or corpus_sources())
        files = [(large, slow_rounds)]
        if not args.smoke and os.path.exists(STATUS):
            files.append((STATUS, rounds))

        print('Python %s, dralvo from %s' % (sys.version.split()[0], os.path.dirname(dralvo.__file__)))
        print('Pure-Python baselines: the %d cases of tests/cases/ read as the module reads them'
              % check_baselines())
        print('Large index: %s' % source)
        lines = []
        ratios = []
        copies = []
        summaries = []
        charts = []
        for path, slow in files:
            found, found_ratios, found_copies, summary, results = bench_file(
                path, rounds, slow, sample_seconds, large=path == large)
            if args.charts and path == large:
                charts = draw_charts(args.charts, results, describe(path), rounds)
            lines += found
            ratios += found_ratios
            copies += found_copies
            if summary:
                summaries.append(summary)
        print()
        print('| file | parser | rounds x passes | median s per pass | MB/s | time / dralvo '
              '| time / floor |')
        print('|---|---|--:|--:|--:|--:|--:|')
        print('\n'.join(lines))
        if ratios:
            print()
            print('dralvo dicts / apt_pkg.TagFile lazy walk, same compressed file:')
            print('\n'.join(ratios))
        print()
        for summary in summaries:
            print(summary)
        print()
        show_memory(large)
        if copies and not args.smoke:
            print()
            show_compressed_memory(copies, large)
        if charts:
            print()
            print('Charts in %s: %s' % (args.charts, ', '.join(charts)))
    finally:
        shutil.rmtree(tmpdir)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

