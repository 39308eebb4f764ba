"""No path through the Parser or parse_depends, success or failure, keeps a
reference that it should have released: exact counts of the arguments, the
results and the parser's own objects, and on a debug interpreter the total
count. (Mappings, descriptors and memory: test_resources.py.)"""
import gc
import sys
import unittest

import dralvo
from every_path import Paths, exhaust, outcome
from fixtures import PY3, TWO_STANZAS, TempFiles, key_object


def text(name):
    """A str copy of `name`, not shared with any other object (no interning)."""
    return ''.join(list(name))


class ReferenceCounts(Paths):

    def assert_unchanged(self, objects, call, expected):
        before = [sys.getrefcount(o) for o in objects]
        self.assertEqual(outcome(call, *objects), expected, objects)
        self.assertEqual([sys.getrefcount(o) for o in objects], before, objects)

    def test_filename_object_on_every_path_of_opening(self):
        names = [(self.valid, None), (self.missing, (IOError, OSError)),
                 (self.invalid, RuntimeError), (self.empty, (IOError, OSError)),
                 (self.directory, (IOError, OSError)), (self.valid + b'\x00x', (TypeError, ValueError))]
        if PY3:
            names += [(text(n.decode()), e) for n, e in names]
        for name, expected in names:
            before = sys.getrefcount(name)
            error = outcome(dralvo.Parser, name)
            if expected is None:
                self.assertIsNone(error)
            else:
                self.assertTrue(error is not None and issubclass(error, expected), (name, error))
            self.assertEqual(sys.getrefcount(name), before, name)

    def test_parser_owns_one_reference_to_its_current_name(self):
        first, second, bad = self.valid, self.other, self.missing
        counts = lambda: [sys.getrefcount(n) for n in (first, second, bad)]
        base = counts()
        parser = dralvo.Parser(first)
        self.assertEqual(counts(), [base[0] + 1, base[1], base[2]])
        parser.__init__(second)
        self.assertEqual(counts(), [base[0], base[1] + 1, base[2]])
        outcome(parser.__init__, bad)   # stored although opening fails
        self.assertEqual(counts(), [base[0], base[1], base[2] + 1])
        outcome(parser.__init__, 1)     # refused by argument parsing: unchanged
        outcome(parser.__init__)
        self.assertEqual(counts(), [base[0], base[1], base[2] + 1])
        name = parser.filename
        self.assertIs(name, bad)
        del name
        parser.__init__(first)   # a name given again is held once
        self.assertEqual(counts(), [base[0] + 1, base[1], base[2]])
        del parser
        self.assertEqual(counts(), base)

    def test_keys_and_values_belong_to_the_caller_alone(self):
        parser = dralvo.Parser(self.valid)
        stanza = next(parser)
        self.assertEqual(sys.getrefcount(stanza), 2)
        value = stanza[b'Description']
        self.assertEqual(sys.getrefcount(value), 3)   # dict, local, argument
        del value
        # A generator, not a list comprehension: on 2.7 that leaks its variables.
        objects = list(obj for pair in stanza.items() for obj in pair if len(obj) > 1)
        del stanza, parser   # whatever the parser kept goes with it
        for i in range(len(objects)):
            self.assertEqual(sys.getrefcount(objects[i]), 2, objects[i][:20])   # list, argument

    def test_parse_depends_arguments_and_tokens(self):
        args = [(b'libc6 (>= 2.36), libfoo | libbar', None), (b'', None), (b'a\x00b', ValueError),
                (1, TypeError), (None, TypeError), (bytearray(b'ab'), TypeError)]
        if PY3:
            args += [(text('libc6 (>= 2.36), caf\xe9'), None), (text('ab\x00'), ValueError),
                     (text('ab\udcff'), UnicodeEncodeError)]
        else:
            args[2] = (b'a\x00b', TypeError)
        for arg, expected in args:
            self.assert_unchanged([arg], dralvo.parse_depends, expected)
        self.assert_unchanged([b'ab', b'cd'], dralvo.parse_depends, TypeError)
        before = sys.getrefcount(self.depends)
        self.assertEqual(outcome(dralvo.parse_depends, self.depends, extra=1), TypeError)
        self.assertEqual(sys.getrefcount(self.depends), before)

        tokens = dralvo.parse_depends(b'libc6 (>= 2.36), libfoo | libbar')
        self.assertIsNot(tokens, dralvo.parse_depends(b'libc6 (>= 2.36), libfoo | libbar'))
        self.assertEqual(sys.getrefcount(tokens), 2)
        for token in tokens:
            self.assertEqual(sys.getrefcount(token), 3, token)   # list, loop variable, argument

    def test_relation_arguments_on_every_path(self):
        args = [self.relations] + self.bad_relations + [1, None, bytearray(b'a')]
        if PY3:
            args += [text(self.relations.decode('ascii')), text('a, ,b'), text('a\udcff')]
        for arg in args:
            self.assert_unchanged([arg], dralvo.parse_relations, outcome(dralvo.parse_relations, arg))
        versions = [(b'1.0-1', b'1.0-2', None), (b'1:', b'1.0', ValueError),
                    (b'1.0', b'', ValueError), (b'1.0', 1, TypeError)]
        if PY3:
            versions += [(text('1.0~a'), text('1.0'), None), (text('1.0'), text('1\udcff'), UnicodeEncodeError)]
        for a, b, expected in versions:
            self.assert_unchanged([a, b], dralvo.version_compare, expected)

    def test_table_arguments_on_every_path(self):
        args = [self.checksums] + self.bad_checksums + [1, None]
        if PY3:
            args += [text(self.checksums.decode('ascii')), text('ab 1 x y'), text('ab 1 \udcff')]
        for arg in args:
            self.assert_unchanged([arg], dralvo.parse_checksums, outcome(dralvo.parse_checksums, arg))
        digest = text('sha256')
        self.assert_unchanged([self.checksums, digest], lambda v, d: dralvo.parse_checksums(v, digest=d),
                              None)
        for arg in [self.package_list] + self.bad_package_lists + [1]:
            self.assert_unchanged([arg], dralvo.parse_package_list,
                                  outcome(dralvo.parse_package_list, arg))

    def test_relations_hold_only_their_own_references(self):
        groups = dralvo.parse_relations(self.relations)
        parts = list(part for group in groups for alt in group for part in (alt.name, alt.version)
                     if part)
        del groups   # every name and version goes with its relation
        for i in range(len(parts)):
            self.assertEqual(sys.getrefcount(parts[i]), 2, parts[i])

    def test_parser_itself_across_iteration(self):
        for path in [self.valid, self.leading_blank, self.no_colon]:
            parser = dralvo.Parser(path)
            before = sys.getrefcount(parser)
            iterator = iter(parser)
            self.assertEqual(sys.getrefcount(parser), before + 1)
            del iterator
            for _ in range(3):   # to the end or the error, and once more
                exhaust(parser)
            self.assertEqual(sys.getrefcount(parser), before, path[-20:])

    def test_type_object_is_not_retained(self):
        class Sub(dralvo.Parser):
            pass
        types = [dralvo.Parser, Sub]
        # Subclasses left by earlier tests hold the base in cycles: gone first,
        # so that a collection in the loop does not count as a change.
        gc.collect()
        before = [sys.getrefcount(t) for t in types]
        for _ in range(100):
            exhaust(dralvo.Parser(self.valid))
            exhaust(Sub(self.valid))
            outcome(Sub, self.missing)
        self.assertEqual([sys.getrefcount(t) for t in types], before)

    @unittest.skipUnless(hasattr(sys, 'gettotalrefcount'),
                         'needs a debug interpreter for sys.gettotalrefcount')
    def test_total_reference_count_is_flat_on_every_path(self):
        # A reference leaked per call adds up to the loop count; the noise of
        # the measurement itself stays far below it (2 at most).
        rounds = 200
        for what, change in self.change_on_every_path(sys.gettotalrefcount, 10, rounds):
            self.assertLess(abs(change), rounds // 5, what)


class KeyMemoReferences(TempFiles):
    """The key objects a parser keeps go with it. sys.getrefcount(k) is 2 when the test's own `k` is the only reference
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
