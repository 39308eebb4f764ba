"""A Release's signature checked as apt checks it: gpgv against the keyrings
the source names (Signed-By: keyring files, fingerprints or a key block), or
apt's trusted keyrings where it names none, and gpgv's status lines judged
by the rules of apt's gpgv method (methods/gpgv.cc). gpgv checks detached
data, as apt has it check an InRelease's message split off its signature
blocks; the bytes come from the caller, read once, and what gpgv vouches
for is those bytes, never a second reading of a path. Python 2.7 and 3.
"""
import base64
import glob
import os
import re
import subprocess
import tempfile
import threading

__all__ = ['Keyrings', 'keyrings_for', 'Verification', 'verify']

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
    """What gpgv said, judged as apt's gpgv method judges it: `good` when
    there is a good signature from a key allowed and no bad one (signatures
    by keys the keyrings lack beside a good one are ignored, as after a key
    rotation); `text` the data it verified; `keys` the primary fingerprints
    of the good signatures; `problem` why not, in apt's words; `warnings`
    apt's warnings."""

    def __init__(self, good, text, problem, keys=(), warnings=()):
        self.good, self.text, self.problem = good, text, problem
        self.keys, self.warnings = list(keys), list(warnings)


def _read_all(stream, into):
    into.append(stream.read())


def verify(keyrings, data, signature, workdir, config=None):
    """gpgv over `data` (bytes) with its detached `signature` (bytes: a
    Release.gpg, or the blocks apt splits off an InRelease, whose message
    is then `data`); `config` (apt's) may mark digests weak or untrusted."""
    if keyrings.problem:
        return Verification(False, None, keyrings.problem)
    fd, sig_path = _new_file(workdir, 'signature-', '.asc')
    with os.fdopen(fd, 'wb') as f:
        f.write(signature)
    status_read, status_write = os.pipe()
    argv = ['gpgv', '--homedir', workdir, '--status-fd', str(status_write)]
    for path in keyrings.files:
        argv += ['--keyring', path]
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
        proc.communicate(data)
        reader.join()
    return judged(proc.returncode, data, status[0].decode('utf-8', 'replace'),
                  keyrings.fingerprints, config)


# The OpenPGP hash algorithms by number, and whether apt trusts a signature
# over each (methods/gpgv.cc, Digests): MD5, SHA1 and RIPEMD160 not, nor a
# number it does not know. APT::Hashes::NAME::Untrusted and ::Weak change that.
DIGESTS = [('Invalid digest', False), ('MD5', False), ('SHA1', False), ('RIPE-MD/160', False)] + \
    [('Reserved digest', True)] * 4 + [('SHA256', True), ('SHA384', True), ('SHA512', True),
                                       ('SHA224', True)]
UNTRUSTED, WEAK, TRUSTED = 'untrusted', 'weak', 'trusted'


def digest_state(number, config):
    """(name, state) of the digest gpgv names by `number`."""
    try:
        name, trusted = DIGESTS[int(number)]
    except (ValueError, IndexError):
        name, trusted = DIGESTS[0]
    if config is not None and config.find_bool('APT::Hashes::%s::Untrusted' % name, False):
        return name, UNTRUSTED
    if config is not None and config.find_bool('APT::Hashes::%s::Weak' % name, False):
        return name, WEAK
    return name, TRUSTED if trusted else UNTRUSTED


def same_key(fingerprint, good):
    """apt's IsTheSameKey: a fingerprint against a GOODSIG entry, which
    names a fingerprint or a long key ID."""
    named = good.split(' ', 1)[1] if ' ' in good else ''
    if len(named) == 40:
        return fingerprint[:40] == named
    return len(fingerprint) >= 40 and fingerprint[24:40] == named[:16]


def key_entry(words):
    """KEYWORD KEYID, as apt keeps an entry (the hex digits after the keyword)."""
    keyid = words[1] if len(words) > 1 else ''
    digits = len(keyid) - len(keyid.lstrip('0123456789abcdefABCDEF'))
    return '%s %s' % (words[0], keyid[:digits]) if digits or len(words) > 1 else words[0]


