#!/usr/bin/env python3
"""Times dralvo against its peers over Debian package indexes.

    compare_peers.py [--file FILE] [--rounds N] [--slow-rounds N]
    compare_peers.py --prepare OUT   write the large index to OUT and stop
    compare_peers.py --smoke         one round over a tiny generated file

Without --file the large index is this machine's own main Packages list,
decompressed by apt into a temporary file; where apt has no lists, a file of
the same size made by repeating the stanzas of dpkg's status file stands in.
dpkg's status file is timed as well.

Python 3 (Debian's, with python3-apt and python3-debian) times dralvo against
apt_pkg and python-debian; Python 2.7, and a Python 3 without python3-apt
(pyenv's), against a pure-Python reader and tokenizer of the same format. Every case runs once per
round, the rounds interleaved, and the table gives each case's median time of
one pass; over a small file a round repeats a fast case's pass enough times
for a sample of about 50 ms. Before timing, each peer's output is checked to
be dralvo's, so the rows compare the same work. The peak memory of a dralvo
pass is measured in a child process.
"""
from __future__ import print_function

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import dralvo

PY3 = sys.version_info[0] >= 3
try:
    import apt_pkg
    from debian import deb822
except ImportError:     # Python 2.7, or a Python 3 without python3-apt
    apt_pkg = deb822 = None
clock = getattr(time, 'perf_counter', time.time)

STATUS = '/var/lib/dpkg/status'
STAND_IN_SIZE = 50 * 1000 * 1000   # about the size of a release's main list
MEMORY_PASSES = 20


# ---- data ----------------------------------------------------------------

def apt_main_packages_list():
    """The largest Packages list apt has downloaded (the release's main
    component), or None."""
    try:
        out = subprocess.check_output(
            ['apt-get', 'indextargets', '--format', '$(FILENAME)', 'Identifier: Packages'])
    except (OSError, subprocess.CalledProcessError):
        return None
    lists = [name for name in out.decode().split() if os.path.exists(name)]
    if not lists:
        return None
    return max(lists, key=os.path.getsize)


def apt_helper():
    found = shutil.which('apt-helper') if PY3 else None
    return found or '/usr/lib/apt/apt-helper'


def prepare_large_index(out):
    """Writes the large index to `out`; returns a line saying what it is."""
    listed = apt_main_packages_list()
    if listed:
        with open(out, 'wb') as f:
            subprocess.check_call([apt_helper(), 'cat-file', listed], stdout=f)
        return 'apt list %s' % os.path.basename(listed)
    with open(STATUS, 'rb') as f:
        stanzas = f.read()
    with open(out, 'wb') as f:
        written = 0
        while written < STAND_IN_SIZE:
            f.write(stanzas)
            written += len(stanzas)
    return ('apt has no Packages lists here: stand-in of %s repeated to %d bytes'
            % (STATUS, written))


def write_smoke_index(out):
    """A few hundred bytes of stanzas with continuation lines and the Depends
    forms that matter: versions, alternatives, architecture qualifiers."""
    stanzas = []
    for i in range(40):
        stanzas.append(
            b'Package: pkg%d\n'
            b'Version: 1.%d-1\n'
            b'Architecture: amd64\n'
            b'Depends: libc6 (>= 2.36), libpkg%d | libalt%d (>= 1:0.5), python3:any\n'
            b'Description: package %d\n'
            b' continued,\n'
            b' .\n'
            b' and more.\n' % (i, i, i, i, i))
    with open(out, 'wb') as f:
        f.write(b'\n'.join(stanzas) + b'\n')


# ---- the baselines Python 2.7 has: the same format in pure Python --------

BLANKS = (b' ', b'\t')


