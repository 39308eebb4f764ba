"""Memory limits that hold. Content past what the system gives ends in
MemoryError within seconds wherever it is needed whole (`content`), with the
parser left as it was, while reading as it is decoded goes on in bounded
memory; and a bomb of zeros fails before it is decoded to its end."""
import os
import resource
import subprocess
import sys
import time
import unittest

import dralvo
from compression import NAMES, compress_each, gzip_members, missing_tools
from fixtures import TempFiles, in_child

UNDER_ASAN = 'asan' in os.environ.get('LD_PRELOAD', '')
MIB = 1 << 20
# Stanzas of a megabyte each: long runs, which every tool compresses fast,
# and which stream in memory of a few of them.
BIG_STANZA = b'Package: p\nDescription: ' + b'x' * MIB + b'\n\n'
BIG_COUNT = 32
SMALL = b''.join(b'Package: s%d\nVersion: 1\n\n' % i for i in range(60000))


def vm_size():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024


def peak_resident():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) * 1024


def signed(text):
    """`text` as a clear-signed message (the signature's bytes made up)."""
    return (b'-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n' + text +
            b'-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQ=\n=BCbU\n-----END PGP SIGNATURE-----\n')


def stream_then_whole(path, signed_path):
    """Reads every stanza of `path` as it is decoded; then, one stanza into
    another parser, each path that needs the content whole (`content`,
    `seek`, a clear-signed file at `signed_path`): (stanzas read, the error
    each raised, whether each took under 10 s, the next stanza after)."""
    count = sum(1 for _ in dralvo.Parser(path))
    parser = dralvo.Parser(path)
    next(parser)
    errors, quick = [], True
    for whole in (lambda: parser.content, lambda: parser.seek(0), lambda: dralvo.open(signed_path)):
        started = time.time()
        try:
            whole()
            errors.append(None)
        except MemoryError:
            errors.append('MemoryError')
        quick = quick and time.time() - started < 10
    return count, errors, quick, next(parser)[b'Package']


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class WholeContentPastTheMemory(TempFiles):
    """Each format with 32 MiB of content: one member of it, and a small
    member followed by it, under 16 MiB more than the process has."""

    @classmethod
    def setUpClass(cls):
        cls.big = compress_each(BIG_STANZA * BIG_COUNT, '-1')
        cls.small = compress_each(SMALL, '-1')
        cls.signed = compress_each(signed(BIG_STANZA * BIG_COUNT), '-1')
        # gzip of many members, decoded ahead in threads.
        cls.members = gzip_members(BIG_STANZA * BIG_COUNT, level=1)

    def files(self, fmt):
        """(what, path, stanzas, clear-signed path) of each file of `fmt`."""
        signed_path = self.as_filename(self.write(self.signed[fmt]))
        found = [('one member', self.as_filename(self.write(self.big[fmt])), BIG_COUNT, signed_path),
                 ('second member', self.as_filename(self.write(self.small[fmt] + self.big[fmt])),
                  SMALL.count(b'\n\n') + BIG_COUNT, signed_path)]
        if fmt == 'gzip':
            found.append(('many members', self.as_filename(self.write(self.members)), BIG_COUNT, signed_path))
        return found

    @unittest.skipIf(UNDER_ASAN, "AddressSanitizer's own allocator aborts under an address-space limit")
    def test_under_an_address_space_limit(self):
        for fmt in NAMES:
            for what, path, count, signed_path in self.files(fmt):
                def run():
                    limit = vm_size() + 16 * MIB
                    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
                    return stream_then_whole(path, signed_path)
                first = b's1' if what == 'second member' else b'p'
                self.assertEqual(in_child(run, 60), repr((count, ['MemoryError'] * 3, True, first)),
                                 (fmt, what))

    def test_under_strict_overcommit(self):
        # The allocation path refuses growth past a commit limit, as the
        # kernel does with vm.overcommit_memory=2: no page-by-page growth.
        library = os.environ.get('DRALVO_COMMIT_LIMIT_LIB')
        if not library or not os.path.exists(library):
            self.skipTest('DRALVO_COMMIT_LIMIT_LIB names no preload library (ctest sets it)')
        files = [f for fmt in NAMES for f in self.files(fmt)]
        paths = [p for _, path, _, signed_path in files for p in (path, signed_path)]
        script = ('import sys, dralvo\n'
                  'sys.path.insert(0, %r)\n'
                  'from test_memory_limits import stream_then_whole\n'
                  'paths = [p.encode() if sys.version_info[0] > 2 else p for p in sys.argv[1:]]\n'
                  'for path, signed_path in zip(paths[::2], paths[1::2]):\n'
                  '    print(repr(stream_then_whole(path, signed_path)))\n'
                  % os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, DRALVO_COMMIT_LIMIT=str(20 * MIB),
                   LD_PRELOAD=' '.join(filter(None, [os.environ.get('LD_PRELOAD'), library])))
        proc = subprocess.Popen([sys.executable, '-c', script] +
                                [p.decode() if isinstance(p, bytes) else p for p in paths],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode()[-2000:])
        counts = [count for _, _, count, _ in files]
        firsts = [b's1' if what == 'second member' else b'p' for what, _, _, _ in files]
        self.assertEqual(out.decode().split('\n')[:-1],
                         [repr((c, ['MemoryError'] * 3, True, f)) for c, f in zip(counts, firsts)])


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class Bombs(TempFiles):

    def test_zeros_stream_up_to_max_size_in_little_memory(self):
        # 1 GiB of zeros, as 256 streams of 4 MiB: one line without an end,
        # read as its plain form is until max_size (8 MiB) is reached, the
        # one bound on what is decoded; the limit's MemoryError at the step.
        units = compress_each(b'\0' * (4 * MIB))
        limit = 8 * MIB
        for fmt in NAMES:
            data = units[fmt] * 256
            path = self.as_filename(self.write(data))

            def run():
                started = time.time()
                before = peak_resident()
                errors = []
                for make in (lambda: dralvo.open(path, max_size=limit),
                             lambda: dralvo.Parser.from_buffer(data, max_size=limit)):
                    parser = make()
                    try:
                        next(parser)
                    except MemoryError as e:
                        errors.append(str(e).split(' (')[0])
                return (errors, time.time() - started < 5,
                        UNDER_ASAN or peak_resident() - before < 32 * MIB)
            message = 'The decompressed content is larger than max_size'
            self.assertEqual(in_child(run, 30), repr(([message] * 2, True, True)), fmt)

    def test_valid_stanzas_stream_then_stop_at_the_limit(self):
        # 64 MiB of stanzas of a megabyte, as 8 streams of 8 MiB, read with
        # max_size 16 MiB: the 15 stanzas that fit, in little memory, then
        # the limit's MemoryError at every later step; and the whole
        # content refused as soon as the limit is reached.
        units = compress_each(BIG_STANZA * 8, '-1')
        limit = 16 * MIB
        for fmt in NAMES:
            data = units[fmt] * 8
            path = self.as_filename(self.write(data))

            def run():
                before = peak_resident()
                parser, read, errors = dralvo.open(path, max_size=limit), 0, []
                try:
                    for _ in parser:
                        read += 1
                except MemoryError as e:
                    errors.append(str(e))
                streamed = peak_resident() - before   # the ring and a stanza or two
                try:
                    next(parser)
                except MemoryError as e:
                    errors.append(str(e))
                del parser
                try:
                    dralvo.Parser.from_buffer(data, max_size=limit).content
                except MemoryError as e:
                    errors.append(str(e))
                # The whole content stops at the limit: a ring beside it.
                # (AddressSanitizer's quarantine keeps what is freed resident.)
                whole = peak_resident() - before
                return (read, errors, UNDER_ASAN or streamed < 16 * MIB,
                        UNDER_ASAN or whole < limit + 16 * MIB)
            message = ('The decompressed content is larger than max_size (%d bytes): dralvo.open and '
                       'Parser.from_buffer take a larger max_size=' % limit)
            self.assertEqual(in_child(run, 30), repr((15, [message] * 3, True, True)), fmt)


if __name__ == '__main__':
    unittest.main()
