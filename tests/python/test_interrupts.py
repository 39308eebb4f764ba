"""Ctrl-C during long calls: a step over a stanza of millions of lines, and
parse_relations over a value of millions of alternatives, each sized to take
20 s or more, get KeyboardInterrupt within a few seconds of the signal and
leave the parser where it was. Each runs in a child process, SIGINT sent by
the test."""
import ctypes
import mmap
import os
import resource
import signal
import sys
import tempfile
import time
import unittest

import dralvo
from fixtures import in_child

# Seconds from the start of the work to the signal, and from the signal to
# the KeyboardInterrupt at most: generous, for loaded machines and sanitizers.
DELAY = 0.5
BOUND = 5.0


def under_address_sanitizer():
    return 'asan' in os.environ.get('LD_PRELOAD', '')


def interrupted(prepare):
    """Forks a child that runs prepare(), which gives (work, state): work()
    is the call to interrupt, state() what to check afterwards. The child
    says when it starts work(); SIGINT follows DELAY s later. Gives (what
    work() ended with, its seconds, state()) from the child, which is killed
    if it runs on past DELAY + BOUND + 10 s."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            work, state = prepare()
            os.write(write_end, b'go\n')
            start = time.time()
            try:
                work()
                ended = 'finished'
            except KeyboardInterrupt:
                ended = 'KeyboardInterrupt'
            os.write(write_end, repr((ended, round(time.time() - start, 1), state())).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    started = os.read(read_end, 3)
    if started == b'go\n':
        time.sleep(DELAY)
        os.kill(pid, signal.SIGINT)
    deadline = time.time() + BOUND + 10
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            raise AssertionError('still running %d s after the signal' % (BOUND + 10))
        time.sleep(0.05)
    report = os.read(read_end, 65536).decode()
    os.close(read_end)
    if not report:
        raise AssertionError('the child failed before it started the work')
    return eval(report)


def limit_address_space(extra):
    """A cap on the child's memory, should the work not stop: `extra` bytes
    beyond what it maps now (none under ASan, which maps terabytes)."""
    if under_address_sanitizer():
        return
    with open('/proc/self/status') as status:
        size = [int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:')][0]
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))


class RepeatedFile(object):
    """A read-only view of `head`, `body` repeated `count` times and `tail`,
    three pieces of `piece` bytes each in one file, mapped one after another
    at consecutive addresses: gigabytes of content from a few pages, read in
    place through from_buffer. Linux's mmap, through ctypes."""
    PROT_NONE, PROT_READ = 0, 1
    MAP_PRIVATE, MAP_FIXED, MAP_ANONYMOUS = 0x02, 0x10, 0x20

    def __init__(self, head, body, tail, count):
        piece = len(body)
        assert len(head) == len(tail) == piece and piece % mmap.PAGESIZE == 0
        libc = ctypes.CDLL(None, use_errno=True)
        map_ = libc.mmap
        map_.restype = ctypes.c_void_p
        map_.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                         ctypes.c_int, ctypes.c_long]
        handle, path = tempfile.mkstemp(prefix='dralvo-test-')
        os.write(handle, head + body + tail)
        os.remove(path)
        self.size = piece * (count + 2)
        base = map_(None, self.size, self.PROT_NONE, self.MAP_PRIVATE | self.MAP_ANONYMOUS, -1, 0)
        offsets = [0] + [piece] * count + [2 * piece]
        for i, offset in enumerate(offsets):
            got = map_(base + i * piece, piece, self.PROT_READ, self.MAP_PRIVATE | self.MAP_FIXED,
                       handle, offset)
            if got != base + i * piece:
                raise OSError(ctypes.get_errno(), 'mmap of piece %d failed' % i)
        os.close(handle)
        self.bytes = (ctypes.c_char * self.size).from_address(base)


class Interrupts(unittest.TestCase):

    def test_a_step_over_a_stanza_of_half_a_billion_lines(self):
        piece = 2 << 20
        line = b'a: bbbb\n'
        head = b'P: 1\n\n' + b'a: bbbbbb\n' + line * ((piece - 16) // len(line))
        body = line * (piece // len(line))
        tail = body[:-len(line)] + b'a: bbb\n\n'

        def prepare():
            # 4 GiB, 2 ** 29 lines: over 20 s of work at 20 million lines a second.
            content = RepeatedFile(head, body, tail, 2046)
            parser = dralvo.Parser.from_buffer(content.bytes)
            assert next(parser) == {b'P': b'1'}
            return (lambda: next(parser)), (lambda: (repr(parser).split()[-1], content.size))
        ended, seconds, (position, size) = interrupted(prepare)
        self.assertEqual((ended, position, size), ('KeyboardInterrupt', 'position=6>', 2048 * piece))
        self.assertLess(seconds, DELAY + BOUND)

    def test_parse_relations_over_thirty_million_alternatives(self):
        def prepare():
            # About a microsecond each, objects and collections included.
            value = b'a|' * (30 * 1000 * 1000) + b'a'
            limit_address_space(2 << 30)
            return (lambda: dralvo.parse_relations(value)), (lambda: len(value))
        ended, seconds, size = interrupted(prepare)
        self.assertEqual((ended, size), ('KeyboardInterrupt', 60 * 1000 * 1000 + 1))
        self.assertLess(seconds, DELAY + BOUND)


class SignalHandlers(unittest.TestCase):

    @unittest.skipIf(sys.version_info[0] >= 3,
                     "3's mmap cannot be resized while a parser holds its buffer")
    def test_a_handler_that_resizes_the_buffer_stops_the_step(self):
        # 2.7's mmap gives its bytes through the old buffer protocol, with no
        # hold on them: a signal handler run by the step's poll may move them.
        def prepare():
            data = b'P: 1\n\n' + b'a: bbbb\n' * (16 << 20) + b'\n'
            mapping = mmap.mmap(-1, len(data))
            mapping.write(data)
            parser = dralvo.Parser.from_buffer(mapping)
            assert next(parser) == {b'P': b'1'}
            resizes = []

            def resize(signum, frame):
                resizes.append(signum)
                mapping.resize(len(data) + mmap.PAGESIZE * (len(resizes) % 2))
            signal.signal(signal.SIGALRM, resize)
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)   # again and again, from inside the step

            def step():
                try:
                    next(parser)
                    return 'finished'
                except RuntimeError as e:
                    return str(e)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            return step, (lambda: repr(parser).split()[-1])
        outcome = in_child(lambda: [f() for f in prepare()])
        self.assertEqual(outcome, repr(['The buffer moved or changed size during the step',
                                        'position=6>']))


if __name__ == '__main__':
    unittest.main()