class Signers(object):
    """gpgv's status lines sorted as apt sorts them."""

    def __init__(self, status, config):
        self.good, self.bad, self.worthless, self.no_pubkey, self.valid = [], [], [], [], []
        self.soon_worthless, self.subkeys, self.nodata, errsig = [], {}, False, []
        for line in status.splitlines():
            if not line.startswith('[GNUPG:] '):
                continue
            rest = line[len('[GNUPG:] '):].rstrip('\r\n\t')
            words = rest.split()
            keyword = words[0] if words else ''
            if keyword == 'BADSIG':
                self.bad.append(rest)
            elif keyword == 'ERRSIG':
                errsig.append(key_entry(words))
            elif keyword == 'NO_PUBKEY':
                self.no_pubkey.append(key_entry(words))
                keyid = words[1][:16] if len(words) > 1 else ''
                errsig = [e for e in errsig if e[len('ERRSIG '):][:16] != keyid]
            elif keyword == 'NODATA':
                self.nodata = True
            elif keyword in ('EXPKEYSIG', 'EXPSIG', 'REVKEYSIG'):
                self.worthless.append(rest)
            elif keyword == 'GOODSIG':
                self.good.append(key_entry(words))
            elif keyword == 'VALIDSIG' and len(words) > 8:
                self.validsig(words[1:], config)
        self.worthless.extend(errsig)

    def validsig(self, tokens, config):
        signer = tokens[0]
        name, state = digest_state(tokens[7], config)
        if state == WEAK:
            self.soon_worthless.append((signer, name))
        elif state == UNTRUSTED:
            self.worthless.append('%s (%s)' % (signer, name))
            self.good = [g for g in self.good if not same_key(signer, g)]
        self.valid.append(signer)
        if len(tokens) > 9 and signer != tokens[9]:
            self.subkeys.setdefault(tokens[9], []).append(signer)

    def primary(self, good):
        """The primary fingerprint of a good signature's key."""
        for primary, subkeys in self.subkeys.items():
            if any(same_key(s, good) for s in subkeys):
                return primary
        return next((v for v in self.valid if same_key(v, good)), good.split(' ')[-1])

    def allowed_by(self, fingerprints):
        """Keeps the good signatures Signed-By's fingerprints allow: a key
        written with '!' alone, else it or a subkey of it; the others count
        as signatures whose key is not available."""
        kept = []
        for good in self.good:
            for wanted in fingerprints:
                exact = wanted.endswith('!')
                wanted = wanted[:-1] if exact else wanted
                if same_key(wanted, good):
                    if wanted in self.valid:
                        break
                elif not exact and any(same_key(s, good) and s in self.valid
                                       for s in self.subkeys.get(wanted, ())):
                    break
            else:
                self.no_pubkey.append(good)
                continue
            kept.append(good)
        self.good = kept


INVALID = 'At least one invalid signature was encountered.'


def gpgv_message(returncode, signers, fingerprints):
    """The message apt's gpgv method gives for gpgv's exit status."""
    if returncode == 112:
        return ("Clearsigned file isn't valid, got 'NODATA' "
                "(does the network require authentication?)")
    if signers.nodata:
        return "Signed file isn't valid, got 'NODATA' (does the network require authentication?)"
    if returncode == 0:
        if not signers.good:
            return INVALID if fingerprints else \
                'Internal error: Good signature, but could not determine key fingerprint?!'
        return ''
    if returncode == 1:
        return INVALID
    return 'Unknown error executing apt-key'


def judged(returncode, text, status, fingerprints, config=None):
    signers = Signers(status, config)
    if fingerprints:
        signers.allowed_by(sorted(fingerprints))
    warnings = []
    if signers.soon_worthless and all(any(same_key(k, g) for k, _ in signers.soon_worthless)
                                      for g in signers.good):
        warnings = ['Signature by key %s uses weak digest algorithm (%s)' % weak
                    for weak in signers.soon_worthless]
    if not signers.good or signers.bad:
        if not (signers.bad or signers.worthless or signers.no_pubkey):
            problem = gpgv_message(returncode, signers, fingerprints)
        else:
            problem = ''.join(
                [heading + ''.join(entry + '\n' for entry in entries)
                 for heading, entries in (
                     ('The following signatures were invalid:\n', signers.bad),
                     ('The following signatures were invalid:\n', signers.worthless),
                     ("The following signatures couldn't be verified because the public key "
                      "is not available:\n", signers.no_pubkey)) if entries])
        return Verification(False, None, problem.strip(), warnings=warnings)
    keys = []
    for good in signers.good:
        primary = signers.primary(good)
        if primary not in keys:
            keys.append(primary)
    return Verification(True, text, None, keys, warnings)
