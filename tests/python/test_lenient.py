"""The lenient reader (dralvo.open, Parser.from_buffer): the framing of any
deb822 file, text mode, positions and seek (for the strict reader too), and
the traps a porter used to fall into."""
import gzip
import io
import os
import subprocess
import sys
import unittest
import warnings

import cases
import dralvo
import skips
from fixtures import PY3, TempFiles

apt_pkg, needs_apt = skips.oracle('apt_pkg', 'python3-apt')

LENIENT_CASES = cases.load('lenient_reader', byte_keys=('input', 'stanzas'))
READER_CASES = cases.load('reader', byte_keys=('input', 'stanzas'))
TEXT = str if PY3 else unicode  # noqa: F821 (2.7's text type)


def gzipped(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode='wb', mtime=0) as f:
        f.write(data)
    return out.getvalue()


def positions_and_stanzas(parser):
    """The position shown before each step, with the stanza the step gave;
    then the position at the end."""
    steps = []
    while True:
        at = parser.position
        try:
            stanza = next(parser)
        except StopIteration:
            return steps, at
        steps.append((at, stanza))


class Framing(TempFiles):

    def test_cases_from_a_buffer_and_from_a_file(self):
        cases.check_each(self, LENIENT_CASES, self.check_case)

    def check_case(self, case):
        path = self.as_filename(self.write(case['input']))
        for make, filename in ((lambda: dralvo.Parser.from_buffer(case['input']), None),
                               (lambda: dralvo.open(path), path)):
            if 'stanzas' in case:
                self.assertEqual(list(make()), [dict(s) for s in case['stanzas']])
                continue
            error = case['error']
            parser = make()
            for _ in range(error['stanzas_before']):
                next(parser)
            self.assert_step_fails(parser, error['message'])
            with self.assertRaises(dralvo.ParseError) as caught:
                next(parser)
            e = caught.exception
            self.assertEqual((e.offset, e.line, e.filename), (error['offset'], error['line'], filename))

    def test_text_mode_gives_the_same_stanzas_decoded(self):
        def check(case):
            try:
                case['input'].decode('utf-8')
            except UnicodeDecodeError:
                return
            if 'stanzas' not in case:
                return
            decoded = [dict((k.decode('utf-8'), v.decode('utf-8')) for k, v in s)
                       for s in case['stanzas']]
            got = list(dralvo.Parser.from_buffer(case['input'], text=True))
            self.assertEqual(got, decoded)
            for stanza in got:
                self.assertEqual(set(type(x) for item in stanza.items() for x in item) or set([TEXT]),
                                 set([TEXT]))
        cases.check_each(self, LENIENT_CASES, check)

    def test_invalid_utf8_is_a_parse_error_at_its_offset(self):
        for content, offset in [(b'A: 1\n\nB: x\xff\n', 10), (b'A: \xc3\xa9\nC\xe9: 1\n', 7),
                                (b'A: x\n \xed\xa0\x80\n', 6),     # a surrogate, on 2.7 too
                                (b'A: \xf0\x9f\x98', 3),          # cut short at the end
                                (b'A: \xc0\xaf\n', 3),            # overlong
                                (b'A: 1\n# c\n b\xff\n', 11)]:   # past a comment line
            for fields in (None, [b'Other']):   # fields left out are checked too
                parser = dralvo.Parser.from_buffer(content, text=True, fields=fields)
                with self.assertRaises(dralvo.ParseError) as caught:
                    list(parser)
                self.assertEqual(caught.exception.offset, offset, content)
                self.assertTrue(str(caught.exception).startswith('Invalid UTF-8 at line'))
        # Without text mode the same bytes are data.
        self.assertEqual(list(dralvo.Parser.from_buffer(b'A: x\xff\n')), [{b'A': b'x\xff'}])

    def test_comment_lines_are_not_text(self):
        # Skipped wherever they are, inside a value's lines too: no key or
        # value holds them, so their bytes need not be UTF-8.
        for content in [b'# caf\xe9\nA: 1\n b\n', b'A: 1\n# caf\xe9\n b\n',
                        b'A:\n# caf\xe9\n 1\n b\n', b'A: 1\n b\n# caf\xe9\n']:
            self.assertEqual(list(dralvo.Parser.from_buffer(content, text=True)),
                             [{u'A': u'1\n b'}], content)

    def test_text_keys_are_shared_and_match_the_filter(self):
        content = b'Package: a\nDescription: caf\xc3\xa9\n\nPackage: b\nDESCRIPTION: x\n'
        stanzas = list(dralvo.Parser.from_buffer(content, text=True, fields=['description']))
        self.assertEqual(stanzas, [{u'Description': u'caf\xe9'}, {u'DESCRIPTION': u'x'}])
        keys = [k for s in dralvo.Parser.from_buffer(content * 2, text=True) for k in s
                if k == u'Package']
        self.assertIs(keys[0], keys[-1])

    def test_empty_file(self):
        self.assertEqual(list(dralvo.open(self.as_filename(self.write(b'')))), [])

    def test_compressed_content_read_leniently(self):
        content = b'\n# c\nA: 1\r\n\r\nB: 2'
        path = self.as_filename(self.write(gzipped(content)))
        for parser in (dralvo.open(path), dralvo.Parser.from_buffer(gzipped(content))):
            self.assertEqual(list(parser), [{b'A': b'1'}, {b'B': b'2'}])

    def test_reinitialisation_keeps_the_options(self):
        other = self.as_filename(self.write(b'Package: c\r\nVersion: 3'))
        for parser in (dralvo.open(self.as_filename(self.write(b'Package: a\n')), text=True,
                                   fields=[b'version']),
                       dralvo.Parser.from_buffer(b'Package: a\n', text=True, fields=[b'version'])):
            next(parser)
            parser.__init__(other)
            self.assertEqual(list(parser), [{u'Version': u'3'}])

    def test_a_refused_buffer_leaves_a_parser_in_use_as_it_was(self):
        # A class whose __new__ hands out a parser in use: from_buffer's
        # options reach it only with the new content, so a refused buffer
        # leaves it reading its own, strict and bytes, with its filename.
        path = self.as_filename(self.write(b'A: 1\n\nB: 2\n\nC: 3\n\n'))
        refused = [(b'-----BEGIN PGP SIGNED MESSAGE-----\nX: y\n', dralvo.ParseError),
                   (gzipped(b'A: 1\n'), MemoryError),   # past max_size
                   (object(), TypeError)]
        for make in (dralvo.Parser, dralvo.open):
            held = make(path)

            class Handing(dralvo.Parser):
                def __new__(cls, *args):
                    return held
            self.assertEqual(next(held), {b'A': b'1'})
            for data, error in refused:
                self.assertRaises(error, Handing.from_buffer, data, text=True, fields=[b'c'],
                                  max_size=1)
                self.assertEqual(held.filename, path)
            self.assertEqual(list(held), [{b'B': b'2'}, {b'C': b'3'}], make)

    def test_option_arguments(self):
        self.assertRaises(ValueError, dralvo.Parser.from_buffer, b'A: 1\n', max_size=-1)
        self.assertRaises(TypeError, dralvo.Parser.from_buffer, b'A: 1\n', max_size=1.5)
        self.assertRaises(TypeError, dralvo.Parser.from_buffer, b'A: 1\n', colour=1)
        self.assertEqual(list(dralvo.Parser.from_buffer(b'A: 1\n', max_size=1 << 40)), [{b'A': b'1'}])


