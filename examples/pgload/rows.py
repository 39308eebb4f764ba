"""One stanza of a list as COPY text rows of the loader's tables.

A named column holds a field's value only where it keeps it exactly (text,
a plain decimal size, yes/no); such a field leaves `fields`. Every other
field goes to `fields` (jsonb), or, when its name or value is not text
(not UTF-8, or holding a NUL byte), to `raw_fields` (bytea, as its stanza
line). `source` and `source_version` are derived: `Source` stays in
`fields`."""
import email.utils

import dralvo

from .copy_text import (NULL, bytea, escape, has_control, is_text, json_object, raw_fields,
                        text_array)

RELATION_FIELDS = {
    'Packages': (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances',
                 b'Breaks', b'Conflicts', b'Replaces', b'Provides', b'Built-Using',
                 b'Static-Built-Using'),
    'Sources': (b'Build-Depends', b'Build-Depends-Indep', b'Build-Depends-Arch',
                b'Build-Conflicts', b'Build-Conflicts-Indep', b'Build-Conflicts-Arch',
                b'Testsuite-Triggers'),
    'Release': (),
}
CHECKSUM_FIELDS = {
    'Packages': (),
    'Sources': ((b'Files', 'md5'), (b'Checksums-Sha256', 'sha256')),
    'Release': ((b'SHA256', 'sha256'),),
}


def text_value(value):
    return escape(value)


def size_value(value):
    """A size that a bigint holds and gives back as written."""
    if value.isdigit() and len(value) <= 18 and (value[:1] != b'0' or value == b'0'):
        return value
    return None


def boolean_value(value):
    return {b'yes': b't', b'no': b'f'}.get(value)


def date_value(value):
    """An RFC 2822 date (Release's Date and Valid-Until) as timestamptz;
    derived, so the field also stays in `fields`."""
    try:
        parsed = email.utils.parsedate_to_datetime(value.decode('ascii'))
    except (TypeError, ValueError, UnicodeDecodeError, IndexError):
        return None
    if parsed is None or parsed.tzinfo is None:
        return None
    return parsed.isoformat().encode('ascii')


# (column, field, conversion, exact): an exact column takes the field out of
# `fields`; a conversion gives the column's COPY text, or None for NULL.
NAMED = {
    'Packages': [
        ('name', b'Package', text_value, True), ('version', b'Version', text_value, True),
        ('architecture', b'Architecture', text_value, True),
        ('source', None, None, False), ('source_version', None, None, False),
        ('section', b'Section', text_value, True), ('priority', b'Priority', text_value, True),
        ('size', b'Size', size_value, True), ('sha256', b'SHA256', text_value, True),
        ('multi_arch', b'Multi-Arch', text_value, True),
        ('essential', b'Essential', boolean_value, True),
    ],
    'Sources': [
        ('name', b'Package', text_value, True), ('version', b'Version', text_value, True),
        ('maintainer', b'Maintainer', text_value, True),
        ('format', b'Format', text_value, True), ('directory', b'Directory', text_value, True),
    ],
    'Release': [
        ('origin', b'Origin', text_value, True), ('label', b'Label', text_value, True),
        ('suite', b'Suite', text_value, True), ('codename', b'Codename', text_value, True),
        ('version', b'Version', text_value, True), ('date', b'Date', date_value, False),
        ('valid_until', b'Valid-Until', date_value, False),
    ],
}
MAIN_TABLE = {'Packages': 'package', 'Sources': 'source', 'Release': 'release'}


def source_columns(stanza, version):
    """(source, source_version) of a binary package: `Source: name (version)`,
    or the package's own name and version where the field leaves them out."""
    value = stanza.get(b'Source')
    if value is None:
        return stanza.get(b'Package'), version
    name, _, rest = value.partition(b' (')
    if rest.endswith(b')'):
        return name, rest[:-1]
    return value, version


