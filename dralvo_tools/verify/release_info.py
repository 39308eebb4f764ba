"""What apt says of a Release besides its signature and dates: the name
its messages give it (debReleaseIndex::MetaIndexInfo), and its Suite and
Codename against the distribution the source names (metaIndex::CheckDist),
which apt only warns about. Python 2.7 and 3.
"""
import re

from .freshness import field


def archive_only(uri):
    """apt's URI::ArchiveOnly: no user or password, no final '/'."""
    uri = re.sub(r'\A([^:/]+://)[^/@]*@', r'\1', uri)
    return uri[:-1] if uri.endswith('/') and not uri.endswith('//') else uri


def description(source, kind):
    """How apt names a source's Release file of `kind` (InRelease, Release)
    in its messages: `URI SUITE KIND`."""
    suite = '' if source.suite == '/' else source.suite
    return '%s %s %s' % (archive_only(source.uri), suite, kind)


def same_distribution(stanza, expected):
    """Whether apt takes the Release's Suite or Codename for `expected`."""
    suite, codename = field(stanza, 'Suite'), field(stanza, 'Codename')
    if not expected or expected in (suite, codename):
        return True
    if expected == '../project/experimental':
        expected = 'experimental'
    if '/' in expected:
        expected = expected[:expected.rindex('/')]
    if expected == '.':
        expected = ''
    return not expected or expected in (suite, codename)


def distribution_warning(stanza, source, kind):
    """apt's warning where the Release is of another distribution, or None."""
    if same_distribution(stanza, source.suite):
        return None
    return 'Conflicting distribution: %s (expected %s but got %s)' % (
        description(source, kind), source.suite, field(stanza, 'Codename'))
