"""The Parser: stanzas and fields as read, file errors, the filename attribute,
re-initialisation, subclassing and arguments."""
import errno
import os
import sys
import unittest

import dralvo
from fixtures import PY3, TempFiles

PAGE = os.sysconf('SC_PAGE_SIZE')

# (file content, stanzas expected in order)
STANZA_CASES = [
    (b'Package: a\nVersion: 1\n\nPackage: b\n\n',
     [{b'Package': b'a', b'Version': b'1'}, {b'Package': b'b'}]),
    (b'Description: x\n more\n\tmore2\n\n', [{b'Description': b'x\n more\n\tmore2'}]),
    (b'A:b\nB:  d\nE:\tf\nG:\n\n', [{b'A': b'b', b'B': b' d', b'E': b'\tf', b'G': b''}]),
    (b'A: 1\nA: 2\n\n', [{b'A': b'2'}]),
    (b'A x: y: z\n\n', [{b'A x': b'y: z'}]),
    (b'\n\n', []),
    (b'A: 1\n\nB: 2\n\n\n', [{b'A': b'1'}, {b'B': b'2'}]),
    (b'A: 1\n\n\n\nB: 2\n\n', [{b'A': b'1'}, {}, {b'B': b'2'}]),
    (b'Foo\n bar: x\n\n', [{b'Foo\n bar': b'x'}]),
    (b'A: 1\n\n\n\n', [{b'A': b'1'}]),
    (b'A: 1\n\n\n\n\n', [{b'A': b'1'}, {}]),
    (b'\n\n\n', [{}]),
    (b':\n\n', [{b'': b''}]),
    (b'A : b\n\n', [{b'A ': b'b'}]),
    (b'A: b\r\n\n', [{b'A': b'b\r'}]),
    (b'A\x00B: x\x00y\n\n', [{b'A\x00B': b'x\x00y'}]),
    (b'Caf\xe9: \xff\xfe\n\n', [{b'Caf\xe9': b'\xff\xfe'}]),
]


class Stanzas(TempFiles):

    def test_fields_as_read(self):
        for content, expected in STANZA_CASES:
            self.assertEqual(list(dralvo.Parser(self.as_filename(self.write(content)))),
                             expected, content)

    def test_keys_and_values_are_byte_strings(self):
        stanza = next(iter(dralvo.Parser(self.as_filename(self.write(b'Package: a\n\n')))))
        (key, value), = stanza.items()
        self.assertEqual((type(key), type(value)), (bytes, bytes))

    def test_end_repeats(self):
        parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\n')))
        self.assertEqual(next(parser), {b'A': b'1'})
        for _ in range(3):
            self.assertRaises(StopIteration, next, parser)

    def test_iterating_twice_yields_nothing_more(self):
        parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\nB: 2\n\n')))
        self.assertIs(iter(parser), parser)
        self.assertEqual(len(list(parser)), 2)
        self.assertEqual(list(parser), [])

    def test_file_of_exactly_one_page(self):
        head = b'Package: p\nDescription: '
        content = head + b'x' * (PAGE - len(head) - 2) + b'\n\n'
        self.assertEqual(len(content), PAGE)
        stanzas = list(dralvo.Parser(self.as_filename(self.write(content))))
        self.assertEqual(len(stanzas), 1)
        self.assertEqual(len(stanzas[0][b'Description']), PAGE - len(head) - 2)

    def test_stanza_failures_leave_position_on_the_stanza(self):
        # (content, stanzas read before the failure, message, offset, line)
        cases = [
            (b' A: b\n\n', 0, 'Fuckup', 0, 1),
            (b'A: 1\n\n\tB: 2\n\n', 1, 'Fuckup', 6, 3),
            (b'A: 1\n\nB: 2\nnocolon\n\n', 1, 'Line without colon at line 4 (byte offset 11)',
             11, 4),
            # One extra blank line: the next stanza starts with an empty line.
            (b'A: 1\n\n\nB: 2\n\n', 1,
             'Blank line where a stanza should start, at line 3 (byte offset 6)', 6, 3),
        ]
        for content, before, message, offset, line in cases:
            name = self.as_filename(self.write(content))
            parser = dralvo.Parser(name)
            for _ in range(before):
                next(parser)
            self.assert_step_fails(parser, message)
            try:
                next(parser)
            except dralvo.ParseError as e:
                self.assertEqual((e.offset, e.line, e.filename), (offset, line, name))
                self.assertTrue(isinstance(e, RuntimeError))


