"""Files that change under a parser, files that cannot be mapped, sizes on
and across page boundaries and past 4 GiB."""
import errno
import os
import pwd
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import unittest

import dralvo
from compression import NAMES, compress_each, missing_tools
from fixtures import PY3, TempFiles, in_child

PAGE = os.sysconf('SC_PAGE_SIZE')
STANZAS = b'Package: a\nVersion: 1\n\nPackage: b\n\nPackage: c\n\n'
EXPECTED = [{b'Package': b'a', b'Version': b'1'}, {b'Package': b'b'}, {b'Package': b'c'}]


def io_error(name):
    """(errno, filename) of the IOError opening `name` raises, or None."""
    try:
        dralvo.Parser(name)
    except (IOError, OSError) as e:
        return e.errno, e.filename
    return None


class ChangedUnderTheParser(TempFiles):

    def test_removed_or_renamed_file_keeps_iterating(self):
        for change in [os.unlink, lambda path: os.rename(path, path + '.moved')]:
            path = self.write(STANZAS)
            parser = dralvo.Parser(self.as_filename(path))
            self.assertEqual(next(parser), EXPECTED[0])
            change(path)
            self.assertEqual(list(parser), EXPECTED[1:])

    def test_final_blank_line_overwritten_in_place(self):
        # Linux shows other writers' changes in the pages of a private mapping
        # that were never written to: the parser sees the file lose its end,
        # and must stop at the last byte instead of searching past it.
        path = self.write(STANZAS)
        parser = dralvo.Parser(self.as_filename(path))
        self.assertEqual(next(parser), EXPECTED[0])
        with open(path, 'r+b') as f:
            f.seek(-2, os.SEEK_END)
            f.write(b'xx')
        self.assertEqual(next(parser), EXPECTED[1])
        self.assert_step_fails(parser, 'Stanza without end at line 6 (byte offset 35)')

    def test_replaced_by_rename_old_parser_keeps_old_content(self):
        path = self.write(STANZAS, name='Packages')
        old = dralvo.Parser(self.as_filename(path))
        self.assertEqual(next(old), EXPECTED[0])
        os.rename(self.write(b'Package: new\n\n', name='Packages.new'), path)
        self.assertEqual(list(dralvo.Parser(self.as_filename(path))), [{b'Package': b'new'}])
        self.assertEqual(list(old), EXPECTED[1:])


def truncate(path, size):
    with open(path, 'r+b') as f:   # 2.7 has no os.truncate
        f.truncate(size)


