"""check_installability against dose-distcheck, its oracle: the rules' case
files, bookworm's main amd64 list of the corpus, and this machine's own
lists. The broken packages must be dose's exactly; every reason must be one
that dose names too, or an extra one (docs/format.md, "Explanations") that
holds up when it is checked against the stanzas link by link. dose's
reports of the large inputs are cached under the corpus folder
(tests/tools/dose_reports.py): the first run makes the corpus's (about 25 s), later
runs only read it; this machine's lists are compared where a report of
them is cached (bench/check_vs_peers.py --dose-reports makes one), else the
test says it skipped. Debian's python3 (dose-distcheck, python3-yaml)."""
from __future__ import print_function

import os
import shutil
import sys
import tempfile
import unittest

import tool_paths  # noqa: F401 (the suite's helpers and dralvo_tools on sys.path)
import corpus
import dose_reports
import dralvo
import install_cases
from skips import crosscheck, oracle
from test_install import NO_SOLVER, available

yaml, needs_yaml = oracle('yaml', 'python3-yaml')
needs_dose = unittest.skipUnless(dose_reports.available(), 'dose-distcheck is not installed (dev.sh installs it)')

MAIN_AMD64 = 'deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages'
# Lists whose dose run the test makes itself when no report is cached: the
# rest wait for the cross-check command (dose takes about 0.5 s a megabyte).
RUN_DOSE_UP_TO = 8 << 20


def case_key(text):
    """A case file's reason string as a dose_reports key."""
    kind, rest = text.split(' ', 1)
    if kind == 'missing':
        package, relation = rest.split(': ', 1)
        return ('missing', tuple(package.split(' ')), dose_reports.relation_text(relation))
    a, b = rest.split(' / ')
    return ('conflict',) + tuple(sorted([tuple(a.split(' ')), tuple(b.split(' '))]))


def our_key(reason):
    if reason['kind'] == 'missing':
        return ('missing', tuple(reason['chain'][-1]['package']), dose_reports.relation_text(reason['depends']))
    return ('conflict',) + tuple(sorted(tuple(p) for p in reason['packages']))


class Stanzas(object):
    """The packages of a set of lists by (name, version, architecture), for
    checking a reason against what the stanzas say."""

    FIELDS = ['Package', 'Version', 'Architecture', 'Multi-Arch', 'Provides', 'Conflicts', 'Breaks',
              'Depends', 'Pre-Depends']

    def __init__(self, paths, architectures):
        self.native = architectures[0]
        self.by_id = {}
        self.by_name = {}
        self.providers = {}
        for path in paths:
            if os.path.getsize(path) == 0:
                continue
            for s in dralvo.open(path, fields=self.FIELDS, text=True):
                key = (s['Package'], s['Version'], s['Architecture'])
                if s['Architecture'] not in architectures + ['all'] or key in self.by_id:
                    continue
                self.by_id[key] = s
                self.by_name.setdefault(s['Package'], []).append(key)
                for group in dralvo.parse_relations(s.get('Provides', '')):
                    for alt in group:
                        self.providers.setdefault(alt.name, []).append((key, alt.version))

    def arch(self, key):
        return self.native if key[2] == 'all' else key[2]

    def foreign(self, key):
        return self.by_id[key].get('Multi-Arch', '').lower() == 'foreign'

    def meets(self, key, alt, wanted_arch):
        """Whether package `key` meets the relation alternative `alt` asked
        from `wanted_arch` (None: any, the :any qualifier)."""
        def version_ok(version):
            if not alt.op:
                return True
            if version is None:
                return False
            c = dralvo.version_compare(version, alt.version)
            return {'<<': c < 0, '<=': c <= 0, '=': c == 0, '>=': c >= 0, '>>': c > 0}[alt.op]
        arch_ok = wanted_arch is None or self.arch(key) == wanted_arch or self.foreign(key)
        if key[0] == alt.name and (wanted_arch is None or (arch_ok and version_ok(key[1]))):
            return True
        for provided in dralvo.parse_relations(self.by_id[key].get('Provides', '')):
            for p in provided:
                if p.name != alt.name or not (arch_ok or self.allowed(key) and wanted_arch is None):
                    continue
                if not alt.op or (p.op == '=' and version_ok(p.version)):
                    return True
        return False

    def allowed(self, key):
        return self.by_id[key].get('Multi-Arch', '').lower() == 'allowed'

    def wanted_arch(self, key, alt):
        if alt.archqual == 'any':
            return None
        if alt.archqual == 'native':
            return self.native
        return alt.archqual or self.arch(key)

    def chain_holds(self, chain):
        """Each link's relation is met by the next link's package."""
        for link, following in zip(chain, chain[1:]):
            if link['package'] is None:   # the essential packages pull the next one
                if following['package'][0] != link['depends']:
                    return False
                continue
            source = tuple(link['package'])
            target = tuple(following['package'])
            groups = dralvo.parse_relations(link['depends'])
            if not any(self.meets(target, alt, self.wanted_arch(source, alt)) for alt in groups[0]):
                return False
        return True

    def missing_holds(self, reason):
        """Nothing the lists have meets the unmet relation."""
        last = reason['chain'][-1]
        source = tuple(last['package'])
        for alt in dralvo.parse_relations(reason['depends'])[0]:
            wanted = self.wanted_arch(source, alt)
            candidates = set(self.by_name.get(alt.name, [])) | set(k for k, _ in self.providers.get(alt.name, []))
            if any(self.meets(k, alt, wanted) for k in candidates):
                return False
        return self.chain_holds(reason['chain'])

    def conflict_holds(self, reason):
        """The two are one name, or the first's Conflicts or Breaks names the second."""
        first, second = (tuple(p) for p in reason['packages'])
        if not (self.chain_holds(reason['chains'][0]) and self.chain_holds(reason['chains'][1])):
            return False
        if first[0] == second[0]:
            return True
        if reason['conflicts'] is None:
            return False
        (alt,) = dralvo.parse_relations(reason['conflicts'])[0]
        return any(self.meets(second, alt, a) for a in [self.native] + [None])


