"""The Parser: stanzas and fields as read, file errors, the filename attribute,
re-initialisation, subclassing and arguments."""
import errno
import os
import unittest

import cases
import dralvo
from fixtures import PY3, TempFiles

PAGE = os.sysconf('SC_PAGE_SIZE')

# Each case: a file's content and either its stanzas (fields in file order;
# a name given twice keeps its later value in the dict) or its error.
READER_CASES = cases.load('reader', byte_keys=('input', 'stanzas'))


class Stanzas(TempFiles):

    def test_reader_cases(self):
        cases.check_each(self, READER_CASES, self.check_reader_case)

    def check_reader_case(self, case):
        name = self.as_filename(self.write(case['input']))
        if 'stanzas' in case:
            self.assertEqual(list(dralvo.Parser(name)), [dict(stanza) for stanza in case['stanzas']])
            return
        error = case['error']
        if error['status'] == 'empty_file':
            with self.assertRaises(EnvironmentError) as caught:
                dralvo.Parser(name)
            self.assertEqual(caught.exception.errno, getattr(errno, error['errno']))
        elif error['status'] == 'file_not_valid':
            with self.assertRaises(RuntimeError) as caught:
                dralvo.Parser(name)
            self.assertEqual(str(caught.exception), error['message'])
        else:
            # A failed step leaves the position on its stanza.
            parser = dralvo.Parser(name)
            for _ in range(error['stanzas_before']):
                next(parser)
            self.assert_step_fails(parser, error['message'])
            with self.assertRaises(dralvo.ParseError) as caught:
                next(parser)
            e = caught.exception
            self.assertIsInstance(e, RuntimeError)
            self.assertEqual((e.offset, e.line, e.filename), (error['offset'], error['line'], name))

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
