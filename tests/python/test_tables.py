# -*- coding: utf-8 -*-
"""parse_checksums and parse_package_list, over the shared case files."""
import sys
import unittest

import cases
import dralvo
from fixtures import PY3

CHECKSUMS = cases.load('checksums', byte_keys=('input', 'entries'))
PACKAGE_LIST = cases.load('package_list', byte_keys=('input', 'entries'))


def expected_checksums(case):
    return [(digest, int(size), name) for digest, size, name in case['entries']]


def expected_package_list(case):
    return [(name, kind, section, priority, tuple(tuple(pair) for pair in extras))
            for name, kind, section, priority, extras in case['entries']]


def refusal(call, *args, **kwargs):
    """(message, offset, line) of the ValueError call(*args) raises."""
    try:
        call(*args, **kwargs)
    except ValueError as e:
        return str(e), e.offset, e.line
    raise AssertionError('no ValueError from %r' % (args,))


def place(case):
    return ('%s at line %d (byte offset %d)' % (case['error'], case['line'], case['offset']),
            case['offset'], case['line'])


def as_text(value):
    if isinstance(value, tuple):
        return tuple(as_text(v) for v in value)
    if isinstance(value, list):
        return [as_text(v) for v in value]
    return value.decode('utf-8') if isinstance(value, bytes) else value


def ascii_only(table):
    return [case for case in table if max(bytearray(case['input']) or [0]) < 0x80]


def checksums_of(case, value=None):
    return dralvo.parse_checksums(case['input'] if value is None else value,
                                  digest=case.get('digest'))


class ParseChecksums(unittest.TestCase):

    def test_valid_tables(self):
        def check(case):
            got = checksums_of(case)
            self.assertEqual(got, expected_checksums(case))
            for entry in got:
                self.assertIs(type(entry), dralvo.FileEntry)
                self.assertIs(type(entry.digest), bytes)
                self.assertIs(type(entry.name), bytes)
        cases.check_each(self, [c for c in CHECKSUMS if 'entries' in c], check)

    def test_malformed_lines(self):
        cases.check_each(self, [c for c in CHECKSUMS if 'error' in c], lambda case: self.assertEqual(
            refusal(checksums_of, case), place(case)))

    def test_entry_fields_by_name_and_position(self):
        entry, = dralvo.parse_checksums(b' 0aF 18446744073709551615 pool/a_1.dsc')
        self.assertEqual((entry.digest, entry.size, entry.name),
                         (b'0aF', 18446744073709551615, b'pool/a_1.dsc'))
        self.assertEqual(tuple(entry), (entry[0], entry[1], entry[2]))
        self.assertEqual((dralvo.FileEntry.n_fields, dralvo.FileEntry.n_sequence_fields), (3, 3))
        self.assertTrue(repr(entry).startswith('dralvo.FileEntry(digest='), repr(entry))
        # 2.7's struct sequences act as tuples without deriving from tuple.
        self.assertEqual(isinstance(entry, tuple), PY3)
        plain = (b'0aF', 18446744073709551615, b'pool/a_1.dsc')
        self.assertEqual(entry, plain)
        self.assertEqual(hash(entry), hash(plain))
        self.assertEqual(dralvo.FileEntry(plain), entry)

    def test_small_sizes_are_plain_ints(self):
        entry, = dralvo.parse_checksums(b'ab 4096 x')
        self.assertIs(type(entry.size), int)

    def test_digest_names_and_their_lengths(self):
        for name, length in [('md5', 32), ('sha1', 40), ('sha256', 64), ('sha512', 128)]:
            value = b'a' * length + b' 1 x'
            self.assertEqual(len(dralvo.parse_checksums(value, digest=name)), 1)
            self.assertEqual(len(dralvo.parse_checksums(value, name)), 1)
            self.assertRaises(ValueError, dralvo.parse_checksums, b'a' + value, digest=name)
        # Without a name any length is taken.
        self.assertEqual(dralvo.parse_checksums(b'abc 1 x', digest=None), [(b'abc', 1, b'x')])

    def test_argument_errors(self):
        for args, kwargs in [((), {}), ((1,), {}), ((None,), {}), ((bytearray(b'a 1 b'),), {}),
                             ((b'a 1 b',), {'digest': 5}), ((b'a 1 b', None, None), {}),
                             ((b'a 1 b',), {'other': 1})]:
            self.assertRaises(TypeError, dralvo.parse_checksums, *args, **kwargs)
        if PY3:
            self.assertRaises(TypeError, dralvo.parse_checksums, b'a 1 b', digest=b'md5')
        for name in ['MD5', 'sha384', '', 'md5\0']:
            self.assertRaises(ValueError, dralvo.parse_checksums, b'a 1 b', digest=name)
        self.assertEqual(dralvo.parse_checksums(value=b'ab 1 x'), [(b'ab', 1, b'x')])

    def test_results_belong_to_the_caller(self):
        value = b'\n ab 1 xy\n cd 2 yz'   # no single bytes: the interpreters share those
        before = sys.getrefcount(value)
        entries = dralvo.parse_checksums(value)
        self.assertEqual(sys.getrefcount(value), before)
        self.assertEqual(sys.getrefcount(entries), 2)
        self.assertEqual(sys.getrefcount(entries[0]), 2)
        self.assertEqual(sys.getrefcount(entries[0].digest), 2)
        self.assertEqual(sys.getrefcount(entries[1].name), 2)

    def test_doc_strings(self):
        self.assertTrue(dralvo.parse_checksums.__doc__.startswith('Parse a checksum table'))
        self.assertTrue(dralvo.FileEntry.__doc__.startswith('One line of a checksum table'))


