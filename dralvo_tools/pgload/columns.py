"""The columns of each table, where their values come from and how.

One place for both sides: the schema makes its tables from these lists, and
the rows are built in their order. A named column takes a field's value
where it keeps it exactly, and the field then leaves `fields`:

  text     the value as written (valid UTF-8 without a NUL byte)
  version  the same, typed debversion (or text with a sort key beside it)
  size     a plain decimal that a bigint holds and gives back as written
  bool     yes or no

A derived column (`source`, `source_version`, a Release's dates) is computed
from a field that stays in `fields` as written. A generated column is
computed by the server from other columns (SQL in `GENERATED`), so a load
and an upgrade from an older schema compute it alike."""


class Column(object):
    """One column: its name, its SQL type, and the field it takes (None for
    a derived or generated one) with the conversion."""

    def __init__(self, name, sql_type, field=None, convert='text', generated=None):
        self.name, self.sql_type, self.field = name, sql_type, field
        self.convert, self.generated = convert, generated

    @property
    def is_version(self):
        return self.convert == 'version'


def named(name, field, convert='text'):
    sql_type = {'text': 'text', 'version': 'VERSION', 'size': 'bigint',
                'bool': 'boolean'}[convert]
    return Column(name, sql_type, field.encode('ascii'), convert)


def derived(name, sql_type):
    return Column(name, sql_type, None, 'derived')


def generated(name, expression):
    return Column(name, 'text', None, 'generated', expression)


# A person as Debian writes one, `Name <email>`: the server splits the
# value the column holds.
PERSON_NAME = "dralvo.person_name(%s)"
PERSON_EMAIL = "dralvo.person_email(%s)"

VCS = ('Arch', 'Bzr', 'Cvs', 'Darcs', 'Git', 'Hg', 'Mtn', 'Svn')

# The columns of each kind's main table after (list_id, stanza), before
# (fields, raw_fields).
MAIN_COLUMNS = {
    'Packages': [
        named('name', 'Package'), named('version', 'Version', 'version'),
        named('architecture', 'Architecture'),
        derived('source', 'text'), derived('source_version', 'VERSION'),
        named('section', 'Section'), named('priority', 'Priority'),
        named('size', 'Size', 'size'), named('installed_size', 'Installed-Size', 'size'),
        named('filename', 'Filename'), named('md5sum', 'MD5sum'), named('sha256', 'SHA256'),
        named('maintainer', 'Maintainer'),
        generated('maintainer_name', PERSON_NAME % 'maintainer'),
        generated('maintainer_email', PERSON_EMAIL % 'maintainer'),
        named('homepage', 'Homepage'), named('description', 'Description'),
        named('description_md5', 'Description-md5'), named('tag', 'Tag'),
        named('multi_arch', 'Multi-Arch'), named('essential', 'Essential', 'bool'),
    ],
    'Sources': [
        named('name', 'Package'), named('version', 'Version', 'version'),
        named('maintainer', 'Maintainer'),
        generated('maintainer_name', PERSON_NAME % 'maintainer'),
        generated('maintainer_email', PERSON_EMAIL % 'maintainer'),
        named('uploaders', 'Uploaders'), named('binaries', 'Binary'),
        named('architecture', 'Architecture'), named('format', 'Format'),
        named('directory', 'Directory'), named('section', 'Section'),
        named('priority', 'Priority'), named('standards_version', 'Standards-Version'),
        named('homepage', 'Homepage'), named('testsuite', 'Testsuite'),
        named('vcs_browser', 'Vcs-Browser'),
    ] + [named('vcs_' + v.lower(), 'Vcs-' + v) for v in VCS] + [
        generated('vcs_type', 'CASE %s END' % ' '.join(
            "WHEN vcs_%s IS NOT NULL THEN '%s'" % (v.lower(), v) for v in VCS)),
        generated('vcs_url', 'COALESCE(%s)' % ', '.join('vcs_' + v.lower() for v in VCS)),
    ],
    'Translation': [
        named('name', 'Package'), named('description_md5', 'Description-md5'),
        # The field is Description-LANG, LANG the list's language.
        Column('description', 'text', None, 'description'),
    ],
    'Release': [
        named('origin', 'Origin'), named('label', 'Label'), named('suite', 'Suite'),
        named('codename', 'Codename'), named('version', 'Version'),
        derived('date', 'timestamptz'), derived('valid_until', 'timestamptz'),
    ],
}

MAIN_TABLE = {'Packages': 'package', 'Sources': 'source', 'Translation': 'translation',
              'Release': 'release'}

# The fields whose values become relation rows, and the checksum tables
# whose entries become file rows (with their digest).
RELATION_FIELDS = {
    'Packages': (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances',
                 b'Breaks', b'Conflicts', b'Replaces', b'Provides', b'Built-Using',
                 b'Static-Built-Using'),
    'Sources': (b'Build-Depends', b'Build-Depends-Indep', b'Build-Depends-Arch',
                b'Build-Conflicts', b'Build-Conflicts-Indep', b'Build-Conflicts-Arch'),
    'Translation': (),
    'Release': (),
}
CHECKSUM_FIELDS = {
    'Packages': (),
    'Sources': ((b'Files', 'md5'), (b'Checksums-Sha256', 'sha256')),
    'Translation': (),
    'Release': ((b'SHA256', 'sha256'),),
}
