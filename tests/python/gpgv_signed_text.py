"""The content of clear-signed input is what gpgv verified: for a file
signed by a key of the test's own, and for edits of it that keep its
signature good (signed_edits.py), `p.content` equals `gpgv --output -`
byte for byte and the stanzas are those of gpgv's output. The line ends
gpg reads one way or the other, each on a field, a continuation, a blank
and the last line; then 150 random edits (bench/signed_text_vs_gpgv.py
runs thousands); and a line longer than gpg signs whole. Its own CTest
entry, on Debian's python3."""
import unittest

import dralvo
import signed_edits

RANDOM_EDITS = 150


@unittest.skipUnless(signed_edits.have_gpg(), 'needs gpg, gpgv and gpgconf (dev.sh installs them)')
class SignedTextIsGpgvsOutput(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.key = signed_edits.SigningKey()
        cls.signed = cls.key.clearsign(signed_edits.TEXT)

    @classmethod
    def tearDownClass(cls):
        cls.key.close()

    def check(self, name, edited):
        verified = self.key.verified_text(edited)
        self.assertIsNotNone(verified, '%s: the edit broke the signature' % name)
        parser = dralvo.Parser.from_buffer(edited)
        self.assertEqual(parser.content.tobytes(), verified, name)
        self.assertEqual(list(parser), list(dralvo.Parser.from_buffer(verified)), name)

    def test_as_signed(self):
        self.assertEqual(self.key.verified_text(self.signed), signed_edits.TEXT)
        self.check('as signed', self.signed)

    def test_line_ends_gpg_reads_as_newline_or_crlf(self):
        for name, edited in signed_edits.fixed_edits(self.signed):
            self.check(name, edited)

    def test_white_space_around_the_armour(self):
        self.check('around', b'\n \t\n' + self.signed + b'\n\r\n \n')

    def test_a_line_past_gpgs_limit(self):
        # gpg cuts a line after 19,993 bytes as it signs, and gpgv reads the
        # file the same way: a line made longer does not verify. So every
        # file gpgv verifies has its lines whole in gpgv's output too.
        line = b'Description: ' + b'x' * 20100 + b'\n'
        signed = self.key.clearsign(line + b'Size: 1\n')
        self.assertIn(b'\n' + line[:19993] + b'\nSize: 1\n', signed)
        self.check('long line', signed)
        longer = signed.replace(line[:19993] + b'\n', line[:19993] + b'EVIL\n')
        self.assertIsNone(self.key.verified_text(longer))

    def test_random_signature_keeping_edits(self):
        for name, edited in signed_edits.random_edits(self.signed, RANDOM_EDITS, seed=27):
            self.check(name, edited)


if __name__ == '__main__':
    unittest.main()
