"""Clear-signed files signed by a key of the tests' own, and the edits that
keep such a file's signature good: what gpgv verifies and `--output -` gives
stays the same while the bytes change. Shared by test_clear_signed.py and
bench/signed_text_vs_gpgv.py (the larger run). Python 2.7 and 3.

An edit works on the signed text's lines only (the armour and the signature
block stay as gpg wrote them), in the ways RFC 4880 section 7.1 leaves
unsigned: spaces, tabs and CRs at a line's end (gpg drops them, and keeps a
CRLF line end only where the CR stands right before the newline), and a
line dash-escaped ("- " before it), which gpg takes off.
"""
import os
import random
import shutil
import subprocess
import tempfile

# The text every edit starts from: an InRelease's fields, a value of several
# lines, a blank line between stanzas, a line gpg dash-escapes.
TEXT = (b'Origin: Test\nSuite: testing\nDate: Sat, 02 Jan 2027 16:00:00 UTC\n'
        b'Description: one\n two words\n .\n three\n'
        b'SHA256:\n 0123456789abcdef 1234 main/binary-amd64/Packages\n'
        b' fedcba9876543210   56 main/source/Sources\n'
        b'\nPackage: a\n-Odd: dash\nVersion: 1.0-1\n')

# Endings gpg reads as the bare newline or as CRLF: (bytes before the
# newline, the case's name). The issue's own: "\r \n", "\r\r\t\n", and a
# blank line ending in "\r \n".
LINE_ENDS = [(b'\r ', 'cr_space'), (b'\r\r\t', 'two_crs_tab'), (b'\r', 'crlf'),
             (b' \r', 'space_crlf'), (b'\r\r', 'two_crs'), (b' \t ', 'spaces_and_tab'),
             (b'\t\r \r', 'mixed_crlf')]


def which(program):
    return any(os.access(os.path.join(d, program), os.X_OK)
               for d in os.environ.get('PATH', '').split(os.pathsep))


def have_gpg():
    return which('gpg') and which('gpgv') and which('gpgconf')


def plain_environment():
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


class SigningKey(object):
    """A signing key in a GNUPGHOME of its own, its public keyring beside it."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix='dralvo-gpg-')
        self.gpg(['--quick-gen-key', 'dralvo signed-text test <test@archive.invalid>',
                  'ed25519', 'sign', '1d'])
        self.keyring = os.path.join(self.home, 'keyring.gpg')
        with open(self.keyring, 'wb') as f:
            f.write(self.gpg(['--export']))

    def gpg(self, args, data=None):
        proc = subprocess.Popen(['gpg', '--homedir', self.home, '--batch', '--quiet',
                                 '--pinentry-mode', 'loopback', '--passphrase', ''] + args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=plain_environment())
        out, err = proc.communicate(data)
        if proc.returncode != 0:
            raise AssertionError('gpg %s: %s' % (' '.join(args), err.decode('utf-8', 'replace')))
        return out

    def clearsign(self, text):
        return self.gpg(['--clearsign', '--digest-algo', 'SHA256'], text)

    def verified_text(self, signed):
        """gpgv's `--output -` for `signed`, or None where gpgv refuses it."""
        path = os.path.join(self.home, 'input.asc')
        with open(path, 'wb') as f:
            f.write(signed)
        proc = subprocess.Popen(['gpgv', '--homedir', self.home, '--keyring', self.keyring,
                                 '--output', '-', path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=plain_environment())
        out = proc.communicate()[0]
        return out if proc.returncode == 0 else None

    def close(self):
        with open(os.devnull, 'wb') as null:
            subprocess.call(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'],
                            stdout=null, stderr=null, env=plain_environment())
        shutil.rmtree(self.home, ignore_errors=True)


def text_lines(signed):
    """The signed file's lines (each with its newline) and the indexes of
    those of the signed text."""
    lines = signed.splitlines(True)
    start = lines.index(b'\n', 0) + 1          # after the armour headers' blank line
    end = lines.index(b'-----BEGIN PGP SIGNATURE-----\n')
    return lines, list(range(start, end))


def with_line_end(signed, index, ending):
    """`signed` with the text line `index` (of text_lines) ending in
    `ending` and then its newline."""
    lines, text = text_lines(signed)
    at = text[index]
    lines[at] = lines[at][:-1] + ending + b'\n'
    return b''.join(lines)


def fixed_edits(signed):
    """(name, edited file): each of LINE_ENDS on a field line, on a
    continuation line, on the blank line between stanzas and on the last
    line before the signature."""
    lines, text = text_lines(signed)
    field = 0
    continuation = next(i for i, at in enumerate(text) if lines[at].startswith(b' '))
    blank = next(i for i, at in enumerate(text) if lines[at] == b'\n')
    last = len(text) - 1
    edits = []
    for ending, name in LINE_ENDS:
        for where, index in (('field', field), ('continuation', continuation),
                             ('blank', blank), ('last', last)):
            edits.append(('%s_%s' % (name, where), with_line_end(signed, index, ending)))
    return edits


def random_edit(signed, rng):
    """`signed` with one to four random signature-keeping changes of its
    text lines."""
    lines, text = text_lines(signed)
    for _ in range(rng.randint(1, 4)):
        at = rng.choice(text)
        line = lines[at][:-1]
        if rng.random() < 0.25 and not line.startswith(b'- '):
            line = b'- ' + line
        else:
            tail = b''.join(rng.choice([b' ', b'\t', b'\r']) for _ in range(rng.randint(1, 4)))
            line = line + tail
        lines[at] = line + b'\n'
    return b''.join(lines)


def random_edits(signed, count, seed):
    rng = random.Random(seed)
    return [('random_%d' % n, random_edit(signed, rng)) for n in range(count)]