class Positions(TempFiles):

    def assert_positions_seek_back(self, make, content):
        steps, end = positions_and_stanzas(make())
        self.assertEqual(end, len(content))
        for at, stanza in reversed(steps):
            parser = make()
            parser.seek(at)
            self.assertEqual(parser.position, at)
            self.assertEqual(next(parser), stanza)
        parser = make()
        parser.seek(len(content))
        self.assertEqual(list(parser), [])
        parser.seek(0)
        self.assertEqual([s for _, s in steps], list(parser))
        return [at for at, _ in steps]

    def test_lenient_positions_are_stanza_starts(self):
        def check(case):
            if 'stanzas' in case:
                self.assert_positions_seek_back(
                    lambda: dralvo.Parser.from_buffer(case['input']), case['input'])
        cases.check_each(self, LENIENT_CASES, check)
        content = b'\n\n# c\nA: 1\n \nB: 2\n\n'
        shown = self.assert_positions_seek_back(lambda: dralvo.Parser.from_buffer(content), content)
        self.assertEqual(shown, [6, 13])

    def test_strict_positions_are_stanza_starts(self):
        def check(case):
            if 'stanzas' in case:
                path = self.as_filename(self.write(case['input']))
                self.assert_positions_seek_back(lambda: dralvo.Parser(path), case['input'])
        cases.check_each(self, READER_CASES, check)

    def test_other_offsets_are_refused_and_change_nothing(self):
        content = b'A: 1\nB: 2\n\n\n\nC: 3\n\n'
        path = self.as_filename(self.write(content))
        lenient_bad = [-1, 1, 5, 11, 12, len(content) - 1, len(content) + 1, 1 << 70]
        strict_bad = [-1, 1, 5, 10, 12, 14, 16, len(content) - 1, len(content) + 1, 1 << 70]
        for parser, bad in ((dralvo.open(path), lenient_bad), (dralvo.Parser(path), strict_bad)):
            next(parser)
            before = parser.position
            for offset in bad:
                self.assertRaises(ValueError, parser.seek, offset)
                self.assertEqual(parser.position, before, offset)
            self.assertRaises(TypeError, parser.seek, 1.0)
            self.assertRaises(TypeError, parser.seek, b'0')
            self.assertEqual([s for s in parser if s], [{b'C': b'3'}])   # strict: an empty one first

    def test_an_offset_list_jumps_straight_to_a_package(self):
        content = b''.join(b'Package: p%d\nVersion: %d\nDescription: x\n y\n\n' % (i, i)
                           for i in range(300))
        path = self.as_filename(self.write(gzipped(content)))
        index = dralvo.open(path, fields=[b'Package'])
        offsets = {}
        for at, stanza in positions_and_stanzas(index)[0]:
            offsets[stanza[b'Package']] = at
        again = dralvo.open(path)
        for name in (b'p250', b'p3', b'p299'):
            again.seek(offsets[name])
            self.assertEqual(next(again)[b'Package'], name)
        self.assertEqual(again.position, len(content))   # decompressed bytes

    def test_position_without_content_and_seek_after_close(self):
        parser = dralvo.Parser.__new__(dralvo.Parser)
        self.assertEqual(parser.position, 0)
        self.assertRaises(RuntimeError, parser.seek, 0)
        parser = dralvo.Parser.from_buffer(b'A: 1\n')
        parser.close()
        self.assertRaises(RuntimeError, parser.seek, 0)


