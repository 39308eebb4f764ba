#!/usr/bin/env python3
"""Times `dralvo verify`, whole process, beside the floor of its job done
with the command-line tools: gpgv over each Release (its own time) plus, for
each list, decompressing and hashing it (`lz4 -dc LIST | sha256sum`, the
tool of its compression, or `sha256sum LIST`), one after the other.

    verify_vs_tools.py [--rounds N]

Over this machine's lists, and over the corpus's (./dev.sh corpus;
$DRALVO_CORPUS) where it has been fetched, once its lists alone and once
with its .dsc files (each `sha256sum`ed in the floor). The runs alternate
(verify_lists, then the tools, per round) so both see the same load; the
table gives each one's median wall time and the ratio (the target: 1.5 or
less). verify_lists must say OK for every item timed.
"""
import argparse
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
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import corpus  # noqa: E402
from dralvo_tools import apt as apt_sources  # noqa: E402
from dralvo_tools.verify import signatures as release_signatures  # noqa: E402

SCRIPT = ['-m', 'dralvo_tools', 'verify']
DECOMPRESS = {'.lz4': ['lz4', '-dc'], '.gz': ['gzip', '-dc'], '.xz': ['xz', '-dc'],
              '.zst': ['zstd', '-dc'], '.bz2': ['bzip2', '-dc'], '.lzma': ['xz', '-dc']}


def environment(apt_config=None):
    env = dict((k, v) for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'APT_CONFIG'))
    if apt_config:
        env['APT_CONFIG'] = apt_config
    return env


def floor_commands(apt_config, dsc_files, workdir):
    """The tools' commands: one gpgv per Release, one pipeline per list, one
    sha256sum per .dsc; each a list of argv (a pipeline) and its input file."""
    config = apt_sources.AptConfig.from_apt(environment(apt_config))
    targets = [t for t in apt_sources.index_targets(config) if t.exists]
    commands, seen = [], set()
    for target in targets:
        if target.base_uri in seen:
            continue
        seen.add(target.base_uri)
        keyrings = release_signatures.keyrings_for(target.source, config, workdir)
        argv = ['gpgv', '--homedir', workdir]
        for path in keyrings.files:
            argv += ['--keyring', path]
        commands.append(([argv + ['--output', '-', '-']], target.release_file))
    for target in targets:
        suffix = os.path.splitext(target.list_file)[1]
        if suffix in DECOMPRESS:
            commands.append(([DECOMPRESS[suffix], ['sha256sum']], target.list_file))
        else:
            commands.append(([['sha256sum']], target.list_file))
    for path in dsc_files:
        commands.append(([['sha256sum']], path))
    return commands, len(targets)


def run_floor(commands):
    started = time.perf_counter()
    with open(os.devnull, 'wb') as null:
        for pipeline, input_path in commands:
            with open(input_path, 'rb') as source:
                procs, stdin = [], source
                for i, argv in enumerate(pipeline):
                    last = i == len(pipeline) - 1
                    proc = subprocess.Popen(argv, stdin=stdin, stdout=null if last else subprocess.PIPE,
                                            stderr=null)
                    if stdin is not source:
                        stdin.close()
                    stdin = proc.stdout
                    procs.append(proc)
                for proc in procs:
                    proc.wait()
    return time.perf_counter() - started


def run_verify(args, apt_config):
    argv = [sys.executable] + SCRIPT + args + (['--apt-config', apt_config] if apt_config else [])
    started = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(environment(), PYTHONPATH=os.environ.get('PYTHONPATH', '')))
    elapsed = time.perf_counter() - started
    lines = proc.stdout.decode('utf-8', 'replace').splitlines()
    if proc.returncode != 0:
        failed = [line for line in lines[:-1] if not line.startswith('OK ')]
        sys.exit('verify_lists failed: %s' % ('\n'.join(failed[:5]) or proc.stderr.decode()))
    return elapsed, lines[-1]


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=7)
    args = parser.parse_args()
    cases = [('this machine', None, [])]
    found = corpus.manifest()
    if found is not None:
        dscs = [s['dsc'] for s in found['sources']] + found['dsc_only']
        cases += [('corpus lists', found['apt_config'], []),
                  ('corpus lists and .dsc', found['apt_config'], dscs)]
    workdir = tempfile.mkdtemp(prefix='verify-vs-tools-')
    try:
        print('dralvo verify (%s) beside gpgv + decompress | sha256sum, %d rounds, '
              'median wall time, load average %.1f' % (sys.executable, args.rounds, os.getloadavg()[0]))
        print('| lists of | items | verify_lists s | tools s | ratio |')
        print('|---|--:|--:|--:|--:|')
        for name, apt_config, dscs in cases:
            commands, lists = floor_commands(apt_config, dscs, workdir)
            if not lists:
                print('| %s | no lists | | | |' % name)
                continue
            extra = ['--dsc'] + dscs if dscs else []
            ours, theirs, summary = [], [], ''
            for _ in range(args.rounds):
                elapsed, summary = run_verify(extra, apt_config)
                ours.append(elapsed)
                theirs.append(run_floor(commands))
            print('| %s | %s | %.3f | %.3f | %.2f |' % (name, summary.split(':')[0], median(ours),
                                                       median(theirs), median(ours) / median(theirs)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
