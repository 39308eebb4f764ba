"""The module's init run more than once in a process: after a failed one
(an allocation refused at each step of it), for a second module in the same
interpreter, and in subinterpreters. Each case runs in a child process of
its own, where no dralvo was imported before."""
import os
import subprocess
import sys
import unittest

from fixtures import PY3

# What a working module does, each part of it made by the init: the types,
# ParseError, and every shared operator string, as bytes and (3) as str.
EXERCISE = r'''
def exercise(dralvo):
    ops = ['<<', '<=', '=', '>=', '>>']
    values = [b'a (' + op.encode() + b' 1) | b' for op in ops]
    if sys.version_info[0] >= 3:
        values += [v.decode() for v in values]
    for value in values:
        first, second = dralvo.parse_relations(value)[0]
        assert isinstance(first, dralvo.Relation), first
        assert first.op in (value[3:5], value[3:4]) and not second.op, (first, second)
    assert dralvo.parse_relations(b'') == [], 'empty'
    assert list(dralvo.Parser.from_buffer(b'A: 1\n\n')) == [{b'A': b'1'}]
    try:
        next(dralvo.Parser.from_buffer(b'A\n\n'))
    except dralvo.ParseError as e:
        assert e.line == 1, e.line
    else:
        raise AssertionError('no ParseError')
    assert dralvo.version_compare(b'1', b'2') < 0
    entry, = dralvo.parse_checksums(b'\n %032x 10 a.dsc' % 1)
    assert isinstance(entry, dralvo.FileEntry) and entry.size == 10, entry
    assert len(dralvo.parse_package_list(b'\n p deb libs optional arch=any')) == 1
    return 'works'
'''

# Loads the module's file the way import does, with each allocation in turn
# refused once (in a forked child per allocation); after each, `import
# dralvo` must give a whole module. Prints one line per allocation, then
# the number of allocations.
FAILED_INIT = EXERCISE + r'''
import ctypes, os, re, sys
first = sys.argv[1] == 'first'
control = ctypes.CDLL(os.environ['DRALVO_FAIL_ALLOC_LIB'])
control.dralvo_fail_allocation.restype = None
if sys.version_info[0] >= 3:
    import _imp, importlib.util
    spec = importlib.util.find_spec('dralvo')
    path = spec.origin
    def load():
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        return module
else:
    import imp
    path = imp.find_module('dralvo')[1]
    def load():
        return imp.load_dynamic('dralvo', path)
ctypes.CDLL(path)   # mapped beforehand: the load's own dlopen finds it
kept = None if first else load()   # the init to fail is then not the process's first

def whole(module):
    try:
        return exercise(module)
    except Exception as e:
        return 'broken(%s: %s)' % (type(e).__name__, e)

def attempt(n, report):
    try:
        control.dralvo_fail_allocation(n)   # the first few refusals hit ctypes' return
        load()
        outcome = 'loaded'
    except MemoryError:
        outcome = 'MemoryError'
    except Exception as e:
        outcome = type(e).__name__
    try:
        control.dralvo_fail_allocation(0)
    except MemoryError:   # the load made fewer than n: the refusal hit this call
        control.dralvo_fail_allocation(0)
    os.write(report, b'\nload returned\n')
    import dralvo
    return ' '.join([str(n), str(control.dralvo_failed_allocations()), outcome, whole(dralvo)] +
                    ([whole(kept)] if kept else []))

def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b''.join(chunks).decode()
        chunks.append(chunk)

n = 0
while True:
    n += 1
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.environ['DRALVO_FAIL_ALLOC_TRACE_FD'] = str(write_end)
        line = attempt(n, write_end)
        os.write(write_end, ('\n' + line).encode())
        os._exit(0)
    os.close(write_end)
    written = read_all(read_end)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        crashed_in = re.findall(r'^crash in (.*)$', written, re.M) or ['?']
        when = 'after the load' if 'load returned' in written else 'in the load'
        print('%d crashed %s, in %s (status %d)' % (n, when, os.path.basename(crashed_in[-1]), status))
        continue
    line = written.splitlines()[-1]
    print(line)
    if line.split()[1] == '0':
        break   # past the last allocation of the load
'''


def child(script, *args, **kwargs):
    """(status, stdout, stderr) of `script` run by this interpreter."""
    env = dict(os.environ, **kwargs.pop('env', {}))
    proc = subprocess.Popen([sys.executable, '-c', script] + list(args), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


class FailedInit(unittest.TestCase):

    def run_failing_each_allocation(self, which):
        library = os.environ.get('DRALVO_FAIL_ALLOC_LIB')
        if not library or not os.path.exists(library):
            self.skipTest('DRALVO_FAIL_ALLOC_LIB names no preload library (ctest sets it)')
        env = {'LD_PRELOAD': ' '.join(filter(None, [os.environ.get('LD_PRELOAD'), library]))}
        if 'ASAN_OPTIONS' in os.environ:   # the library reports the crashes
            env['ASAN_OPTIONS'] = os.environ['ASAN_OPTIONS'] + ':handle_segv=0:handle_abort=0'
        status, out, err = child(FAILED_INIT, which, env=env)
        self.assertEqual((status, err), (0, ''), out[-2000:])
        lines = out.splitlines()
        # n, allocations refused, the load's outcome, then whether the
        # retried import (and the module made before) work.
        works = ['works'] * (1 if which == 'first' else 2)
        self.assertEqual(lines[-1].split()[1:], ['0', 'loaded'] + works)
        crashes = [line for line in lines if ' crashed ' in line]
        self.assertEqual([line for line in lines[:-1] if line not in crashes and
                          line.split()[1:] not in [['1', outcome] + works for outcome in
                                                   ('MemoryError', 'SystemError', 'loaded')]], [])
        # Where refusing an allocation crashes the interpreter's own type
        # readying (2.7's add_subclass releases the weak reference it failed
        # to make; 3.13.0's dict resize), the crash is the interpreter's: it
        # never follows a load, and never lies in the module.
        self.assertEqual([line for line in crashes
                          if 'after the load' in line or 'dralvo' in line.split(', in ')[-1]], [])
        self.assertLess(len(crashes), len(lines) // 10 + 1, crashes)
        # Most refusals reach the caller: an init that ignored them would
        # "load" with parts missing.
        refused = sum(1 for line in lines if ' MemoryError ' in line)
        self.assertGreater(refused, len(lines) // 2, out[-2000:])

    def test_a_failed_first_init_leaves_nothing_for_the_retry_to_trip_on(self):
        self.run_failing_each_allocation('first')

    def test_a_failed_init_after_a_good_one_keeps_the_first_module_whole(self):
        self.run_failing_each_allocation('again')


if __name__ == '__main__':
    unittest.main()