@needs_apt
class WhereAptPkgReadsOtherwise(TempFiles):
    """format.md's account of apt_pkg's reading where dralvo's is
    python-debian's: comment lines, and an empty stanza first for some
    leading blank lines only."""

    def apt_stanzas(self, content):
        with io.open(self.write(content), 'rb') as f:
            return [dict((k.encode(), section[k]) for k in section.keys())
                    for section in apt_pkg.TagFile(f, bytes=True)]

    def test_empty_stanza_first_where_two_line_ends_come_in_a_row(self):
        for content in (b'\n\nA: 1\n', b'\n\n\n\nA: 1\n', b'\n\r\nA: 1\n', b'\t\n\nA: 1\n'):
            self.assertEqual(self.apt_stanzas(content), [{}, {b'A': b'1'}], content)
            self.assertEqual(list(dralvo.Parser.from_buffer(content)), [{b'A': b'1'}], content)
        for content in (b'\nA: 1\n', b'\n \nA: 1\n', b' \nA: 1\n'):
            self.assertEqual(self.apt_stanzas(content), [{b'A': b'1'}], content)

    def test_a_comment_line_starts_the_next_name(self):
        self.assertEqual(self.apt_stanzas(b'# c\nA: 1\n'), [{b'# c\nA': b'1'}])
        self.assertEqual(list(dralvo.Parser.from_buffer(b'# c\nA: 1\n')), [{b'A': b'1'}])


class Traps(TempFiles):

    def test_parser_warns_of_the_keywords_open_takes(self):
        path = self.as_filename(self.write(b'A: 1\n\n'))
        for keyword in ('fields', 'text', 'max_size'):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter('always')
                parser = dralvo.Parser(path, **{keyword: 1})
            self.assertEqual([w.category for w in caught], [RuntimeWarning])
            self.assertIn('dralvo.open', str(caught[0].message))
            self.assertEqual(list(parser), [{b'A': b'1'}])   # the keyword is ignored
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            dralvo.Parser(path, colour=1)
        self.assertEqual(caught, [])
        with warnings.catch_warnings():
            warnings.simplefilter('error')
            self.assertRaises(RuntimeWarning, dralvo.Parser, path, text=True)

    def test_star_import_leaves_the_builtin_open(self):
        self.assertNotIn('open', dralvo.__all__)
        self.assertTrue(set(['Parser', 'ParseError', 'parse_depends']) <= set(dralvo.__all__))
        namespace = {}
        exec('from dralvo import *', namespace)
        self.assertNotIn('open', namespace)
        self.assertEqual(sorted(dralvo.__all__),
                         sorted(n for n in dir(dralvo) if not n.startswith('_') and n != 'open'))

    @unittest.skipUnless(PY3, 'signatures in doc strings are a Python 3 feature')
    def test_entry_points_have_signatures(self):
        import inspect
        for function, first in ((dralvo.open, 'filename'), (dralvo.Parser.from_buffer, 'data'),
                                (dralvo.Parser.seek, 'self'), (dralvo.Parser.close, 'self'),
                                (dralvo.parse_relations, 'value'), (dralvo.version_compare, 'a')):
            parameters = list(inspect.signature(function).parameters)
            self.assertEqual(parameters[0], first, function)
            self.assertTrue(function.__doc__, function)
        self.assertEqual(list(inspect.signature(dralvo.open).parameters),
                         ['filename', 'fields', 'text', 'max_size'])

    def test_strict_parser_is_unchanged_on_the_files_open_reads(self):
        # A Release file ends with one newline: the strict reader refuses it.
        path = self.as_filename(self.write(b'Origin: Debian\nSuite: stable\n'))
        self.assertRaises(RuntimeError, dralvo.Parser, path)
        self.assertEqual(list(dralvo.open(path)), [{b'Origin': b'Debian', b'Suite': b'stable'}])


if __name__ == '__main__':
    unittest.main()
