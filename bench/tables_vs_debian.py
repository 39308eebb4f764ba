#!/usr/bin/env python3
"""Times parse_checksums against python-debian over every Checksums-Sha256
value of a set of Sources lists.

    tables_vs_debian.py [--rounds N] [SOURCES...]
    tables_vs_debian.py --smoke      one round over a few made-up values

Without files it reads the corpus's Sources lists (./dev.sh corpus;
$DRALVO_CORPUS), else apt's own. Rows, each a pass over every value:

- dralvo.parse_checksums over the bytes values (as a Parser gives them), and
  over the same values as str;
- python-debian's own parsing: a Sources made from the one field, whose
  constructor splits it into a list of dicts, as iter_paragraphs does for
  each stanza;
- python-debian's line loop alone, without the Sources object around it
  (Deb822Dict(zip(fields, line.split())) per line), the part no reader can
  skip.

Every row's result is compared with dralvo's before timing. Rounds are
interleaved and each row's median pass is reported, with its time relative
to python-debian's own parsing (the target: 0.1 or less). Python 3 with
python3-debian (Debian's python3).
"""
import argparse
import glob
import os
import sys
import time

import dralvo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import corpus  # noqa: E402  (where the tests find the corpus)

try:
    from debian import deb822
except ImportError as e:
    print('python-debian is missing (%s): install python3-debian, as dev.sh does' % e)
    # 77: skipped, for the smoke test's entry, unless oracles are required.
    sys.exit(1 if os.environ.get('DRALVO_REQUIRE_ORACLES') == '1' else 77)

FIELDS = ['sha256', 'size', 'name']


def default_lists():
    found = corpus.manifest()
    if found is not None:
        return [p for p in found['lists'] if p.endswith('_Sources')]
    return sorted(p for p in glob.glob('/var/lib/apt/lists/*_Sources*') if not p.endswith('.diff'))


def values_of(paths):
    values = []
    for path in paths:
        for stanza in dralvo.open(path, fields=[b'Checksums-Sha256']):
            if b'Checksums-Sha256' in stanza:
                values.append(stanza[b'Checksums-Sha256'])
    return values


def smoke_values():
    line = b'\n %064x %d pool/main/h/hello/hello_2.10-%d.dsc'
    return [b''.join(line % (i * 7 + j, i * 100 + j, j) for j in range(3)) for i in range(50)]


def dralvo_bytes(values):
    return [dralvo.parse_checksums(v) for v in values]


def dralvo_text(values):
    return [dralvo.parse_checksums(v) for v in values]


def debian_sources(values):
    return [deb822.Sources({'Checksums-Sha256': v})['Checksums-Sha256'] for v in values]


def debian_line_loop(values):
    return [[deb822.Deb822Dict(zip(FIELDS, line.split())) for line in filter(None, v.splitlines())]
            for v in values]


def as_ours(tables):
    return [[(e['sha256'], int(e['size']), e['name']) for e in table] for table in tables]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('lists', nargs='*')
    parser.add_argument('--rounds', type=int, default=7)
    parser.add_argument('--smoke', action='store_true')
    args = parser.parse_args()

    if args.smoke:
        values, rounds, source = smoke_values(), 1, 'made-up values'
    else:
        paths = args.lists or default_lists()
        if not paths:
            print('no Sources lists: fetch the corpus (./dev.sh corpus) or name files')
            sys.exit(77)
        values, rounds, source = values_of(paths), args.rounds, '%d Sources lists' % len(paths)
    text = [v.decode('utf-8') for v in values]
    rows = [('dralvo.parse_checksums, bytes', dralvo_bytes, values),
            ('dralvo.parse_checksums, str', dralvo_text, text),
            ('python-debian Sources (its parsing)', debian_sources, text),
            ('python-debian line loop alone', debian_line_loop, text)]

    expected = [[(e.digest.decode(), e.size, e.name.decode()) for e in t] for t in dralvo_bytes(values)]
    for name, run, data in rows[1:]:
        got = run(data)
        got = as_ours(got) if name.startswith('python-debian') else [[tuple(e) for e in t] for t in got]
        if got != expected:
            sys.exit('%s disagrees with dralvo.parse_checksums over bytes' % name)
    entries = sum(len(t) for t in expected)

    times = dict((name, []) for name, _, _ in rows)
    for _ in range(rounds):
        for name, run, data in rows:
            start = time.perf_counter()
            run(data)
            times[name].append(time.perf_counter() - start)
    medians = dict((name, sorted(t)[len(t) // 2]) for name, t in times.items())
    reference = medians['python-debian Sources (its parsing)']

    print('Checksums-Sha256 of %s: %d values, %d entries; median of %d rounds; load average %.1f'
          % (source, len(values), entries, rounds, os.getloadavg()[0]))
    print('%-40s %10s %14s' % ('row', 'ms', 'vs python-debian'))
    for name, _, _ in rows:
        print('%-40s %10.1f %14.3f' % (name, medians[name] * 1e3, medians[name] / reference))


if __name__ == '__main__':
    main()
