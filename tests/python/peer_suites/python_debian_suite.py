"""python-debian's own tests (lib/debian/tests): the version comparisons of
test_debian_support.py, and the deb822 reading and relation parsing of
test_deb822.py over its own data files, run over dralvo through the deb822
and debian_support adapters. Its tests of writing, gpg and its own classes
(dump, setting values) are not dralvo's and do not run."""
import os

import dralvo
from peer_suites import adapters, python_tests

DEB822_TESTS = ['TestDeb822.' + name for name in (
    'test_parser', 'test_parser_with_newlines', 'test_strip_initial_blanklines', 'test_gpg_stripping',
    'test_iter_paragraphs_array', 'test_iter_paragraphs_file_io', 'test_iter_paragraphs_file',
    'test_iter_paragraphs_with_gpg', 'test_iter_paragraphs_bytes',
    'test_iter_paragraphs_with_extra_whitespace_default',
    'test_iter_paragraphs_with_extra_whitespace_no_apt_pkg', 'test_parser_empty_input',
    'test_iter_paragraphs_empty_input', 'test_parser_limit_fields', 'test_iter_paragraphs_limit_fields',
    'test_dont_assume_trailing_newline', 'test_policy_compliant_whitespace', 'test_case_insensitive',
    'test_bug597249_colon_as_first_value_character', 'test_iter_paragraphs_comments_native',
    'test_iter_paragraphs_string_comments_native')] + ['TestPkgRelations.' + name for name in (
        'test_packages', 'test_sources', 'test_restrictions_parse', 'test_multiarch_parse')]

OPERATORS = {'<': lambda c: c < 0, '<=': lambda c: c <= 0, '==': lambda c: c == 0,
             '>=': lambda c: c >= 0, '>': lambda c: c > 0}


def compared(recorder):
    """test_comparisons' helper, one case a call (it would compare each
    pair once per class python-debian has)."""
    def compare(a, op, b):
        try:
            order = dralvo.version_compare(a, b)
        except ValueError as e:
            recorder.record(False, '%s %s %s: %s' % (a, op, b, e))
            return
        recorder.record(OPERATORS[op](order), '%s %s %s is false' % (a, op, b))
    return compare


def cases(source):
    tests = os.path.join(source, 'lib', 'debian', 'tests')
    modules = {'debian': adapters.debian, 'debian.deb822': adapters.deb822,
               'debian.debian_support': adapters.debian_support, 'pytest': python_tests.pytest_stub(),
               'apt_pkg': None}
    return (python_tests.run('python-debian', os.path.join(tests, 'test_debian_support.py'),
                             ['TestVersion.test_comparisons'], modules,
                             overrides={'_test_comparison': compared})
            + python_tests.run('python-debian', os.path.join(tests, 'test_deb822.py'), DEB822_TESTS,
                               modules))
