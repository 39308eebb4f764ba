"""Memory of dralvo passes, each measured in a child process: the entry
script run again with --memory-child or --buffer-memory-child."""
from __future__ import print_function

import json
import os
import subprocess
import sys

import dralvo
from declared_window import declared_window   # bench/, beside the entry script

from . import BENCH

ENTRY = os.path.join(BENCH, 'compare_peers.py')
MEMORY_PASSES = 20


def proc_status_kib(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Starts VmHWM again from the present resident size (Linux 4.0 on)."""
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')


def buffer_memory_child(path):
    """A dralvo pass over Parser.from_buffer of the plain index's bytes, read
    into memory twice over (about 100 MB); prints the peak over the resident
    size with the bytes read, in KiB."""
    with open(path, 'rb') as f:
        data = f.read() * 2
    reset_peak()
    start = proc_status_kib('VmRSS')
    for _ in dralvo.Parser.from_buffer(data):
        pass
    print(json.dumps({'start': start, 'peak': proc_status_kib('VmHWM'), 'size': len(data)}))


def memory_child(path):
    """One dralvo pass, then more with re-initialisation between them; prints
    the interpreter's resident memory at each point, in KiB."""
    start = proc_status_kib('VmRSS')
    p = dralvo.Parser(path)
    for _ in p:
        pass
    report = {'start': start, 'first_peak': proc_status_kib('VmHWM'),
              'first_end': proc_status_kib('VmRSS'),
              'first_end_anon': proc_status_kib('RssAnon')}
    for _ in range(MEMORY_PASSES - 1):
        p.__init__(path)
        for _ in p:
            pass
    report['last_end'] = proc_status_kib('VmRSS')
    report['last_end_anon'] = proc_status_kib('RssAnon')
    print(json.dumps(report))


def child_report(option, path):
    out = subprocess.check_output([sys.executable, ENTRY, option, path])
    return json.loads(out.decode())


def largest_xz_block(path):
    """The uncompressed size of the largest block of the xz file at `path`,
    as `xz --robot --list` gives it."""
    out = subprocess.check_output(['xz', '--robot', '--list', '--verbose', path]).decode()
    return max([int(line.split('\t')[7]) for line in out.splitlines() if line.startswith('block\t')] or [0])


def show_compressed_memory(copies, plain):
    """Peak of one dralvo pass over each compressed copy, against the bound
    of its compressed size plus the window its stream declares plus 16 MiB
    (the decoder reads the mapped file, and its content streams through a
    ring of chunks); and of a pass over from_buffer of plain bytes, against
    16 MiB. Copies of several xz blocks decode them in threads within
    128 MiB, with the block being checked held back: their bound is the
    compressed size, 128 MiB, the largest block and 16 MiB. The bgzip copy's
    members are decoded ahead in threads, which hold at most 10 members of
    1 MiB and their decoders' state (85 KiB) more."""
    print('Peak memory of a dralvo pass over a compressed copy, over the interpreter at start '
          '(KiB; bound: compressed + declared window + 16 MiB; the content is %d):'
          % (os.path.getsize(plain) / 1024))
    for label, path in copies:
        m = child_report('--memory-child', path)
        peak = m['first_peak'] - m['start']
        if label.startswith('xz -T0'):
            block = largest_xz_block(path)
            bound = (os.path.getsize(path) + block) / 1024.0 + (128 + 16) * 1024
            print('  %-24s %7d  (bound %d, threads 128 MiB, largest block %d: %s)'
                  % (label, peak, bound, block / 1024, 'holds' if peak <= bound else 'MISSES'))
            continue
        window = declared_window(path)
        ahead = 10 * (1024 + 85) if label == 'bgzip' else 0
        bound = (os.path.getsize(path) + window) / 1024.0 + 16 * 1024 + ahead
        print('  %-24s %7d  (bound %d, window %d%s: %s)'
              % (label, peak, bound, window / 1024, ', members ahead %d' % ahead if ahead else '',
                 'holds' if peak <= bound else 'MISSES'))
    m = child_report('--buffer-memory-child', plain)
    print('Parser.from_buffer over %.0f MB of plain bytes in memory: peak grows %d KiB (bound 16384)'
          % (m['size'] / 1e6, m['peak'] - m['start']))


def show_memory(path):
    m = child_report('--memory-child', path)
    print('Memory of a dralvo pass over %s (KiB; the file is %.0f):'
          % (os.path.basename(path), os.path.getsize(path) / 1024.0))
    print('  peak over the interpreter at start: %d' % (m['first_peak'] - m['start']))
    print('  resident after pass 1: %d (anonymous %d); after pass %d: %d (anonymous %d)'
          % (m['first_end'], m['first_end_anon'], MEMORY_PASSES, m['last_end'], m['last_end_anon']))
    print('  growth from pass 1 to pass %d: %d' % (MEMORY_PASSES, m['last_end'] - m['first_end']))
