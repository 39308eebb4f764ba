"""A Release's signature checked as apt checks it: gpgv against the keyrings
the source names (Signed-By: keyring files, fingerprints or a key block), or
apt's trusted keyrings where it names none; and whether the Release is
fresh. The bytes gpgv checks come from the caller, read once: what gpgv
vouches for is the text it hands back, never a second reading of a path.
Python 2.7 and 3.
"""
import base64
import calendar
import email.utils
import glob
import os
import re
import subprocess
import tempfile
import threading

__all__ = ['Keyrings', 'keyrings_for', 'Verification', 'verify', 'freshness']

FINGERPRINT = re.compile(r'\A[0-9A-Fa-f]{16,40}!?\Z')
ARMOUR_BEGIN = '-----BEGIN PGP PUBLIC KEY BLOCK-----'


class Keyrings(object):
    """The keyring files gpgv is given for a source; `fingerprints`, where
    Signed-By names keys, one of which must have made a good signature (as
    written: a key, which its subkeys may sign for, or with '!' that key
    alone); `problem` where the keyrings cannot be had (a missing file)."""

    def __init__(self, files, fingerprints=(), problem=None):
        self.files, self.problem = list(files), problem
        self.fingerprints = set(f.upper() for f in fingerprints)


def dearmored(text):
    """The binary keys of an armoured key block (or several), which gpgv's
    --keyring reads."""
    keys = []
    for block in text.split(ARMOUR_BEGIN)[1:]:
        lines = block.split('-----END', 1)[0].splitlines()
        # Armour headers end at the first empty line; the CRC line starts with '='.
        if '' in [line.strip() for line in lines]:
            lines = lines[[line.strip() for line in lines].index('') + 1:]
        body = ''.join(line.strip() for line in lines if not line.startswith('='))
        keys.append(base64.b64decode(body))
    return b''.join(keys)


def keyring_file(path, workdir):
    """`path` as gpgv can read it: binary keyrings as they are, armoured
    ones (.asc) converted into `workdir`."""
    if not path.endswith('.asc'):
        return path
    with open(path) as f:
        keys = dearmored(f.read())
    return write_keyring(keys, workdir)


def write_keyring(keys, workdir):
    fd, path = _new_file(workdir, 'keyring-', '.gpg')
    with os.fdopen(fd, 'wb') as f:
        f.write(keys)
    return path


def _new_file(workdir, prefix, suffix):
    return tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=workdir)


def trusted_keyrings(config):
    """apt's trusted keyrings: Dir::Etc::trusted and the .gpg and .asc files
    of Dir::Etc::trustedparts, those that exist."""
    found = []
    single = config.find_file('Dir::Etc::trusted')
    if single and os.path.isfile(single):
        found.append(single)
    parts = config.find_dir('Dir::Etc::trustedparts')
    found.extend(sorted(p for p in glob.glob(os.path.join(parts, '*'))
                        if p.endswith(('.gpg', '.asc')) and os.path.isfile(p)))
    return found


def keyrings_for(source, config, workdir):
    """The Keyrings gpgv checks the Release of `source` against."""
    files, fingerprints = [], []
    for item in source.signed_by():
        if item.lstrip().startswith(ARMOUR_BEGIN):
            files.append(write_keyring(dearmored(item), workdir))
        elif FINGERPRINT.match(item):
            fingerprints.append(item)
        elif not os.path.isfile(item):
            return Keyrings([], problem='the keyring %s named by Signed-By does not exist' % item)
        else:
            files.append(keyring_file(item, workdir))
    if not files:
        # No keyring named (none, or only fingerprints): apt's trusted ones.
        files = [keyring_file(path, workdir) for path in trusted_keyrings(config)]
        if not files:
            return Keyrings([], problem='apt has no trusted keyrings')
    return Keyrings(files, fingerprints)


class Verification(object):
    """What gpgv said: `good` when it found a good signature from one of the
    keys allowed and no bad one; `text` the text it verified (of a
    clear-signed message; for a detached signature, the data given); `keys`
    the primary fingerprints of the good signatures; `problem` why not, in
    gpgv's own terms."""

    def __init__(self, good, text, problem, keys=()):
        self.good, self.text, self.problem, self.keys = good, text, problem, list(keys)


def _read_all(stream, into):
    into.append(stream.read())


