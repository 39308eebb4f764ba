"""The armour rules apt applies to a Release's signature before gpgv sees
it (apt-pkg/contrib/gpgv.cc, SplitClearSignedFile and ExecGPGV): an
InRelease must start with its armour line and hold only the signed message
and signature blocks; a Release.gpg must be armoured signature blocks only.
gpgv accepts more (a blank line before the armour, text after the last
block, a binary signature), and apt refuses those files before asking it.
Each check gives apt's own message, or None. apt then has gpgv check the
message it split off against the signature blocks as detached data, which
keeps blanks and CRs that gpgv drops from a clear-signed text's line ends:
split() gives both. Python 2.7 and 3.
"""
import re

SIGNED_MESSAGE = b'-----BEGIN PGP SIGNED MESSAGE-----'
BEGIN_SIGNATURE = b'-----BEGIN PGP SIGNATURE-----'
END_SIGNATURE = b'-----END PGP SIGNATURE-----'

NOT_CLEAR_SIGNED = ("Clearsigned file isn't valid, got 'NOSPLIT' "
                    "(does the network require authentication?)")
NO_SIGNATURE = "Signed file isn't valid, got 'NODATA' (does the network require authentication?)"


def apt_lines(data):
    """The lines as apt's LineBuffer reads them: each without its line end
    (any run of CR and LF before it) and then without its trailing blanks
    (RFC 4880 section 7.1)."""
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    return [line.rstrip(b'\r\n').rstrip(b' \t') for line in lines]


class Split(object):
    """apt's split of a clear-signed file: the `message` it hands gpgv as
    the signed data (each line as LineBuffer reads it, dash-escaping
    undone, joined by LF, no final one) and the `signature` blocks, or the
    `problem` (apt's words) where the split fails."""

    def __init__(self, problem=None, message=b'', signature=b''):
        self.problem, self.message, self.signature = problem, message, signature


def split(data):
    lines = apt_lines(data)
    if not lines or lines[0] != SIGNED_MESSAGE:
        return Split('does not start with a signed message block')
    at = 1
    while True:     # the armour headers, up to an empty line
        if at == len(lines):
            return Split("doesn't contain all expected parts")
        line = lines[at]
        at += 1
        if not line:
            break
        if line.startswith(b'-'):
            return Split('contains unexpected line starting with a dash (armor)')
    message = []
    while True:     # the message, up to the first signature block
        if at == len(lines):
            return Split("doesn't contain all expected parts")
        line = lines[at]
        at += 1
        if line == BEGIN_SIGNATURE:
            break
        if line.startswith(b'- '):
            line = line[2:]
        elif line.startswith(b'-'):
            return Split('contains unexpected line starting with a dash (msg)')
        message.append(line)
    signature, open_block = [BEGIN_SIGNATURE], True
    for line in lines[at:]:
        if open_block:
            if line == END_SIGNATURE:
                open_block = False
            elif line.startswith(b'-'):
                return Split('contains unexpected line starting with a dash (sig)')
        elif line == BEGIN_SIGNATURE:
            open_block = True
        else:
            return Split('contains unsigned lines')
        signature.append(line)
    if open_block:
        return Split("wasn't closed")
    return Split(None, b'\n'.join(message), b''.join(line + b'\n' for line in signature))


def clear_signed_problem(data, path):
    """apt's message for an InRelease it refuses before gpgv, or None: not
    a clear-signed file by its first line (apt checks that first), or one
    its split refuses."""
    first = data.split(b'\n', 1)[0]
    if first.rstrip(b' \t\r\n\f\v') != SIGNED_MESSAGE:
        return NOT_CLEAR_SIGNED
    problem = split(data).problem
    if problem is None:
        return None
    return 'Splitting up %s into data and signature failed (%s)' % (path, problem)


def detached_problem(signature, path):
    """apt's message for a Release.gpg it refuses before gpgv, or None."""
    found, bad, open_block = 0, False, False
    for line in apt_lines(signature):
        if open_block:
            if line == END_SIGNATURE:
                open_block = False
            elif line.startswith(b'-'):
                return ("Detached signature file '%s' contains unexpected line starting "
                        "with a dash" % path)
        elif line == BEGIN_SIGNATURE:
            open_block = True
            found += 1
            if bad:
                break
        else:
            bad = True
            if found:
                break
    if not found:
        # An OpenPGP packet in the old format: apt names it; other bytes are
        # what a captive portal gives.
        first = bytearray(signature[:1])
        if bad and first and first[0] & 0x80 and not first[0] & 0x40:
            return "Detached signature file '%s' is in unsupported binary format" % path
        return NO_SIGNATURE
    if bad:
        return "Detached signature file '%s' contains lines not belonging to a signature" % path
    if open_block:
        return "Detached signature file '%s' contains unclosed signatures" % path
    return None


def one_line(message):
    """apt's message of several lines as one report line."""
    return re.sub(r'\s*\n\s*', ' ', message.strip())
