"""Every path through the module, success or failure: files for every outcome
of opening, and the calls that reach each one, for the tests that check no
path keeps what it should have released (test_reference_counts.py,
test_resources.py)."""
import gc
import os

import dralvo
from compression import compress, missing_tools
from fixtures import PY3, TempFiles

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
        # The installability check: a universe with every kind of reason.
        self.universe = name(self.write(
            b'Package: a\nVersion: 1\nArchitecture: amd64\nDepends: b | c (>= 2), d\nConflicts: e\n\n'
            b'Package: b\nVersion: 1\nArchitecture: amd64\nDepends: x\n\n'
            b'Package: c\nVersion: 2\nArchitecture: i386\nMulti-Arch: foreign\nBreaks: d\n\n'
            b'Package: d\nVersion: 1\nArchitecture: all\nProvides: v (= 1)\n\n'
            b'Package: e\nVersion: 1\nArchitecture: amd64\nEssential: yes\n\n'))
        self.bad_universe = name(self.write(b'Package: a\nVersion: 1\nArchitecture: amd64\nDepends: (\n\n'))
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
            ('check_installability', lambda: [
                list(dralvo.check_installability([self.universe], ['amd64', 'i386'], explain=True)),
                next(dralvo.check_installability([self.universe], [b'amd64'], background=[self.universe]))]),
            ('check_installability errors',
             lambda: [outcome(dralvo.check_installability, [self.missing], ['amd64']),
                      outcome(dralvo.check_installability, [self.invalid], ['amd64']),
                      outcome(dralvo.check_installability, [self.bad_universe], ['amd64']),
                      outcome(dralvo.check_installability, [self.universe], []),
                      outcome(dralvo.check_installability, [self.universe], [1]),
                      outcome(dralvo.check_installability, 1, ['amd64']),
                      outcome(dralvo.check_installability, [1], ['amd64']),
                      outcome(dralvo.check_installability, [self.universe])]),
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
                ('check_installability text',
                 lambda: list(dralvo.check_installability([self.universe], ['amd64'], explain=True, text=True))),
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