def pure_python_stanzas(path):
    with open(path, 'rb') as f:
        data = f.read()
    pos = 0
    limit = len(data) - 2
    while pos < limit:
        end = data.find(b'\n\n', pos)
        fields = {}
        if end > pos:
            key = None
            for line in data[pos:end].split(b'\n'):
                if key is not None and line[:1] in BLANKS:
                    parts.append(line)
                    continue
                if key is not None:
                    fields[key] = b'\n'.join(parts)
                key, _, value = line.partition(b':')
                parts = [value[1:] if value[:1] == b' ' else value]
            fields[key] = b'\n'.join(parts)
        yield fields
        pos = end + 2


FIRST_TOKEN = re.compile(br'[^ ,()|]*')
LATER_TOKEN = re.compile(br'[,|][^a-z0-9]*([^ ,()|]*)')


def pure_python_parse_depends(line):
    if not line:
        return []
    first = FIRST_TOKEN.match(line).group()
    return [first] + [name for name in LATER_TOKEN.findall(line, len(first)) if name]


# ---- the cases -----------------------------------------------------------

class Case(object):
    """One row: `run()` does one full pass, the way a caller would, and is
    what is timed; `count()` does the same pass but counts what it yields
    (stanzas, or names), to check every row does the whole work."""

    def __init__(self, name, kind, run, count, slow=False):
        self.name = name
        self.kind = kind   # 'stanzas' or 'depends': what the row is compared with
        self.run = run
        self.count = count
        self.slow = slow
        self.passes = 1    # per timed sample: enough for the clock (see time_rounds)
        self.times = []    # seconds per pass, one entry per round


def stanza_cases(path):
    def dralvo_dicts():
        for _ in dralvo.Parser(path):
            pass

    cases = [Case('dralvo.Parser: dict per stanza', 'stanzas', dralvo_dicts,
                  lambda: sum(1 for _ in dralvo.Parser(path)))]
    if apt_pkg is None:
        def pure_dicts():
            for _ in pure_python_stanzas(path):
                pass
        cases.append(Case('pure Python reader: dict per stanza', 'stanzas', pure_dicts,
                          lambda: sum(1 for _ in pure_python_stanzas(path))))
        return cases

    def apt_lazy():
        with apt_pkg.TagFile(path, bytes=True) as tags:
            for _ in tags:
                pass

    def apt_dicts():
        with apt_pkg.TagFile(path, bytes=True) as tags:
            for s in tags:
                {k: s[k] for k in s.keys()}

    def apt_count(as_dicts):
        def count():
            n = 0
            with apt_pkg.TagFile(path, bytes=True) as tags:
                for s in tags:
                    if as_dicts:
                        {k: s[k] for k in s.keys()}
                    n += 1
            return n
        return count

    def deb822_paragraphs(use_apt_pkg):
        def run():
            with open(path, 'rb') as f:
                for _ in deb822.Packages.iter_paragraphs(f, use_apt_pkg=use_apt_pkg):
                    pass

        def count():
            with open(path, 'rb') as f:
                return sum(1 for _ in deb822.Packages.iter_paragraphs(f, use_apt_pkg=use_apt_pkg))
        return run, count

    cases += [
        Case('apt_pkg.TagFile: sections only', 'stanzas', apt_lazy, apt_count(False)),
        Case('apt_pkg.TagFile: dict per section', 'stanzas', apt_dicts, apt_count(True)),
        Case('deb822 iter_paragraphs, use_apt_pkg=False', 'stanzas',
             *deb822_paragraphs(False), slow=True),
        Case('deb822 iter_paragraphs, use_apt_pkg=True', 'stanzas',
             *deb822_paragraphs(True), slow=True),
    ]
    return cases


def depends_cases(values):
    def names_case(name, names_of):
        def run():
            for v in values:
                names_of(v)
        return Case(name, 'depends', run, lambda: sum(len(names_of(v)) for v in values))

    cases = [names_case('dralvo.parse_depends: names', dralvo.parse_depends)]
    if apt_pkg is None:
        cases.append(names_case('pure Python tokenizer: names', pure_python_parse_depends))
        return cases

    apt_parse_depends = apt_pkg.parse_depends
    cases.append(names_case(
        'apt_pkg.parse_depends: names',
        lambda v: [alt[0] for group in apt_parse_depends(v, False) for alt in group]))
    return cases