def compare(test, lists, architectures, report_path, what):
    """Broken sets equal; each reason dose's, or an extra that holds up."""
    dose = dose_reports.read_report(report_path)
    stanzas = Stanzas(lists, architectures)
    ours = {}
    extra = shared = 0
    bad = []
    for v in dralvo.check_installability(lists, architectures, explain=True, max_reasons=10000, text=True):
        if v['installable']:
            continue
        key = (v['package'], v['version'], v['architecture'])
        ours[key] = v
    test.assertEqual(sorted(ours), sorted(dose), what + ': the broken packages')
    for key, v in ours.items():
        theirs = dose[key]
        for reason in v['reasons']:
            if our_key(reason) in theirs:
                shared += 1
                continue
            extra += 1
            holds = stanzas.missing_holds(reason) if reason['kind'] == 'missing' else stanzas.conflict_holds(reason)
            if not holds:
                bad.append((key, reason))
    print('\n%s: %d broken, as dose; %d reasons dose names, %d extra, each checked' %
          (what, len(ours), shared, extra), file=sys.stderr)
    test.assertEqual(bad[:5], [], what + ': extra reasons that do not hold')


@unittest.skipUnless(available(), NO_SOLVER)
@needs_dose
@needs_yaml
class CaseFilesAgainstDose(unittest.TestCase):
    """Each case file's verdicts and reasons are dose's own."""

    def test_every_case(self):
        folder = tempfile.mkdtemp()
        try:
            for rule, case in install_cases.every_case():
                fg, bg = install_cases.write_lists(case, folder)
                inp = case['input']
                options = dose_reports.options_of([a.decode('ascii') for a in inp['architectures']],
                                                  inp.get('ignore_essential', False), inp.get('latest', 0))
                out = os.path.join(folder, 'report')
                dose_reports.run_dose(fg, bg, options, out)
                dose = dose_reports.read_report(out)
                expected = dict((tuple(k.split(' ')), set(case_key(r) for r in reasons))
                                for k, reasons in case['broken'].items())
                self.assertEqual(dose, expected, '%s/%s' % (rule, case['name']))
        finally:
            shutil.rmtree(folder)


@unittest.skipUnless(available(), NO_SOLVER)
@needs_dose
@needs_yaml
class CorpusAgainstDose(unittest.TestCase):
    @crosscheck
    def test_bookworm_main_amd64(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        lists = [p for p in found['lists'] if os.path.basename(p) == MAIN_AMD64]
        if not lists:
            self.skipTest('the corpus has no %s' % MAIN_AMD64)
        options = dose_reports.options_of(['amd64'])
        report = dose_reports.report_for(lists, [], options)
        compare(self, lists, ['amd64'], report, 'bookworm main amd64')


@unittest.skipUnless(available(), NO_SOLVER)
@needs_dose
@needs_yaml
class MachineListsAgainstDose(unittest.TestCase):
    @crosscheck
    def test_this_machines_lists(self):
        from dralvo_tools.unmet import inputs
        lists = [p for p in inputs.default_files() if os.path.exists(p)]
        native, foreign = inputs.architectures(None)
        architectures = [native.decode()] + [a.decode() for a in foreign]
        options = dose_reports.options_of(architectures)
        size = sum(len(dose_reports.plain_bytes(p)) if os.path.getsize(p) else 0 for p in lists)
        report = dose_reports.report_for(lists, [], options, run_if_missing=size <= RUN_DOSE_UP_TO)
        if report is None:
            self.skipTest('no dose report of this machine\'s lists is cached (%d MB: dose would take about '
                          '%d s): bench/check_vs_peers.py --dose-reports makes one' % (size >> 20, size >> 21))
        compare(self, lists, architectures, report, "this machine's lists")


if __name__ == '__main__':
    unittest.main()
