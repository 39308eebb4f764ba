# -*- coding: utf-8 -*-
"""parse_relations and version_compare, over the shared case files."""
import sys
import unittest

import cases
import dralvo
from fixtures import PY3

RELATIONS = cases.load('relations', byte_keys=('input', 'relations'))
RELATION_ERRORS = cases.load('relation_errors')
VERSIONS = cases.load('versions')


def expected_structure(groups):
    """A case's groups as parse_relations gives them for bytes: tuples with
    every field, empty where the case leaves it out."""
    def relation(alt):
        return (alt['name'], alt.get('archqual', b''), alt.get('op', b''), alt.get('version', b''),
                tuple(alt.get('arches', [])), tuple(tuple(group) for group in alt.get('profiles', [])))
    return [[relation(alt) for alt in group] for group in groups]


def as_text(structure):
    def text(x):
        return tuple(text(y) for y in x) if isinstance(x, tuple) else x.decode('ascii')
    return [[text(alt) for alt in group] for group in structure]


def message(case):
    return '%s at byte offset %d' % (case['error'], case['offset'])


def refused(call, *args):
    """The ValueError message of call(*args)."""
    try:
        call(*args)
    except ValueError as e:
        return str(e)
    raise AssertionError('no ValueError from %r' % (args,))


class ParseRelations(unittest.TestCase):

    def test_valid_values(self):
        def check(case):
            got = dralvo.parse_relations(case['input'])
            self.assertEqual(got, expected_structure(case['relations']))
            for group in got:
                self.assertIs(type(group), list)
                for alt in group:
                    self.assertIs(type(alt), dralvo.Relation)
        cases.check_each(self, RELATIONS, check)

    def test_invalid_values(self):
        cases.check_each(self, RELATION_ERRORS, lambda case: self.assertEqual(
            refused(dralvo.parse_relations, case['input']), message(case)))

    def test_fields_by_name_and_position(self):
        alt, = dralvo.parse_relations(b'foo:any (>= 1.0) [amd64 !i386] <!nocheck> <a b>')[0]
        self.assertEqual((alt.name, alt.archqual, alt.op, alt.version, alt.arches, alt.profiles),
                         (b'foo', b'any', b'>=', b'1.0', (b'amd64', b'!i386'),
                          ((b'!nocheck',), (b'a', b'b'))))
        self.assertEqual(tuple(alt), (alt[0], alt[1], alt[2], alt[3], alt[4], alt[5]))
        self.assertEqual(len(alt), 6)
        self.assertEqual((dralvo.Relation.n_fields, dralvo.Relation.n_sequence_fields), (6, 6))
        self.assertTrue(repr(alt).startswith("dralvo.Relation(name="), repr(alt))

    def test_relation_is_a_tuple(self):
        alt = dralvo.parse_relations(b'foo (= 1) [x]')[0][0]
        plain = (b'foo', b'', b'=', b'1', (b'x',), ())
        # 2.7's struct sequences act as tuples without deriving from tuple.
        self.assertEqual(isinstance(alt, tuple), PY3)
        self.assertEqual(alt, plain)
        self.assertEqual(hash(alt), hash(plain))
        self.assertEqual({alt: 1}[plain], 1)
        self.assertEqual(dralvo.Relation(plain), alt)

    def test_operators_and_empty_parts_are_shared(self):
        groups = dralvo.parse_relations(b'a (>= 1), b (>= 2), c, d')
        (a,), (b,), (c,), (d,) = groups
        self.assertIs(a.op, b.op)
        self.assertIs(c.op, d.archqual)
        self.assertIs(c.version, b'')
        self.assertIs(c.arches, ())

    def test_results_belong_to_the_caller(self):
        value = b'libc6 (>= 2.36) [amd64] <!nocheck>, libfoo | libbar'
        before = sys.getrefcount(value)
        groups = dralvo.parse_relations(value)
        self.assertEqual(sys.getrefcount(value), before)
        self.assertEqual(sys.getrefcount(groups), 2)
        first = groups[0][0]
        # groups list, variable, argument
        self.assertEqual(sys.getrefcount(first), 3)
        # held by their container alone, and the argument
        self.assertEqual(sys.getrefcount(first[0]), 2)
        self.assertEqual(sys.getrefcount(first[3]), 2)
        self.assertEqual(sys.getrefcount(first.arches[0]), 2)
        self.assertEqual(sys.getrefcount(first.profiles[0]), 2)
        self.assertIsNot(groups, dralvo.parse_relations(value))

    def test_argument_errors(self):
        bad = [((), {}), ((1,), {}), ((None,), {}), ((b'a', b'b'), {}), ((), {'value': b'a'}),
               ((bytearray(b'a'),), {})]
        if not PY3:
            bad.append(((u'a',), {}))
        for args, kwargs in bad:
            self.assertRaises(TypeError, dralvo.parse_relations, *args, **kwargs)

    def test_doc_string(self):
        self.assertTrue(dralvo.parse_relations.__doc__.startswith('Parse a relation field value'))
        self.assertTrue(dralvo.Relation.__doc__.startswith('One alternative of a relation field'))


