"""Verifies lists the way a mirror or QA tool must before it trusts one:
the Release that lists it is signed by a key its source trusts and is
fresh, and the list's content has the SHA256 the signed Release gives;
.dsc files have the size and SHA256 their Sources entry gives. `dralvo
verify` (dralvo_tools/cli/verify.py) runs it, and docs/cli.md gives its
statuses.

Each file is read once, into memory: gpgv checks those bytes, dralvo
reads the same, and the hash is taken over what dralvo decompresses.
"""
from __future__ import print_function

import hashlib
import io
import json
import os
import shutil
import tempfile
import time

import dralvo

from . import signatures as release_signatures

# Statuses of a check that did not fail.
PASSED = ('OK', 'UNVERIFIED')
ORDER = ('OK', 'UNVERIFIED', 'MISMATCH', 'MISSING', 'UNSIGNED', 'BAD SIGNATURE', 'EXPIRED',
         'NOT YET VALID')
READ_ERRORS = (dralvo.ParseError, RuntimeError, ValueError, MemoryError)


class ReleaseCheck(object):
    """The verdict on one Release file: its status and why, and the SHA256
    table (name -> (digest, size)) of the text the verdict is about, or None
    where there is no text to trust (or none at all)."""

    def __init__(self, path, status, detail='', table=None):
        self.path, self.status, self.detail, self.table = path, status, detail, table


