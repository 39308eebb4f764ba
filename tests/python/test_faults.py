"""Files that change under a parser, files that cannot be mapped, sizes on
and across page boundaries and past 4 GiB."""
import errno
import os
import pwd
import stat
import subprocess
import sys
import unittest

import dralvo
from fixtures import TempFiles, in_child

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
