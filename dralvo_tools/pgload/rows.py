"""One stanza of a list as COPY text rows of the loader's tables.

A named column holds a field's value only where it keeps it exactly (text,
a plain decimal size, yes/no); such a field leaves `fields`. Every other
field goes to `fields` (jsonb), or, when its name or value is not text
(not UTF-8, or holding a NUL byte), to `raw_fields` (bytea, as its stanza
line). `source` and `source_version` are derived: `Source` stays in
`fields`."""
import email.utils

import dralvo

from .copy_text import (COPY_SPECIAL, NULL, bytea, escape, is_plain, is_text, json_object,
                        raw_fields, text_array)

RELATION_FIELDS = {
    'Packages': (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances',
                 b'Breaks', b'Conflicts', b'Replaces', b'Provides', b'Built-Using',
                 b'Static-Built-Using'),
    'Sources': (b'Build-Depends', b'Build-Depends-Indep', b'Build-Depends-Arch',
                b'Build-Conflicts', b'Build-Conflicts-Indep', b'Build-Conflicts-Arch'),
    'Release': (),
}
CHECKSUM_FIELDS = {
    'Packages': (),
    'Sources': ((b'Files', 'md5'), (b'Checksums-Sha256', 'sha256')),
    'Release': ((b'SHA256', 'sha256'),),
}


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


def taken(stanza, field, convert):
    """The column of a field whose conversion keeps it exactly (None when it
    cannot): the field then leaves `fields`."""
    value = stanza.get(field)
    if value is None:
        return None
    converted = convert(value)
    if converted is not None:
        del stanza[field]
    return converted


def package_columns(stanza):
    pop = stanza.pop
    source, source_version = source_columns(stanza, stanza.get(b'Version'))
    return [pop(b'Package', None), pop(b'Version', None), pop(b'Architecture', None),
            source, source_version, pop(b'Section', None), pop(b'Priority', None),
            taken(stanza, b'Size', size_value), pop(b'SHA256', None),
            pop(b'Multi-Arch', None), taken(stanza, b'Essential', boolean_value)]


def source_package_columns(stanza):
    pop = stanza.pop
    return [pop(b'Package', None), pop(b'Version', None), pop(b'Maintainer', None),
            pop(b'Format', None), pop(b'Directory', None)]


def release_columns(stanza):
    """Date and Valid-Until are derived: they stay in `fields` as written."""
    pop, get = stanza.pop, stanza.get
    return [pop(b'Origin', None), pop(b'Label', None), pop(b'Suite', None),
            pop(b'Codename', None), pop(b'Version', None),
            date_value(get(b'Date', b'')), date_value(get(b'Valid-Until', b''))]


# The named columns of each kind's table, in the schema's order.
NAMED_COLUMNS = {'Packages': package_columns, 'Sources': source_package_columns,
                 'Release': release_columns}

# A relation row from the group's number on; NUL stands for the owner.
RELATION_ROW = b'\0%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n'
MAIN_TABLE = {'Packages': 'package', 'Sources': 'source', 'Release': 'release'}


def source_columns(stanza, version):
    """(source, source_version) of a binary package: `Source: name (version)`,
    or the package's own name and version where the field leaves them out."""
    value = stanza.get(b'Source')
    if value is None:
        return stanza.get(b'Package'), version
    if not is_text(value):
        return None, None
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
        self.named_columns = NAMED_COLUMNS[kind]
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
        """Adds the rows of one stanza (a dict the caller gives up)."""
        number = self.stanzas
        self.stanzas += 1
        owner = self.list_id + b'\t%d\t' % number
        for name in self.relation_fields:
            value = stanza.get(name)
            if value is not None:
                self.add_relations(owner, name, value)
        for name, digest in self.checksum_fields:
            value = stanza.get(name)
            if value is not None:
                self.add_files(owner, name, value, digest)
        joined = b''.join(stanza) + b''.join(stanza.values())
        plain = is_plain(joined)
        if plain or is_text(joined):
            raw = ()
        else:
            raw = [(k, v) for k, v in stanza.items() if not (is_text(k) and is_text(v))]
            for k, _ in raw:
                del stanza[k]
        self.main.append(owner + self.main_columns(stanza, raw, plain) + b'\n')

    def main_columns(self, stanza, raw, plain):
        """The columns after the owner's; takes the fields they hold exactly
        out of `stanza`, and puts what is left in `fields`."""
        columns = self.named_columns(stanza)
        if COPY_SPECIAL.search(b''.join(filter(None, columns))):
            columns = [None if c is None else escape(c) for c in columns]
        columns.append(json_object(list(stanza.items()), plain))
        columns.append(raw_fields(raw))
        return b'\t'.join([NULL if c is None else c for c in columns])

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
        for quote in (False, True):
            rows = []
            for g, group in enumerate(groups):
                for a, (name, archqual, op, version, arches, profiles) in enumerate(group):
                    if quote:
                        name, archqual, op, version = map(escape, (name, archqual, op, version))
                    rows.append(RELATION_ROW % (
                        g, a, name, archqual, op, version,
                        text_array(arches) if arches else b'{}',
                        text_array([b' '.join(p) for p in profiles]) if profiles else b'{}'))
            text = b''.join(rows)
            # The reader's grammar leaves no COPY syntax in a name or version:
            # checked once on the whole text, escaped one by one otherwise.
            if quote or (text.count(b'\t') == 7 * len(rows) and text.count(b'\n') == len(rows)
                         and b'\\' not in text and b'\r' not in text):
                return text, len(rows), None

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
        # A digest is hex, and the table's own tabs and newlines separate: a
        # backslash or a carriage return is all a name can hold that COPY
        # reads as syntax.
        if b'\\' in value or b'\r' in value:
            self.file.extend(b'%s%s\t%d\t%s\n' % (prefix, escape(e.digest), e.size,
                                                   escape(e.name)) for e in entries)
        else:
            self.file.extend(b'%s%s\t%d\t%s\n' % (prefix, e.digest, e.size, e.name)
                             for e in entries)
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
