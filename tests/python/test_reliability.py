"""No path through the Parser or parse_depends, success or failure, keeps a
reference, a mapping, a descriptor or memory that it should have released."""
import gc
import os
import sys
import unittest

import dralvo
from compression import compress, missing_tools
from fixtures import PY3, TWO_STANZAS, TempFiles, key_object

# Values longer than one byte: the interpreters share single-byte strings.
BIG = b'x' * 65536


def outcome(call, *args, **kwargs):
    """The exception type `call` raises, or None; drops the result and the
    exception (with its traceback and filename) before returning."""
    try:
        call(*args, **kwargs)
    except Exception as e:
        return type(e)
    return None


def exhaust(parser):
    """Iterates `parser` to its end or its first error; gives that error's type."""
    while True:
        try:
            next(parser)
        except StopIteration:
            return None
        except Exception as e:
            return type(e)


def text(name):
    """A str copy of `name`, not shared with any other object (no interning)."""
    return ''.join(list(name))


class Paths(TempFiles):
    """Files for every outcome of opening, and the calls that reach each one."""

    def setUp(self):
        TempFiles.setUp(self)
        name = self.as_filename
        self.valid = name(self.write(b'Package: a\nDescription: ' + BIG + b'\n\nPackage: b\n\n'))
        self.other = name(self.write(b'Package: c\n\n'))
        self.missing = name(os.path.join(self.tmpdir, 'missing'))
        self.invalid = name(self.write(b'Package: a\n'))
        self.empty = name(self.write(b''))
        self.directory = name(self.tmpdir)
        self.leading_blank = name(self.write(b'Package: a\n\n Package: b\n\n'))
        # The failing line comes after a big field already in the stanza's dict.
        self.no_colon = name(self.write(b'Package: a\nDescription: ' + BIG + b'\nno colon\n\n'))
        self.depends = b', '.join([b'pkg%d (>= 1.%d) | alt%d' % (i, i, i) for i in range(2000)])
        self.relations = b', '.join([b'pkg%d:any (>= 1.%d) [amd64 !i386] <!nocheck> <stage1 cross> | alt%d'
                                     % (i, i, i) for i in range(50)])
        # Each fails after a hundred alternatives are built, in a different part.
        self.bad_relations = [self.relations + tail for tail in
                              [b', ,', b' |', b', x (>= 1', b', x [a', b', x <a> <', b', x (>= 1:)',
                               b', x [$]', b', x <b> <$>', b', x:$', b', $']]
        self.checksums = b''.join(b'\n %064x %d pool/main/p/pkg%d_1.%d.tar.xz' % (i, i * 1000, i, i)
                                  for i in range(100))
        # Each fails after a hundred entries are built, in a different part.
        self.bad_checksums = [self.checksums + tail for tail in
                              [b'\n', b'\n ab', b'\n ab 1', b'\n zz 1 x', b'\n ab 1x x',
                               b'\n ab 99999999999999999999 x', b'\n ab 1 x y']]
        self.package_list = b''.join(b'\n pkg%d deb libs optional arch=amd64,i386 profile=!nocheck' % i
                                     for i in range(100))
        self.bad_package_lists = [self.package_list + tail for tail in
                                  [b'\n', b'\n -a deb x y', b'\n a deb', b'\n a deb x y z',
                                   b'\n a deb x y =z', b'\n a deb x y z=']]
        content = b'Package: a\nDescription: ' + BIG + b'\n\nPackage: b\n\n'
        self.packed = {}
        if not missing_tools():
            for fmt in ('gzip', 'xz', 'zstd', 'lz4', 'bzip2'):
                data = compress(content, fmt)
                self.packed[fmt] = (data, name(self.write(data)), name(self.write(data[:-7])))

    def actions(self):
        """(what, call) for each path; every call drops whatever it made."""
        def reinitialise():
            parser = dralvo.Parser(self.valid)
            next(parser)
            for name in [self.other, self.missing, self.invalid, self.directory, 1]:
                outcome(parser.__init__, name)
            return exhaust(parser)

        def fails_twice(path):
            def call():
                parser = dralvo.Parser(path)
                return [exhaust(parser), exhaust(parser)]
            return call

        class Sub(dralvo.Parser):
            pass

        actions = [
            ('iterate', lambda: exhaust(dralvo.Parser(self.valid))),
            ('subclass', lambda: exhaust(Sub(self.valid))),
            ('filename attribute', lambda: dralvo.Parser(self.valid).filename),
            ('missing file', lambda: outcome(dralvo.Parser, self.missing)),
            ('invalid file', lambda: outcome(dralvo.Parser, self.invalid)),
            ('empty file', lambda: outcome(dralvo.Parser, self.empty)),
            ('directory', lambda: outcome(dralvo.Parser, self.directory)),
            ('leading blank', fails_twice(self.leading_blank)),
            ('no colon', fails_twice(self.no_colon)),
            ('no mapping', lambda: exhaust(dralvo.Parser.__new__(dralvo.Parser))),
            ('bad arguments', lambda: [outcome(dralvo.Parser), outcome(dralvo.Parser, 1),
                                       outcome(dralvo.Parser, self.valid, self.other),
                                       outcome(dralvo.Parser, self.valid + b'\x00')]),
            ('re-initialisation', reinitialise),
            ('open with fields', lambda: [exhaust(dralvo.open(self.valid, fields=[b'Package', u'X'])),
                                          exhaust(dralvo.open(self.no_colon, fields=[b'Package'])),
                                          exhaust(dralvo.open(self.valid, fields=[]))]),
            ('open bad fields', lambda: [outcome(dralvo.open, self.valid, fields=f)
                                         for f in (1, [1], b'A', [b'A', u'\xe9'])] +
                                        [outcome(dralvo.open, self.missing, fields=[b'A'])]),
            ('from_buffer with fields',
             lambda: [exhaust(dralvo.Parser.from_buffer(b'Package: a\nB: c\n\n', fields=[b'B'])),
                      outcome(dralvo.Parser.from_buffer, b'A: 1\n', fields=[b'A']),
                      outcome(dralvo.Parser.from_buffer, b'A: 1\n\n', fields=[1])]),
            ('parse_depends', lambda: dralvo.parse_depends(self.depends)),
            ('parse_depends bad arguments',
             lambda: [outcome(dralvo.parse_depends), outcome(dralvo.parse_depends, 1),
                      outcome(dralvo.parse_depends, b'a\x00b'),
                      outcome(dralvo.parse_depends, b'a', b'b'),
                      outcome(dralvo.parse_depends, b'a', x=1)]),
            ('parse_relations', lambda: dralvo.parse_relations(self.relations)),
            ('parse_relations errors',
             lambda: [outcome(dralvo.parse_relations, v) for v in self.bad_relations]),
            ('parse_relations bad arguments',
             lambda: [outcome(dralvo.parse_relations), outcome(dralvo.parse_relations, 1),
                      outcome(dralvo.parse_relations, b'a', b'b'),
                      outcome(dralvo.parse_relations, value=b'a')]),
            ('parse_checksums', lambda: [dralvo.parse_checksums(self.checksums),
                                         dralvo.parse_checksums(self.checksums, digest='sha256')]),
            ('parse_checksums errors',
             lambda: [outcome(dralvo.parse_checksums, v) for v in self.bad_checksums] +
                     [outcome(dralvo.parse_checksums, self.checksums, digest='md5')]),
            ('parse_checksums bad arguments',
             lambda: [outcome(dralvo.parse_checksums), outcome(dralvo.parse_checksums, 1),
                      outcome(dralvo.parse_checksums, b'a 1 b', digest=1),
                      outcome(dralvo.parse_checksums, b'a 1 b', digest='sha3'),
                      outcome(dralvo.parse_checksums, b'a 1 b', x=1)]),
            ('parse_package_list', lambda: dralvo.parse_package_list(self.package_list)),
            ('parse_package_list errors',
             lambda: [outcome(dralvo.parse_package_list, v) for v in self.bad_package_lists] +
                     [outcome(dralvo.parse_package_list, 1)]),
            ('version_compare', lambda: [dralvo.version_compare(b'1:2.36-9+deb12u1', b'1:2.36-9'),
                                         dralvo.version_compare(b'1.0', b'1.0')]),
            ('version_compare errors',
             lambda: [outcome(dralvo.version_compare, b'1:', b'1'),
                      outcome(dralvo.version_compare, b'1', b'9-'),
                      outcome(dralvo.version_compare, b'1'),
                      outcome(dralvo.version_compare, b'1', 2)]),
        ]
        for fmt, (data, path, truncated) in sorted(self.packed.items()):
            actions += [
                (fmt + ' file', lambda path=path: exhaust(dralvo.Parser(path))),
                (fmt + ' truncated file', lambda path=truncated: outcome(dralvo.Parser, path)),
                (fmt + ' buffer', lambda data=data: exhaust(dralvo.Parser.from_buffer(data))),
            ]
        plain = b'Package: a\nDescription: ' + BIG + b'\n\n'
        actions += [
            ('from_buffer', lambda: exhaust(dralvo.Parser.from_buffer(bytearray(plain)))),
            ('from_buffer invalid', lambda: outcome(dralvo.Parser.from_buffer, plain[:-1])),
            ('from_buffer no buffer', lambda: [outcome(dralvo.Parser.from_buffer, [1]),
                                               outcome(dralvo.Parser.from_buffer)]),
            ('from_buffer re-initialised', lambda: outcome(
                dralvo.Parser.from_buffer(memoryview(plain)).__init__, self.other)),
        ]
        signed = (b'-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n' + plain +
                  b'-----BEGIN PGP SIGNATURE-----\n\nxx\n-----END PGP SIGNATURE-----\n')
        crlf = plain.replace(b'\n', b'\r\n') + b'#c\r\nB: x\r\n#c\r\n y\r\n'

        def seek_around():
            parser = dralvo.open(self.valid)
            shown = [parser.position]
            for _ in parser:
                shown.append(parser.position)
            for at in shown:
                parser.seek(at)
            return [exhaust(parser), outcome(parser.seek, 3), outcome(parser.seek, b'x')]

        actions += [
            ('open', lambda: exhaust(dralvo.open(self.valid))),
            ('open text', lambda: exhaust(dralvo.open(self.valid, text=True, fields=[u'package']))),
            ('lenient errors', lambda: [exhaust(dralvo.open(self.leading_blank, text=True)),
                                        exhaust(dralvo.open(self.no_colon)),
                                        exhaust(dralvo.Parser.from_buffer(b'A: 1\nB: \xff', text=True))]),
            ('cleaned values', lambda: [exhaust(dralvo.Parser.from_buffer(crlf)),
                                        exhaust(dralvo.Parser.from_buffer(crlf, text=True))]),
            ('clear-signed', lambda: [exhaust(dralvo.Parser.from_buffer(signed)),
                                      dralvo.Parser.from_buffer(bytearray(signed)).signature]),
            ('clear-signed refused', lambda: [outcome(dralvo.Parser.from_buffer, b'x\n' + signed),
                                              outcome(dralvo.Parser.from_buffer, signed + b'x')]),
            ('position and seek', seek_around),
            ('open empty file', lambda: exhaust(dralvo.open(self.empty))),
        ]
        if PY3:
            text_relations = self.relations.decode('ascii')
            text_bad_relations = [v.decode('ascii') for v in self.bad_relations]
            actions += [
                ('parse_relations str', lambda: dralvo.parse_relations(text_relations)),
                ('parse_relations bad str',
                 lambda: [outcome(dralvo.parse_relations, v) for v in text_bad_relations] +
                         [outcome(dralvo.parse_relations, '\udcff')]),
                ('parse_checksums str', lambda: dralvo.parse_checksums(self.checksums.decode('ascii'))),
                ('parse_checksums bad str',
                 lambda: [outcome(dralvo.parse_checksums, v.decode('ascii')) for v in self.bad_checksums] +
                         [outcome(dralvo.parse_checksums, '\udcff')]),
                ('parse_package_list str',
                 lambda: dralvo.parse_package_list(self.package_list.decode('ascii'))),
                ('version_compare str', lambda: dralvo.version_compare('1.0~rc1', '1.0')),
                ('version_compare bad str',
                 lambda: [outcome(dralvo.version_compare, '1:', '1'),
                          outcome(dralvo.version_compare, '1', '\udcff')]),
            ]
        if PY3:
            text_depends = self.depends.decode('ascii')
            actions += [
                ('str filename', lambda: exhaust(dralvo.Parser(self.valid.decode()))),
                ('parse_depends str', lambda: dralvo.parse_depends(text_depends)),
                ('parse_depends bad str', lambda: [outcome(dralvo.parse_depends, 'a\x00b'),
                                                   outcome(dralvo.parse_depends, '\udcff')]),
            ]
        return actions

    def change_on_every_path(self, measure, warm_up, rounds):
        """Yields (what, change) for each path: how much `measure()` moved over
        `rounds` calls, after `warm_up` calls have filled the caches that
        grow once (the interpreter's free lists, the allocator's arenas)."""
        for what, call in self.actions():
            for _ in range(warm_up):
                call()
            gc.collect()
            before = measure()
            for _ in range(rounds):
                call()
            gc.collect()
            yield what, measure() - before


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