class FileErrors(TempFiles):

    def assert_io_error(self, path, expected_errno):
        name = self.as_filename(path)
        parser = dralvo.Parser.__new__(dralvo.Parser)
        try:
            parser.__init__(name)
        except (IOError, OSError) as e:
            self.assertEqual(e.errno, expected_errno)
            self.assertEqual(e.filename, name)
        else:
            self.fail('no IOError for %r' % path)
        self.assertIs(parser.filename, name)

    def test_missing_file(self):
        self.assert_io_error(os.path.join(self.tmpdir, 'missing'), errno.ENOENT)

    def test_empty_file_is_refused_by_the_mapping(self):
        self.assert_io_error(self.write(b''), errno.EINVAL)

    def test_directory_is_refused_by_the_mapping(self):
        self.assert_io_error(self.tmpdir, errno.ENODEV)

    def test_files_not_ending_in_a_blank_line(self):
        for content in [b'\n', b'x', b'A: 1\n', b'A: 1\n\nB', b'A: 1\n \n']:
            name = self.as_filename(self.write(content))
            try:
                dralvo.Parser(name)
            except RuntimeError as e:
                self.assertEqual(str(e), 'File not valid')
            else:
                self.fail('accepted %r' % content)

    def test_missing_file_error_is_an_ioerror(self):
        self.assertRaises(IOError, dralvo.Parser, self.as_filename(os.path.join(self.tmpdir, 'x')))


class Filename(TempFiles):

    def test_empty_before_initialisation(self):
        self.assertEqual(dralvo.Parser.__new__(dralvo.Parser).filename, b'')

    def test_the_object_given(self):
        name = self.as_filename(self.write(b'A: 1\n\n'))
        parser = dralvo.Parser(name)
        self.assertIs(parser.filename, name)

    def test_read_only(self):
        parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\n')))
        self.assertRaises((AttributeError, TypeError), setattr, parser, 'filename', b'x')

    def test_new_name_shown_after_failed_initialisation(self):
        for bad in [os.path.join(self.tmpdir, 'missing'), self.write(b'A: 1\n')]:
            parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\n')))
            self.assertRaises((IOError, OSError, RuntimeError), parser.__init__,
                              self.as_filename(bad))
            self.assertEqual(parser.filename, self.as_filename(bad))

    def test_refcount_of_filename(self):
        name = self.as_filename(self.write(b'A: 1\n\n'))
        before = sys.getrefcount(name)
        parser = dralvo.Parser(name)
        self.assertEqual(sys.getrefcount(name), before + 1)
        parser.__init__(self.as_filename(self.write(b'B: 2\n\n')))
        self.assertEqual(sys.getrefcount(name), before)
        parser.__init__(name)
        del parser
        self.assertEqual(sys.getrefcount(name), before)

    def test_embedded_nul_is_refused_before_open(self):
        # The path up to the NUL exists: opening it would read the wrong file.
        real = self.write(b'A: 1\n\n', name='real')
        name = self.as_filename(real) + b'\x00ignored'
        parser = dralvo.Parser.__new__(dralvo.Parser)
        self.assertRaises(ValueError if PY3 else TypeError, parser.__init__, name)
        self.assertRaises(RuntimeError, next, parser)


class Reinitialisation(TempFiles):

    def test_old_file_keeps_iterating_after_failed_reinit(self):
        for bad in [os.path.join(self.tmpdir, 'missing'), self.write(b''), self.write(b'B: 1\n')]:
            parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\nA: 2\n\nA: 3\n\n')))
            self.assertEqual(next(parser), {b'A': b'1'})
            self.assertRaises((IOError, OSError, RuntimeError), parser.__init__,
                              self.as_filename(bad))
            self.assertEqual(list(parser), [{b'A': b'2'}, {b'A': b'3'}])

    def test_new_file_starts_at_its_first_byte(self):
        parser = dralvo.Parser(self.as_filename(self.write(b'A: 1\n\nA: 2\n\n')))
        self.assertEqual(list(parser), [{b'A': b'1'}, {b'A': b'2'}])
        parser.__init__(self.as_filename(self.write(b'B: 1\n\nB: 2\n\n')))
        self.assertEqual(list(parser), [{b'B': b'1'}, {b'B': b'2'}])

    def test_never_initialised_parser_refuses_to_iterate(self):
        self.assert_step_fails(dralvo.Parser.__new__(dralvo.Parser), 'No file is mapped')


