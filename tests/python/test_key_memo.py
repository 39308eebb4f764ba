"""A parser hands out one key object per field name for its whole life; values
stay new objects, and every reference the parser keeps is given back when it
goes."""
import sys
import unittest

import dralvo
from fixtures import TempFiles

TWO_STANZAS = (b'Package: alpha\nDescription: same text\nHomepage: same text\n\n'
               b'Package: beta\nDescription: same text\n\n')


def key_object(stanza, name):
    """The dictionary's own key object equal to `name`."""
    found, = [k for k in stanza if k == name]
    return found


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

    def test_names_beyond_what_the_memo_holds_come_out_right(self):
        names = [('Field-%d' % i).encode() for i in range(1000)]
        stanza = b''.join(n + b': v' + n + b'\n' for n in names) + b'\n'
        first, second = self.parse(stanza * 2)
        expected = dict((n, b'v' + n) for n in names)
        self.assertEqual(first, expected)
        self.assertEqual(second, expected)
        self.assertIs(key_object(first, names[0]), key_object(second, names[0]))


class References(TempFiles):
    """sys.getrefcount(k) is 2 when the test's own `k` is the only reference
    left (the other is getrefcount's argument)."""

    def test_keys_are_released_with_the_parser_and_its_dicts(self):
        path = self.as_filename(self.write(TWO_STANZAS * 3))
        parser = dralvo.Parser(path)
        stanzas = list(parser)
        key = key_object(stanzas[0], b'Package')
        del stanzas
        self.assertGreater(sys.getrefcount(key), 2)   # the parser keeps it
        del parser
        self.assertEqual(sys.getrefcount(key), 2)

    def test_reinitialised_passes_take_no_further_references(self):
        path = self.as_filename(self.write(TWO_STANZAS))
        parser = dralvo.Parser(path)
        key = key_object(next(parser), b'Package')
        after_one = sys.getrefcount(key)
        for _ in range(20):
            parser.__init__(path)
            self.assertEqual(sum(1 for _ in parser), 2)
        self.assertEqual(sys.getrefcount(key), after_one)
        del parser
        self.assertEqual(sys.getrefcount(key), 2)

    def test_names_beyond_what_the_memo_holds_are_released(self):
        names = [('Field-%d' % i).encode() for i in range(1000)]
        path = self.as_filename(self.write(b''.join(n + b': value\n' for n in names) + b'\n'))
        parser = dralvo.Parser(path)
        stanza = next(parser)
        first, last = key_object(stanza, names[0]), key_object(stanza, names[-1])
        value = stanza[names[0]]
        del stanza, parser
        self.assertEqual(sys.getrefcount(first), 2)
        self.assertEqual(sys.getrefcount(last), 2)
        self.assertEqual(sys.getrefcount(value), 2)


if __name__ == '__main__':
    unittest.main()
