"""Which lists a load covers, and what identifies each one.

A list is identified by its kind and (origin, suite, codename) from its
Release, with (component, architecture, language) from its path inside the
Release (`main/binary-amd64/Packages`, `main/source/Sources`,
`main/i18n/Translation-en`, or apt's flattened names of them), so the same
list loaded from two folders or two mirrors is one list. A Release is a list
of its own, with the last three empty. A list without a Release (loaded
only with --unsigned) is identified by its file name, without its folder
and its compression suffix."""
import os
import subprocess

from urllib.parse import unquote

import dralvo

from . import kinds

COMPRESSED = ('.lz4', '.gz', '.xz', '.bz2', '.lzma', '.zst')
RELEASE_NAMES = ('InRelease', 'Release')


class ListError(Exception):
    """A list that cannot be loaded; the message names the file. `status` is
    the exit status it means: 2 for a file the loader cannot read or does
    not load, 1 for a list refused."""

    def __init__(self, message, status=1):
        Exception.__init__(self, message)
        self.status = status


class Identity(object):
    """What identifies a list across loads; `key()` is the list table's
    unique tuple."""
    FIELDS = ('kind', 'origin', 'suite', 'codename', 'component', 'architecture', 'language',
              'name')

    def __init__(self, **values):
        for field in self.FIELDS:
            setattr(self, field, values.get(field, ''))

    def key(self):
        return tuple(getattr(self, f) for f in self.FIELDS)

    def short(self):
        """A few words for people (a worker's application_name, messages)."""
        words = [self.codename or self.suite, self.component, self.architecture or self.language]
        if self.name:
            words = [self.name]
        return '/'.join(w for w in words if w) or self.kind


class IndexList(object):
    """One file to load: its kind, identity, Release (another IndexList) and
    path inside it; what the verifier needs (`target`, `release_check`)."""

    def __init__(self, path, kind, identity, release=None, inside=None):
        self.path, self.kind, self.identity = path, kind, identity
        self.release, self.inside = release, inside
        self.list_id = self.load_id = None
        self.target = self.release_check = None
        self.size = 0

    def __repr__(self):
        return 'IndexList(%r, %r, %r)' % (self.path, self.kind, self.identity.key())


def plain_name(name):
    for suffix in COMPRESSED:
        if name.endswith(suffix):
            return name[:-len(suffix)]
    return name


def is_release_name(path):
    name = os.path.basename(path)
    return name in RELEASE_NAMES or name.endswith(('_InRelease', '_Release'))


def find_release(path):
    """(Release file, the list's path inside it with '/' separators), or
    (None, None): apt's flattened names first (`_` between the parts, `%5f`
    for an underscore of a name), then a dists/ tree."""
    folder, name = os.path.split(os.path.abspath(path))
    at = name.rfind('_')
    while at > 0:
        for release in RELEASE_NAMES:
            candidate = os.path.join(folder, name[:at + 1] + release)
            if os.path.isfile(candidate):
                return candidate, unquote(name[at + 1:].replace('_', '/'))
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


def place_inside(inside):
    """(component, architecture, language) of a path inside a Release:
    main/binary-amd64/Packages, main/source/Sources, main/i18n/Translation-en;
    the component may hold slashes (updates/main)."""
    parts = plain_name(inside).split('/')
    folders, name = parts[:-1], parts[-1]
    if folders and folders[-1].startswith('binary-'):
        return '/'.join(folders[:-1]), folders[-1][len('binary-'):], ''
    if folders and folders[-1] == 'source':
        return '/'.join(folders[:-1]), 'source', ''
    if folders and folders[-1] == 'i18n' and name.startswith('Translation-'):
        return '/'.join(folders[:-1]), '', name[len('Translation-'):]
    return '/'.join(folders), '', ''


def text(value):
    return value.strip().decode('utf-8', 'backslashreplace')


def release_identity(path):
    """The Identity of a Release from its own stanza (its signed text)."""
    try:
        with dralvo.open(path, fields=[b'Origin', b'Suite', b'Codename']) as parser:
            stanza = next(iter(parser), {})
    except (IOError, OSError) as e:
        raise ListError('%s: cannot be read: %s' % (path, e.strerror or e), 2)
    except (ValueError, RuntimeError, MemoryError) as e:
        raise ListError('%s: %s' % (path, e))
    lower = dict((k.lower(), v) for k, v in stanza.items())
    return Identity(kind='Release', origin=text(lower.get(b'origin', b'')),
                    suite=text(lower.get(b'suite', b'')),
                    codename=text(lower.get(b'codename', b'')))


def printable_path(path):
    return os.fsdecode(os.path.abspath(path)).encode('utf-8', 'backslashreplace').decode('utf-8')


def plan(paths, unsigned=False):
    """The IndexLists of the files given and of their Releases, each list
    once. Raises ListError: a file the loader does not load, a list without
    a Release (unless `unsigned`), two files that are one list."""
    releases = {}       # path -> IndexList
    lists = []
    for path in paths:
        if not os.path.isfile(path):
            raise ListError('%s: no such file' % path if not os.path.exists(path)
                            else '%s: not a file' % path, 2)
        if is_release_name(path):
            release_path, inside = os.path.abspath(path), None
        else:
            release_path, inside = find_release(path)
        try:
            kind = kinds.recognise(path, inside)
        except kinds.KindError as e:
            raise ListError(str(e), e.status)
        if kind == 'Release':
            release_path, inside = os.path.abspath(path), None
        release = None
        if release_path is not None:
            if release_path not in releases:
                releases[release_path] = IndexList(release_path, 'Release',
                                                   release_identity(release_path))
            release = releases[release_path]
        if kind == 'Release':
            continue
        if release is None:
            if not unsigned:
                raise ListError('%s: no Release beside it or up its dists/ tree, so it cannot '
                                'be verified (--unsigned loads it unverified)' % path)
            identity = Identity(kind=kind, name=plain_name(os.path.basename(path)))
        else:
            component, architecture, language = place_inside(inside)
            r = release.identity
            identity = Identity(kind=kind, origin=r.origin, suite=r.suite, codename=r.codename,
                                component=component, architecture=architecture,
                                language=language)
        lists.append(IndexList(path, kind, identity, release, inside))
    lists.extend(releases.values())
    seen = {}
    for index in lists:
        other = seen.setdefault(index.identity.key(), index)
        if other is not index:
            raise ListError('%s and %s are the same list (%s)' % (
                other.path, index.path, ' '.join(k or '-' for k in index.identity.key())), 2)
    for index in lists:
        index.size = os.path.getsize(index.path)
    return lists


def apt_lists():
    """The Packages, Sources and Translation lists apt holds for its
    sources, as apt stores them (found by dralvo_tools.apt, as apt-get
    indextargets names them)."""
    from .. import apt as apt_sources
    environ = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')
    try:
        targets = apt_sources.index_targets(apt_sources.AptConfig.from_apt(environ))
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
        return []
    return [t.list_file for t in targets
            if t.created_by in ('Packages', 'Sources', 'Translations') and t.exists]