def check_peers_agree(path):
    """Returns the Depends values of `path` once every timed peer has been
    seen to yield dralvo's stanzas and names; raises AssertionError if one
    does not. python-debian decodes and strips, so only its count is checked
    (by time_rounds, as every row's is)."""
    mine = list(dralvo.Parser(path))
    values = [s[b'Depends'] for s in mine if b'Depends' in s]
    names = [dralvo.parse_depends(v) for v in values]
    if apt_pkg is not None:
        # apt_pkg strips the white space around a value, dralvo keeps it;
        # and keys() gives str even with bytes=True.
        mine = [dict((k, v.strip()) for k, v in s.items()) for s in mine]
        with apt_pkg.TagFile(path, bytes=True) as tags:
            theirs = ('apt_pkg.TagFile', [{k.encode(): s[k] for k in s.keys()} for s in tags])
        their_names = ('apt_pkg.parse_depends', [
            [alt[0].encode() for group in apt_pkg.parse_depends(v, False) for alt in group]
            for v in values])
    else:
        theirs = ('the pure Python reader', list(pure_python_stanzas(path)))
        their_names = ('the pure Python tokenizer', [pure_python_parse_depends(v) for v in values])
    if theirs[1] != mine:
        raise AssertionError('%s and dralvo disagree on %s' % (theirs[0], path))
    if their_names[1] != names:
        raise AssertionError('%s and dralvo disagree on the Depends of %s' % (their_names[0], path))
    return values


# ---- memory, in a child process ------------------------------------------

