#!/usr/bin/env python3
"""The list verifier beside apt, at a size the test command leaves out:
the cases of tests/tools/beside_apt_cases.py as a table (case, apt's
verdict, ours), then many signature-preserving edits of a signed
InRelease, made at random, each judged by `apt-get update` from a copy:
source (in a private configuration) and by the verifier, counted by kind
of edit. The edits dralvo refuses by a documented rule of its clear-signed
reading (docs/format.md) are counted apart.

    verify_beside_apt.py [--edits N] [--seed S] [--each]

--each fetches every edited archive with an apt-get update of its own
(slower), which checks that one run over all of them gives each Release
the same verdict. Exits 1 when a verdict parts from apt's.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'tools'))
import tool_paths  # noqa: E402,F401  (the checkout's package and the suite's helpers)
from apt_beside import APT_GET, Mirror  # noqa: E402
from beside_apt_cases import CASES, SETTINGS  # noqa: E402
from edited_archives import edited_archives  # noqa: E402
from test_verify_beside_apt import Keys  # noqa: E402


def passes(verdict):
    return '/'.join('accepts' if p else 'refuses' for p in verdict.passes)


def case_table(top, keys):
    """The cases' verdicts, apt's and ours, as a Markdown table; the count
    of cases where they part."""
    now = time.time()
    mirrors = [Mirror(os.path.join(top, 'plain')), Mirror(os.path.join(top, 'settings'), SETTINGS)]
    for number, case in enumerate(CASES):
        archive = (mirrors[1] if case['settings'] else mirrors[0]).archive(
            'case%02d' % number, keys.key.keyring, case['options'])
        archive.case = case
        case['make'](archive, keys, now)
    print('| case | apt (Release/list) | ours | apt says |')
    print('|---|---|---|---|')
    parted = 0
    for mirror in mirrors:
        apts, ours = mirror.apt(), mirror.ours()
        for archive in mirror.archives:
            theirs, mine = apts[archive.name], ours[archive.name]
            parted += theirs.passes != mine.passes
            said = theirs.words[0].split('\n')[0] if theirs.words else ''
            print('| %s | %s | %s%s | %s |' % (archive.case['name'], passes(theirs), passes(mine),
                                             ' (and %s)' % mine.findings[0] if mine.findings else '',
                                             said.replace(top, '...')))
    return parted


def edit_table(top, keys, count, seed, each):
    mirror, edits = edited_archives(os.path.join(top, 'edits'), keys, count, seed,
                                    documented=True)
    apts, ours = mirror.apt(each=False), mirror.ours()
    if each:
        alone = mirror.apt(each=True)
        split = [n for n in edits if alone[n].release != apts[n].release]
        print('\none apt-get update for all beside one each: %d of %d Releases judged otherwise'
              % (len(split), len(edits)))
    kinds = {}
    for name, said in edits.items():
        for what in said.split('; '):
            kind = ' '.join(w for w in what.split() if not w.isdigit() and "'" not in w)
            row = kinds.setdefault(kind, [0, 0, 0, 0])
            row[0] += 1
            row[1] += apts[name].release
            row[2] += ours[name].release
            row[3] += apts[name].passes == ours[name].passes
    print('\n%d edited InRelease files (seed %d), 1 to 3 edits each; an edit counts in every '
          'file it is in' % (count, seed))
    print('| edit | files | apt accepts | ours accepts | agree |')
    print('|---|--:|--:|--:|--:|')
    for kind in sorted(kinds):
        print('| %s | %d | %d | %d | %d |' % ((kind,) + tuple(kinds[kind])))
    parted = [(n, edits[n]) for n in sorted(edits) if apts[n].passes != ours[n].passes]
    expected = [p for p in parted if 'Comment armour header' in p[1]]
    unexplained = [p for p in parted if p not in expected]
    print('\n%d of %d part from apt: %d with a Comment armour header (dralvo refuses armour '
          'headers other than Hash, docs/format.md), %d otherwise%s'
          % (len(parted), count, len(expected), len(unexplained), ':' if unexplained else ''))
    for name, said in unexplained[:10]:
        print('  %s (%s): apt %s, ours %s: %s' % (name, said, passes(apts[name]),
                                                passes(ours[name]), ours[name].words[:1]))
    return len(unexplained)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--edits', type=int, default=2000)
    parser.add_argument('--seed', type=int, default=27)
    parser.add_argument('--each', action='store_true')
    args = parser.parse_args()
    if not APT_GET:
        sys.exit('apt-get is needed')
    top = tempfile.mkdtemp(prefix='vba-')
    keys = Keys(top)
    try:
        parted = case_table(top, keys)
        parted += edit_table(top, keys, args.edits, args.seed, args.each)
    finally:
        keys.close()
        shutil.rmtree(top, ignore_errors=True)
    return 1 if parted else 0


if __name__ == '__main__':
    sys.exit(main())
