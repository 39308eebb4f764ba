"""What a test does when it cannot run here: it skips, saying why, and the
run says so. Python 2.7 and 3. When a test may skip, and the switch that
makes a missing oracle fail (DRALVO_REQUIRE_ORACLES=1, set by CTest on the
entries of Debian's python3 in a developer build): docs/development.md,
"Skips".

run_suite.py runs every Python test entry: it lists each skipped test with
its reason at the end and exits with SKIPPED when nothing ran, which every
such entry has as its SKIP_RETURN_CODE (cmake/DralvoPythonTest.cmake), so
CTest shows it as skipped, not passed. A script that is not a unittest
module exits with SKIPPED itself when it has checked nothing.

- The interpreter lacks the feature: unittest.skipIf / skipUnless, with the
  reason.
- An oracle (a module the tests compare dralvo with, which dev.sh installs
  for Debian's python3): `module, needs = oracle(name, package)`, and
  `@needs` on the classes and methods that use it.
- Data from the network (apt's lists, the corpus: corpus.py): skipTest
  with the reason.
- A comparison with apt over this machine's lists, or over the corpus:
  `@crosscheck`, which skips it in the sanitized and debug suites
  (DRALVO_NO_CROSSCHECKS=1).
"""
import os
import unittest

# The exit status of a run that ran nothing: CTest's SKIP_RETURN_CODE of every
# Python entry (DRALVO_SKIP_CODE in cmake/DralvoPythonTest.cmake).
SKIPPED = 77


def oracles_required():
    """Whether a missing oracle fails rather than skips (DRALVO_REQUIRE_ORACLES=1)."""
    return os.environ.get('DRALVO_REQUIRE_ORACLES') == '1'


def missing_oracle_message(name, package, error):
    return ('%s is missing (%s): install %s, as dev.sh does; DRALVO_REQUIRE_ORACLES=1 makes '
            'that a failure' % (name, error, package))


def oracle(name, package):
    """(module, needs) for the oracle module `name`, installed by `package`:
    the module, or None where it does not import; and a decorator for the
    test classes and methods that use it, which leaves them be where it
    imports, skips them where it does not, and fails them instead where
    oracles are required."""
    try:
        module = __import__(name)
        for part in name.split('.')[1:]:
            module = getattr(module, part)
    except ImportError as e:
        return None, missing(name, package, str(e))
    return module, lambda test: test


def missing(name, package, error):
    """The decorator for tests that need the oracle `name`, which is missing."""
    if not oracles_required():
        return unittest.skip('%s is not installed for this interpreter (%s)' % (name, package))
    return fail_with(missing_oracle_message(name, package, error))


def fail_with(message):
    """A decorator that makes a test method, or every test of a class, fail
    with `message` (the class's setUpClass, which may use what is missing,
    never runs)."""
    def decorate(test):
        if isinstance(test, type):
            def setUpClass(cls):
                raise AssertionError(message)
            test.setUpClass = classmethod(setUpClass)
            return test

        def failing(*args, **kwargs):
            raise AssertionError(message)
        failing.__name__ = test.__name__
        failing.__doc__ = test.__doc__
        return failing
    return decorate


crosscheck = unittest.skipIf(os.environ.get('DRALVO_NO_CROSSCHECKS') == '1',
                             'the cross-checks with apt and the corpus run in the plain suites only')

