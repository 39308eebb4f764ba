"""The loader's rows made in Python: the baseline bench/pg_rows_bench.py
times the module's writer (dralvo._copy_stanza) against, over the same
lists, refusing to time one that disagrees. It keeps the rules of
dralvo_tools/pgload/columns.py as the loader kept them before the writer
(a value is text when it is valid UTF-8 without a NUL byte; a named column
takes its field where it keeps it exactly; the rest goes to `fields` or,
not text, to `raw_fields`)."""
import email.utils
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

import dralvo  # noqa: E402

from dralvo_tools.pgload.columns import (CHECKSUM_FIELDS, MAIN_COLUMNS, MAIN_TABLE,  # noqa: E402
                                         RELATION_FIELDS)
from dralvo_tools.pgload.schema import SORT_KEY  # noqa: E402

NULL = b'\\N'
# Bytes that COPY's text format reads as syntax inside a column.
COPY_SPECIAL = re.compile(b'[\\\\\t\n\r]')
COPY_ESCAPES = {b'\\': b'\\\\', b'\t': b'\\t', b'\n': b'\\n', b'\r': b'\\r'}
# Control bytes that JSON must escape (the newline aside, handled on its own).
CONTROL_BUT_NEWLINE = bytes(bytearray(range(0x20))).replace(b'\n', b'')


def escape(value):
    """A bytes value as one COPY text column (the caller knows it is text)."""
    if COPY_SPECIAL.search(value) is None:
        return value
    return COPY_SPECIAL.sub(lambda m: COPY_ESCAPES[m.group()], value)


def is_text(value):
    """Whether the bytes can be a text or jsonb value unchanged."""
    if b'\0' in value:
        return False
    if value.isascii():
        return True
    try:
        value.decode('utf-8')
    except UnicodeDecodeError:
        return False
    return True


def bytea(value):
    """Raw bytes as a bytea column: hex form, escaped for COPY."""
    return b'\\\\x' + value.hex().encode('ascii')


def text_array(words):
    """A tuple of text words as a text[] column, every element quoted."""
    if not words:
        return b'{}'
    body = b'","'.join(words)
    if b'"' in body or b'\\' in body:
        body = b'","'.join(w.replace(b'\\', b'\\\\').replace(b'"', b'\\"') for w in words)
    return escape(b'{"' + body + b'"}')


def is_plain(value):
    """Whether the bytes are text that JSON escapes only for the newline, the
    quote and the backslash: valid UTF-8 without a control byte but the
    newline (so no NUL). A C-speed pass or two, no regular expression."""
    return len(value.translate(None, CONTROL_BUT_NEWLINE)) == len(value) and is_text(value)


def json_object(pairs, plain):
    """(key, value) byte pairs, all known to be text, as a jsonb column;
    `plain` says that no key or value holds a control byte but the newline.

    A plain stanza's JSON is made on the joined bytes with a handful of
    C-speed replaces (NUL and \\x01 hold the separators' places, as no value
    holds them); anything else goes through the json module."""
    if not pairs:
        return b'{}'
    if plain:
        body = b'\x01'.join(map(b'\x00'.join, pairs))
        body = (body.replace(b'\\', b'\\\\\\\\').replace(b'"', b'\\\\"')
                .replace(b'\n', b'\\\\n').replace(b'\x00', b'":"').replace(b'\x01', b'","'))
        return b'{"' + body + b'"}'
    decoded = dict((k.decode('utf-8'), v.decode('utf-8')) for k, v in pairs)
    encoded = json.dumps(decoded, ensure_ascii=False, separators=(',', ':'))
    # json leaves no raw tab, newline or carriage return: only its own
    # backslashes need doubling for COPY.
    return encoded.replace('\\', '\\\\').encode('utf-8')


def raw_fields(pairs):
    """Fields that cannot be text, as the stanza lines they came from
    (`Name: value`), for a bytea column; NULL when there are none."""
    if not pairs:
        return NULL
    return bytea(b''.join(k + b': ' + v + b'\n' for k, v in pairs))


def size_value(value):
    """A size that a bigint holds and gives back as written."""
    if value.isdigit() and len(value) <= 18 and (value[:1] != b'0' or value == b'0'):
        return value
    return None


def boolean_value(value):
    return {b'yes': b't', b'no': b'f'}.get(value)


def text_value(value):
    return value if is_text(value) else None


def date_value(value):
    """An RFC 2822 date (Release's Date and Valid-Until) as timestamptz."""
    try:
        parsed = email.utils.parsedate_to_datetime(value.decode('ascii'))
    except (TypeError, ValueError, UnicodeDecodeError, IndexError):
        return None
    if parsed is None or parsed.tzinfo is None:
        return None
    return parsed.isoformat().encode('ascii')


CONVERT = {'text': text_value, 'version': text_value, 'size': size_value, 'bool': boolean_value}


