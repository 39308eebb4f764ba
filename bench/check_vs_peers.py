"""`dralvo check` against its peers, dose-distcheck and libsolv's
installcheck, over the corpus (./dev.sh corpus): whole processes on the same
lists, interleaved, several rounds, the medians and the peak memory of each
(docs/performance.md, "Installability"). The inputs:

  a  bookworm main amd64
  b  main, contrib, non-free of bookworm, -updates and -security, amd64
  c  b with i386 as a foreign architecture (installcheck has no Multi-Arch)

dose takes minutes on (c): its time is the one its cached report took to
make (tests/tools/dose_reports.py), made here with --dose-reports, which
also holds dralvo's verdicts and reasons to dose's on every input and on
this machine's lists (the cross-check beside the benchmarks; the test
command does bookworm main amd64 alone).

  check_vs_peers.py [--rounds N] [--inputs a,b,c] [--dose-reports] [--smoke]
"""
import argparse
import glob
import os
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, 'tests', 'tools'), os.path.join(ROOT, 'tests', 'python'), ROOT]
# The command runs from this checkout, beside the module PYTHONPATH names.
os.environ['PYTHONPATH'] = os.pathsep.join([ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])

import corpus  # noqa: E402
import dose_reports  # noqa: E402


def inputs(selected):
    found = corpus.manifest()
    if found is None:
        print('check_vs_peers.py: ' + corpus.ABSENT, file=sys.stderr)
        sys.exit(77)
    folder = os.path.dirname(found['lists'][0])
    amd64 = sorted(glob.glob(os.path.join(folder, '*_binary-amd64_Packages')))
    i386 = sorted(glob.glob(os.path.join(folder, '*_binary-i386_Packages')))
    table = {'a': ([corpus.release_list(found, 'main', 'amd64')], ['amd64']),
             'b': (amd64, ['amd64']),
             'c': (amd64 + i386, ['amd64', 'i386'])}
    return [(name,) + table[name] for name in selected]


def run(argv):
    """(seconds, peak RSS in MB, stdout) of one whole process, as
    /usr/bin/time sees it (a child's own rusage would count the pages of
    this process that it had before its exec)."""
    with tempfile.NamedTemporaryFile('r') as measured:
        proc = subprocess.Popen(['/usr/bin/time', '-o', measured.name, '-f', '%e %M'] + argv,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = proc.stdout.read()
        proc.wait()
        seconds, kilobytes = measured.read().split()[-2:]
    return float(seconds), int(kilobytes) / 1024.0, out


def dralvo_argv(lists, arches, explain=False):
    argv = [sys.executable, '-m', 'dralvo_tools', 'check', '--quiet', '--architectures', ','.join(arches)]
    return argv + (['--explain'] if explain else []) + lists


def load():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--inputs', default='a,b,c')
    parser.add_argument('--dose-reports', action='store_true',
                        help="make dose's reports where none is cached, and hold dralvo to them")
    parser.add_argument('--smoke', action='store_true', help='one round over a tiny list: that it runs')
    args = parser.parse_args()
    if args.smoke:
        return smoke()
    chosen = inputs(args.inputs.split(','))
    if args.dose_reports:
        cross_check(chosen)
    times = {}
    broken = {}
    load_before = load()
    for _ in range(args.rounds):
        for name, lists, arches in chosen:
            runs = [('dralvo', dralvo_argv(lists, arches)), ('dralvo --explain', dralvo_argv(lists, arches, True))]
            if len(arches) == 1:
                runs.append(('installcheck', ['installcheck', arches[0]] + lists))
            for tool, argv in runs:
                seconds, rss, out = run(argv)
                times.setdefault((name, tool), []).append((seconds, rss))
                if tool == 'dralvo':
                    broken[(name, tool)] = int(out.splitlines()[-1].split()[0])
                elif tool == 'installcheck':
                    broken[(name, tool)] = len(set(line for line in out.splitlines()
                                                   if line.startswith(b"can't install")))
    load_after = load()
    print('load average %.1f before, %.1f after; %d rounds, interleaved; seconds min / median, peak RSS' %
          (load_before, load_after, args.rounds))
    print('| input | dralvo | --explain | installcheck | dose-distcheck | dralvo / installcheck | '
          'dralvo / dose | --explain / without | broken (dralvo / installcheck / dose) |')
    print('|---|--:|--:|--:|--:|--:|--:|--:|---|')
    for name, lists, arches in chosen:
        def cell(tool):
            rows = times.get((name, tool))
            if not rows:
                return None, '–'
            secs = [s for s, _ in rows]
            med = statistics.median(secs)
            return med, '%.2f / %.2f s, %.0f MB' % (min(secs), med, max(r for _, r in rows))
        ours, ours_cell = cell('dralvo')
        explained, explain_cell = cell('dralvo --explain')
        theirs, theirs_cell = cell('installcheck')
        dose_seconds, dose_broken = dose_time(lists, arches)
        print('| (%s) | %s | %s | %s | %s | %s | %s | %.2f | %s / %s / %s |' % (
            name, ours_cell, explain_cell, theirs_cell,
            '%.0f s (once)' % dose_seconds if dose_seconds else '–',
            '%.3f' % (ours / theirs) if theirs else '–',
            '%.4f' % (ours / dose_seconds) if dose_seconds else '–',
            explained / ours, broken.get((name, 'dralvo')), broken.get((name, 'installcheck'), '–'),
            dose_broken if dose_broken is not None else '–'))
    return 0


def dose_time(lists, arches):
    """(seconds, broken) of the cached dose report of these lists, or (None, None)."""
    path = dose_reports.cached_report(lists, [], dose_reports.options_of(arches))
    if not path:
        return None, None
    seconds_file = path[:-len('.yaml')] + '.seconds'
    seconds = float(open(seconds_file).read()) if os.path.exists(seconds_file) else None
    return seconds, len(dose_reports.read_report(path))


def cross_check(chosen):
    """dralvo against dose on each input and on this machine's lists."""
    from dralvo_tools.unmet import inputs as unmet_inputs
    machine = [p for p in unmet_inputs.default_files() if os.path.exists(p)]
    native, foreign = unmet_inputs.architectures(None)
    todo = list(chosen) + [('this machine', machine, [native.decode()] + [a.decode() for a in foreign])]
    for name, lists, arches in todo:
        options = dose_reports.options_of(arches)
        if not dose_reports.cached_report(lists, [], options):
            print('(%s): running dose-distcheck once...' % name, file=sys.stderr)
        report = dose_reports.report_for(lists, [], options)
        found = dose_reports.differences(lists, arches, report)
        same = not found['only_ours'] and not found['only_dose']
        print('(%s): %d broken, %s; %d reasons dose names, %d extra, %d of them not holding' % (
            name, found['broken'], 'the same packages as dose' if same else
            'NOT dose\'s: %d only ours, %d only dose\'s' % (len(found['only_ours']), len(found['only_dose'])),
            found['shared'], found['extra'], len(found['bad'])))
        for key, reason in found['bad'][:5]:
            print('   does not hold: %s %r' % (' '.join(key), reason), file=sys.stderr)


def smoke():
    """One run of each tool over the benchmarks' small list."""
    small = os.path.join(HERE, 'smoke.Packages')
    seconds, rss, out = run(dralvo_argv([small], ['amd64']))
    if not out.strip().endswith(b'packages checked'):
        sys.exit('check_vs_peers.py --smoke: dralvo check wrote %r' % out[-200:])
    print('smoke: dralvo check %.2f s, %.0f MB' % (seconds, rss))
    return 0


if __name__ == '__main__':
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    sys.exit(main())
