"""Which lists a load covers, and what identifies each one.

A list is identified by (origin, codename, component, architecture): the
first two from its Release, the last two from its path inside the Release
(`main/binary-amd64/Packages`, or apt's flattened `main_binary-amd64_Packages`;
Sources lists have the architecture `source`). A Release is itself a list,
with an empty component and architecture. A list with no Release beside it is
identified by its absolute path alone (as its component)."""
import os
import subprocess

import dralvo

COMPRESSED = ('.lz4', '.gz', '.xz', '.bz2', '.lzma', '.zst')
RELEASE_NAMES = ('InRelease', 'Release')


class ListError(Exception):
    """A list that cannot be loaded; the message names the file."""


class IndexList(object):
    """One file to load: its kind, identity and Release (another IndexList)."""

    def __init__(self, path, kind, key, release=None):
        self.path, self.kind, self.key, self.release = path, kind, key, release
        self.list_id = self.load_id = None

    def __repr__(self):
        return 'IndexList(%r, %r, %r)' % (self.path, self.kind, self.key)


def plain_name(name):
    for suffix in COMPRESSED:
        if name.endswith(suffix):
            return name[:-len(suffix)]
    return name


def kind_of(path):
    name = plain_name(os.path.basename(path))
    if name in RELEASE_NAMES or name.endswith('_InRelease') or name.endswith('_Release'):
        return 'Release'
    if name.endswith('Sources'):
        return 'Sources'
    return 'Packages'


def find_release(path):
    """(Release file, the list's path inside it with '/' separators), or
    (None, None): apt's flattened names first, then a dists/ tree."""
    folder, name = os.path.split(os.path.abspath(path))
    at = name.rfind('_')
    while at > 0:
        for release in RELEASE_NAMES:
            candidate = os.path.join(folder, name[:at + 1] + release)
            if os.path.isfile(candidate):
                return candidate, name[at + 1:].replace('_', '/')
        at = name.rfind('_', 0, at)
    inside = name
    while True:
        for release in RELEASE_NAMES:
            candidate = os.path.join(folder, release)
            if os.path.isfile(candidate):
                return candidate, inside
        parent, step = os.path.split(folder)
        if parent == folder or step == 'dists':
            return None, None
        folder, inside = parent, step + '/' + inside


def component_and_architecture(inside):
    """('main', 'amd64') of main/binary-amd64/Packages; ('main', 'source') of
    main/source/Sources; the component may hold slashes."""
    parts = plain_name(inside).split('/')[:-1]
    if parts and parts[-1].startswith('binary-'):
        return '/'.join(parts[:-1]), parts[-1][len('binary-'):]
    if parts and parts[-1] == 'source':
        return '/'.join(parts[:-1]), 'source'
    return '/'.join(parts), ''


def release_identity(path):
    """(origin, codename) from a Release file's own stanza."""
    try:
        with dralvo.open(path, fields=[b'Origin', b'Codename', b'Suite']) as parser:
            stanza = next(iter(parser), {})
    except (IOError, OSError, ValueError, RuntimeError) as e:
        raise ListError('%s: %s' % (path, e))
    origin = stanza.get(b'Origin', b'').strip()
    codename = stanza.get(b'Codename', stanza.get(b'Suite', b'')).strip()
    return (origin.decode('utf-8', 'backslashreplace'),
            codename.decode('utf-8', 'backslashreplace'))


def release_list(path, given, warn):
    """The IndexList of a Release, or None where one found beside a list
    cannot be read (`warn` is told why); a Release given must be read."""
    try:
        origin, codename = release_identity(path)
    except ListError as e:
        if given or warn is None:
            raise
        warn('%s; its lists are identified by their paths' % e)
        return None
    return IndexList(path, 'Release', (origin, codename, '', ''))


def plan(paths, warn=None):
    """The IndexLists of the files given and of their Releases, each list
    once; two files with one identity are an error."""
    releases = {}       # path -> IndexList, or None when unreadable
    lists = []
    for path in paths:
        kind = kind_of(path)
        if kind == 'Release':
            release_path, inside = os.path.abspath(path), None
        else:
            release_path, inside = find_release(path)
        release = None
        if release_path is not None:
            if release_path not in releases:
                releases[release_path] = release_list(release_path, kind == 'Release', warn)
            release = releases[release_path]
        if kind == 'Release':
            continue
        if release is None:
            key = ('', '', os.path.abspath(path), 'source' if kind == 'Sources' else '')
        else:
            key = release.key[:2] + component_and_architecture(inside)
        lists.append(IndexList(path, kind, key, release))
    lists.extend(r for r in releases.values() if r is not None)
    seen = {}
    for index in lists:
        other = seen.setdefault(index.key, index)
        if other is not index:
            raise ListError('%s and %s are the same list (%s)' % (
                other.path, index.path, ' '.join(k or '-' for k in index.key)))
    return lists


def apt_lists():
    """The Packages and Sources lists apt holds for its sources, as apt
    stores them (found by dralvo_tools.apt, as apt-get indextargets names
    them)."""
    from .. import apt as apt_sources
    environ = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')
    try:
        targets = apt_sources.index_targets(apt_sources.AptConfig.from_apt(environ))
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
        return []
    return [t.list_file for t in targets
            if t.created_by in ('Packages', 'Sources') and t.exists]
