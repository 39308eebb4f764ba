"""The cases the verifier is judged by beside apt: each a small archive
(how to make it), apt's verdict on its Release and on its list, and apt's
words (a pattern found in apt's messages, and in our report where it gives
them too). The verdicts are apt 2.6's, from `apt-get update` over a copy:
source (and apt-cache over a list kept under another name); the test
checks each one against apt itself where apt is at hand. Python 2.7 and 3."""
import hashlib
import subprocess

from verify_fixtures import DAY, PACKAGES, release_text

LIST = 'main/binary-amd64/Packages'
DIGEST = hashlib.sha256(PACKAGES).hexdigest().encode('ascii')
SIZE = (' %8d ' % len(PACKAGES)).encode('ascii')
SIGNATURE = b'-----BEGIN PGP SIGNATURE-----'


def xz(data):
    proc = subprocess.Popen(['xz', '-c'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return proc.communicate(data)[0]


def signature_block(signed):
    return signed[signed.index(SIGNATURE):]


class Make(object):
    """How a case's archive is made: its Release (dates relative to now,
    a suite, an edit of its text), how it is signed, an edit of the signed
    file, and the list as apt keeps it where that differs."""

    def __init__(self, date=-DAY, valid_until=None, suite='testing', text=None, sign='clear',
                 signed=None, keep=None):
        self.date, self.valid_until, self.suite = date, valid_until, suite
        self.text, self.sign, self.signed, self.keep = text, sign, signed, keep

    def __call__(self, archive, keys, now):
        release = release_text({LIST: PACKAGES}, now + self.date,
                               None if self.valid_until is None else now + self.valid_until,
                               self.suite)
        if self.text:
            release = self.text(release)
        archive.put(LIST, PACKAGES)
        if self.sign in ('detached', 'binary', 'none'):
            archive.put('Release', release)
            if self.sign != 'none':
                sign = keys.key.detach_sign if self.sign == 'detached' else \
                    keys.key.binary_detach_sign
                archive.put('Release.gpg', sign(release))
            return
        if self.sign == 'sha1':
            signed = keys.key.clearsign(release, digest='SHA1')
        else:
            signed = {'clear': keys.key.clearsign, 'both': keys.both,
                      'stranger': keys.stranger.clearsign}[self.sign](release)
        archive.put('InRelease', self.signed(signed, release, keys) if self.signed else signed)
        if self.keep:
            archive.keep(*self.keep(PACKAGES))


def second_block(signed, release, keys):
    return signed + signature_block(keys.stranger.clearsign(release))


def line_end(blanks):
    """An edit of the signed file: its first field line ends in `blanks`
    before the newline."""
    return lambda signed, release, keys: signed.replace(b'Origin: Test\n',
                                                        b'Origin: Test' + blanks + b'\n', 1)


def with_table(name, digest, size=None):
    """An edit adding a table `name` whose one entry for the list has
    `digest` (bytes)."""
    size = SIZE if size is None else size
    return lambda text: text + name + b':\n ' + digest + size + LIST.encode('ascii') + b'\n'


def case(name, group, make, apt, words=None, ours=None, options='', findings=None,
         settings=False):
    """A case: apt's verdict `apt` (Release passes, list passes), apt's
    `words` (a pattern), `ours` where our words differ from apt's, our
    `findings` beside the verdicts (a pattern), and whether the archive
    needs the mirror with apt settings of its own."""
    return dict(name=name, group=group, make=make, apt=apt, words=words,
                ours=words if ours is None else ours, options=options, findings=findings,
                settings=settings)


EXPIRED = r'Release file for copy:\S+/InRelease is expired \(invalid since [^)]+\)'
NOT_YET = r'Release file for copy:\S+/InRelease is not valid yet \(invalid for another [^)]+\)'
WEAK = r"The repository 'copy:\S+ testing InRelease' provides only weak security information"
DISTRIBUTION = r'Conflicting distribution: copy:\S+ testing InRelease \(expected testing but got stable\)'

CASES = [
    case('fresh', 'baseline', Make(), (True, True)),
    case('detached', 'baseline', Make(sign='detached'), (True, True)),
    case('trusted_unsigned', 'baseline', Make(sign='none'), (True, True), options='trusted=yes'),
    case('unsigned', 'baseline', Make(sign='none'), (False, False),
         r"The repository 'copy:\S+ testing Release' is not signed"),

    # A checksum table that breaks the format: its own line, and apt's verdict.
    case('digest_of_65_digits', 'malformed',
         Make(text=lambda t: t.replace(DIGEST, DIGEST + b'0')), (True, False), 'Hash Sum mismatch',
         findings=r'MALFORMED SHA256 table: Digest has 65 hex digits'),
    case('digest_of_65_digits_elsewhere', 'malformed',
         Make(text=lambda t: t + b' ' + DIGEST + b'0' + SIZE + b'main/binary-i386/Packages\n'),
         (True, True), findings=r'MALFORMED SHA256 table: Digest has 65 hex digits'),
    case('size_column_byte', 'malformed',
         Make(text=lambda t: t.replace(SIZE, SIZE[:-1] + b'x ')), (True, True),
         findings=r'MALFORMED SHA256 table: Size is not a decimal integer'),
    case('entry_apt_cannot_read', 'malformed', Make(text=lambda t: t + b' ' + DIGEST + b' 12\n'),
         (False, False), WEAK),

    # OK where apt refuses.
    case('valid_until_max', 'apt_refuses', Make(date=-2 * DAY), (False, False), EXPIRED,
         options='valid-until-max=86400'),
    case('max_valid_time', 'apt_refuses', Make(date=-2 * DAY), (False, False), EXPIRED,
         settings=True),
    case('date_a_minute_ahead', 'apt_refuses', Make(date=60), (False, False), NOT_YET),
    case('binary_release_gpg', 'apt_refuses', Make(sign='binary'), (False, False),
         r"Detached signature file '\S+' is in unsupported binary format"),
    case('blank_line_before_armour', 'apt_refuses', Make(signed=lambda s, r, k: b'\n' + s),
         (False, False), r"Clearsigned file isn't valid, got 'NOSPLIT'"),
    case('blank_line_after_signature', 'apt_refuses', Make(signed=lambda s, r, k: s + b'\n'),
         (False, False), r'Splitting up \S+ into data and signature failed'),
    case('last_of_two_sha256_tables', 'apt_refuses', Make(text=with_table(b'Sha256', b'0' * 64)),
         (True, False), 'Hash Sum mismatch'),
    case('xz_bytes_kept_as_plain', 'apt_refuses',
         Make(keep=lambda packages: (LIST, xz(packages))), (True, False),
         'Unable to parse package file', ours='kept under a plain name, but its bytes are compressed'),
    case('xz_bytes_kept_as_gz', 'apt_refuses',
         Make(keep=lambda packages: (LIST + '.gz', xz(packages))), (True, False),
         'Unable to parse package file', ours=r'kept as \.gz \(gzip\), but its bytes are not gzip'),
    case('valid_until_unreadable', 'apt_refuses',
         Make(valid_until=DAY, text=lambda t: t.replace(b'Valid-Until: ', b'Valid-Until: x')),
         (False, False), WEAK),
    # gpgv passes the whole file, but apt checks the message it splits off,
    # where a tab stays before the CR.
    case('tab_cr_space_cr_line_end', 'apt_refuses', Make(signed=line_end(b'\t\r \r')),
         (False, False), 'The following signatures were invalid:\s+BADSIG'),
    case('sha1_signature', 'apt_refuses', Make(sign='sha1'), (False, False),
         'The following signatures were invalid'),
    case('trusted_but_expired', 'apt_refuses', Make(sign='none', date=-2 * DAY, valid_until=-DAY),
         (False, False), r'Release file for copy:\S+/Release is expired', options='trusted=yes'),

    # Failures where apt accepts.
    case('signed_also_by_a_stranger', 'apt_accepts', Make(sign='both'), (True, True)),
    case('second_signature_block', 'apt_accepts', Make(signed=second_block), (True, True)),
    case('cr_space_line_end', 'apt_accepts', Make(signed=line_end(b'\r ')), (True, True)),
    case('check_valid_until_no', 'apt_accepts', Make(date=-2 * DAY, valid_until=-DAY),
         (True, True), options='check-valid-until=no'),
    case('date_max_future', 'apt_accepts', Make(date=3600), (True, True),
         options='date-max-future=86400'),
    case('valid_until_min', 'apt_accepts', Make(date=-2 * DAY, valid_until=-DAY), (True, True),
         options='valid-until-min=259200'),
    case('check_date_no', 'apt_accepts', Make(date=3 * DAY, valid_until=-DAY), (True, True),
         options='check-date=no'),
    case('space_before_the_colon', 'apt_accepts',
         Make(text=lambda t: t.replace(b'SHA256:', b'SHA256 :')), (True, True)),
    case('first_of_two_sha256_tables_wrong', 'apt_accepts',
         Make(text=lambda t: with_table(b'Sha256', DIGEST)(t.replace(DIGEST, b'0' * 64))),
         (True, True)),
    case('date_apt_cannot_read', 'apt_accepts', Make(text=lambda t: t.replace(b'GMT', b'+0100', 1)),
         (True, True), r"Invalid 'Date' entry in Release file \S+"),

    # Suite and Codename against the source's: apt warns.
    case('other_distribution', 'distribution', Make(suite='stable'), (True, True), DISTRIBUTION),
    case('only_a_strangers_signature', 'apt_refuses', Make(sign='stranger'), (False, False),
         "The following signatures couldn't be verified because the public key is not "
         r"available:\s+NO_PUBKEY"),
]

# The settings of the second mirror (apt.conf lines): the cases marked
# `settings` live there.
SETTINGS = ['Acquire::Max-ValidTime "86400";']
