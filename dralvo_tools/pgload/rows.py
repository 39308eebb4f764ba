"""The stanzas of one list as COPY text rows of the loader's tables, written
by the module's C++ writer (dralvo._copy_stanza) by the plan columns.py
gives: each named column takes its field where it keeps it exactly (and the
field leaves `fields`); the other fields go to `fields` (jsonb), or, when a
name or value is not text (not UTF-8, or holding a NUL byte), to
`raw_fields` (bytea, as its stanza lines). Every row starts with the
stanza's number: the list and the load are the staging table's defaults.

Making the rows in Python took most of a big list's load (1.3 s of the
1.4 s over bookworm's main amd64 Packages); the writer takes a tenth of it."""
import dralvo

from .columns import CHECKSUM_FIELDS, MAIN_COLUMNS, MAIN_TABLE, RELATION_FIELDS
from .schema import SORT_KEY

# The writer's conversion of each derived column, and the field it reads.
DERIVED = {'source': ('Source', 'source_name'), 'source_version': ('Source', 'source_version'),
           'date': ('Date', 'date'), 'valid_until': ('Valid-Until', 'date')}


def plan_columns(kind, language=''):
    """(field, conversion) of each column the writer fills, in order."""
    out = []
    for column in MAIN_COLUMNS[kind]:
        if column.convert == 'generated':
            continue
        if column.convert == 'derived':
            field, convert = DERIVED[column.name]
            out.append((field.encode('ascii'), convert))
        elif column.convert == 'description':
            out.append((('Description-%s' % (language or 'none')).encode('ascii'), 'text'))
        else:
            out.append((column.field, column.convert))
    return out


class StanzaRows(object):
    """Turns the stanzas of one list into rows, kept by the writer until
    taken; counts what it made. `version_type` is the schema's; with the
    sort key, each version column has its key beside it, and
    `refused_versions` counts versions dralvo refuses (their key NULL)."""

    def __init__(self, kind, version_type, language=''):
        self.kind = kind
        self.writer = dralvo._copy_writer(
            plan_columns(kind, language), RELATION_FIELDS[kind],
            [(field, digest) for field, digest in CHECKSUM_FIELDS[kind]],
            version_type == SORT_KEY)
        self.relation_error = []
        self.counts = (0, 0, 0, 0, 0)

    def add(self, stanza):
        dralvo._copy_stanza(self.writer, stanza)

    def take(self):
        """{table: COPY text} of the rows written since the last take; the
        refused values are kept for tables() (they are few)."""
        main, relation, files, errors, self.counts = dralvo._copy_take(self.writer)
        if errors:
            self.relation_error.append(errors)
        return {MAIN_TABLE[self.kind]: main, 'relation': relation, 'file': files}

    def tables(self):
        """{table: COPY text} of what is left: the rows not taken, and every
        refused value."""
        out = self.take()
        out['relation_error'] = b''.join(self.relation_error)
        return out

    stanzas = property(lambda self: self.counts[0])
    relations = property(lambda self: self.counts[1])
    files = property(lambda self: self.counts[2])
    relation_errors = property(lambda self: self.counts[3])
    refused_versions = property(lambda self: self.counts[4])
