"""What kind of file a list is: recognised by its first stanza, and by its
path inside its Release where it has one, never by its file name alone.

The loader loads Packages, Sources and Translation lists and Release files;
anything else (a .dsc, a .changes, dpkg's status file) is refused."""
import dralvo


class KindError(Exception):
    """A file the loader does not load, or whose kinds disagree (status 2),
    or whose first stanza is damaged (status 1); the message names the file."""

    def __init__(self, message, status=2):
        Exception.__init__(self, message)
        self.status = status


def _has(stanza, *names):
    lower = set(k.lower() for k in stanza)
    return all(n.lower() in lower for n in names)


def _any(stanza, *names):
    lower = set(k.lower() for k in stanza)
    return any(n.lower() in lower for n in names)


def kind_of_stanza(stanza):
    """The kind of list a first stanza belongs to, or a refusal's name
    ('a .dsc', ...) as (None, what)."""
    if _has(stanza, b'Package'):
        if _has(stanza, b'Status'):
            return None, "dpkg's status file"
        if _any(stanza, b'Binary', b'Directory', b'Format', b'Checksums-Sha256', b'Files'):
            return 'Sources', None
        if _has(stanza, b'Description-md5') and not _any(stanza, b'Version', b'Architecture') \
                and any(k.lower().startswith(b'description-') and k.lower() != b'description-md5'
                        for k in stanza):
            return 'Translation', None
        if _has(stanza, b'Version'):
            return 'Packages', None
        return None, 'a stanza with Package but neither Version nor a Description-LANG'
    if _has(stanza, b'Source'):
        if _any(stanza, b'Changes', b'Distribution'):
            return None, 'a .changes file'
        return None, 'a .dsc file'
    if _any(stanza, b'Suite', b'Codename') and _any(
            stanza, b'SHA256', b'MD5Sum', b'SHA1', b'SHA512', b'Components', b'Architectures'):
        return 'Release', None
    return None, 'no Packages, Sources, Translation or Release'


def kind_of_path(inside):
    """The kind a Release path names (main/binary-amd64/Packages.xz), or None
    where it names none the loader knows."""
    if inside is None:
        return None
    name = inside.rsplit('/', 1)[-1].split('.', 1)[0]
    if name == 'Packages':
        return 'Packages'
    if name == 'Sources':
        return 'Sources'
    if name.startswith('Translation-'):
        return 'Translation'
    if name in ('Release', 'InRelease'):
        return 'Release'
    return None


# Enough of a plain list for its first stanza; opening the whole file
# (mapping 50 MB) costs a hundred times more.
PREFIX = 1 << 16
COMPRESSED_MAGIC = (b'\x1f\x8b', b'\xfd7zXZ', b'\x28\xb5\x2f\xfd', b'\x04\x22\x4d\x18',
                    b'BZh', b'\x5d\x00\x00')


def first_stanza(path):
    """The first stanza of a file as the lenient reader reads it, or None
    for empty content: from its first bytes where the stanza ends in them
    and the file is plain, else from the whole file."""
    with open(path, 'rb') as f:
        head = f.read(PREFIX)
    end = head.find(b'\n\n')
    if len(head) < PREFIX or (end > 0 and not head.startswith(COMPRESSED_MAGIC) and
                              not head.startswith(b'-----BEGIN')):
        if len(head) == PREFIX:
            head = head[:end + 2]
        with dralvo.Parser.from_buffer(head) as parser:
            return next(iter(parser), None)
    with dralvo.open(path) as parser:
        return next(iter(parser), None)


def recognise(path, inside):
    """The kind of the list at `path` whose path inside its Release is
    `inside` (None without one). Raises KindError."""
    try:
        stanza = first_stanza(path)
    except (OSError, IOError) as e:
        raise KindError('%s: cannot be read: %s' % (path, e.strerror or e))
    except (ValueError, RuntimeError, MemoryError) as e:
        raise KindError('%s: %s' % (path, e), 1)
    by_path = kind_of_path(inside)
    if stanza is None:
        if by_path is None:
            raise KindError('%s: holds no stanza, so it is no list the loader can tell' % path)
        return by_path
    kind, refused = kind_of_stanza(stanza)
    if kind is None:
        raise KindError('%s: %s, which the loader does not load' % (path, refused))
    if by_path is not None and by_path != kind:
        raise KindError('%s: holds a %s list, but its Release names it %s' % (
            path, kind, inside))
    return kind