def verify(keyrings, data, workdir, signature=None):
    """gpgv over `data` (bytes): a clear-signed message, or the data of the
    detached `signature` (bytes)."""
    if keyrings.problem:
        return Verification(False, None, keyrings.problem)
    status_read, status_write = os.pipe()
    argv = ['gpgv', '--homedir', workdir, '--status-fd', str(status_write)]
    for path in keyrings.files:
        argv += ['--keyring', path]
    if signature is None:
        argv += ['--output', '-', '-']
    else:
        fd, sig_path = _new_file(workdir, 'signature-', '.gpg')
        with os.fdopen(fd, 'wb') as f:
            f.write(signature)
        argv += [sig_path, '-']
    try:
        options = {'pass_fds': (status_write,)} if hasattr(os, 'set_inheritable') else {}
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **options)
    finally:
        os.close(status_write)
    status = []
    with os.fdopen(status_read, 'rb') as status_stream:
        # Read beside the output, so that neither pipe fills while gpgv waits.
        reader = threading.Thread(target=_read_all, args=(status_stream, status))
        reader.start()
        out, err = proc.communicate(data)
        reader.join()
    return judged(proc.returncode, out if signature is None else data,
                  status[0].decode('utf-8', 'replace'), err.decode('utf-8', 'replace'),
                  keyrings.fingerprints)


# The digests (OpenPGP hash algorithm numbers) apt takes no signature over:
# MD5, SHA1 and RIPEMD160. gpgv accepts them.
WEAK_DIGESTS = {'1': 'MD5', '2': 'SHA1', '3': 'RIPEMD160'}


def signed_for(signer, primary, fingerprints):
    """Whether a signature by the key `signer`, whose primary key is
    `primary`, is one Signed-By's `fingerprints` allow: a primary key's
    fingerprint allows its subkeys too, one ending in '!' that key alone."""
    return (signer + '!' in fingerprints or signer in fingerprints or
            primary in fingerprints)


def judged(returncode, text, status, messages, fingerprints):
    good, weak, bad, problems = [], [], [], []
    for line in status.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] != '[GNUPG:]':
            continue
        keyword = words[1]
        if keyword == 'VALIDSIG' and len(words) >= 12:
            # VALIDSIG signer date timestamp expires version reserved
            # pubkey-algo hash-algo class primary.
            signer, digest, primary = words[2].upper(), words[9], words[11].upper()
            if fingerprints and not signed_for(signer, primary, fingerprints):
                continue
            if digest in WEAK_DIGESTS:
                weak.append((signer, WEAK_DIGESTS[digest]))
            else:
                good.append(primary)
        elif keyword in ('BADSIG', 'EXPKEYSIG', 'REVKEYSIG'):
            bad.append(line)
        elif keyword in ('ERRSIG', 'NO_PUBKEY', 'NODATA', 'EXPSIG'):
            problems.append(line)
    if bad:
        return Verification(False, None, 'bad signature: ' + ' '.join(bad[0].split()[2:]))
    if returncode != 0 or not good:
        first = (problems[0] if problems else
                 next((l for l in messages.splitlines() if l.strip()), 'no good signature'))
        if returncode == 0 and weak:
            first = 'the signature by %s uses the weak digest %s' % weak[0]
        elif fingerprints and returncode == 0:
            first = 'no good signature from the keys Signed-By names'
        return Verification(False, None, first.replace('[GNUPG:] ', '').strip())
    return Verification(True, text, None, good)


def release_time(value):
    """A Release's date (bytes, RFC 2822) as seconds since the epoch, or
    None where it is none (a year past the calendar's 9999 included)."""
    parsed = email.utils.parsedate_tz(value.decode('ascii', 'replace').strip())
    if parsed is None:
        return None
    try:
        if parsed[9] is None:
            return calendar.timegm(parsed[:9])
        return email.utils.mktime_tz(parsed)
    except (ValueError, OverflowError):
        return None


def field_values(stanza, name):
    """Every value of the field `name` in a stanza, whatever the case of its
    spelling: apt matches field names ignoring case, and the reader keeps
    each spelling it meets."""
    wanted = name.lower()
    return [value for key, value in stanza.items() if key.lower() == wanted]


def freshness(stanza, now, max_future):
    """None when the Release is fresh at `now`; else (status, detail): a
    Valid-Until in the past is EXPIRED, a Date more than `max_future`
    seconds ahead NOT YET VALID, and a date that is none either. Where a
    field is given twice, either one failing fails."""
    for valid_until in field_values(stanza, b'Valid-Until'):
        until = release_time(valid_until)
        if until is None:
            return 'EXPIRED', 'its Valid-Until is no date: %r' % valid_until
        if until < now:
            return 'EXPIRED', 'valid until %s' % valid_until.decode('ascii', 'replace').strip()
    for date in field_values(stanza, b'Date'):
        when = release_time(date)
        if when is None:
            return 'NOT YET VALID', 'its Date is no date: %r' % date
        if when > now + max_future:
            return 'NOT YET VALID', 'dated %s, ahead of this clock' % (
                date.decode('ascii', 'replace').strip())
    return None
