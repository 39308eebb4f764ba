"""dralvo in subinterpreters: imported, used and destroyed over and over, in
legacy ones (which share the main interpreter's GIL and allocator) and, from
3.12, in isolated ones (a GIL and allocator of their own). Each case runs in
a child process, so that a crash is a failed case."""
import os
import subprocess
import sys
import tempfile
import unittest

from fixtures import PY3

# The interpreters' private module for subinterpreters: _xxsubinterpreters
# (3.8 to 3.12), _interpreters (3.13). 2.7 has none reachable from Python;
# there an extension module's init runs once per process anyway.
HARNESS = r'''
import os, sys
try:
    import _interpreters as interpreters
    def create(kind):
        return interpreters.create(kind)
    def run(interp, code):
        failure = interpreters.run_string(interp, code)
        if failure is not None:
            raise RuntimeError('%s: %s' % (failure.type.__name__, failure.msg))
except ImportError:
    import _xxsubinterpreters as interpreters
    def create(kind):
        if sys.version_info >= (3, 12):
            return interpreters.create(isolated=(kind == 'isolated'))
        assert kind == 'legacy', kind
        return interpreters.create()
    def run(interp, code):
        try:
            interpreters.run_string(interp, code)
        except interpreters.RunFailedError as e:
            raise RuntimeError(str(e))

def in_new(kind, code):
    """Runs `code` in a new subinterpreter of `kind`, then destroys it: None,
    or the text of the exception the code raised."""
    interp = create(kind)
    try:
        run(interp, code)
        return None
    except RuntimeError as e:
        return str(e)
    finally:
        interpreters.destroy(interp)
'''

# Reads the list at LIST_PATH: each stanza's relations, every parser closed.
USE = r'''
import dralvo
with dralvo.open(%(path)r, fields=[b'Package', b'Depends']) as parser:
    stanzas = list(parser)
assert len(stanzas) == %(count)d, len(stanzas)
assert sum(len(dralvo.parse_relations(s[b'Depends'])) for s in stanzas) == 2 * %(count)d
try:
    next(dralvo.Parser.from_buffer(b'A\n\n'))
except dralvo.ParseError:
    pass
'''

GROWTH = HARNESS + r'''
kinds = sys.argv[1].split(',')
use, baseline, rounds = sys.argv[2], 'x = 1', int(sys.argv[3])
import dralvo   # the main interpreter's module stays imported meanwhile

def blocks():
    return sys.getallocatedblocks()

def growth(code, rounds):
    before = blocks()
    for _ in range(rounds):
        for kind in kinds:
            failure = in_new(kind, code)
            assert failure is None, (kind, failure)
    return blocks() - before

growth(use, 10)   # the caches that grow once
change = growth(use, rounds)
# From 3.12 every subinterpreter leaves blocks behind, dralvo or not: only
# what using dralvo adds to that counts.
if change > 30 * rounds:
    change -= growth(baseline, rounds)
print(change)
'''


def run_child(script, *args):
    proc = subprocess.Popen([sys.executable, '-c', script] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


def has_module(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


HAS_SUBINTERPRETERS = PY3 and (has_module('_interpreters') or has_module('_xxsubinterpreters'))
needs_subinterpreters = unittest.skipUnless(
    HAS_SUBINTERPRETERS, 'no _xxsubinterpreters or _interpreters: 2.7, or a build without them')
needs_isolated = unittest.skipUnless(
    HAS_SUBINTERPRETERS and sys.version_info >= (3, 12),
    'isolated subinterpreters (a GIL of their own) arrived in 3.12')


def under_address_sanitizer():
    return 'asan' in os.environ.get('LD_PRELOAD', '')


# Subinterpreters made and dropped per measurement, after 10 of warm-up.
ROUNDS = 30


class Subinterpreters(unittest.TestCase):

    def setUp(self):
        self.count = 40
        handle, self.path = tempfile.mkstemp(prefix='dralvo-test-')
        with os.fdopen(handle, 'wb') as f:
            for i in range(self.count):
                f.write(b'Package: p%d\nVersion: 1\nDepends: a%d (>= 1), b | c\n\n' % (i, i))
        self.addCleanup(os.remove, self.path)
        self.use = USE % {'path': self.path.encode(), 'count': self.count}

    def assert_flat(self, kinds):
        status, out, err = run_child(GROWTH, ','.join(kinds), self.use, str(ROUNDS))
        self.assertEqual((status, err), (0, ''))
        if under_address_sanitizer():
            return   # Python's allocator is off: its blocks are not counted
        # A parser, a stanza or a relation list kept per round would be
        # hundreds of blocks (a relation list kept per call: 12000 over the
        # rounds), against an allowance of 30 a round.
        self.assertLess(int(out), 30 * ROUNDS, out)

    @needs_subinterpreters
    def test_legacy_subinterpreters_leave_the_main_one_as_it_was(self):
        self.assert_flat(['legacy'])

    @needs_isolated
    def test_an_isolated_import_does_not_break_a_later_legacy_one(self):
        # An isolated subinterpreter refuses the module before its init runs:
        # nothing is made with that interpreter's allocator, which goes with it.
        script = HARNESS + r'''
failure = in_new('isolated', 'import dralvo')
print(failure)
assert in_new('legacy', sys.argv[1]) is None
assert in_new('legacy', sys.argv[1]) is None
exec(sys.argv[1])
'''
        status, out, err = run_child(script, self.use)
        self.assertEqual((status, err), (0, ''))
        self.assertIn('does not support loading in subinterpreters', out)


if __name__ == '__main__':
    unittest.main()
