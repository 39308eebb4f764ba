"""dralvo.open(filename, fields=...): dicts that hold only the fields named
(ignoring ASCII case), with the same stanzas, the same errors and no
reference kept or lost."""
import array
import mmap
import sys
import unittest
import warnings

import dralvo
from fixtures import PY3, TempFiles, key_object

CONTENT = (b'Package: a\nDepends: x, y\nDescription: long\n more\n\n'
           b'Package: b\nVersion: 1\n\n'
           b'\n\n'                                      # more blank lines
           b'Version: 2\nDepends: z\nDepends: w\n\n'    # no Package; a repeated name
           b'Depends-Extra: q\nPackag: r\nPackage : s\n\n')   # names that nearly match


def mmap_of(data):
    mapping = mmap.mmap(-1, len(data))
    mapping.write(data)
    return mapping


def restricted(stanzas, names):
    return [dict((k, v) for k, v in s.items() if k in names) for s in stanzas]


class Filtering(TempFiles):

    def setUp(self):
        TempFiles.setUp(self)
        self.path = self.as_filename(self.write(CONTENT))
        self.full = list(dralvo.open(self.path))

    def test_dicts_are_the_full_ones_restricted_to_the_names(self):
        for names in ([b'Package', b'Depends'], [b'Depends'], [b'Description', b'Nothing'],
                      [b'Package ', b'Packag', b'Depends-Extra'], [b''], [], [b'Version'] * 3):
            got = list(dralvo.open(self.path, fields=names))
            self.assertEqual(got, restricted(self.full, set(names)), names)

    def test_accepted_forms_of_the_names(self):
        class Name(bytes):
            pass
        forms = [(b'Package', b'Depends'), set([b'Package', b'Depends']),
                 (n for n in [b'Package', b'Depends']), {b'Package': 1, b'Depends': 2},
                 [Name(b'Package'), b'Depends'], [u'Package', u'Depends'], [u'Package', b'Depends']]
        expected = restricted(self.full, set([b'Package', b'Depends']))
        for fields in forms:
            self.assertEqual(list(dralvo.open(self.path, fields=fields)), expected, fields)
        self.assertEqual(list(dralvo.open(filename=self.path, fields=[b'Version'])),
                         restricted(self.full, set([b'Version'])))

    def test_keys_are_bytes_and_shared_across_stanzas(self):
        stanzas = list(dralvo.open(self.path, fields=[u'Depends']))
        first, third = stanzas[0], stanzas[2]
        self.assertIs(type(key_object(first, b'Depends')), bytes)
        self.assertIs(key_object(first, b'Depends'), key_object(third, b'Depends'))

    def test_from_buffer_takes_the_same_filter(self):
        class Sub(dralvo.Parser):
            pass
        with open(self.path, 'rb') as f:
            data = f.read()
        for names in ([b'Package', b'Depends'], [], None):
            parser = Sub.from_buffer(bytearray(data), fields=names)
            self.assertIs(type(parser), Sub)
            expected = self.full if names is None else restricted(self.full, set(names))
            self.assertEqual(list(parser), expected, names)
        self.assertRaises(TypeError, dralvo.Parser.from_buffer, data, fields=b'Package')

    def test_without_fields_every_field_is_kept(self):
        for parser in (dralvo.open(self.path, fields=None), dralvo.open(self.path, None),
                       dralvo.Parser.from_buffer(CONTENT)):
            self.assertIs(type(parser), dralvo.Parser)
            self.assertEqual(list(parser), self.full)
        self.assertEqual(len(self.full), 4)

    def test_names_match_ignoring_ascii_case(self):
        content = (b'Package: a\nDEPENDS: x\n\n'
                   b'package: b\nPackage: c\nDepends: y\nVersion: 1\n\n')
        path = self.as_filename(self.write(content))
        # Keys keep the file's first spelling: a name met again in another
        # case is the same field, with the last value.
        expected = [{b'Package': b'a', b'DEPENDS': b'x'},
                    {b'package': b'c', b'Depends': b'y'}]
        for names in ([b'package', b'depends'], [u'PACKAGE', b'dePends'],
                      [b'Package', b'Depends', b'PACKAGE']):
            self.assertEqual(list(dralvo.open(path, fields=names)), expected, names)
        # Only ASCII letters fold: bytes above 0x7f match themselves alone.
        path = self.as_filename(self.write(b'Caf\xc9: 1\ncaf\xe9: 2\n\n'))
        self.assertEqual(list(dralvo.open(path, fields=[b'CAF\xc9'])), [{b'Caf\xc9': b'1'}])

    def test_from_buffer_takes_the_same_fields(self):
        import zlib
        packer = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        packed = packer.compress(CONTENT) + packer.flush()
        names = [b'Package', u'Depends']
        expected = restricted(self.full, set([b'Package', b'Depends']))
        for data in (CONTENT, bytearray(CONTENT), packed):
            self.assertEqual(list(dralvo.Parser.from_buffer(data, fields=names)), expected)
            self.assertEqual(list(dralvo.Parser.from_buffer(data, names)), expected)
            self.assertEqual(list(dralvo.Parser.from_buffer(data, fields=None)), self.full)
        for fields, error in ((1, TypeError), (b'Package', TypeError), ([u'\xe9'], ValueError)):
            self.assertRaises(error, dralvo.Parser.from_buffer, CONTENT, fields=fields)

    def test_reinitialisation_keeps_the_filter(self):
        other = self.as_filename(self.write(b'Package: c\nVersion: 3\n\n'))
        parser = dralvo.open(self.path, fields=[b'Version'])
        next(parser)
        parser.__init__(other)
        self.assertEqual(list(parser), [{b'Version': b'3'}])

    def test_more_names_than_the_key_memo_holds(self):
        # Past the memo's room (128 names) every name is asked of the filter.
        content = b''.join(b'F%d: %d\nPackage: p%d\n\n' % (i, i, i) for i in range(300))
        path = self.as_filename(self.write(content))
        names = [b'Package', b'F7', b'F250']
        self.assertEqual(list(dralvo.open(path, fields=names)),
                         restricted(list(dralvo.open(path)), set(names)))

    def test_file_errors_happen_where_they_do_without_the_filter(self):
        def walk(parser):
            """The stanzas up to the first error, and that error."""
            stanzas = []
            while True:
                try:
                    stanzas.append(next(parser))
                except StopIteration:
                    return stanzas, None
                except dralvo.ParseError as e:
                    return stanzas, (str(e), e.offset, e.line)

        # The broken lines belong to fields nobody asked for.
        for content in (b'Package: a\n\n Other: b\n\n', b'Package: a\nno colon here\n\n',
                        b'Package: a\n\n#x\n\tOther: b\n'):
            path = self.as_filename(self.write(content))
            stanzas, error = walk(dralvo.open(path))
            filtered = dralvo.open(path, fields=[b'Package'])
            self.assertEqual(walk(filtered), (restricted(stanzas, [b'Package']), error))
            self.assertIsNotNone(error, content)
            self.assert_step_fails(filtered, error[0])
        for name, error in ((self.path + b'.missing', (IOError, OSError)),
                            (self.as_filename(self.write(b'A: 1\n\n-----BEGIN PGP SIGNED MESSAGE-----\n')),
                             dralvo.ParseError)):
            self.assertRaises(error, dralvo.open, name, fields=[b'A'])


