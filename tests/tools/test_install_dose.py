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


def compare(test, lists, architectures, report_path, what):
    """Broken sets equal; each reason dose's, or an extra that holds up."""
    found = dose_reports.differences(lists, architectures, report_path)
    test.assertEqual(found['only_ours'] + found['only_dose'], [], what + ': the broken packages')
    print('\n%s: %d broken, as dose; %d reasons dose names, %d extra, each checked' %
          (what, found['broken'], found['shared'], found['extra']), file=sys.stderr)
    test.assertEqual(found['bad'][:5], [], what + ': extra reasons that do not hold')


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
    def test_release_main_amd64(self):
        found = corpus.manifest()
        if found is None:
            self.skipTest(corpus.ABSENT)
        main = corpus.release_list(found, 'main', 'amd64')
        if main is None:
            self.skipTest('the corpus has no main amd64 list of its release')
        options = dose_reports.options_of(['amd64'])
        report = dose_reports.report_for([main], [], options)
        compare(self, [main], ['amd64'], report, '%s main amd64' % found['codename'])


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
