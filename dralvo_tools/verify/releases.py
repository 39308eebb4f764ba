"""The verdict on a source's Release file, as apt gives it: apt's armour
rules, gpgv's signatures judged as apt judges them, the text gpgv verified
read by dralvo, the dates by apt's options, the checksum tables as apt
reads them, and apt's warnings (a Date it cannot read, another
distribution). A source marked trusted=yes is not verified, but apt still
refuses its stale or unreadable Release. Python 2.7 and 3.
"""
import dralvo

from . import armour
from . import signatures as release_signatures
from .freshness import freshness
from .release_info import description, distribution_warning
from .tables import release_table

READ_ERRORS = (dralvo.ParseError, RuntimeError, ValueError, MemoryError)


class ReleaseCheck(object):
    """The verdict on one Release file: its status and why (`detail`), apt's
    `warnings`, more failing lines of its own (`findings`: (status,
    detail)), and the tables.Table of the text the verdict is about, or
    None where there is no text to trust (or none at all)."""

    def __init__(self, path, status, detail='', table=None, warnings=(), findings=()):
        self.path, self.status, self.detail, self.table = path, status, detail, table
        self.warnings, self.findings = list(warnings), list(findings)


def read_file(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except (IOError, OSError):
        return None


def armour_problem(data, signature, path, signature_path):
    """(status, detail) where apt refuses the signed file before gpgv, or None."""
    if signature_path is not None:
        problem = armour.detached_problem(signature, signature_path)
    elif armour.SIGNED_MESSAGE not in data:
        return 'UNSIGNED', None
    else:
        problem = armour.clear_signed_problem(data, path)
    return None if problem is None else ('BAD SIGNATURE', problem)


def dralvo_reading(data):
    """(the one stanza of a Release as dralvo reads it, None), or (None,
    a ReleaseCheck's (status, detail)) where it refuses it."""
    try:
        stanzas = list(dralvo.Parser.from_buffer(data))
    except READ_ERRORS as e:
        return None, ('BAD SIGNATURE', 'dralvo refuses it: %s' % e)
    if len(stanzas) != 1:
        return None, ('BAD SIGNATURE', '%d stanzas, not one' % len(stanzas))
    return stanzas[0], None


def signed_stanza(target, config, workdir, data, signature, stanza):
    """(stanza gpgv vouches for, gpgv's Verification) or (None, (status,
    detail)). An InRelease is checked as apt checks it: its message, split
    off as apt splits it, against its signature blocks."""
    if signature is None:
        split = armour.split(data)
        data, signature = split.message, split.signature
    keyrings = release_signatures.keyrings_for(target.source, config, workdir)
    verdict = release_signatures.verify(keyrings, data, signature, workdir, config)
    if not verdict.good:
        return None, ('BAD SIGNATURE', armour.one_line(verdict.problem))
    # The text gpgv vouches for, read through dralvo, must give the stanza
    # dralvo reads in the file: never a second reading of the path, nor
    # text beside the signed one.
    verified, problem = dralvo_reading(verdict.text)
    if problem is not None or verified != stanza:
        return None, ('BAD SIGNATURE', 'the text gpgv verified is not the text dralvo reads')
    return verified, verdict


def check_release(target, config, workdir, now, max_future=None):
    path = target.release_file
    data = read_file(path)
    if data is None:
        return ReleaseCheck(path, 'MISSING', 'no InRelease or Release')
    detached = path == target.release
    kind = 'Release' if detached else 'InRelease'
    signature_path = target.release_gpg if detached else None
    signature = read_file(signature_path) if detached else None
    trusted = target.trusted is True
    unsigned = "The repository '%s' is not signed." % description(target.source, kind)
    if not trusted:
        if detached and signature is None:
            return ReleaseCheck(path, 'UNSIGNED', unsigned)
        refused = armour_problem(data, signature, path, signature_path)
        if refused is not None:
            return ReleaseCheck(path, refused[0], refused[1] or unsigned)
    stanza, problem = dralvo_reading(data)
    if problem is not None:
        return ReleaseCheck(path, *problem)
    warnings, status = [], 'UNVERIFIED'
    if not trusted:
        stanza, verdict = signed_stanza(target, config, workdir, data, signature, stanza)
        if stanza is None:
            return ReleaseCheck(path, *verdict)
        warnings, status = verdict.warnings, 'OK'
        detail = 'signed by ' + ', '.join(verdict.keys)
    else:
        detail = 'trusted=yes'
    fresh = freshness(stanza, target.source.options, config, now, target.base_uri + kind, path,
                      max_future)
    warnings = fresh.warnings + warnings
    other = distribution_warning(stanza, target.source, kind)
    if other:
        warnings.append(other)
    table = release_table(stanza, path)
    findings = [('MALFORMED', table.problem)] if table.problem else []
    # apt reads the tables, then the dates; a Release it cannot read is weak.
    weak = "The repository '%s' provides only weak security information." % description(
        target.source, kind)
    if table.refusal:
        return ReleaseCheck(path, 'MALFORMED' if table.problem else 'MISSING',
                            '%s (%s)' % (weak, table.refusal), None, warnings)
    if fresh.unreadable:
        return ReleaseCheck(path, fresh.status, '%s (%s)' % (weak, fresh.detail), None, warnings)
    if fresh.status:
        return ReleaseCheck(path, fresh.status, fresh.detail, table, warnings, findings)
    return ReleaseCheck(path, status, detail, table, warnings, findings)