def stanzas_of_size(size):
    """About `size` bytes of stanzas, 100 bytes each, numbered."""
    return b''.join(b'Package: p%05d\nDescription: %s\n\n' % (i, b'x' * 70)
                    for i in range(size // 100))


def from_mmap(path):
    """A parser over a caller's mmap of `path`, read in place."""
    import mmap
    with open(path, 'rb') as f:
        return dralvo.Parser.from_buffer(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))


class TruncatedInPlace(TempFiles):
    """Another process cuts a mapped file shorter: the lost pages would raise
    SIGBUS on the step's reads, which get IOError (EIO) instead."""

    def steps_after_truncation(self, content, size, before=2, make=dralvo.Parser):
        """In a child: a parser on `content`, `before` stanzas read, the file
        cut to `size` bytes; then what the next two steps raise, the
        position before and after, and whether a good file reads after."""
        path = self.write(content)
        good = self.as_filename(self.write(b'Package: good\n\n'))

        def run():
            parser = make(self.as_filename(path))
            for _ in range(before):
                next(parser)
            truncate(path, size)
            errors, kept = [], []
            for _ in range(2):
                try:
                    while True:
                        position = repr(parser).split()[-1]
                        next(parser)
                except (IOError, OSError) as e:
                    errors.append((e.errno, e.filename == self.as_filename(path)))
                kept.append(repr(parser).split()[-1] == position)
            parser.__init__(good)
            return errors, kept, list(parser)
        return in_child(run)

    def test_a_step_into_lost_pages_raises_ioerror_and_stays(self):
        content = stanzas_of_size(64 * PAGE)
        # Cut to nothing, inside a page, on a page boundary, a page short. (A
        # cut inside the last page loses no page: its bytes past the new end
        # read as zeros, and the last stanza has no end.)
        for size in [0, 3 * PAGE + 50, 8 * PAGE, len(content) - PAGE]:
            for make in (dralvo.Parser, dralvo.open):   # the strict and the lenient step
                self.assertEqual(self.steps_after_truncation(content, size, make=make),
                                 repr(([(errno.EIO, True)] * 2, [True, True], [{b'Package': b'good'}])),
                                 (size, make))

    def test_every_thread_is_guarded_however_many_come_and_go(self):
        # More threads, one after another, than the table of guards has
        # entries: each gives its entry back when it ends.
        content = stanzas_of_size(4 * PAGE)

        def run():
            outcomes = []

            def one_thread(i):
                path = self.write(content)
                parser = dralvo.Parser(self.as_filename(path))
                next(parser)
                truncate(path, 0)
                try:
                    next(parser)
                except (IOError, OSError) as e:
                    outcomes.append(e.errno)
                os.remove(path)
            for i in range(300):
                thread = threading.Thread(target=one_thread, args=(i,))
                thread.start()
                thread.join()
            return sorted(set(outcomes)), len(outcomes)
        self.assertEqual(in_child(run, seconds=60), repr(([errno.EIO], 300)))

    @unittest.skipUnless(sys.version_info >= (3, 3), 'faulthandler arrived in 3.3')
    def test_faulthandler_enabled_first_leaves_the_guard_working(self):
        path = self.write(stanzas_of_size(16 * PAGE))
        script = ('import dralvo, sys\n'
                  'p = dralvo.Parser(sys.argv[1].encode()); next(p)\n'
                  'with open(sys.argv[1], "r+b") as f:\n    f.truncate(0)\n'
                  'try:\n    next(p)\nexcept OSError as e:\n    print(e.errno)\n')
        proc = subprocess.Popen([sys.executable, '-X', 'faulthandler', '-c', script, path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual((proc.returncode, out.strip(), err), (0, str(errno.EIO).encode(), b''))

    def test_a_truncation_during_a_long_step(self):
        # One stanza of 64 MiB, under a second of reading, cut from outside
        # a twentieth of a second into the step.
        path = self.write(b'Package: big\n' + b'a: bbbb\n' * (8 << 20) + b'\n')
        cut = ('import sys, time\n'
               'sys.stdout.write("ready\\n"); sys.stdout.flush(); sys.stdin.readline()\n'
               'time.sleep(0.05)\n'
               'with open(sys.argv[1], "r+b") as f:\n    f.truncate(4096)\n')

        def run():
            parser = dralvo.Parser(self.as_filename(path))
            cutter = subprocess.Popen([sys.executable, '-c', cut, path],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            cutter.stdout.readline()
            cutter.stdin.write(b'go\n')
            cutter.stdin.flush()
            try:
                next(parser)
                outcome = 'read whole'
            except (IOError, OSError) as e:
                outcome = errno.errorcode[e.errno]
            cutter.wait()
            return outcome, repr(parser).split()[-1]
        self.assertEqual(in_child(run, seconds=60), repr(('EIO', 'position=0>')))

    def test_repr_reads_no_lost_byte(self):
        # repr runs where nobody asked for a read (a traceback, a log line):
        # over the parser's own mapping its read is guarded, and over a
        # caller's mmap it reads none of the bytes, which are not the
        # parser's to guard. Each shows where the next step starts.
        content = stanzas_of_size(16 * PAGE)
        for make in (dralvo.Parser, dralvo.open, from_mmap):   # strict, lenient, a caller's mmap

            def run():
                path = self.write(content)
                parser = make(self.as_filename(path))
                next(parser)
                truncate(path, 0)
                return repr(parser).split()[-1]
            self.assertEqual(in_child(run), repr('position=101>'), make)

    def test_faults_that_are_not_on_the_parsers_mapping_still_end_the_process(self):
        # A caller's mmap read in place is not the parser's to patch, and a
        # read of the lost pages outside any step (a view of the content) is
        # nobody's.
        content = stanzas_of_size(16 * PAGE)

        def step_over_a_callers_mmap():
            # The step ends the process, not the repr before it (which reads nothing).
            path = self.write(content)
            parser = from_mmap(self.as_filename(path))
            next(parser)
            truncate(path, 0)
            with open(os.path.join(self.tmpdir, 'shown'), 'w') as f:
                f.write(repr(parser).split()[-1])
            next(parser)

        def outside_a_step(read):
            def run():
                path = self.write(content)
                parser = dralvo.Parser(self.as_filename(path))
                next(parser)
                view = parser.content
                truncate(path, 0)
                return read(parser, view)
            return run

        def after_the_step(parser, view):
            # The zeros the step read over are sealed: the view does not
            # read them as the file's bytes.
            try:
                next(parser)
            except (IOError, OSError):
                pass
            return view[-1]
        # Passed on to what handled SIGBUS before: the default action, or
        # AddressSanitizer's report, which aborts.
        ended = ['child killed by signal %d' % number for number in (signal.SIGBUS, signal.SIGSEGV)]
        if 'asan' in os.environ.get('LD_PRELOAD', ''):
            ended.append('child killed by signal %d' % signal.SIGABRT)
        for run in (step_over_a_callers_mmap, outside_a_step(lambda parser, view: view[-1]),
                    outside_a_step(after_the_step)):
            with self.assertRaises(AssertionError) as caught:
                in_child(run, stderr=os.path.join(self.tmpdir, 'stderr'))
            self.assertIn(str(caught.exception), ended)
        with open(os.path.join(self.tmpdir, 'shown')) as f:
            self.assertEqual(f.read(), 'position=101>')


@unittest.skipIf(missing_tools(), 'compression tools missing: %s' % missing_tools())
class CompressedCutInPlace(TempFiles):
    """A compressed file cut shorter under the parser: the decoder's reads of
    it (its thread's, the step's where no thread runs, the whole content's
    for `content`) get IOError (EIO) as a plain file's step does, at the step
    that meets the lost pages, and at every one after."""

    CONTENT = None

    @classmethod
    def setUpClass(cls):
        # 10 MB: the decoder thread's ring (4 MiB) is far from its end when the
        # file is cut. Made once, from a fixed seed's bytes.
        if cls.CONTENT is None:
            import random
            rng = random.Random(27)
            cls.CONTENT = b''.join(b'Package: p%d\nDescription: %s\n\n' % (
                i, b''.join(b'%08x' % rng.getrandbits(32) for _ in range(20))) for i in range(50000))
        cls.packed = compress_each(cls.CONTENT)

    def cut_while_reading(self, fmt, make):
        """In a child: a parser on the format's file, a stanza read, the file
        cut to nothing; what the steps then raise (with the decoder thread,
        and in a grandchild where the step decodes), `position` and
        `content`, and whether a good file reads after."""
        path = self.write(self.packed[fmt])
        name = self.as_filename(path)
        good = self.as_filename(self.write(b'Package: good\n\n'))

        def steps(parser):
            errors = []
            for _ in range(2):
                try:
                    for _ in parser:
                        pass
                    errors.append('ended')
                except (IOError, OSError) as e:
                    errors.append((errno.errorcode[e.errno], e.filename == name))
            return errors

        def run():
            parser = make(name)
            next(parser)
            truncate(path, 0)
            # No thread in the child of a fork: its steps decode (again, from the start).
            without_thread = str(in_child(lambda: steps(parser)))
            with_thread = steps(parser)
            position = parser.position >= 0   # no error
            try:
                parser.content
                whole = 'read'
            except (IOError, OSError) as e:
                whole = errno.errorcode[e.errno]
            parser.__init__(good)
            return without_thread, with_thread, position, whole, list(parser)
        return in_child(run, 60)

    def test_every_format_and_both_readers(self):
        eio = [('EIO', True)] * 2
        expected = repr((repr(eio), eio, True, 'EIO', [{b'Package': b'good'}]))
        for fmt in NAMES:
            self.assertEqual(self.cut_while_reading(fmt, dralvo.Parser), expected, fmt)
        self.assertEqual(self.cut_while_reading('zstd', dralvo.open), expected)

    def test_a_hole_of_a_full_tmpfs(self):
        # Pages that cannot be read at all: a hole in a file of a tmpfs with
        # no room left. Its reads give EIO, as a plain file's.
        script = textwrap.dedent('''
            import errno, os, sys, dralvo
            from test_faults import in_full_tmpfs
            outcomes = []
            for source in sys.argv[2:4]:
                def read(path):
                    for _ in dralvo.Parser(path.encode() if sys.version_info[0] > 2 else path):
                        pass
                outcomes.append(in_full_tmpfs(sys.argv[1], source, read))
            print(outcomes)
        ''')
        plain = self.write(self.CONTENT)
        packed = self.write(self.packed['gzip'])
        self.assertEqual(run_in_tmpfs(self, script, len(self.CONTENT), plain, packed), repr(['EIO', 'EIO']))


def in_full_tmpfs(folder, source, read, tail=False):
    """The bytes of the file `source` written to `folder` (a tmpfs) with a
    hole from a third on (to the end, or to the last page with `tail`),
    the tmpfs then filled up; what `read(path)` of it raises: an errno's
    name, a RuntimeError's text, or 'ended'."""
    with open(source, 'rb') as f:
        data = f.read()
    path = os.path.join(folder, 'index')
    with open(path, 'wb') as f:
        keep = len(data) // 3 // PAGE * PAGE
        f.write(data[:keep])
        f.truncate(len(data))   # the rest a hole
        if tail:
            f.seek((len(data) - 1) // PAGE * PAGE)
            f.write(data[(len(data) - 1) // PAGE * PAGE:])
    try:
        with open(os.path.join(folder, 'filler'), 'wb') as f:
            while True:
                f.write(b'z' * 65536)
                f.flush()
    except (IOError, OSError):
        pass
    try:
        read(path)
        outcome = 'ended'
    except (IOError, OSError) as e:
        outcome = errno.errorcode[e.errno]
    except RuntimeError as e:
        outcome = str(e)
    os.remove(path)
    os.remove(os.path.join(folder, 'filler'))
    return outcome


def run_in_tmpfs(test, script, size, *args):
    """The output of `script` run with a tmpfs of about a third of `size`
    and a megabyte as its first argument, then `args`: mounted in a mount
    namespace of its own, where the system allows one (root); the test
    skips where it does not."""
    folder = os.path.join(test.tmpdir, 'tmpfs')
    os.mkdir(folder)
    command = ['unshare', '-m', 'sh', '-c',
               'mount -t tmpfs -o size=%dk tmpfs "$1" || exit 77; shift; exec "$@"' % ((size // 3 + (1 << 20)) // 1024),
               'sh', folder, sys.executable, '-c', script, folder] + list(args)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get('PYTHONPATH', '')]))
    try:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    except OSError:
        test.skipTest('no unshare(1) to mount a tmpfs of its own')
    out, err = proc.communicate()
    if proc.returncode in (1, 77) and not out:
        test.skipTest('this system mounts no tmpfs here: %s' % err.decode().strip())
    test.assertEqual(proc.returncode, 0, err.decode())
    return out.decode().strip()


class ReadsOutsideTheParser(TempFiles):

    def test_the_installability_check_reads_a_hole_as_eio(self):
        # check_installability maps a plain list and reads it in place: the
        # hole in its middle is EIO there too, while its end reads as it is.
        script = textwrap.dedent('''
            import sys, dralvo
            from test_faults import in_full_tmpfs
            def check(path):
                list(dralvo.check_installability([path], ['amd64']))
            print(in_full_tmpfs(sys.argv[1], sys.argv[2], check, tail=True))
        ''')
        content = b''.join(b'Package: p%d\nVersion: 1\nArchitecture: all\n\n' % i for i in range(4000))
        try:
            dralvo.check_installability([], ['amd64'])
        except RuntimeError as e:
            self.skipTest(str(e))   # built without a SAT solver
        output = run_in_tmpfs(self, script, len(content), self.write(content))
        self.assertEqual(output, 'EIO')


class Unmappable(TempFiles):

    def test_directory_fifo_and_devices_fail_fast_with_the_filename(self):
        fifo = os.path.join(self.tmpdir, 'fifo')
        os.mkfifo(fifo)
        # A size of 0 is refused with EINVAL, anything else unmappable with ENODEV.
        cases = [self.tmpdir, fifo, '/dev/null', '/dev/zero', '/proc/self/status']
        for path in cases:
            if not os.path.exists(path):
                continue
            name = self.as_filename(path)
            # In a child: a FIFO opened for reading may wait for a writer forever.
            result = in_child(lambda: io_error(name))
            self.assertIn(result, [repr((errno.EINVAL, name)), repr((errno.ENODEV, name))], path)

    def test_open_reads_proc_files_and_refuses_pipes_clearly(self):
        # A file of /proc reads as size 0 until it is read: dralvo.open
        # reads it to its end (the strict Parser's mapping refuses it, as
        # above). A pipe it cannot read without waiting with the lock held:
        # refused, with a message that says what to do.
        with open('/proc/self/status', 'rb') as f:
            names = sorted(next(dralvo.Parser.from_buffer(f.read())))
        self.assertEqual(sorted(next(dralvo.open(b'/proc/self/status'))), names)
        self.assertEqual(list(dralvo.open(self.as_filename(self.write(b'')))), [])   # really empty
        fifo = os.path.join(self.tmpdir, 'fifo')
        os.mkfifo(fifo)
        name = self.as_filename(fifo)

        def refused():
            try:
                dralvo.open(name)
            except (IOError, OSError) as e:
                return e.errno, e.strerror.split(':')[0], e.filename == name
        self.assertEqual(in_child(refused), repr((errno.ENODEV, 'Not a regular file', True)))

    def test_file_without_read_permission(self):
        path = self.write(STANZAS)
        os.chmod(path, 0)
        name = self.as_filename(path)
        if os.geteuid() != 0:
            if os.access(path, os.R_OK):
                self.skipTest('this user reads files whatever their mode')
            self.assertEqual(io_error(name), (errno.EACCES, name))
            return
        try:
            nobody = pwd.getpwnam('nobody')
        except KeyError:
            self.skipTest('running as root and there is no user "nobody" to drop to')
        os.chmod(self.tmpdir, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

        def as_nobody():
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            return io_error(name)
        self.assertEqual(in_child(as_nobody), repr((errno.EACCES, name)))


# Run with munmap failing for the first file's size: re-initialisation must
# keep that file, which is still mapped, rather than lose track of it.
UNMAP_FAILS = '''
import errno, sys, dralvo
old, new = [a.encode() if sys.version_info[0] >= 3 else a for a in sys.argv[1:3]]
parser = dralvo.Parser(old)
first = next(parser)
try:
    parser.__init__(new)
    error = None
except (IOError, OSError) as e:
    error = errno.errorcode[e.errno]
print(repr((first, error, parser.filename == new, list(parser))))
'''


class UnmapFails(TempFiles):

    def test_failed_unmap_keeps_the_old_file_in_use(self):
        library = os.environ.get('DRALVO_FAIL_MUNMAP_LIB')
        if not library or not os.path.exists(library):
            self.skipTest('DRALVO_FAIL_MUNMAP_LIB names no preload library (ctest sets it)')
        old = self.write(b'A: 1\n\nA: 22\n\n')   # an odd size, which no allocator unmaps
        new = self.write(b'B: 1\n\n')
        env = dict(os.environ, DRALVO_FAIL_MUNMAP_LENGTH=str(os.path.getsize(old)),
                   LD_PRELOAD=' '.join(filter(None, [os.environ.get('LD_PRELOAD'), library])))
        proc = subprocess.Popen([sys.executable, '-c', UNMAP_FAILS, old, new], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual((proc.returncode, err), (0, b''))
        self.assertEqual(out.decode().strip(),
                         repr(({b'A': b'1'}, 'EINVAL', True, [{b'A': b'22'}])))


class Sizes(TempFiles):

    def test_sizes_around_page_boundaries(self):
        def valid_of_size(size):
            head = b'Package: p\nDescription: '
            return head + b'x' * (size - len(head) - 2) + b'\n\n'
        # At PAGE + 1 the final blank line straddles the page boundary.
        for size in [PAGE - 1, PAGE, PAGE + 1, 2 * PAGE]:
            content = valid_of_size(size)
            stanzas = list(dralvo.Parser(self.as_filename(self.write(content))))
            self.assertEqual(stanzas, [{b'Package': b'p', b'Description': content[24:-2]}], size)

    def test_sparse_file_past_4_gib(self):
        # The failing line sits before the hole: reading 4 GiB of holes costs
        # seconds and as much resident memory. A size cut to 32 bits would
        # leave 19 bytes whose last two are zeros: "File not valid".
        head = b'A: 1\n\n\n\nno colon\n'
        size = 2 ** 32 + len(head) + 2
        path = os.path.join(self.tmpdir, 'sparse')
        try:
            with open(path, 'wb') as f:
                f.write(head)
                f.seek(size - 2)
                f.write(b'\n\n')
        except (IOError, OSError) as e:
            self.skipTest('the file system refuses a file of 4 GiB: %s' % e)
        if os.stat(path).st_blocks * 512 > 1 << 20:
            self.skipTest('the file system does not keep holes: the file would take 4 GiB')
        parser = dralvo.Parser(self.as_filename(path))
        self.assertEqual(next(parser), {b'A': b'1'})
        self.assertEqual(next(parser), {})   # the pair at offset 6, beyond a 32-bit size's end
        self.assert_step_fails(parser, 'Line without colon at line 5 (byte offset 8)')


if __name__ == '__main__':
    unittest.main()