class Closing(TempFiles):

    def test_close_releases_the_file_at_once(self):
        name = self.as_filename(self.write(b'A: 1\n\nA: 2\n\n'))
        parser = dralvo.Parser(name)
        next(parser)
        self.assertIsNone(parser.close())
        self.assert_step_fails(parser, 'No file is mapped')
        parser.close()   # again: nothing left to release
        self.assertIs(parser.filename, name)
        parser.__init__(name)
        self.assertEqual(len(list(parser)), 2)

    def test_with_block_closes_also_on_an_exception(self):
        name = self.as_filename(self.write(b'A: 1\n\n'))
        with dralvo.Parser(name) as parser:
            self.assertEqual(list(parser), [{b'A': b'1'}])
        self.assert_step_fails(parser, 'No file is mapped')
        try:
            with dralvo.Parser(name) as parser:
                raise KeyError('from the block')
        except KeyError:
            pass
        self.assert_step_fails(parser, 'No file is mapped')

    def test_repr_shows_filename_and_position(self):
        name = self.as_filename(self.write(b'A: 1\n\nB: 2\n\n'))
        parser = dralvo.Parser(name)
        next(parser)
        self.assertEqual(repr(parser), '<dralvo.Parser filename=%r position=6>' % (name,))
        parser.close()
        self.assertEqual(repr(parser), '<dralvo.Parser filename=%r no file mapped>' % (name,))


class Arguments(TempFiles):

    def test_wrong_arguments_touch_no_file(self):
        name = self.as_filename(self.write(b'A: 1\n\n'))
        for args, kwargs in [((), {}), ((name, name), {}), ((1,), {}), ((None,), {}),
                             ((), {'filename': name})]:
            self.assertRaises(TypeError, dralvo.Parser, *args, **kwargs)

    def test_keyword_next_to_filename_is_ignored(self):
        name = self.as_filename(self.write(b'A: 1\n\n'))
        self.assertEqual(list(dralvo.Parser(name, ignored=1)), [{b'A': b'1'}])

    @unittest.skipIf(PY3, 'Python 2: only byte strings name files')
    def test_unicode_filename_is_refused(self):
        self.assertRaises(TypeError, dralvo.Parser, self.write(b'A: 1\n\n').decode('ascii'))


class Subclassing(TempFiles):

    def test_subclass_maps_and_iterates(self):
        class Index(dralvo.Parser):
            def __init__(self, path, label):
                dralvo.Parser.__init__(self, path)
                self.label = label

            def packages(self):
                return [stanza[b'Package'] for stanza in self]

        index = Index(self.as_filename(self.write(b'Package: a\n\nPackage: b\n\n')), 'x')
        self.assertIsInstance(index, dralvo.Parser)
        self.assertEqual((index.label, index.packages()), ('x', [b'a', b'b']))
        del index


class RefcountsOfResults(TempFiles):

    def test_stanzas_and_values_are_owned_by_the_caller_only(self):
        parser = dralvo.Parser(self.as_filename(self.write(b'Package: a\nVersion: 1.2-3\n\n')))
        stanza = next(parser)
        self.assertEqual(sys.getrefcount(stanza), 2)
        value = stanza[b'Version']   # longer than one byte: not an interned singleton
        self.assertEqual(sys.getrefcount(value), 3)   # dict, local, argument


@unittest.skipUnless(PY3, 'Python 3 only')
class Python3Filenames(TempFiles):

    def test_str_bytes_and_pathlike(self):
        import pathlib
        path = self.write(b'A: 1\n\n')
        for name in [path, path.encode(), pathlib.Path(path)]:
            parser = dralvo.Parser(name)
            self.assertIs(parser.filename, name)
            self.assertEqual(list(parser), [{b'A': b'1'}])

    def test_missing_file_is_file_not_found(self):
        path = os.path.join(self.tmpdir, 'missing')
        with self.assertRaises(FileNotFoundError) as caught:
            dralvo.Parser(path)
        self.assertEqual((caught.exception.errno, caught.exception.filename), (errno.ENOENT, path))

    def test_non_path_arguments(self):
        for bad in [bytearray(b'x'), 1.5, object()]:
            self.assertRaises(TypeError, dralvo.Parser, bad)

    def test_str_with_nul(self):
        self.assertRaises(ValueError, dralvo.Parser, self.write(b'A: 1\n\n') + '\x00x')


if __name__ == '__main__':
    unittest.main()
