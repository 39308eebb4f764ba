"""What a test does when it cannot run here: it skips, saying why, and the
run says so. Python 2.7 and 3.

Every Python test entry of CTest runs through run_suite.py, which lists each
skipped test with its reason at the end and exits with SKIPPED when nothing
ran; every such entry has SKIPPED as its SKIP_RETURN_CODE
(cmake/DralvoPythonTest.cmake), so CTest shows it as skipped, not passed. A
script that is not a unittest module exits with SKIPPED itself when it has
checked nothing (dralvo_may_skip there for entries that run no interpreter).

Three kinds of skip, and when each is allowed:

- The interpreter lacks the feature (2.7's buffer objects, 3.12's
  collection points): plain unittest.skipIf / skipUnless with the reason.

- An oracle is missing: a tool or module the tests compare dralvo with, or
  check it by, that dev.sh installs for Debian's python3 (python3-apt's
  apt_pkg, python-debian, mypy). Take it with `oracle()`; its decorator skips
  the tests that need it, or fails them where DRALVO_REQUIRE_ORACLES=1. CTest
  sets that on the entries run by Debian's python3 when the build is
  configured with DRALVO_REQUIRE_ORACLES (on by default in a DRALVO_DEVELOPER
  build whose Python 3 is Debian's, as dev.sh makes): on the machine dev.sh
  sets up, a missing oracle is a broken machine, not a reason to check less.
  Other interpreters (2.7, pyenv's) have no such modules and skip.

- Data from the network is absent: apt's lists (apt-get update fetches
  them), a corpus of real lists under a cache folder named by an environment
  variable (`data_dir()`). These skip everywhere, with the reason.

The apt cross-checks, which compare dralvo with apt over this machine's
lists, run in the plain suites only: the sanitized and debug-interpreter
suites set DRALVO_NO_CROSSCHECKS=1, and `crosscheck` skips them there.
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
                             'the apt cross-checks run in the plain suites only')


def data_dir(variable, what):
    """The folder the environment variable `variable` names, holding `what`
    (data fetched from the network); raises unittest.SkipTest, saying how to
    get it, where the variable is unset or names no folder."""
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest('%s: %s is not set' % (what, variable))
    if not os.path.isdir(path):
        raise unittest.SkipTest('%s: %s=%s is no folder' % (what, variable, path))
    return path