class BadFields(TempFiles):

    def setUp(self):
        TempFiles.setUp(self)
        self.path = self.as_filename(self.write(CONTENT))

    def test_refused_arguments(self):
        def broken():
            yield b'Package'
            raise KeyError('from the iterable')
        cases = [(1, TypeError), (b'Package', TypeError), (u'Package', TypeError),
                 ([1], TypeError), ([b'Package', None], TypeError), ([bytearray(b'A')], TypeError),
                 # Right type, wrong value: UnicodeEncodeError, a ValueError.
                 ([u'Pak\xe9t'], ValueError), ([u'\u2603'], UnicodeEncodeError),
                 (broken(), KeyError)]
        for fields, error in cases:
            self.assertRaises(error, dralvo.open, self.path, fields=fields)
        self.assertRaises(TypeError, dralvo.open)
        self.assertRaises(TypeError, dralvo.open, self.path, [b'A'], False, 1, 2)
        self.assertRaises(TypeError, dralvo.open, self.path, colour=1)

    def test_a_single_name_is_refused_whatever_holds_its_bytes(self):
        # Each is iterable, by characters or byte values: as names it would
        # filter by those, or blame one of them as an item of the wrong type.
        names = [b'Package', u'Package', bytearray(b'Package'), memoryview(b'Package'),
                 array.array('b', b'Package'), mmap_of(b'Package')]
        if not PY3:
            names.append(buffer(b'Package'))   # noqa: F821 (2.7 only)
        for name in names:
            for call in (lambda: dralvo.open(self.path, fields=name),
                         lambda: dralvo.Parser.from_buffer(CONTENT, fields=name)):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception),
                                 'fields must be an iterable of field names, not a single name',
                                 type(name))

    def test_bad_fields_are_refused_before_the_file_is_opened(self):
        self.assertRaises(TypeError, dralvo.open, self.path + b'.missing', fields=[1])


class References(TempFiles):

    def setUp(self):
        TempFiles.setUp(self)
        self.path = self.as_filename(self.write(CONTENT))

    def test_names_are_held_by_the_parser_and_released_with_it(self):
        names = [b'Package' + b'', b'Dep' + b'ends']
        counts = lambda: [sys.getrefcount(n) for n in names]
        before = counts()
        parser = dralvo.open(self.path, fields=names)
        self.assertEqual(counts(), [c + 1 for c in before])
        list(parser)
        del parser
        self.assertEqual(counts(), before)

    def test_a_bytes_subclass_name_is_copied_not_held(self):
        # Held, it could keep the parser alive through an attribute: a cycle
        # the collector could not see.
        class Name(bytes):
            pass
        name = Name(b'Package')
        before = sys.getrefcount(name)
        parser = dralvo.open(self.path, fields=[name])
        name.parser = parser
        self.assertEqual(sys.getrefcount(name), before)
        self.assertEqual(next(parser), {b'Package': b'a'})

    def test_failures_keep_no_reference(self):
        name = b'Pack' + b'age'
        text = u''.join([u'P', u'\xe9'])
        for fields in ([name, 1], [name, text], [name]):
            objects = fields[:]
            before = [sys.getrefcount(o) for o in objects]
            for path in (self.path + b'.missing', self.path):
                try:
                    dralvo.open(path, fields=fields)
                except Exception:
                    pass
            self.assertEqual([sys.getrefcount(o) for o in objects], before, fields)

    def test_values_and_dicts_belong_to_the_caller(self):
        stanza = next(dralvo.open(self.path, fields=[b'Description']))
        self.assertEqual(sys.getrefcount(stanza), 2)
        self.assertEqual(sys.getrefcount(stanza[b'Description']), 2)   # dict, argument


if __name__ == '__main__':
    unittest.main()