class StanzaRows(object):
    """Turns the stanzas of one list into rows, kept per table as lists of
    COPY text lines; counts what it made."""

    def __init__(self, kind, list_id):
        self.kind = kind
        self.list_id = b'%d' % list_id
        self.named = NAMED[kind]
        self.relation_fields = RELATION_FIELDS[kind]
        self.checksum_fields = CHECKSUM_FIELDS[kind]
        self.main = []
        self.relation = []
        self.relation_error = []
        self.file = []
        self.stanzas = 0
        self.relations = 0
        self.files = 0
        # A list repeats its relation values: each is parsed and formatted
        # once, as rows with a NUL where the owner's columns go.
        self.relation_memo = {}

    def add(self, stanza):
        number = self.stanzas
        self.stanzas += 1
        owner = self.list_id + b'\t%d\t' % number
        pairs = stanza.items()
        joined = b''.join(stanza) + b''.join(stanza.values())
        if is_text(joined):
            plain = not has_control(joined)
            bad = ()
        else:
            plain = False
            bad = [k for k, v in pairs if not (is_text(k) and is_text(v))]
        self.main.append(owner + self.main_columns(stanza, bad, plain) + b'\n')
        for name in self.relation_fields:
            value = stanza.get(name)
            if value is not None:
                self.add_relations(owner, name, value)
        for name, digest in self.checksum_fields:
            value = stanza.get(name)
            if value is not None:
                self.add_files(owner, name, value, digest)

    def main_columns(self, stanza, bad, plain):
        rest = dict(stanza)
        raw = [(k, rest.pop(k)) for k in bad]
        columns = []
        for column, field, convert, exact in self.named:
            if field is None:
                columns.append(None)     # the derived source columns, below
                continue
            value = rest.get(field)
            converted = None if value is None else convert(value)
            if converted is not None and exact:
                del rest[field]
            columns.append(converted)
        if self.kind == 'Packages':
            source, version = source_columns(stanza, stanza.get(b'Version'))
            columns[3:5] = [None if v is None or bad and not is_text(v) else escape(v)
                            for v in (source, version)]
        columns.append(json_object(list(rest.items()), plain))
        columns.append(raw_fields(raw))
        return b'\t'.join(NULL if c is None else c for c in columns)

    def add_relations(self, owner, field, value):
        memo = self.relation_memo.get(value)
        if memo is None:
            memo = self.relation_memo[value] = self.format_relations(value)
        rows, count, error = memo
        prefix = owner + field + b'\t'
        if error is not None:
            self.relation_error.append(prefix + bytea(value) + b'\t' + error + b'\n')
            return
        self.relation.append(rows.replace(b'\0', prefix))
        self.relations += count

    @staticmethod
    def format_relations(value):
        """(rows, alternatives, error): rows with NUL in place of the owner."""
        if not is_text(value):
            return None, 0, b'not valid UTF-8, or holds a NUL byte'
        try:
            groups = dralvo.parse_relations(value)
        except ValueError as e:
            return None, 0, escape(str(e).encode('utf-8', 'backslashreplace'))
        rows = []
        for g, group in enumerate(groups):
            for a, r in enumerate(group):
                rows.append(b'\0%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n' % (
                    g, a, escape(r.name), escape(r.archqual), escape(r.op),
                    escape(r.version), text_array(r.arches),
                    text_array([b' '.join(p) for p in r.profiles])))
        return b''.join(rows), len(rows), None

    def add_files(self, owner, field, value, digest):
        prefix = owner + field + b'\t'
        try:
            if not is_text(value):
                raise ValueError('not valid UTF-8, or holds a NUL byte')
            entries = dralvo.parse_checksums(value, digest)
        except ValueError as e:
            self.relation_error.append(prefix + bytea(value) + b'\t' + escape(
                str(e).encode('utf-8', 'backslashreplace')) + b'\n')
            return
        for e in entries:
            self.file.append(b'%s%s\t%d\t%s\n' % (prefix, escape(e.digest), e.size,
                                                  escape(e.name)))
        self.files += len(entries)

    def tables(self):
        """{table: COPY text} of the tables this kind of list fills."""
        out = {MAIN_TABLE[self.kind]: b''.join(self.main),
               'relation_error': b''.join(self.relation_error)}
        if self.relation_fields:
            out['relation'] = b''.join(self.relation)
        if self.checksum_fields:
            out['file'] = b''.join(self.file)
        return out
