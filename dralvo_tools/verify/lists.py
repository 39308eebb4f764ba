"""Verifies lists the way a mirror or QA tool must before it trusts one,
and judges as apt judges: the Release that lists it is signed by a key its
source trusts (apt's armour rules, then gpgv's signatures judged by apt's
rules) and fresh by apt's options, and the list's content has the digest
the signed Release gives, under a name apt reads it by; .dsc files have
the size and SHA256 their Sources entry gives. Where apt has words for a
verdict, the detail gives them, and apt's warnings go with their item.
`dralvo verify` (dralvo_tools/cli/verify.py) runs it, and docs/cli.md gives
its statuses.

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

from .releases import READ_ERRORS, check_release, read_file
from .tables import value_of

# Statuses of a check that did not fail.
PASSED = ('OK', 'UNVERIFIED')
ORDER = ('OK', 'UNVERIFIED', 'MISMATCH', 'MALFORMED', 'MISSING', 'UNSIGNED', 'BAD SIGNATURE',
         'EXPIRED', 'NOT YET VALID')

# What apt reads a list kept under each name with (by the name, not the
# bytes), and the magic numbers that format starts with; zstd and lz4 also
# read a stream that starts with a skippable frame. gzip reads plain text
# too (zlib passes it through), so a plain list under a .gz name is read.
KEPT_FORMATS = {'.gz': ('gzip', (b'\x1f\x8b',)), '.xz': ('xz', (b'\xfd7zXZ\x00',)),
                '.zst': ('zstd', (b'\x28\xb5\x2f\xfd',)), '.lz4': ('lz4', (b'\x04\x22\x4d\x18',)),
                '.bz2': ('bzip2', (b'BZh',)), '.lzma': ('lzma', (b'\x5d\x00\x00',))}
SKIPPABLE_FRAME = (0x184D2A50, 0x184D2A5F)


def skippable_frame(data):
    if len(data) < 4:
        return False
    magic = sum(byte << (8 * i) for i, byte in enumerate(bytearray(data[:4])))
    return SKIPPABLE_FRAME[0] <= magic <= SKIPPABLE_FRAME[1]


def kept_format_problem(path, data, content):
    """Why apt cannot read the list kept at `path`, whose bytes are `data`
    and whose decompressed content (as dralvo recognises it) is `content`:
    compressed bytes under a plain name, or bytes of another format than
    the name's. None where apt reads what dralvo reads."""
    suffix = os.path.splitext(path)[1]
    # dralvo decompresses by the magic at the start: content that starts as
    # the file does, at the same length, was read as it stands.
    compressed = len(content) != len(data) or content[:64].tobytes() != data[:64]
    if suffix not in KEPT_FORMATS:
        if compressed:
            return 'kept under a plain name, but its bytes are compressed: apt reads them as text'
        return None
    name, magics = KEPT_FORMATS[suffix]
    if suffix == '.gz' and not compressed:
        return None
    if data.startswith(magics) or (name in ('zstd', 'lz4') and skippable_frame(data)):
        return None
    return 'kept as %s (%s), but its bytes are not %s data: apt cannot read it' % (
        suffix, name, name)


def content_hash(parser, digest):
    content = parser.content
    return hashlib.new(digest, content).hexdigest().encode('ascii'), len(content)


