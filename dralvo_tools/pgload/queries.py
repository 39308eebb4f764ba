"""The queries the documentation shows, over the loaded tables."""

# The fields that say a package needs another one.
NEEDS = ('Pre-Depends', 'Depends', 'Recommends', 'Suggests')

REVERSE_DEPENDENCIES = """
SELECT p.name, p.version, p.architecture, r.field, r.op, r.version AS wanted
  FROM dralvo.relation r
  JOIN dralvo.package p ON p.list_id = r.list_id AND p.stanza = r.stanza
 WHERE r.name = %s AND r.field = ANY(%s)
 ORDER BY 1, 2, 3, 4, 5, 6"""

PACKAGES_OF_SOURCE = """
SELECT p.name, p.version, p.architecture, l.codename, l.component
  FROM dralvo.package p
  JOIN dralvo.list l ON l.id = p.list_id
 WHERE p.source = %s
 ORDER BY 1, 2, 3, 4, 5"""

FILES_OF_SOURCE = """
SELECT s.version, s.directory || '/' || f.name AS path, f.size, f.digest
  FROM dralvo.source s
  JOIN dralvo.file f ON f.list_id = s.list_id AND f.stanza = s.stanza
 WHERE s.name = %s AND f.field = 'Checksums-Sha256'
 ORDER BY 1, 2"""

ROW_COUNTS = """
SELECT l.kind, l.origin, l.codename, l.component, l.architecture, l.language, l.name,
       l.stanzas, l.relations, l.relation_errors, l.files
  FROM dralvo.list l
 WHERE l.loaded_at IS NOT NULL
 ORDER BY l.kind, l.origin, l.codename, l.component, l.architecture, l.language, l.name"""


def reverse_dependencies(conn, name):
    """(package, version, architecture, field, op, wanted version) of every
    package that needs `name` (in one alternative or another)."""
    return conn.execute(REVERSE_DEPENDENCIES, (name, list(NEEDS))).fetchall()


def packages_of_source(conn, source):
    return conn.execute(PACKAGES_OF_SOURCE, (source,)).fetchall()


def files_of_source(conn, source):
    return conn.execute(FILES_OF_SOURCE, (source,)).fetchall()


def row_counts(conn):
    return conn.execute(ROW_COUNTS).fetchall()
