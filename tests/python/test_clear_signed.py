"""Clear-signed files (InRelease, .dsc, .changes) through the lenient reader:
only the signed text is read, the signature block is kept, and anything
outside the armour refuses the whole file before its first stanza."""
import glob
import gzip
import io
import os
import subprocess
import unittest

import cases
import dralvo
from apt_lists import plain_environment
from fixtures import TempFiles

CASES = cases.load('clear_signed', byte_keys=('input', 'stanzas', 'signature', 'text'))
SIGNED = [c for c in CASES if 'stanzas' in c]
REFUSED = [c for c in CASES if 'error' in c]
KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg'
APT_INRELEASE = sorted(glob.glob('/var/lib/apt/lists/*_InRelease'))


def gzipped(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode='wb', mtime=0) as f:
        f.write(data)
    return out.getvalue()


def which(program):
    return any(os.access(os.path.join(d, program), os.X_OK)
               for d in os.environ.get('PATH', '').split(os.pathsep))


class ClearSigned(TempFiles):

    def test_signed_cases(self):
        def check(case):
            path = self.as_filename(self.write(case['input']))
            for parser in (dralvo.Parser.from_buffer(case['input']), dralvo.open(path),
                           dralvo.Parser.from_buffer(gzipped(case['input'])),
                           dralvo.open(self.as_filename(self.write(gzipped(case['input']))))):
                self.assertEqual(parser.signature, case['signature'])
                if 'text' in case:
                    self.assertEqual(parser.content.tobytes(), case['text'])
                self.assertEqual(list(parser), [dict(s) for s in case['stanzas']])
        cases.check_each(self, SIGNED, check)

    def test_refused_before_any_stanza_with_the_place(self):
        def check(case):
            error = case['error']
            place = ', at line %d (byte offset %d)' % (error['line'], error['offset'])
            path = self.as_filename(self.write(case['input']))
            shown = path.decode() if isinstance(path, bytes) and str is not bytes else path
            for make, name, filename in (
                    (lambda: dralvo.Parser.from_buffer(case['input']), '<buffer>', None),
                    (lambda: dralvo.Parser.from_buffer(gzipped(case['input'])), '<buffer>', None),
                    (lambda: dralvo.open(path), shown, path)):
                with self.assertRaises(dralvo.ParseError) as caught:
                    make()
                e = caught.exception
                self.assertEqual(str(e), name + ': ' + error['problem'] + place)
                self.assertEqual((e.offset, e.line, e.filename), (error['offset'], error['line'], filename))
        cases.check_each(self, REFUSED, check)

    def test_a_file_name_with_percent_signs_is_named_as_it_is(self):
        path = self.as_filename(self.write(REFUSED[0]['input'], name='a%s%n%5f_InRelease'))
        with self.assertRaises(dralvo.ParseError) as caught:
            dralvo.open(path)
        self.assertTrue(str(caught.exception).startswith(
            (path.decode() if not isinstance(path, str) else path) + ': '), str(caught.exception))

    def test_a_refused_file_leaves_the_parser_as_it_was(self):
        parser = dralvo.open(self.as_filename(self.write(SIGNED[0]['input'])))
        signature = parser.signature
        bad = self.as_filename(self.write(REFUSED[0]['input']))
        self.assertRaises(dralvo.ParseError, parser.__init__, bad)
        self.assertEqual(parser.filename, bad)
        self.assertIs(parser.signature, signature)
        self.assertEqual(list(parser), [dict(s) for s in SIGNED[0]['stanzas']])

    def test_signature_goes_with_the_content(self):
        parser = dralvo.Parser.from_buffer(SIGNED[0]['input'])
        self.assertIsNotNone(parser.signature)
        parser.__init__(self.as_filename(self.write(b'A: 1\n')))
        self.assertIsNone(parser.signature)
        parser = dralvo.Parser.from_buffer(SIGNED[0]['input'])
        parser.close()
        self.assertIsNone(parser.signature)

    def test_strict_reader_never_takes_the_armour_off(self):
        content = SIGNED[0]['input'] + b'\n'   # so that it ends with a blank line
        parser = dralvo.Parser(self.as_filename(self.write(content)))
        self.assertIsNone(parser.signature)
        self.assertRaises(dralvo.ParseError, next, parser)   # the armour line has no colon

    def test_offsets_count_the_signed_text(self):
        case = [c for c in SIGNED if c['name'] == 'dash_escaped_lines'][0]
        parser = dralvo.Parser.from_buffer(case['input'])
        list(parser)
        text = case['input'].split(b'\n\n', 1)[1].split(b'-----BEGIN PGP SIGNATURE')[0]
        self.assertEqual(parser.position, len(text.replace(b'\n- ', b'\n')))

    @unittest.skipUnless(APT_INRELEASE and os.path.exists(KEYRING) and which('gpgv'),
                         "needs apt's InRelease files, gpgv and debian-archive-keyring")
    def test_signed_text_is_what_gpgv_verified(self):
        for path in APT_INRELEASE:
            verified = subprocess.Popen(['gpgv', '--keyring', KEYRING, '--output', '-', path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=plain_environment())
            text = verified.communicate()[0]
            if verified.returncode != 0:
                continue   # not signed by the archive keys: nothing to compare
            parser = dralvo.open(path if str is bytes else path.encode())
            stanzas = list(parser)
            self.assertEqual(parser.position, len(text), path)
            self.assertEqual(stanzas, list(dralvo.Parser.from_buffer(text)), path)
            self.assertTrue(parser.signature.startswith(b'-----BEGIN PGP SIGNATURE-----\n'))
            self.assertTrue(parser.signature.endswith(b'-----END PGP SIGNATURE-----\n'))


if __name__ == '__main__':
    unittest.main()