def check_list(target, release, fields=None):
    """(status, detail, parser): the list's content against its Release's
    table; the parser (over the bytes hashed) for reading on, or None."""
    if release.table is None:
        return release.status, 'its Release: %s' % release.detail, None
    data = read_file(target.list_file)
    if data is None:
        return 'MISSING', 'cannot be read', None
    table = release.table
    try:
        parser = dralvo.Parser.from_buffer(data, fields=fields)
        digest, size = content_hash(parser, table.digest)
        unreadable = kept_format_problem(target.list_file, data, parser.content)
    except READ_ERRORS as e:
        return 'MISMATCH', 'dralvo refuses it: %s' % e, None
    if parser.signature is not None:
        # Its content would be the signed text, not the file the Release
        # hashes: armour around a list is no list.
        return 'MISMATCH', 'a clear-signed file, where the Release lists an index', None
    if unreadable:
        return 'MISMATCH', unreadable, None
    entry = table.entries.get(target.meta_key.encode('utf-8'))
    if entry is None:
        return 'MISSING', 'the Release lists no %s' % target.meta_key, None
    if (digest, size) != entry:
        return 'MISMATCH', 'Hash Sum mismatch: %s: %s %s, %d bytes; the Release says %s, %d bytes' % (
            target.meta_key, table.digest, digest.decode(), size,
            entry[0].decode('ascii', 'replace'), entry[1]), None
    return release.status, target.meta_key, parser


def dsc_entries(parser, status, index):
    """Adds the .dsc entries of a Sources list's stanzas to `index`:
    file name -> [(digest, size, status of the list)]. Returns the
    problems of the tables it cannot read: (count, the first's words)."""
    broken, first = 0, None
    for number, stanza in enumerate(parser, 1):
        value = value_of(stanza, 'Checksums-Sha256')
        if value is None:
            continue
        try:
            entries = dralvo.parse_checksums(value, digest='sha256')
        except ValueError as e:
            broken += 1
            first = first or 'stanza %d (%s): Checksums-Sha256: %s' % (
                number, (value_of(stanza, 'Package') or b'?').decode('utf-8', 'replace'), e)
            continue
        for entry in entries:
            if entry.name.endswith(b'.dsc'):
                index.setdefault(entry.name, []).append((entry.digest, entry.size, status))
    return broken, first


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
    """The verdicts as text: a line per item, each of apt's warnings about
    it on a WARNING line of its own after it, and a summary."""

    def __init__(self, out):
        self.out, self.counts, self.warnings = out, {}, 0

    def line(self, status, item, detail, warnings=()):
        self.counts[status] = self.counts.get(status, 0) + 1
        self.out.write('%-14s %s  %s\n' % (status, item, detail))
        for warning in warnings:
            self.warnings += 1
            self.out.write('%-14s %s  %s\n' % ('WARNING', item, warning))

    def summary(self):
        total = sum(self.counts.values())
        parts = ['%d %s' % (self.counts[s], s) for s in ORDER if s in self.counts]
        warned = '; %d warning%s' % (self.warnings, 's' if self.warnings > 1 else '') \
            if self.warnings else ''
        self.out.write('%d items: %s%s\n' % (total, ', '.join(parts) or 'none', warned))
        return all(s in PASSED for s in self.counts)


def verify_all(config, targets, dsc_files, report, max_future=None):
    """Verifies each source's Release, then each list, then each .dsc,
    reporting each as it goes; `max_future` (seconds), where given, in
    place of apt's Acquire::Max-FutureTime."""
    workdir = tempfile.mkdtemp(prefix='verify-lists-')
    try:
        now = time.time()
        releases = {}
        for target in targets:
            if target.base_uri not in releases:
                check = releases[target.base_uri] = check_release(target, config, workdir, now,
                                                                  max_future)
                report.line(check.status, check.path, check.detail, check.warnings)
                for status, detail in check.findings:
                    report.line(status, check.path, detail)
        index = {}
        for target in targets:
            sources = dsc_files and target.created_by == 'Sources'
            status, detail, parser = check_list(target, releases[target.base_uri],
                                                [b'Checksums-Sha256', b'Package'] if sources
                                                else None)
            report.line(status, target.list_file, detail)
            if sources and parser is not None:
                broken, first = dsc_entries(parser, status, index)
                if broken:
                    report.line('MALFORMED', target.list_file, '%d stanza%s with a table it '
                                'cannot read; the first: %s' % (broken, 's' if broken > 1 else '',
                                                                first))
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
