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

# Reads the list the test wrote: each stanza's relations, every parser closed.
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

# Prints how much the main interpreter grew over `rounds` rounds of `use`,
# beyond what as many rounds of a subinterpreter doing nothing leave behind
# (from 3.12 each leaves some): in blocks of its object allocator, or in
# resident KiB. The resident size is read after glibc gave back the free
# pages of its heaps (malloc_trim), in a child whose objects are malloc's
# too (PYTHONMALLOC=malloc): the object allocator's arenas of 1 MiB (256
# KiB before 3.10), kept or freed as the objects' places fall, moved it by
# up to 4 MiB from one run to the next with the addresses and hash seed.
GROWTH = HARNESS + r'''
kinds = sys.argv[1].split(',')
use, baseline, rounds, measure = sys.argv[2], 'x = 1', int(sys.argv[3]), sys.argv[4]
IDLE_ROUNDS = 30
import ctypes
import dralvo   # the main interpreter's module stays imported meanwhile
trim = getattr(ctypes.CDLL(None), 'malloc_trim', lambda pad: 0)

def resident_kib():
    trim(0)
    with open('/proc/self/status') as status:
        return [int(line.split()[1]) for line in status if line.startswith('VmRSS:')][0]
amount = {'blocks': sys.getallocatedblocks, 'resident': resident_kib}[measure]

def growth(code, rounds):
    before = amount()
    for _ in range(rounds):
        for kind in kinds:
            failure = in_new(kind, code)
            assert failure is None, (kind, failure)
    return amount() - before

growth(use, 10)   # the caches that grow once
grown = growth(use, rounds)
# What a subinterpreter doing nothing leaves behind grows with their number
# alone: measured over fewer of them, and scaled.
print(grown - growth(baseline, IDLE_ROUNDS) * rounds // IDLE_ROUNDS)
'''

# Threads, each running `use` in isolated subinterpreters of its own, all at
# once; prints what failed.
PARALLEL = HARNESS + r'''
import threading
use, count = sys.argv[1], int(sys.argv[2])
failures = []

def work():
    for _ in range(5):
        failure = in_new('isolated', use)
        if failure:
            failures.append(failure)
threads = [threading.Thread(target=work) for _ in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(failures)
'''


def run_child(script, *args, **env):
    # Without site (-S), which each subinterpreter would import again with
    # whatever the machine's .pth files import: 22 of 25 ms of a legacy
    # subinterpreter's start on a pyenv 3.11, and churn in the counts.
    proc = subprocess.Popen([sys.executable, '-S', '-c', script] + list(args), env=dict(os.environ, **env),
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


# Subinterpreters made, used and destroyed in a row, after 10 of warm-up.
ROUNDS = 100


class Subinterpreters(unittest.TestCase):

    def setUp(self):
        self.count = 400
        handle, self.path = tempfile.mkstemp(prefix='dralvo-test-')
        with os.fdopen(handle, 'wb') as f:
            for i in range(self.count):
                f.write(b'Package: p%d\nVersion: 1\nDepends: a%d (>= 1), b | c\n\n' % (i, i))
        self.addCleanup(os.remove, self.path)
        self.use = USE % {'path': self.path.encode(), 'count': self.count}

    def growth(self, kinds, measure, **env):
        status, out, err = run_child(GROWTH, ','.join(kinds), self.use, str(ROUNDS), measure, **env)
        self.assertEqual((status, err), (0, ''))
        return int(out)

    def assert_flat(self, kinds):
        blocks = self.growth(kinds, 'blocks')
        if under_address_sanitizer():
            return   # Python's allocator is off, and freed memory stays resident
        # A parser, the stanzas or the relations of a round kept would be
        # thousands of blocks, or hundreds of KiB, a round. An isolated
        # subinterpreter's objects are in its own allocator, whose memory
        # 3.12 and 3.13 keep after it is destroyed (as much again for the
        # same objects made without dralvo): there only the main
        # interpreter's blocks tell.
        self.assertLess(blocks, 30 * ROUNDS)
        if 'isolated' not in kinds:
            self.assertLess(self.growth(kinds, 'resident', PYTHONMALLOC='malloc'), 20 * ROUNDS)

    @needs_subinterpreters
    def test_legacy_subinterpreters_leave_the_main_one_as_it_was(self):
        self.assert_flat(['legacy'])

    @needs_isolated
    def test_isolated_subinterpreters_leave_the_main_one_as_it_was(self):
        self.assert_flat(['isolated'])

    @needs_isolated
    def test_isolated_legacy_and_main_interpreters_each_have_their_own_module(self):
        # The first import is an isolated subinterpreter's, whose allocator
        # goes with it: nothing of it may stay in what the others use.
        script = HARNESS + r'''
for kind in ['isolated', 'legacy', 'isolated', 'legacy']:
    assert in_new(kind, sys.argv[1] + 'assert dralvo.Parser is type(dralvo.Parser.from_buffer(b"A: 1\\n\\n"))') is None, kind
exec(sys.argv[1])
print('works')
'''
        status, out, err = run_child(script, self.use)
        self.assertEqual((status, out, err), (0, 'works\n', ''))

    @needs_isolated
    def test_isolated_subinterpreters_read_in_parallel_threads(self):
        status, out, err = run_child(PARALLEL, self.use, '4')
        self.assertEqual((status, out, err), (0, '[]\n', ''))


if __name__ == '__main__':
    unittest.main()
