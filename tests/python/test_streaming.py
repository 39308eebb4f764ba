"""Compressed content read as it is decoded: the same stanzas as the plain
file, errors at the step that meets them and at every step after, the end
checked at the end; the decoder thread's life (a parser dropped, closed,
re-initialised or collected mid-stream; close() from another thread; fork();
interpreter exit; no thread to be had); and Ctrl-C in the long waits."""
import gc
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import unittest

import dralvo
from compression import NAMES, compress, compress_each, gzip_members, missing_tools
from fixtures import PY3, TempFiles, in_child

UNDER_ASAN = 'asan' in os.environ.get('LD_PRELOAD', '')
MIB = 1 << 20


def stanzas(count, tag=b'p'):
    # Lengths vary, so stanzas straddle the chunk boundaries at every offset.
    return b''.join(b'Package: ' + tag + str(i).encode() + b'\nVersion: 1.' + str(i).encode() +
                    b'\nDescription: test\n ' + b'x' * (i % 500) + b'\n\n' for i in range(count))


CONTENT = stanzas(16000)   # about 5 MB: several chunks, two of lz4's 4 MiB blocks
# Stanzas of a megabyte of runs: fast to make in any format, slow to read.
RUN_STANZA = b'Package: p\nDescription: ' + b'x' * MIB + b'\n\n'


def threads():
    return len(os.listdir('/proc/self/task'))


def packages(parser, limit=None):
    found = []
    for stanza in parser:
        found.append(stanza[b'Package'])
        if limit and len(found) == limit:
            break
    return found