def proc_status_kib(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise KeyError(field)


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


def measure_memory(path):
    out = subprocess.check_output([sys.executable, os.path.abspath(__file__),
                                   '--memory-child', path])
    return json.loads(out.decode())


# ---- running and reporting -----------------------------------------------

def time_rounds(cases, rounds, slow_rounds, sample_seconds):
    """An untimed counting pass per case first, which also warms it up; then
    one timed pass, which fixes how many passes make a sample of about
    `sample_seconds`; then the interleaved rounds."""
    counts = {}
    for case in cases:
        n = case.count()
        if counts.setdefault(case.kind, n) != n:
            raise AssertionError('%s yields %d %s, the first row %d'
                                 % (case.name, n, case.kind, counts[case.kind]))
        started = clock()
        case.run()
        case.passes = max(1, int(sample_seconds / max(clock() - started, 1e-6)))
    for r in range(rounds):
        for case in cases:
            if case.slow and r >= slow_rounds:
                continue
            started = clock()
            for _ in range(case.passes):
                case.run()
            case.times.append((clock() - started) / case.passes)


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2.0


class Table(object):
    def __init__(self):
        self.rows = []
        self.ratios = {}   # (file label, case name) -> median / dralvo's median

    def add(self, label, cases, nbytes):
        base = {}
        for case in cases:
            if not case.times:
                continue   # a slow row with --slow-rounds 0
            m = median(case.times)
            base.setdefault(case.kind, m)   # dralvo's row comes first of each kind
            ratio = m / base[case.kind]
            self.ratios[(label, case.name)] = ratio
            self.rows.append((label, case.name, len(case.times), case.passes, m,
                              nbytes[case.kind] / m / 1e6, ratio))

    def show(self):
        print('| file | parser | rounds x passes | median s per pass | MB/s | time / dralvo |')
        print('|---|---|--:|--:|--:|--:|')
        for label, name, rounds, passes, m, mbs, ratio in self.rows:
            print('| %s | %s | %d x %d | %.5f | %.0f | %.2f |'
                  % (label, name, rounds, passes, m, mbs, ratio))


def bench_file(table, label, path, rounds, slow_rounds, sample_seconds):
    values = check_peers_agree(path)
    cases = stanza_cases(path) + depends_cases(values)
    time_rounds(cases, rounds, slow_rounds, sample_seconds)
    table.add(label, cases, {'stanzas': os.path.getsize(path),
                             'depends': sum(len(v) for v in values)})


def describe(path):
    n = sum(1 for _ in dralvo.Parser(path))
    size = os.path.getsize(path)
    shown = '%.1f MB' % (size / 1e6) if size >= 1e5 else '%d bytes' % size
    return '%s (%s, %d stanzas)' % (os.path.basename(path), shown, n)


def show_targets(table, label):
    if apt_pkg is None:
        return
    goals = [('dralvo dicts / apt_pkg dicts', 'dralvo.Parser: dict per stanza',
              'apt_pkg.TagFile: dict per section', 0.35),
             ('dralvo dicts / apt_pkg sections only', 'dralvo.Parser: dict per stanza',
              'apt_pkg.TagFile: sections only', 1.0),
             ('dralvo.parse_depends / apt_pkg names', 'dralvo.parse_depends: names',
              'apt_pkg.parse_depends: names', 0.35)]
    print('Targets on %s:' % label)
    for what, mine, theirs, goal in goals:
        ratio = table.ratios[(label, mine)] / table.ratios[(label, theirs)]
        print('  %-40s %.2f  (goal <= %.2f: %s)'
              % (what, ratio, goal, 'met' if ratio <= goal else 'NOT met'))


def show_memory(path):
    m = measure_memory(path)
    size_kib = os.path.getsize(path) / 1024.0
    peak = m['first_peak'] - m['start']
    drift = m['last_end'] - m['first_end']
    print('Memory of a dralvo pass over %s (KiB; the file is %.0f):' % (os.path.basename(path), size_kib))
    print('  peak over the interpreter at start: %d  (goal <= file + 16 MiB = %.0f: %s)'
          % (peak, size_kib + 16384, 'met' if peak <= size_kib + 16384 else 'NOT met'))
    print('  resident after pass 1: %d (anonymous %d); after pass %d: %d (anonymous %d)'
          % (m['first_end'], m['first_end_anon'], MEMORY_PASSES, m['last_end'], m['last_end_anon']))
    print('  growth from pass 1 to pass %d: %d  (goal <= 1024: %s)'
          % (MEMORY_PASSES, drift, 'met' if drift <= 1024 else 'NOT met'))


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--file', help='the large index to time (default: apt\'s main list)')
    parser.add_argument('--rounds', type=int, default=9)
    parser.add_argument('--slow-rounds', type=int, default=3,
                        help='rounds of the python-debian rows over the large index (0: none)')
    parser.add_argument('--prepare', metavar='OUT', help='write the large index to OUT and stop')
    parser.add_argument('--smoke', action='store_true', help='one round over a tiny file')
    parser.add_argument('--memory-child', metavar='FILE', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        memory_child(args.memory_child)
        return 0
    if args.prepare:
        print(prepare_large_index(args.prepare))
        return 0

    tmpdir = tempfile.mkdtemp(prefix='dralvo-bench-')
    try:
        if args.smoke:
            large = os.path.join(tmpdir, 'smoke.Packages')
            write_smoke_index(large)
            source, rounds, slow_rounds, sample_seconds = 'generated', 1, 1, 0
        else:
            large = args.file
            source = 'given'
            if not large:
                large = os.path.join(tmpdir, 'Packages')
                source = prepare_large_index(large)
            rounds, slow_rounds, sample_seconds = args.rounds, args.slow_rounds, 0.05
        files = [(describe(large), large, slow_rounds)]
        if not args.smoke and os.path.exists(STATUS):
            files.append((describe(STATUS), STATUS, rounds))

        print('Python %s, dralvo from %s' % (sys.version.split()[0], os.path.dirname(dralvo.__file__)))
        print('Large index: %s' % source)
        table = Table()
        for label, path, slow in files:
            bench_file(table, label, path, rounds, slow, sample_seconds)
        print()
        table.show()
        print()
        if not args.smoke:
            for label, _, _ in files:
                show_targets(table, label)
        show_memory(large)
    finally:
        shutil.rmtree(tmpdir)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
