"""A parser hands out one key object per field name for its whole life; values
stay new objects. (The references it keeps, and gives back when it goes, are
counted in test_reference_counts.py.)"""
import unittest

import dralvo
from fixtures import TWO_STANZAS, TempFiles, key_object


class KeySharing(TempFiles):

    def parse(self, content):
        return list(dralvo.Parser(self.as_filename(self.write(content))))

    def test_equal_names_are_one_object_within_a_parser(self):
        first, second = self.parse(TWO_STANZAS)
        for name in (b'Package', b'Description'):
            self.assertIs(key_object(first, name), key_object(second, name))

    def test_values_are_never_shared(self):
        first, second = self.parse(TWO_STANZAS)
        self.assertIsNot(first[b'Description'], first[b'Homepage'])
        self.assertIsNot(first[b'Description'], second[b'Description'])

    def test_lines_that_start_like_the_expected_name(self):
        # Each name is looked for first where the one seen after the previous
        # name last time would be; these lines start with that name but split
        # elsewhere, or not at all.
        content = (b'Description: a\nDescription-md5: b\nFoo\n bar: c\nX: d\n\n'
                   b'Description-md5: e\nDescription:f\nFoo: g\nX\n y: h\n\n'
                   b'Description: i\nDescription: j\nFoo\n bar: k\nX:\n\n'
                   b'Descriptio: l\nDescription\n m: n\nFoo\n bar:: o\nX x: p\n\n'
                   b'Description\n\n')
        parser = dralvo.Parser(self.as_filename(self.write(content)))
        self.assertEqual(
            [next(parser) for _ in range(4)],
            [{b'Description': b'a', b'Description-md5': b'b', b'Foo\n bar': b'c', b'X': b'd'},
             {b'Description-md5': b'e', b'Description': b'f', b'Foo': b'g', b'X\n y': b'h'},
             {b'Description': b'j', b'Foo\n bar': b'k', b'X': b''},
             {b'Descriptio': b'l', b'Description\n m': b'n', b'Foo\n bar': b': o', b'X x': b'p'}])
        self.assertRaises(RuntimeError, next, parser)   # no colon at all

    def test_lenient_names_trimmed_or_spelt_again_are_one_object(self):
        # The name before white space and a colon, and a name met again in
        # another case, are looked up as the reader hands them: one object,
        # and no copy of it kept in the memo each time.
        stanza = b'Version :1\nPackage: a\npackage: b\nSize\t: 2\n\n'
        stanzas = list(dralvo.Parser.from_buffer(stanza * 200))
        self.assertEqual(stanzas[-1], {b'Version': b'1', b'Package': b'b', b'Size': b'2'})
        for name in (b'Version', b'Package', b'Size'):
            self.assertIs(key_object(stanzas[0], name), key_object(stanzas[-1], name))
        # The memo still has room for the names after them.
        many = b''.join(b'F%d: x\n' % i for i in range(100)) + b'\n'
        first, second = list(dralvo.Parser.from_buffer(stanza * 200 + many * 2))[-2:]
        self.assertIs(key_object(first, b'F99'), key_object(second, b'F99'))

    def test_names_beyond_what_the_memo_holds_come_out_right(self):
        names = [('Field-%d' % i).encode() for i in range(1000)]
        stanza = b''.join(n + b': v' + n + b'\n' for n in names) + b'\n'
        first, second = self.parse(stanza * 2)
        expected = dict((n, b'v' + n) for n in names)
        self.assertEqual(first, expected)
        self.assertEqual(second, expected)
        self.assertIs(key_object(first, names[0]), key_object(second, names[0]))


if __name__ == '__main__':
    unittest.main()