def read_file(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except (IOError, OSError):
        return None


def sha256_table(stanza):
    value = stanza.get(b'SHA256')
    if value is None:
        return {}
    return dict((entry.name, (entry.digest, entry.size))
                for entry in dralvo.parse_checksums(value, digest='sha256'))


def signed_stanza(text):
    """The one stanza of a Release text, or None."""
    stanzas = list(dralvo.Parser.from_buffer(text))
    return stanzas[0] if len(stanzas) == 1 else None


def check_release(target, config, workdir, now, max_future):
    path = target.release_file
    data = read_file(path)
    if data is None:
        return ReleaseCheck(path, 'MISSING', 'no InRelease or Release')
    detached = path == target.release
    try:
        ours = dralvo.Parser.from_buffer(data)
        our_stanzas = list(ours)
        our_text = ours.content.tobytes()
        signed = ours.signature is not None
    except READ_ERRORS as e:
        return ReleaseCheck(path, 'BAD SIGNATURE', 'dralvo refuses it: %s' % e)
    if len(our_stanzas) != 1:
        return ReleaseCheck(path, 'BAD SIGNATURE', '%d stanzas, not one' % len(our_stanzas))
    own_table = sha256_table(our_stanzas[0])
    if target.trusted is True:
        return ReleaseCheck(path, 'UNVERIFIED', 'trusted=yes', own_table)
    signature = read_file(target.release_gpg) if detached else None
    if not signed and signature is None:
        return ReleaseCheck(path, 'UNSIGNED', 'no signature', own_table)

    keyrings = release_signatures.keyrings_for(target.source, config, workdir)
    verdict = release_signatures.verify(keyrings, data, workdir, signature)
    if not verdict.good:
        return ReleaseCheck(path, 'BAD SIGNATURE', verdict.problem)
    # The text gpgv vouches for, read through dralvo, must be the text dralvo
    # reads in the file: never a second reading of the path, nor text beside
    # the signed one.
    if verdict.text != our_text:
        return ReleaseCheck(path, 'BAD SIGNATURE', 'the text gpgv verified is not the text dralvo reads')
    stanza = signed_stanza(verdict.text)
    if stanza is None or stanza != our_stanzas[0]:
        return ReleaseCheck(path, 'BAD SIGNATURE', 'the verified text reads otherwise')
    stale = release_signatures.freshness(stanza, now, max_future)
    if stale is not None:
        return ReleaseCheck(path, stale[0], stale[1], sha256_table(stanza))
    return ReleaseCheck(path, 'OK', 'signed by ' + ', '.join(verdict.keys), sha256_table(stanza))


def content_hash(parser):
    content = parser.content
    return hashlib.sha256(content).hexdigest().encode('ascii'), len(content)


def check_list(target, release, fields=None):
    """(status, detail, parser): the list's content against its Release's
    table; the parser (over the bytes hashed) for reading on, or None."""
    if release.table is None:
        return release.status, 'its Release: %s' % release.detail, None
    data = read_file(target.list_file)
    if data is None:
        return 'MISSING', 'cannot be read', None
    try:
        parser = dralvo.Parser.from_buffer(data, fields=fields)
        digest, size = content_hash(parser)
    except READ_ERRORS as e:
        return 'MISMATCH', 'dralvo refuses it: %s' % e, None
    if parser.signature is not None:
        # Its content would be the signed text, not the file the Release
        # hashes: armour around a list is no list.
        return 'MISMATCH', 'a clear-signed file, where the Release lists an index', None
    key = target.meta_key.encode('utf-8')
    entry = release.table.get(key)
    if entry is None:
        return 'MISSING', 'the Release lists no %s' % target.meta_key, None
    if (digest, size) != entry:
        return 'MISMATCH', '%s: sha256 %s, %d bytes; the Release says %s, %d bytes' % (
            target.meta_key, digest.decode(), size, entry[0].decode(), entry[1]), None
    return release.status, target.meta_key, parser


def dsc_entries(parser, status, index):
    """Adds the .dsc entries of a Sources list's stanzas to `index`:
    file name -> [(digest, size, status of the list)]."""
    for stanza in parser:
        value = stanza.get(b'Checksums-Sha256')
        if value is None:
            continue
        for entry in dralvo.parse_checksums(value, digest='sha256'):
            if entry.name.endswith(b'.dsc'):
                index.setdefault(entry.name, []).append((entry.digest, entry.size, status))


def check_dsc(path, index):
    data = read_file(path)
    if data is None:
        return 'MISSING', 'cannot be read'
    name = os.path.basename(path).encode('utf-8')
    entries = index.get(name)
    if not entries:
        return 'MISSING', 'no Sources entry names %s' % name.decode('utf-8')
    digest = hashlib.sha256(data).hexdigest().encode('ascii')
    for want, size, status in entries:
        if want == digest and size == len(data):
            return status, 'as its Sources entry'
    want, size, _ = entries[0]
    return 'MISMATCH', 'sha256 %s, %d bytes; its Sources entry says %s, %d bytes' % (
        digest.decode(), len(data), want.decode(), size)


class Report(object):
    def __init__(self, out):
        self.out, self.counts = out, {}

    def line(self, status, item, detail):
        self.counts[status] = self.counts.get(status, 0) + 1
        self.out.write('%-14s %s  %s\n' % (status, item, detail))

    def summary(self):
        total = sum(self.counts.values())
        parts = ['%d %s' % (self.counts[s], s) for s in ORDER if s in self.counts]
        self.out.write('%d items: %s\n' % (total, ', '.join(parts) or 'none'))
        return all(s in PASSED for s in self.counts)


def verify_all(config, targets, dsc_files, report, max_future):
    workdir = tempfile.mkdtemp(prefix='verify-lists-')
    try:
        now = time.time()
        releases = {}
        for target in targets:
            if target.base_uri not in releases:
                check = releases[target.base_uri] = check_release(target, config, workdir, now,
                                                                  max_future)
                report.line(check.status, check.path, check.detail)
        index = {}
        for target in targets:
            sources = dsc_files and target.created_by == 'Sources'
            status, detail, parser = check_list(target, releases[target.base_uri],
                                                [b'Checksums-Sha256'] if sources else None)
            report.line(status, target.list_file, detail)
            if sources and parser is not None:
                dsc_entries(parser, status, index)
        for path in dsc_files:
            status, detail = check_dsc(path, index)
            report.line(status, path, detail)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def corpus_inputs(folder):
    """(APT_CONFIG file, .dsc files) of a corpus fetched into `folder`."""
    with io.open(os.path.join(folder, 'corpus.json'), encoding='utf-8') as f:
        found = json.load(f)
    dscs = [s['dsc'] for s in found['sources']] + found['dsc_only']
    return found['apt_config'], [str(p) for p in dscs]
