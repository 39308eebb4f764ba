#!/usr/bin/env python3
"""Stanzas that span many chunks of a stream, against the plain file.

    long_stanzas.py [--sizes 64,256,1024] [--rounds 3] [--bomb-limit MIB]

For one line of N MiB, and for a stanza of N MiB of short fields, each as a
plain file and over lz4 (frames of 4 MiB, made from small units): the
median time of a dralvo.Parser pass, and the ratio lz4 / plain, which stays
flat as N grows where a stanza costs time linear in its length. Then a bomb
of zeros (a first line, then 5 GiB of zeros as zstd frames of 64 MiB, under
200 KB) read by dralvo.open until max_size (--bomb-limit, default 1024 MiB:
the default max_size of 4 GiB takes four times the time and memory) says
no more: its time and peak memory, in a child process. Last, Ctrl-C sent
half a second into a pass over the longest line over lz4: how long after
the signal the step ends with KeyboardInterrupt.

Needs the lz4 and zstd tools, and memory of about three times the largest
size. The files go to a temporary directory, removed at the end.
"""
from __future__ import print_function

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import dralvo

MIB = 1 << 20
UNIT = 4 * MIB


def compressed(tool, data):
    return subprocess.check_output([tool, '-q', '-c'], input=data)


def write_stanza(folder, name, head, unit, units, tail):
    """head, `units` times unit, tail: the plain file and an lz4 copy of it,
    whose frames compress each part once."""
    plain = os.path.join(folder, name)
    with open(plain, 'wb') as f:
        f.write(head)
        for _ in range(units):
            f.write(unit)
        f.write(tail)
    body = compressed('lz4', unit)
    with open(plain + '.lz4', 'wb') as f:
        f.write(compressed('lz4', head))
        for _ in range(units):
            f.write(body)
        f.write(compressed('lz4', tail))
    return plain


def write_long_line(folder, mib):
    """One stanza of one line of `mib` MiB."""
    return write_stanza(folder, 'line-%d' % mib, b'Package: p\nDescription: ', b'x' * UNIT,
                        mib * MIB // UNIT, b'\n\n')


def write_many_fields(folder, mib):
    """One stanza of `mib` MiB of short fields (a thousand names in turn)."""
    unit = b''.join(b'f%03d: value\n' % (i % 1000) for i in range(UNIT // 12))
    return write_stanza(folder, 'fields-%d' % mib, b'Package: p\n', unit, mib * MIB // len(unit), b'\n')


def one_pass(path):
    started = time.perf_counter()
    for _ in dralvo.Parser(path.encode()):
        pass
    return time.perf_counter() - started


def time_pair(plain, rounds):
    """Median times of a pass over the plain file and its lz4 copy, the
    rounds interleaved."""
    times = {plain: [], plain + '.lz4': []}
    for _ in range(rounds):
        for path in times:
            times[path].append(one_pass(path))
    return statistics.median(times[plain]), statistics.median(times[plain + '.lz4'])


def bomb(folder, limit_mib):
    """A child's time to the limit's MemoryError over the bomb, and its peak
    resident memory over its start."""
    path = os.path.join(folder, 'bomb.zst')
    zeros = compressed('zstd', b'\0' * (64 * MIB))
    with open(path, 'wb') as f:
        f.write(compressed('zstd', b'Package: bomb\n'))
        for _ in range(80):
            f.write(zeros)
    script = ('import sys, time, dralvo\n'
              'peak = lambda: [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")][0]\n'
              'before = peak(); started = time.perf_counter()\n'
              'try:\n'
              '    list(dralvo.open(sys.argv[1].encode(), max_size=int(sys.argv[2])))\n'
              '    outcome = "read"\n'
              'except MemoryError:\n'
              '    outcome = "MemoryError"\n'
              'print(outcome, time.perf_counter() - started, (peak() - before) // 1024)\n')
    out = subprocess.check_output([sys.executable, '-c', script, path, str(limit_mib * MIB)])
    outcome, seconds, peak = out.split()
    return os.path.getsize(path), outcome.decode(), float(seconds), int(peak)


def interrupted(path):
    """Seconds from SIGINT (sent half a second into a pass over `path`) to
    the step's KeyboardInterrupt, or None if the pass ended first."""
    script = ('import sys, time, dralvo\n'
              'sys.stdout.write("go\\n"); sys.stdout.flush()\n'
              'try:\n'
              '    for _ in dralvo.Parser(sys.argv[1].encode()):\n'
              '        pass\n'
              '    print("ended")\n'
              'except KeyboardInterrupt:\n'
              '    print(time.time())\n')
    proc = subprocess.Popen([sys.executable, '-c', script, path], stdout=subprocess.PIPE)
    proc.stdout.readline()
    time.sleep(0.5)
    sent = time.time()
    proc.send_signal(signal.SIGINT)
    out = proc.stdout.read().decode().strip()
    proc.wait()
    return None if out == 'ended' else float(out) - sent


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sizes', default='64,256,1024', help='MiB of each stanza, comma-separated')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--bomb-limit', type=int, default=1024, help='max_size of the bomb run, MiB')
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(',')]
    folder = tempfile.mkdtemp(prefix='dralvo-long-')
    try:
        print('| stanza | MiB | plain s | lz4 s | lz4 / plain |')
        print('|---|--:|--:|--:|--:|')
        for kind, write in (('one line', write_long_line), ('many fields', write_many_fields)):
            for mib in sizes:
                plain = write(folder, mib)
                p, z = time_pair(plain, args.rounds)
                print('| %s | %d | %.3f | %.3f | %.2f |' % (kind, mib, p, z, z / p))
                for path in (plain, plain + '.lz4'):
                    os.remove(path)
        size, outcome, seconds, peak = bomb(folder, args.bomb_limit)
        print()
        print('bomb of zeros (%d KB of zstd, 5 GiB of content), max_size %d MiB: %s after %.2f s, '
              'peak %d MiB' % (size // 1000, args.bomb_limit, outcome, seconds, peak))
        longest = write_long_line(folder, max(sizes))
        latency = interrupted(longest + '.lz4')
        print('Ctrl-C half a second into a %d MiB line over lz4: %s' % (
            max(sizes), 'the pass ended first' if latency is None else
            'KeyboardInterrupt %.0f ms after the signal' % (latency * 1000)))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
