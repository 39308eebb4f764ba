"""Compressed index files and buffers: recognised by their content, read as
the command-line tools read them, their faults raised at initialisation with
the parser left as it was; and Parser.from_buffer over every buffer type."""
import gc
import mmap
import os
import sys
import unittest
import weakref

import cases
import dralvo
from compression import EXTENSION, NAMES, compress, missing_tools
from fixtures import PY3, StridedView, TempFiles, in_child


def stanzas(count, tag=b'p'):
    return b''.join(b'Package: ' + tag + str(i).encode() + b'\nVersion: 1.' + str(i).encode() +
                    b'\nDescription: test\n  package\n\n' for i in range(count))


CONTENT = stanzas(400)
UNDER_ASAN = 'asan' in os.environ.get('LD_PRELOAD', '')
OTHER = stanzas(3, b'q')
OLD = b'Package: old1\n\nPackage: old2\n\n'


def read_all(parser):
    return [s[b'Package'] for s in parser]


def packages(content):
    return [line[len(b'Package: '):] for line in content.split(b'\n')
            if line.startswith(b'Package: ')]


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class CompressedFiles(TempFiles):

    def open(self, content, name=None):
        return dralvo.Parser(self.as_filename(self.write(content, name)))

    def test_content_cases_in_every_format(self):
        # Each case's streams compressed one by one and concatenated.
        def check(case):
            for fmt in NAMES:
                data = b''.join(compress(stream, fmt) for stream in case['streams'])
                path = self.as_filename(self.write(data))
                if 'error' in case:
                    with self.assertRaises(RuntimeError) as caught:
                        dralvo.Parser(path)
                    self.assertEqual(str(caught.exception), case['error'], fmt)
                else:
                    expected = [dict(stanza) for stanza in case['stanzas']]
                    self.assertEqual(list(dralvo.Parser(path)), expected, fmt)
        table = cases.load('compressed_content', byte_keys=('streams', 'stanzas'))
        cases.check_each(self, table, check)

    def test_every_format_with_any_name(self):
        for fmt in NAMES:
            one = compress(CONTENT, fmt)
            for name in ['Packages' + EXTENSION[fmt], 'Packages', 'Packages.txt']:
                self.assertEqual(read_all(self.open(one, name)), packages(CONTENT), (fmt, name))
            self.assertEqual(read_all(self.open(one + compress(OTHER, fmt))),
                             packages(CONTENT + OTHER), fmt)

    def test_a_file_without_a_magic_is_read_as_today(self):
        for content in [b'BZh9: field\n\n', b'\x1f: x\n\n', b'\xfd7zXZ: x\n\n']:
            self.assertEqual(len(list(self.open(content))), 1, content)

    def assert_init_fails_unchanged(self, data, messages):
        """A parser half-way through OLD, re-initialised on `data`: RuntimeError
        with one of `messages` (or one starting with a message ending in ': '),
        filename the new path, and the old file still read from where it was."""
        parser = self.open(OLD)
        self.assertEqual(next(parser)[b'Package'], b'old1')
        path = self.as_filename(self.write(data))
        with self.assertRaises(RuntimeError) as caught:
            parser.__init__(path)
        message = str(caught.exception)
        self.assertTrue(any(message == m or (m.endswith(': ') and message.startswith(m))
                            for m in messages), message)
        self.assertEqual(parser.filename, path)
        self.assertEqual(read_all(parser), [b'old2'])
        return message

    def test_truncated_and_flipped_data_leave_the_parser_as_it_was(self):
        for fmt in NAMES:
            whole = compress(CONTENT, fmt)
            truncated = 'Truncated %s data' % fmt
            corrupt = 'Corrupt %s data: ' % fmt
            self.assert_init_fails_unchanged(whole[:len(whole) // 2], [truncated])
            for keep in [12, len(whole) // 3, len(whole) - 4, len(whole) - 1]:
                self.assert_init_fails_unchanged(whole[:keep], [truncated, corrupt])
            flipped = bytearray(whole)
            flipped[len(whole) // 2] ^= 0x55
            self.assert_init_fails_unchanged(bytes(flipped), [truncated, corrupt])
            self.assert_init_fails_unchanged(whole + b'trailing garbage after it', [corrupt])

    def test_gzip_says_what_is_wrong(self):
        whole = bytearray(compress(b'A: 1\n\n', 'gzip', '-n'))
        whole[10] = 0x07   # the first block's header: last block, type 3
        self.assert_init_fails_unchanged(bytes(whole), ['Corrupt gzip data: invalid block type'])
        whole = bytearray(compress(b'A: 1\n\n', 'gzip', '-n'))
        whole[-8] ^= 1     # the CRC-32
        self.assert_init_fails_unchanged(bytes(whole), ['Corrupt gzip data: incorrect data check'])

    def test_invalid_decompressed_content_leaves_the_parser_as_it_was(self):
        for fmt in NAMES:
            self.assert_init_fails_unchanged(compress(b'A: 1\n', fmt), ['File not valid'])

    def test_nothing_stays_mapped_or_open(self):
        # Content of 3 MB: a buffer left behind by any of the 45 loads would
        # grow the process by that much.
        big = stanzas(40000)
        paths = [self.as_filename(self.write(data)) for data in
                 [compress(big, fmt) for fmt in NAMES] +
                 [compress(big, fmt)[:len(compress(big, fmt)) // 2] for fmt in NAMES] +
                 [compress(big + b'A: 1\n', fmt) for fmt in NAMES]]
        parser = self.open(OLD)
        before = None
        for _ in range(4):   # the first round settles the allocator and xz's threads
            for path in paths:
                try:
                    parser.__init__(path)
                except RuntimeError:
                    pass
            parser.__init__(self.as_filename(self.write(OLD)))
            if before is None:
                before = (vm_size(), fds())
        self.assertEqual(fds(), before[1])
        if not UNDER_ASAN:   # its quarantine keeps the codecs' freed memory mapped
            self.assertLess(vm_size() - before[0], 2 << 20)
        with open('/proc/self/maps') as f:
            self.assertEqual(len([line for line in f if self.tmpdir + '/' in line]), 1)


def maps():
    with open('/proc/self/maps') as f:
        return len(f.readlines())


def fds():
    return sorted(os.listdir('/proc/self/fd'))


# glibc gives a thread that first allocates while every arena is taken a
# heap of its own: 64 MiB reserved at an address aligned to that size. How
# many the decoding threads need depends on how they overlap, not on what
# the module keeps, so those reservations are left out of the count.
THREAD_HEAP = 64 << 20


def vm_size():
    """Bytes mapped by the process, less glibc's thread heaps."""
    total, heap_end = 0, 0
    with open('/proc/self/maps') as f:
        for line in f:
            fields = line.split()
            start, end = [int(address, 16) for address in fields[0].split('-')]
            anonymous = len(fields) < 6
            if anonymous and start % THREAD_HEAP == 0:
                heap_end = start + THREAD_HEAP
            if not (anonymous and end <= heap_end):
                total += end - start
    return total


BUFFER_TYPES = [
    ('bytes', bytes),
    ('bytearray', bytearray),
    ('memoryview', memoryview),
    ('memoryview slice', lambda data: memoryview(b'xx' + data + b'yy')[2:-2]),
    ('mmap', lambda data: anonymous_mmap(data)),
]
if not PY3:
    BUFFER_TYPES += [('buffer', buffer), ('buffer slice', lambda data: buffer(b'xx' + data, 2))]


def anonymous_mmap(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class FromBuffer(TempFiles):

    def test_every_buffer_type_plain_and_compressed(self):
        for what, make in BUFFER_TYPES:
            for data in [CONTENT] + [compress(CONTENT, fmt) for fmt in NAMES]:
                parser = dralvo.Parser.from_buffer(make(data))
                self.assertIsNone(parser.filename)
                self.assertEqual(read_all(parser), packages(CONTENT), what)

    def test_content_read_leniently_and_errors_as_for_a_file(self):
        for data, stanzas in [(b'', []), (b'A: 1\n', [{b'A': b'1'}]), (compress(b'', 'xz'), []),
                              (compress(b'A: 1', 'gzip'), [{b'A': b'1'}])]:
            self.assertEqual(list(dralvo.Parser.from_buffer(data)), stanzas, data)
        with self.assertRaises(RuntimeError) as caught:
            dralvo.Parser.from_buffer(compress(CONTENT, 'zstd')[:-9])
        self.assertEqual(str(caught.exception), 'Truncated zstd data')

    def test_objects_without_a_buffer(self):
        for data in [[1], None, 1, u'A: 1\n\n']:
            self.assertRaises(TypeError, dralvo.Parser.from_buffer, data)
        # Every third byte is b'A: 1\n\n'; the view's length in a row, from
        # its first byte, is another valid index (b'ABC:\n\n').
        strided = StridedView(b'ABC:\n\n xx1xx\nxx\n', 3)
        for data in [strided.view, memoryview(strided.view)]:
            with self.assertRaises(TypeError) as caught:
                dralvo.Parser.from_buffer(data)
            self.assertEqual(str(caught.exception),
                             "a contiguous buffer is required, not this 'memoryview'")
        self.assertRaises(TypeError, dralvo.Parser.from_buffer)
        self.assertEqual(list(dralvo.Parser.from_buffer(data=b'A: 1\n\n')), [{b'A': b'1'}])

    def test_a_subclass_gets_an_instance_of_itself(self):
        class Sub(dralvo.Parser):
            pass
        parser = Sub.from_buffer(b'A: 1\n\n')
        self.assertIs(type(parser), Sub)
        self.assertEqual(list(parser), [{b'A': b'1'}])

    def test_a_bytearray_is_locked_while_read_in_place(self):
        for release in ['close', 'init', 'del', 'init fails']:
            data = bytearray(OLD)
            parser = dralvo.Parser.from_buffer(data)
            self.assertRaises(BufferError, data.extend, b'x')
            self.assertEqual(next(parser)[b'Package'], b'old1')
            if release == 'close':
                parser.close()
            elif release == 'init':
                parser.__init__(self.as_filename(self.write(OTHER)))
            elif release == 'del':
                del parser
            else:
                self.assertRaises(IOError, parser.__init__, b'/nonexistent' if PY3 else '/nonexistent')
                self.assertRaises(BufferError, data.extend, b'x')   # still read
                self.assertEqual(read_all(parser), [b'old2'])
                parser.close()
            data.extend(b'x')   # released

    def test_compressed_data_is_released_at_once(self):
        data = bytearray(compress(OLD, 'gzip'))
        count = sys.getrefcount(data)
        parser = dralvo.Parser.from_buffer(data)
        self.assertEqual(sys.getrefcount(data), count)
        data.extend(b'x')
        self.assertEqual(read_all(parser), [b'old1', b'old2'])

    def test_reference_counts_of_the_buffer_object(self):
        for data in [bytes(OLD * 2), bytearray(OLD), anonymous_mmap(OLD)]:
            count = sys.getrefcount(data)
            parser = dralvo.Parser.from_buffer(data)
            self.assertEqual(sys.getrefcount(data), count + 1)
            list(parser)
            parser.close()
            self.assertEqual(sys.getrefcount(data), count)
            parser = dralvo.Parser.from_buffer(data)
            del parser
            self.assertEqual(sys.getrefcount(data), count)
            for bad in [b'A: 1\n\n-----BEGIN PGP SIGNED MESSAGE-----\n', [1]]:
                self.assertRaises((RuntimeError, TypeError), dralvo.Parser.from_buffer, bad)
            self.assertEqual(sys.getrefcount(data), count)

    def test_bytes_rewritten_between_steps_are_read_as_they_are_now(self):
        data = bytearray(b'A: 1\n\nB: 2\n\n')
        parser = dralvo.Parser.from_buffer(data)
        self.assertEqual(next(parser), {b'A': b'1'})
        data[-2:] = b'xx'   # same size: allowed while the buffer is held
        self.assertEqual(list(parser), [{b'B': b'2xx'}])   # and nothing past the end
        data = bytearray(b'A: 1\n\nB: 2\n\n')
        parser = dralvo.Parser.from_buffer(data)
        next(parser)
        data[-6:] = b'\nB\n\n\n\n'
        self.assertRaises(dralvo.ParseError, next, parser)

    @unittest.skipIf(PY3, "Python 3's mmap refuses to resize or close while exported")
    def test_an_old_protocol_mmap_resized_or_closed_while_read(self):
        m = anonymous_mmap(OLD + stanzas(1000))
        parser = dralvo.Parser.from_buffer(m)
        self.assertEqual(next(parser)[b'Package'], b'old1')
        m.resize(len(OLD))   # may move the bytes: the next step finds them again
        self.assertEqual(read_all(parser), [b'old2'])
        m.close()
        self.assertRaises(TypeError, next, parser)   # 2.7: "expected a single-segment buffer object"

    @unittest.skipIf(PY3, 'buffer objects are 2.7')
    def test_a_buffer_object_over_a_bytearray_that_grows(self):
        data = bytearray(OLD)
        parser = dralvo.Parser.from_buffer(buffer(data))
        self.assertEqual(next(parser)[b'Package'], b'old1')
        data.extend(b'x' * 100000)   # the bytes move; the buffer holds no export
        data[len(OLD) - 2:] = b'\n\n'
        self.assertEqual(read_all(parser), [b'old2'])

    @unittest.skipUnless(PY3, "2.7's mmap has no buffer exports to hold")
    def test_an_mmap_cannot_close_while_read(self):
        m = anonymous_mmap(OLD)
        parser = dralvo.Parser.from_buffer(m)
        self.assertRaises(BufferError, m.close)
        parser.close()
        m.close()

    def test_a_buffer_that_keeps_its_parser_is_collected(self):
        class Data(bytearray):
            pass
        gc.collect()
        refs = []
        for _ in range(20):
            data = Data(OLD)
            data.parser = dralvo.Parser.from_buffer(data)
            refs.append(weakref.ref(data))
            del data
        gc.collect()
        self.assertEqual([r for r in refs if r() is not None], [])


if __name__ == '__main__':
    unittest.main()
