#!/usr/bin/env python3
"""Times `dralvo unmet`, whole process, beside `apt-cache unmet` over this
machine's lists, with and without -i.

    unmet_vs_apt.py [--rounds N]

The runs alternate (apt, then ours, per round) so both see the same load;
the table gives each one's median wall time, the ratio, and the median of
each part the report gives with --timings (listing the files, reading them,
parsing relations, checking and printing). Where apt has no lists or
apt-cache is missing it says so and stops.
"""
from __future__ import print_function

import argparse
import os
import re
import subprocess
import sys
import time

clock = getattr(time, 'perf_counter', time.time)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tools package of this checkout, in the processes timed.
os.environ['PYTHONPATH'] = os.pathsep.join(
    [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])
SCRIPT = ['-m', 'dralvo_tools', 'unmet']
PARTS = ('listing', 'reading', 'relations', 'checking')


def plain_environment():
    # apt is not built for a sanitizer runtime a caller may preload.
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


def timed(argv, env=None):
    started = clock()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    elapsed = clock() - started
    if proc.returncode != 0:
        sys.exit('%s failed: %s' % (' '.join(argv), err.decode(errors='replace').strip()))
    return elapsed, out, err.decode()


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def has_lists():
    try:
        out = subprocess.check_output(['apt-get', 'indextargets', '--format', '$(FILENAME)',
                                       'Created-By: Packages'], env=plain_environment())
    except (OSError, subprocess.CalledProcessError):
        return False
    return any(os.path.exists(f) for f in out.decode().split())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=7)
    args = parser.parse_args()
    if not has_lists():
        print('unmet_vs_apt: apt has no package lists here (or no apt-get); nothing to time')
        return 0
    print('dralvo unmet (%s) beside apt-cache unmet, %d rounds, median wall time'
          % (sys.executable, args.rounds))
    print('| command | apt-cache s | dralvo unmet s | ratio | %s |'
          % ' | '.join(p + ' s' for p in PARTS))
    print('|---|--:|--:|--:|' + '--:|' * len(PARTS))
    for flags in ([], ['-i']):
        theirs, ours, parts = [], [], dict((p, []) for p in PARTS)
        for _ in range(args.rounds):
            theirs.append(timed(['apt-cache', 'unmet'] + flags, plain_environment())[0])
            elapsed, _, err = timed([sys.executable] + SCRIPT + ['--timings'] + flags)
            ours.append(elapsed)
            for name, seconds in re.findall(r'(\w+) ([0-9.]+)', err.split('timings (s):')[1]):
                parts[name].append(float(seconds))
        print('| %s | %.2f | %.2f | %.2f | %s |'
              % (' '.join(['unmet'] + flags), median(theirs), median(ours), median(ours) / median(theirs),
                 ' | '.join('%.3f' % median(parts[p]) for p in PARTS)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
