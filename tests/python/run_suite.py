"""Runs unittest modules and says what ran: every skipped test with its
reason, then a closing count of what passed, failed and skipped. Python 2.7
and 3.

    run_suite.py [PATH...]

A PATH is a folder, whose test_*.py files run, or one test file; without one,
the folder of this script (the Python suite).

Exits 0 when every test that ran passed, 1 when one failed or no test was
found, and skips.SKIPPED when every test found was skipped, which CTest
shows as a skipped entry (see skips.py).
"""
from __future__ import print_function

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import skips  # noqa: E402


class Result(unittest.TextTestResult):
    """unittest's result, counting the passes too (testsRun also counts the
    skipped)."""

    def __init__(self, *args, **kwargs):
        super(Result, self).__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super(Result, self).addSuccess(test)
        self.passed += 1

    def addExpectedFailure(self, test, err):
        super(Result, self).addExpectedFailure(test, err)
        self.passed += 1

    def failed(self):
        return len(self.failures) + len(self.errors) + len(self.unexpectedSuccesses)


def load(paths):
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for path in paths:
        path = os.path.abspath(path)
        folder, pattern = (path, 'test_*.py') if os.path.isdir(path) else os.path.split(path)
        # A module that fails to import is one failed test; the rest still run.
        suite.addTests(loader.discover(folder, pattern=pattern, top_level_dir=folder))
    return suite


def summary(result):
    """The closing lines: the skipped tests with their reasons, and the count."""
    lines = []
    if result.skipped:
        lines.append('Skipped:')
        lines += sorted('  %s: %s' % (test.id(), reason) for test, reason in result.skipped)
    lines.append('%d passed, %d failed, %d skipped' % (result.passed, result.failed(),
                                                       len(result.skipped)))
    return lines


def main(argv):
    if any(arg.startswith('-') for arg in argv):
        print(__doc__, file=sys.stderr)
        return 2
    paths = argv or [HERE]
    result = unittest.TextTestRunner(resultclass=Result, stream=sys.stdout).run(load(paths))
    found = result.testsRun or result.skipped or result.failed()
    if not found:
        print('no tests found in %s' % ' '.join(paths))
    for line in summary(result):
        print(line)
    if result.failed() or not found:
        return 1
    return skips.SKIPPED if result.passed == 0 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
