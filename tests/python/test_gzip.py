"""gzip read as gzip reads it, by the inflate this build has
(dralvo.gzip_inflate): the same bytes as `gzip -dc` wherever it accepts the
data with status 0, a refusal wherever it does not (it keeps trailing
garbage, which dralvo refuses); members decoded ahead in threads; and the
bytes a container holds outside its compressed stream: skippable frames
read past, PGP armour there refused."""
import os
import struct
import subprocess
import threading
import unittest
import zlib

import dralvo
from apt_lists import plain_environment
from compression import compress, gzip_members, missing_tools
from fixtures import TempFiles

MIB = 1 << 20


def stanzas(count, tag=b'p'):
    return b''.join(b'Package: ' + tag + str(i).encode() + b'\nVersion: 1.' + str(i).encode() +
                    b'\nDescription: test\n ' + b'x' * (i % 300) + b'\n\n' for i in range(count))


CONTENT = stanzas(4000)   # about 0.8 MB
# One member of exactly one chunk (1 MiB), so that it ends where the first
# chunk does.
CHUNK = (stanzas(7000) * 2)[:MIB - 2] + b'\n\n'
ARMOUR = b'\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nPackage: signed\n\n'


def member(content, flags=0, fields=b''):
    packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    return (b'\x1f\x8b\x08' + struct.pack('B', flags) + b'\0\0\0\0\0\x03' + fields +
            packer.compress(content) + packer.flush() +
            struct.pack('<II', zlib.crc32(content) & 0xffffffff, len(content) & 0xffffffff))


def threads():
    return len(os.listdir('/proc/self/task'))


def processors():
    """The processors this process may run on, as the module counts them
    (sched_getaffinity): under taskset, fewer than the machine has."""
    if hasattr(os, 'sched_getaffinity'):
        return len(os.sched_getaffinity(0))
    with open('/proc/self/status') as f:   # 2.7: the same set, as the kernel lists it
        allowed = [line.split()[1] for line in f if line.startswith('Cpus_allowed_list:')][0]
    return sum(int(b) - int(a) + 1 if '-' in part else 1
               for part in allowed.split(',') for a, _, b in [part.partition('-')])


def flipped(data, at, mask=0x10):
    data = bytearray(data)
    data[at] ^= mask
    return bytes(data)