class ParsePackageList(unittest.TestCase):

    def test_valid_lists(self):
        def check(case):
            got = dralvo.parse_package_list(case['input'])
            self.assertEqual(got, expected_package_list(case))
            for entry in got:
                self.assertIs(type(entry), tuple)
                self.assertIs(type(entry[4]), tuple)
        cases.check_each(self, [c for c in PACKAGE_LIST if 'entries' in c], check)

    def test_malformed_lines(self):
        cases.check_each(self, [c for c in PACKAGE_LIST if 'error' in c], lambda case: self.assertEqual(
            refusal(dralvo.parse_package_list, case['input']), place(case)))

    def test_argument_errors(self):
        for args, kwargs in [((), {}), ((1,), {}), ((b'a', b'b'), {}), ((), {'value': b'a'}),
                             ((bytearray(b'a deb b c'),), {})]:
            self.assertRaises(TypeError, dralvo.parse_package_list, *args, **kwargs)

    def test_results_belong_to_the_caller(self):
        value = b'foo deb xy yz arch=any\n bar deb xy yz'
        entries = dralvo.parse_package_list(value)
        self.assertEqual(sys.getrefcount(entries[0]), 2)
        self.assertEqual(sys.getrefcount(entries[0][4][0]), 2)
        self.assertEqual(sys.getrefcount(entries[0][4][0][1]), 2)
        self.assertIs(entries[1][4], ())

    def test_doc_string(self):
        self.assertTrue(dralvo.parse_package_list.__doc__.startswith('Parse the Package-List'))


@unittest.skipUnless(PY3, 'Python 3 only')
class TablesOfText(unittest.TestCase):

    def test_str_in_str_out(self):
        def check_checksums(case):
            got = checksums_of(case, case['input'].decode('utf-8'))
            self.assertEqual(got, as_text(expected_checksums(case)))
            self.assertTrue(all(type(e.digest) is str and type(e.name) is str for e in got))
        cases.check_each(self, [c for c in ascii_only(CHECKSUMS) if 'entries' in c], check_checksums)
        cases.check_each(self, [c for c in ascii_only(PACKAGE_LIST) if 'entries' in c], lambda case:
                         self.assertEqual(dralvo.parse_package_list(case['input'].decode('utf-8')),
                                          as_text(expected_package_list(case))))

    def test_errors_count_utf8_bytes(self):
        cases.check_each(self, [c for c in ascii_only(CHECKSUMS) if 'error' in c], lambda case:
                         self.assertEqual(refusal(checksums_of, case, case['input'].decode('ascii')),
                                          place(case)))
        self.assertEqual(refusal(dralvo.parse_checksums, 'ab 1 é x'),
                         ('Text after the name at line 1 (byte offset 8)', 8, 1))
        self.assertEqual(refusal(dralvo.parse_package_list, 'é deb x y'),
                         ('Package name must start with a letter or digit at line 1 (byte offset 0)', 0, 1))

    def test_names_beyond_ascii(self):
        self.assertEqual(dralvo.parse_checksums('ab 1 ünïcode.txt\n cd 2 日本'),
                         [('ab', 1, 'ünïcode.txt'), ('cd', 2, '日本')])
        self.assertEqual(dralvo.parse_package_list('a deb sëction x k=välue'),
                         [('a', 'deb', 'sëction', 'x', (('k', 'välue'),))])

    def test_unencodable_str_is_refused(self):
        self.assertRaises(UnicodeEncodeError, dralvo.parse_checksums, 'ab 1 \udcff')
        self.assertRaises(UnicodeEncodeError, dralvo.parse_package_list, 'a deb x \udcff')


if __name__ == '__main__':
    unittest.main()