def source_of(stanza):
    """(source, source_version) of a binary package: `Source: name (version)`,
    or the package's own name and version where the field leaves them out."""
    value = stanza.get(b'Source')
    version = stanza.get(b'Version')
    version = version if version is not None and is_text(version) else None
    if value is None:
        name = stanza.get(b'Package')
        return (name if name is not None and is_text(name) else None), version
    if not is_text(value):
        return None, None
    name, _, rest = value.partition(b' (')
    if rest.endswith(b')'):
        return name, rest[:-1]
    return value, version


def version_key(version):
    """The sort key of a version (dralvo's), or None where dralvo refuses it."""
    if version is None:
        return None
    try:
        return dralvo.version_key(version)
    except ValueError:
        return None


class StanzaRows(object):
    """Turns the stanzas of one list into rows, kept per table as lists of
    COPY text lines; counts what it made. `version_type` is the schema's;
    with the sort key, each version column has its key beside it, and
    `refused_versions` counts versions dralvo refuses (their key NULL)."""

    def __init__(self, kind, version_type, language=''):
        self.kind = kind
        self.keys = version_type == SORT_KEY
        self.columns = MAIN_COLUMNS[kind]
        self.description = ('Description-' + language).encode('ascii') if language else None
        self.relation_fields = RELATION_FIELDS[kind]
        self.checksum_fields = CHECKSUM_FIELDS[kind]
        self.main = []
        self.relation = []
        self.relation_error = []
        self.file = []
        self.stanzas = 0
        self.relations = 0
        self.files = 0
        self.refused_versions = 0
        # A list repeats its relation values: each is parsed and formatted
        # once, as rows with a NUL where the owner's columns go.
        self.relation_memo = {}

    def add(self, stanza):
        """Adds the rows of one stanza (a dict the caller gives up)."""
        number = self.stanzas
        self.stanzas += 1
        owner = b'%d\t' % number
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
        columns = self.named_columns(stanza)
        for k, _ in raw:
            stanza.pop(k, None)
        columns.append(json_object(list(stanza.items()), plain))
        columns.append(raw_fields(raw))
        self.main.append(owner + b'\t'.join([NULL if c is None else c for c in columns]) + b'\n')

    def named_columns(self, stanza):
        """The named columns in order, as COPY text; takes the fields they
        hold exactly out of `stanza`."""
        out = []
        # Derived from fields that the columns before take out.
        derived = source_of(stanza) if self.kind == 'Packages' else None
        for column in self.columns:
            convert = column.convert
            if convert == 'generated':
                continue
            if convert == 'derived':
                if column.name == 'source':
                    value = derived[0]
                elif column.name == 'source_version':
                    value = derived[1]
                else:
                    field = b'Date' if column.name == 'date' else b'Valid-Until'
                    value = date_value(stanza.get(field, b''))
            elif convert == 'description':
                field = self.description
                value = stanza.get(field) if field else None
                if value is not None and is_text(value):
                    del stanza[field]
                else:
                    value = None
            else:
                value = stanza.get(column.field)
                if value is not None:
                    value = CONVERT[convert](value)
                    if value is not None:
                        del stanza[column.field]
            out.append(None if value is None else escape(value))
            if self.keys and column.sql_type == 'VERSION':
                out.append(self.key_column(value))
        return out

    def key_column(self, version):
        if version is None:
            return None
        key = version_key(version)
        if key is None:
            self.refused_versions += 1
            return None
        return bytea(key)

    def derive(self, name, stanza, derived):
        if name == 'source':
            return source_of(stanza)
        if name == 'source_version':
            return derived[1] if derived else None
        if name == 'date':
            return date_value(stanza.get(b'Date', b''))
        if name == 'valid_until':
            return date_value(stanza.get(b'Valid-Until', b''))
        raise ValueError(name)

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

    def format_relations(self, value):
        """(rows, alternatives, error): rows with NUL in place of the owner."""
        if not is_text(value):
            return None, 0, b'not valid UTF-8, or holds a NUL byte'
        try:
            groups = dralvo.parse_relations(value)
        except ValueError as e:
            return None, 0, escape(str(e).encode('utf-8', 'backslashreplace'))
        rows = []
        for g, group in enumerate(groups):
            for a, (name, archqual, op, version, arches, profiles) in enumerate(group):
                name, archqual, op, version = map(escape, (name, archqual, op, version))
                columns = [b'\0%d' % g, b'%d' % a, name, archqual or NULL, op or NULL,
                           version or NULL]
                if self.keys:
                    columns.append(self.key_column(version) if version else NULL)
                columns.append(text_array(arches) if arches else b'{}')
                columns.append(text_array([b' '.join(p) for p in profiles]) if profiles
                               else b'{}')
                rows.append(b'\t'.join(columns) + b'\n')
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
        self.file.extend(b'%s%s\t%d\t%s\n' % (prefix, escape(e.digest), e.size, escape(e.name))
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