def skippable(payload, magic=0x184D2A50):
    return struct.pack('<II', magic, len(payload)) + payload


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class AsGzipReadsIt(TempFiles):

    def gzip_dc(self, data):
        process = subprocess.Popen(['gzip', '-dc'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=plain_environment())
        out, _ = process.communicate(data)
        return process.returncode, out

    def decoded(self, data):
        """dralvo's bytes of `data`, or the error it raised."""
        try:
            return dralvo.open(self.as_filename(self.write(data))).content.tobytes()
        except RuntimeError as e:
            return e

    def test_the_inflate_this_build_has(self):
        self.assertIn(dralvo.gzip_inflate, ('isa-l', 'zlib'))
        expected = os.environ.get('DRALVO_GZIP_INFLATE')
        if expected:
            self.assertEqual(dralvo.gzip_inflate, expected)

    def test_the_bytes_gzip_gives_and_a_refusal_where_it_refuses(self):
        one = compress(CONTENT, 'gzip', '-n')
        many = gzip_members(CONTENT, 20000)
        named = member(CONTENT, 8 | 16, b'Packages\0a comment\0')
        inputs = [
            ('one member', one),
            ('members one after the other', one + compress(b'A: 1\n\n', 'gzip') + one),
            ('bgzip', many),
            ('empty members between', compress(b'', 'gzip') + one + compress(b'', 'gzip')),
            ('a name and a comment', named),
            ('a member that ends where the first chunk does', compress(CHUNK, 'gzip') + one),
            ('one chunk, alone', compress(CHUNK, 'gzip')),
        ]
        for data, what in [(one, 'one member'), (many, 'bgzip')]:
            for keep in (9, 40, len(data) // 2, len(data) - 8, len(data) - 1):
                inputs.append(('%s cut at %d' % (what, keep), data[:keep]))
            for at in (3, 20, len(data) // 3, len(data) - 6, len(data) - 2):
                inputs.append(('%s flipped at %d' % (what, at), flipped(data, at)))
        accepted = 0
        for what, data in inputs:
            status, out = self.gzip_dc(data)
            got = self.decoded(data)
            if status == 0:
                accepted += 1
                self.assertEqual(got, out, what)
            else:
                self.assertIsInstance(got, RuntimeError, what)
        self.assertGreater(accepted, 6)
        # gzip keeps what comes before bytes after the last member (with
        # status 2; trailing zeros with 0); dralvo refuses them.
        for trailing in (b'garbage after it', b'\0' * 16):
            self.assertEqual(self.gzip_dc(one + trailing)[1], CONTENT)
            self.assertEqual(str(self.decoded(one + trailing)),
                             'Corrupt gzip data: trailing garbage after the data')

    def test_members_decoded_ahead_in_threads(self):
        data = gzip_members(stanzas(20000), 8000)
        path = self.as_filename(self.write(data))
        expected = list(dralvo.Parser(self.as_filename(self.write(stanzas(20000)))))
        before = threads()
        parser = dralvo.Parser(path)
        self.assertEqual(next(parser), expected[0])
        # The decoder thread, and those decoding members ahead where there are cores.
        self.assertEqual(threads(), before + 1 + (min(processors(), 4) if processors() > 1 else 0))
        self.assertEqual([next(parser)] + list(parser), expected[1:])
        parser.close()
        self.assertEqual(threads(), before)
        self.assertEqual(list(dralvo.Parser.from_buffer(data)), list(dralvo.Parser.from_buffer(stanzas(20000))))
        # Parsers in threads of the caller's own at once.
        results = []
        workers = [threading.Thread(target=lambda: results.append(list(dralvo.Parser(path)) == expected))
                   for _ in range(3)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(results, [True] * 3)


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class OutsideTheCompressedStream(TempFiles):
    """gpgv verifies a file's bytes; dralvo reads the decompressed text. Bytes
    of the file that are no part of the compressed stream are never read, and
    a signed message among them is refused, where it stands in the file."""

    def refusal(self, data, reader):
        try:
            for _ in reader(self.as_filename(self.write(data))):
                pass
        except dralvo.ParseError as e:
            return str(e), e.offset, e.line
        return None, None, None

    def test_armour_in_a_header_a_frame_or_after_the_end_is_refused(self):
        gz = compress(CONTENT, 'gzip', '-n')
        long_gz = compress(CHUNK * 3, 'gzip', '-n')   # streamed: refused at the step that meets it
        zst, lz4 = compress(CONTENT, 'zstd'), compress(CONTENT, 'lz4')
        cases = [
            ('gzip', "a header's comment", member(CONTENT, 16, ARMOUR + b'\0'), 10),
            ('gzip', "a header's file name", member(CONTENT, 8, ARMOUR + b'\0'), 10),
            ('gzip', "a header's extra field", member(CONTENT, 4, struct.pack('<H', len(ARMOUR)) + ARMOUR), 12),
            ('gzip', "a header's comment", gz + member(CONTENT, 16, ARMOUR + b'\0'), len(gz) + 10),
            ('gzip', "a header's comment", long_gz + member(CONTENT, 16, ARMOUR + b'\0'), len(long_gz) + 10),
            ('gzip', 'the bytes after the last member', gz + ARMOUR, len(gz)),
            ('gzip', 'the bytes after the last member', long_gz + ARMOUR, len(long_gz)),
            ('zstd', 'a skippable frame', skippable(ARMOUR) + zst, 8),
            ('zstd', 'a skippable frame', zst + skippable(ARMOUR) + zst, len(zst) + 8),
            ('zstd', 'the bytes after the last frame', zst + ARMOUR, len(zst)),
            ('lz4', 'a skippable frame', skippable(ARMOUR, 0x184D2A5F) + lz4, 8),
            ('lz4', 'the bytes after the last frame', lz4 + ARMOUR, len(lz4)),
        ]
        for fmt, where, data, at in cases:
            line = data[:at + 1].count(b'\n') + 1   # the armour follows a newline
            expected = 'PGP armour outside the %s data (%s), at line %d (byte offset %d)' % (
                fmt, where, line, at + 1)
            for reader in (dralvo.Parser, dralvo.open):
                message, offset, found_line = self.refusal(data, reader)
                self.assertTrue(message and message.endswith(expected), (where, message, expected))
                self.assertEqual((offset, found_line), (at + 1, line), (fmt, where))

    def test_skippable_frames_are_read_past_wherever_they_stand(self):
        plain = self.as_filename(self.write(CONTENT))
        for fmt in ('zstd', 'lz4'):
            one = compress(CONTENT, fmt)
            for data in (skippable(b'first') + one, one + skippable(b'between') + one,
                         skippable(b'') + skippable(b'two', 0x184D2A5A) + one + skippable(b'last')):
                path = self.as_filename(self.write(data))
                count = data.count(one)
                self.assertEqual(list(dralvo.Parser(path)), list(dralvo.Parser(plain)) * count, fmt)
                self.assertEqual(list(dralvo.open(path)), list(dralvo.open(plain)) * count, fmt)
                self.assertEqual(list(dralvo.Parser.from_buffer(data)),
                                 list(dralvo.Parser.from_buffer(CONTENT)) * count, fmt)


if __name__ == '__main__':
    unittest.main()