@unittest.skipUnless(PY3, 'Python 3 only')
class ParseRelationsText(unittest.TestCase):

    def test_str_in_str_out(self):
        def check(case):
            got = dralvo.parse_relations(case['input'].decode('ascii'))
            self.assertEqual(got, as_text(expected_structure(case['relations'])))
            for alt in (alt for group in got for alt in group):
                self.assertTrue(all(type(f) is str for f in alt[:4]))
        cases.check_each(self, RELATIONS, check)

    def test_errors_give_byte_offsets(self):
        ascii_cases = [case for case in RELATION_ERRORS if max(case['input'], default=0) < 0x80]
        cases.check_each(self, ascii_cases, lambda case: self.assertEqual(
            refused(dralvo.parse_relations, case['input'].decode('ascii')), message(case)))
        # A multi-byte character is refused at its first byte, counted in bytes.
        self.assertEqual(refused(dralvo.parse_relations, 'a (>= 1), é'),
                         'Invalid character in package name at byte offset 10')
        self.assertEqual(refused(dralvo.parse_relations, 'a [ü]'),
                         'Invalid architecture name at byte offset 3')

    def test_unencodable_str_is_refused(self):
        self.assertRaises(UnicodeEncodeError, dralvo.parse_relations, 'a\udcff')


class VersionCompare(unittest.TestCase):

    def test_pairs(self):
        def check(case):
            a, b = case['input']
            self.assertEqual(dralvo.version_compare(a, b), case['sign'])
            self.assertEqual(dralvo.version_compare(b, a), -case['sign'])
            self.assertEqual(dralvo.version_compare(a, a), 0)
        cases.check_each(self, [c for c in VERSIONS if 'sign' in c], check)

    def test_invalid_versions(self):
        def check(case):
            bad = case['input']
            self.assertEqual(refused(dralvo.version_compare, bad, b'1.0'),
                             'First version ' + case['error'])
            self.assertEqual(refused(dralvo.version_compare, b'1.0', bad),
                             'Second version ' + case['error'])
        cases.check_each(self, [c for c in VERSIONS if 'error' in c], check)

    def test_result_is_minus_one_zero_or_one(self):
        self.assertEqual([dralvo.version_compare(b'1', b'9'), dralvo.version_compare(b'1a', b'1+')],
                         [-1, -1])
        self.assertIs(type(dralvo.version_compare(b'1', b'1')), int)

    def test_argument_errors(self):
        for args in [(), (b'1',), (b'1', b'2', b'3'), (1, b'1'), (b'1', None), (bytearray(b'1'), b'1')]:
            self.assertRaises(TypeError, dralvo.version_compare, *args)
        self.assertRaises(TypeError, dralvo.version_compare, b'1', b=b'2')

    @unittest.skipUnless(PY3, 'Python 3 only')
    def test_str_and_bytes(self):
        self.assertEqual(dralvo.version_compare('1.0~rc1', b'1.0'), -1)
        self.assertEqual(dralvo.version_compare(b'2', '1'), 1)
        self.assertEqual(refused(dralvo.version_compare, '1é', '1'), 'First version has an invalid character')
        self.assertRaises(UnicodeEncodeError, dralvo.version_compare, '1\udcff', '1')


if __name__ == '__main__':
    unittest.main()