EXPECTED = packages(dralvo.Parser.from_buffer(CONTENT))


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class ReadAsDecoded(TempFiles):

    @classmethod
    def setUpClass(cls):
        cls.packed = compress_each(CONTENT)

    def path(self, fmt, data=None):
        return self.as_filename(self.write(self.packed[fmt] if data is None else data))

    def test_the_same_stanzas_as_the_plain_content(self):
        # Each reader against its own reading of the plain content: the
        # strict one streams, the lenient one (from_buffer) decodes whole.
        strict = list(dralvo.Parser(self.path(None, CONTENT)))
        lenient = list(dralvo.Parser.from_buffer(CONTENT))
        for fmt in NAMES:
            self.assertEqual(list(dralvo.Parser(self.path(fmt))), strict, fmt)
            self.assertEqual(list(dralvo.Parser.from_buffer(bytearray(self.packed[fmt]))), lenient, fmt)

    def test_bad_data_past_the_first_chunk_fails_where_it_is_met(self):
        for fmt in NAMES:
            whole = self.packed[fmt]
            # Cut in its last block (earlier, a block of lz4's 4 MiB would
            # already cut the first chunk, which fails at initialisation).
            for what, data in [('cut', whole[:-64]),
                               ('garbage after', whole + b'garbage after the end')]:
                parser = dralvo.Parser(self.path(fmt, data))   # the first chunk is good
                read = []
                with self.assertRaises(RuntimeError) as caught:
                    for stanza in parser:
                        read.append(stanza[b'Package'])
                message = str(caught.exception)
                self.assertTrue(message.startswith(('Truncated %s' % fmt, 'Corrupt %s' % fmt)),
                                (fmt, what, message))
                self.assertEqual(read, EXPECTED[:len(read)], (fmt, what))
                if what == 'garbage after':
                    self.assertEqual(read, EXPECTED)   # every stanza, then the error
                for _ in range(2):   # sticky
                    self.assertRaises(RuntimeError, next, parser)

    def test_position_leaves_the_stream_error_to_the_next_step(self):
        # Stanzas up to the end of the first chunk (1 MiB), then bad data:
        # `position` there needs the next chunk, whose decoding fails; it
        # shows where the next step starts, and that step raises.
        unit = b'Package: p\nDescription: ' + b'x' * 1000 + b'\n\n'
        good = unit * (MIB // len(unit) - 1)
        head = b'Package: q\nDescription: '
        good += head + b'y' * (MIB - len(good) - len(head) - 2) + b'\n\n'
        data = compress(good, 'zstd') + b'bad data after the frame'
        for parser in (dralvo.Parser(self.path(None, data)), dralvo.Parser.from_buffer(data)):
            self.assertEqual(len(packages(parser, good.count(b'\n\n'))), good.count(b'\n\n'))
            self.assertEqual(parser.position, MIB)   # not the error
            self.assertRaises(RuntimeError, next, parser)
            self.assertEqual(parser.position, MIB)
            self.assertRaises(RuntimeError, next, parser)

    def test_max_size_edges(self):
        # At most max_size bytes: content of exactly that many reads, one
        # more fails at the step that passes it; 0 is no bound but the
        # memory's; the largest is 2**63 - 1.
        size = len(CONTENT)
        for fmt in ('zstd', 'lz4'):
            data = self.packed[fmt]
            for max_size in (size, 0, 2 ** 63 - 1):
                self.assertEqual(len(list(dralvo.Parser.from_buffer(data, max_size=max_size))), len(EXPECTED))
            parser = dralvo.Parser.from_buffer(data, max_size=size - 1)
            self.assertRaises(MemoryError, list, parser)
            self.assertRaises(OverflowError, dralvo.Parser.from_buffer, data, max_size=2 ** 63)

    def test_content_decodes_with_the_interpreter_lock_released(self):
        # Another thread runs while `content` decodes a bzip2 stream of 5 MB
        # (a few hundred milliseconds), and sees it running.
        parser = dralvo.Parser(self.path('bzip2'))
        next(parser)
        state, seen = ['before'], []
        started = threading.Event()

        def watch():
            started.wait()
            seen.append(state[0])
        watcher = threading.Thread(target=watch)
        watcher.start()
        state[0] = 'decoding'
        started.set()
        view = parser.content
        state[0] = 'after'
        watcher.join()
        self.assertEqual((seen, view.tobytes() == CONTENT), (['decoding'], True))

    def test_the_final_blank_line_is_checked_at_the_end(self):
        unterminated = compress_each(CONTENT + b'Package: last\n')
        for fmt in NAMES:
            parser = dralvo.Parser(self.path(fmt, unterminated[fmt]))
            with self.assertRaises(RuntimeError) as caught:
                for _ in parser:
                    pass
            self.assertEqual(str(caught.exception), 'File not valid')
            self.assertRaises(RuntimeError, next, parser)

    def test_long_lines_read_as_in_the_plain_content(self):
        # Lines longer than a chunk, first or later: the stanzas and the error
        # of the plain content (whose end the strict reader checks at its
        # initialisation, and a stream's at its end).
        long_line = b'x' * (MIB + MIB // 2)
        contents = [b'\0' * (MIB + MIB // 2), b'\0' * (MIB + MIB // 2) + b'\n\n',
                    b'A: ' + long_line + b'\n\nB: 1\n\n', b'A: 1\n' + long_line + b'\n\n']

        def outcome(make, path):
            read = []
            try:
                for stanza in make(path):
                    read.append(stanza)
            except RuntimeError as e:
                return read, str(e)
            return read, None
        for content in contents:
            for make in (dralvo.Parser, dralvo.open):
                expected = outcome(make, self.path(None, content))
                for fmt, data in sorted(compress_each(content).items()):
                    self.assertEqual(outcome(make, self.path(fmt, data)), expected, (fmt, make, content[:8]))

    def test_content_is_decoded_whole_once_and_reading_goes_on(self):
        for fmt in NAMES:
            parser = dralvo.Parser(self.path(fmt))
            first = packages(parser, 5000)
            view = parser.content
            self.assertEqual(view.tobytes(), CONTENT)
            self.assertTrue(view.readonly)
            if PY3:   # 2.7's memoryview does not show its object
                self.assertIs(parser.content.obj, view.obj)
            self.assertEqual(first + packages(parser), EXPECTED, fmt)


def deb822(count):
    """Content the lenient reader reads as the strict one cannot: CRLF line
    ends, comment lines, runs of blank and white-space lines, no final
    newline."""
    lines = []
    for i in range(count):
        lines.append(b'# comment %d' % i if i % 7 == 0 else b'')
        lines.append(b'Package: l%d\r' % i if i % 3 == 0 else b'Package: l%d' % i)
        lines.append(b'Description: text\n ' + b'y' * (1 + i % 300) + (b'\n #inner' if i % 5 == 0 else b''))
        lines.append(b' \t' if i % 4 == 0 else b'')
        lines.append(b'\n' * (i % 3))
    return b'\n'.join(lines)


LENIENT = deb822(9000)   # about 2 MB


def walk(parser):
    """The stanzas of `parser` with the position shown before each."""
    found = []
    while True:
        at = parser.position
        try:
            found.append((at, next(parser)))
        except StopIteration:
            return found + [(parser.position, None)]


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class LenientAsDecoded(TempFiles):

    @classmethod
    def setUpClass(cls):
        cls.packed = compress_each(LENIENT)

    def test_the_same_stanzas_and_positions_as_the_plain_content(self):
        plain = walk(dralvo.Parser.from_buffer(LENIENT))
        text = list(dralvo.Parser.from_buffer(LENIENT, text=True))
        for fmt in NAMES:
            path = self.as_filename(self.write(self.packed[fmt]))
            self.assertEqual(walk(dralvo.open(path)), plain, fmt)
            self.assertEqual(list(dralvo.Parser.from_buffer(self.packed[fmt], text=True)), text, fmt)
            parser = dralvo.open(path)
            for offset, stanza in plain[::1000]:   # positions shown mid-stream serve seek
                parser.seek(offset)
                self.assertEqual(next(parser, None), stanza, (fmt, offset))

    def test_a_signed_message_after_unsigned_text_is_refused_where_it_is_met(self):
        signed = (b'-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nOrigin: Debian\n'
                  b'-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQ=\n=BCbU\n'
                  b'-----END PGP SIGNATURE-----\n')
        content = LENIENT + b'\n\n' + signed
        armour_at = len(LENIENT) + 2
        for fmt, data in sorted(compress_each(content).items()):
            parser = dralvo.Parser.from_buffer(data)
            read = []
            with self.assertRaises(dralvo.ParseError) as caught:
                for stanza in parser:
                    read.append(stanza)
            self.assertEqual(read, [s for _, s in walk(dralvo.Parser.from_buffer(LENIENT))][:-1], fmt)
            e = caught.exception
            self.assertEqual((e.offset, e.line), (armour_at, content[:armour_at].count(b'\n') + 1))
            self.assertTrue(str(e).startswith('Signed message after unsigned text at line'), str(e))
            self.assertIsNone(parser.signature)
            self.assertRaises(dralvo.ParseError, next, parser)   # sticky
        # Plain content is checked whole before its first stanza.
        self.assertRaises(dralvo.ParseError, dralvo.Parser.from_buffer, content)

    def test_clear_signed_content_is_decoded_whole_and_checked_first(self):
        text = b''.join(b'Package: s%d\nVersion: 1\n\n' % i for i in range(60000))
        signed = (b'\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n' + text +
                  b'-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQ=\n=BCbU\n'
                  b'-----END PGP SIGNATURE-----\n')
        expected = list(dralvo.Parser.from_buffer(text))
        for fmt, data in sorted(compress_each(signed).items()):
            parser = dralvo.Parser.from_buffer(data)
            self.assertTrue(parser.signature.startswith(b'-----BEGIN PGP SIGNATURE-----'), fmt)
            self.assertEqual(list(parser), expected, fmt)
            with self.assertRaises(dralvo.ParseError):   # text after it: refused before any stanza
                dralvo.Parser.from_buffer(compress_each(signed + b'Package: x\n')[fmt])


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
def random_stanzas(count, seed):
    """Stanzas of random hex text, which compresses to about half: 3 MB of
    them makes an xz file of blocks big enough for its threaded decoder."""
    import random
    rng = random.Random(seed)
    return b''.join(b'Package: r%d\nDescription: %s\n\n' % (
        i, b''.join(b'%08x' % rng.getrandbits(32) for _ in range(16))) for i in range(count))


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class DecoderThread(TempFiles):

    @classmethod
    def setUpClass(cls):
        # Several blocks, written with their sizes, as `xz -T` writes them:
        # liblzma's threaded decoder reads it.
        cls.blocks_content = random_stanzas(20000, 27)
        cls.blocks = compress(cls.blocks_content, 'xz', '-0', '-T2', '--block-size=256KiB')

    def setUp(self):
        TempFiles.setUp(self)
        self.big = self.as_filename(self.write(compress(RUN_STANZA * 64, 'zstd')))
        # gzip of many members: threads of the decoder's own decode them ahead.
        self.members = self.as_filename(self.write(gzip_members(RUN_STANZA * 64, level=1)))

    def assert_threads_end(self, before):
        for _ in range(100):   # lzma and the allocator end their own threads a little later
            if threads() <= before:
                return
            time.sleep(0.01)
        self.assertEqual(threads(), before)

    def test_dropped_closed_reinitialised_or_collected_mid_stream(self):
        small = self.as_filename(self.write(b'Package: a\n\n'))

        def dropped():
            parser = dralvo.Parser(self.big)
            next(parser)

        def closed():
            parser = dralvo.Parser(self.big)
            next(parser)
            parser.close()
            self.assertRaises(RuntimeError, next, parser)

        def reinitialised():
            parser = dralvo.Parser(self.big)
            next(parser)
            parser.__init__(small)
            self.assertEqual(list(parser), [{b'Package': b'a'}])

        class Cyclic(dralvo.Parser):
            pass
        before = threads()
        for big in (self.big, self.members):
            self.big = big
            for end in [dropped, closed, reinitialised]:
                end()
                self.assert_threads_end(before)
            parser = Cyclic(self.big)
            next(parser)
            parser.cycle = [parser]
            del parser
            gc.collect()
            self.assert_threads_end(before)

    def test_close_from_another_thread_is_refused_while_a_step_waits(self):
        # A stanza of 16 MiB, in bzip2: its step waits for many chunks with
        # the interpreter lock released, and only then does the closer run.
        huge = b'Package: p\nDescription: ' + b'x' * (16 * MIB) + b'\n\n'
        parser = dralvo.Parser(self.as_filename(self.write(compress(huge * 3, 'bzip2'))))
        refused = []
        stepping = threading.Event()
        done = threading.Event()

        def closer():
            stepping.wait()
            while not done.is_set():
                try:
                    parser.close()
                    return
                except RuntimeError as e:
                    refused.append(str(e))
                time.sleep(0.0005)
        thread = threading.Thread(target=closer)
        thread.start()
        stepping.set()
        try:
            for _ in parser:
                pass
        except RuntimeError as e:
            self.assertEqual(str(e), 'No file is mapped')   # closed between two steps
        done.set()
        thread.join()
        self.assertTrue(refused)
        self.assertTrue(all(r.startswith('Parser is busy') for r in refused), refused[:3])

    def test_fork_while_the_thread_decodes(self):
        for data in (compress(CONTENT, 'gzip'), gzip_members(CONTENT, 20000)):
            parser = dralvo.Parser(self.as_filename(self.write(data)))
            first = packages(parser, 100)
            # The child has no decoder thread: it decodes the rest on its own.
            self.assertEqual(in_child(lambda: packages(parser) == EXPECTED[100:], 30), 'True')
            self.assertEqual(first + packages(parser), EXPECTED)

    def test_no_thread_to_be_had(self):
        # Not the parser's decoder thread, nor gzip's for a file of many
        # members, nor liblzma's for an xz file of several blocks: the
        # calling thread decodes it all.
        library = os.environ.get('DRALVO_FAIL_THREADS_LIB')
        if not library or not os.path.exists(library):
            self.skipTest('DRALVO_FAIL_THREADS_LIB names no preload library (ctest sets it)')
        paths = [self.write(compress(CONTENT, 'lz4')), self.write(gzip_members(CONTENT, 20000)),
                 self.write(self.blocks)]
        script = ('import sys, dralvo\n'
                  'for path in sys.argv[1:]:\n'
                  '    print(len([s for s in dralvo.Parser(path.encode() if sys.version_info[0] > 2 else path)]))\n')
        env = dict(os.environ, LD_PRELOAD=' '.join(filter(None, [os.environ.get('LD_PRELOAD'), library])))
        proc = subprocess.Popen([sys.executable, '-c', script] + paths, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual((proc.returncode, out.split()),
                         (0, [str(len(EXPECTED)).encode()] * 2 + [str(self.blocks_content.count(b'\n\n')).encode()]),
                         err)

    def test_xz_threads_are_few_and_end_with_the_content(self):
        # An xz file of several blocks: liblzma's threads (at most eight) and
        # their blocks go once the content is read to its end, the parser
        # still open.
        before = threads()
        parser = dralvo.Parser(self.as_filename(self.write(self.blocks)))
        next(parser)
        most = threads()
        count = 1
        for _ in parser:
            count += 1
            if count % 1000 == 0:
                most = max(most, threads())
        self.assertEqual(count, self.blocks_content.count(b'\n\n'))
        self.assertLessEqual(most, before + 1 + 8)   # the decoder thread and liblzma's
        self.assert_threads_end(before)
        self.assertRaises(StopIteration, next, parser)

    def test_interpreter_exit_with_parsers_streaming(self):
        # One parser in a module global, one left to a daemon thread in mid
        # step, one in a cycle: the process ends at once, with nothing said.
        script = '''
import sys, threading, dralvo
path = sys.argv[1].encode() if sys.version_info[0] > 2 else sys.argv[1]
class Cyclic(dralvo.Parser):
    pass
kept = dralvo.Parser(path)
next(kept)
cyclic = Cyclic(path)
next(cyclic)
cyclic.cycle = [cyclic]
def read():
    for _ in dralvo.Parser(path):
        pass
reader = threading.Thread(target=read)
reader.daemon = True
reader.start()
'''
        for big in (self.big, self.members):
            started = time.time()
            proc = subprocess.Popen([sys.executable, '-c', script, big.decode() if PY3 else big],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
            self.assertEqual((proc.returncode, out, err), (0, b'', b''))
            self.assertLess(time.time() - started, 20)


def interrupted(work, seconds=30):
    """Runs work() in a child, sends it SIGINT half a second in: what work()
    ended with and how long it took, or what it returned."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            if not UNDER_ASAN:   # work that ignored the signal must not take all memory
                with open('/proc/self/status') as f:
                    vm = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmSize:')][0]
                resource.setrlimit(resource.RLIMIT_AS, (vm + 512 * MIB, resource.RLIM_INFINITY))
            os.write(write_end, b'go')
            started = time.time()
            try:
                result = work()
            except KeyboardInterrupt:
                result = ('KeyboardInterrupt', time.time() - started < 10)
            os.write(write_end, repr(result).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    os.read(read_end, 2)
    time.sleep(0.5)
    os.kill(pid, signal.SIGINT)
    deadline = time.time() + seconds
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError('no end %d s after SIGINT' % seconds)
        time.sleep(0.05)
    out = os.read(read_end, 4096).decode()
    os.close(read_end)
    return out


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class CtrlC(TempFiles):
    """Work sized to take 20 s or more (3.25 GiB of runs, in bzip2, which
    decodes them at 150 MB/s), interrupted half a second in."""

    @classmethod
    def setUpClass(cls):
        cls.unit = compress(RUN_STANZA * 32, 'bzip2')

    def setUp(self):
        TempFiles.setUp(self)
        self.path = self.as_filename(self.write(self.unit * 104))   # 104 streams of 32 MiB

    def test_while_the_content_is_decoded_whole(self):
        def work():
            parser = dralvo.Parser(self.path)
            next(parser)
            try:
                parser.content
            except KeyboardInterrupt:
                # The parser reads on from where it was.
                return ('KeyboardInterrupt', next(parser)[b'Package'])
            return 'finished'
        self.assertEqual(interrupted(work), repr(('KeyboardInterrupt', b'p')))

    def test_while_a_step_waits_for_the_thread(self):
        def work():
            parser = dralvo.Parser(self.path)
            read = 0
            try:
                for stanza in parser:
                    read += len(stanza[b'Description'])
            except KeyboardInterrupt:
                # No stanza is lost or cut: the next is whole.
                return ('KeyboardInterrupt', time.time() - started < 10, len(next(parser)[b'Description']))
            return 'finished'
        started = time.time()
        self.assertEqual(interrupted(work), repr(('KeyboardInterrupt', True, MIB)))


class CtrlCGzipMembers(CtrlC):
    """The step's wait over gzip of many members, which the decoder's own
    threads decode ahead with the fast inflate. (The whole content decodes
    too fast to be half-way half a second in.)"""

    test_while_the_content_is_decoded_whole = None

    @classmethod
    def setUpClass(cls):
        cls.unit = gzip_members(RUN_STANZA * 32, level=1)


if __name__ == '__main__':
    unittest.main()
