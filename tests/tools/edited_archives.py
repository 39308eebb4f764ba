"""Archives whose InRelease carries signature-preserving edits, made at
random: changes gpgv's check does not see. In the signed text, those of
tests/python/signed_edits.py (blanks and CRs at a line's end,
dash-escaping); around it, the armour's: white space before the armour or
after the signature, CR LF armour lines, blanks after the END line, a
second signature block (by a key the keyring lacks). Each file is an
archive of a Mirror, for apt and the verifier to judge. The test runs a
few (test_verify_beside_apt.py); bench/verify_beside_apt.py runs many.
Python 2.7 and 3."""
import random
import time

from apt_beside import LIST, Mirror
from signed_edits import random_edit
from verify_fixtures import DAY, PACKAGES, release_text

SIGNATURE = b'-----BEGIN PGP SIGNATURE-----'


def signature_block(signed):
    return signed[signed.index(SIGNATURE):]


def before_armour(rng, signed, extra):
    text = rng.choice([b'\n', b' \n', b'\n\n'])
    return text + signed, 'white space before the armour'


def after_signature(rng, signed, extra):
    text = rng.choice([b'\n', b' \n'])
    return signed + text, 'white space after the signature'


def blanks_after_end(rng, signed, extra):
    return signed.rstrip(b'\n') + rng.choice([b' ', b'\t', b'  ']) + b'\n', \
        'blanks after the END line'


def armour_cr(rng, signed, extra):
    """CR LF on the armour's lines alone (the signed text's stay)."""
    begin = signed.index(b'-----BEGIN PGP SIGNED MESSAGE-----')
    end = signed.index(b'\n\n', begin) + 2
    block = signature_block(signed)
    text = signed[end:len(signed) - len(block)]
    return (signed[:begin] + signed[begin:end].replace(b'\n', b'\r\n') + text +
            block.replace(b'\n', b'\r\n'), 'CR LF on the armour lines')


def second_block(rng, signed, extra):
    return signed + extra, 'a second signature block'


def comment_header(rng, signed, extra):
    at = signed.index(b'\n', signed.index(b'-----BEGIN PGP SIGNED MESSAGE-----')) + 1
    return signed[:at] + b'Comment: made here\n' + signed[at:], 'a Comment armour header'


ARMOUR_EDITS = [before_armour, after_signature, blanks_after_end, armour_cr, second_block]
# An edit the verifier refuses by a rule of dralvo's clear-signed reading
# (docs/format.md: armour headers other than Hash): the cross-check counts
# it apart.
DOCUMENTED = [comment_header]
TEXT_EDIT = 'signed text lines edited'


def edited(rng, signed, extra, edits):
    """`signed` with the signed text edited (half the time) and then one or
    two edits of `edits` around it (at least one edit in all), and what
    was done."""
    said = []
    if rng.random() < 0.5:
        signed = random_edit(signed, rng)
        said.append(TEXT_EDIT)
    for edit in rng.sample(edits, rng.randint(0 if said else 1, 2)):
        signed, what = edit(rng, signed, extra)
        said.append(what)
    return signed, '; '.join(said)


def edited_archives(folder, keys, count, seed, documented=False):
    """A Mirror of `count` archives, each with its InRelease edited at
    random (with `seed`), and {archive name: what was edited}."""
    rng = random.Random(seed)
    mirror = Mirror(folder)
    release = release_text({LIST: PACKAGES}, time.time() - DAY)
    signed = keys.key.clearsign(release)
    extra = signature_block(keys.stranger.clearsign(release))
    edits, said = ARMOUR_EDITS + (DOCUMENTED if documented else []), {}
    for number in range(count):
        archive = mirror.archive('edit%03d' % number, keys.key.keyring)
        archive.put(LIST, PACKAGES)
        data, said[archive.name] = edited(rng, signed, extra, edits)
        archive.put('InRelease', data)
    return mirror, said