def resident_kib():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise AssertionError('no VmRSS in /proc/self/status')


def under_address_sanitizer():
    return 'asan' in os.environ.get('LD_PRELOAD', '')


class Resources(Paths):

    def mappings(self):
        with open('/proc/self/maps') as maps:
            return [line for line in maps if self.tmpdir + '/' in line]

    def descriptors(self):
        return sorted(os.listdir('/proc/self/fd'))

    def test_no_mapping_or_descriptor_outlives_its_call(self):
        fds = self.descriptors()
        for what, call in self.actions():
            call()
            self.assertEqual(self.mappings(), [], what)
            self.assertEqual(self.descriptors(), fds, what)

    def test_a_live_parser_holds_one_mapping_and_no_descriptor(self):
        fds = self.descriptors()
        parser = dralvo.Parser(self.valid)
        self.assertEqual(len(self.mappings()), 1)
        self.assertEqual(self.descriptors(), fds)
        outcome(parser.__init__, self.invalid)   # the new mapping is dropped, the old kept
        self.assertEqual(len(self.mappings()), 1)
        parser.__init__(self.other)
        self.assertEqual(len(self.mappings()), 1)
        del parser
        self.assertEqual(self.mappings(), [])

    @unittest.skipIf(under_address_sanitizer(),
                     "AddressSanitizer's quarantine keeps freed memory resident")
    def test_resident_memory_stays_flat_on_every_path(self):
        # Each path drops a 64 KiB value, a mapping of as much or 4000 strings
        # per call: a leak of any of them outgrows the margin ten times over
        # (a failed step's dict left behind: 25 MiB), while the measurement
        # itself moves by a few KiB after the warm-up.
        for what, change in self.change_on_every_path(resident_kib, 20, 200):
            self.assertLess(change, 1024, what)


if __name__ == '__main__':
    unittest.main()
