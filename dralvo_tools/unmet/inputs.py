"""What the unmet report reads: every Packages list apt holds for its
sources (as apt stores them, compressed or not; dralvo_tools.apt finds
them) and then dpkg's status file, or the files given; the architectures,
dpkg's unless given; the fields it reports.
"""
import os
import subprocess

import dralvo

from .. import apt as apt_sources
from .relations import PARSED_FIELDS

STATUS = '/var/lib/dpkg/status'

READ_FIELDS = PARSED_FIELDS + (b'Package', b'Version', b'Architecture', b'Multi-Arch', b'Size',
                               b'Installed-Size')
REPORTED = (b'Pre-Depends', b'Depends', b'Recommends', b'Suggests', b'Enhances')
IMPORTANT = (b'Pre-Depends', b'Depends')


def plain_environment():
    # apt's and dpkg's tools are not built for a sanitizer runtime a caller
    # may preload.
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


def run_quiet(argv):
    return subprocess.check_output(argv, env=plain_environment()).decode().split()


def default_files():
    """apt's Packages lists that apt holds, in its order (those `apt-get
    indextargets` names), then dpkg's status file."""
    try:
        config = apt_sources.AptConfig.from_apt(plain_environment())
        targets = apt_sources.index_targets(config)
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
        targets = []
    return [t.list_file for t in targets if t.created_by == 'Packages' and t.exists] + [STATUS]


def architectures(option):
    """(native, [foreign...]) as bytes: from NATIVE[,FOREIGN...], else dpkg's."""
    if option:
        archs = [a.encode('ascii') for a in option.split(',') if a]
        return archs[0], archs[1:]
    native = run_quiet(['dpkg', '--print-architecture'])
    foreign = run_quiet(['dpkg', '--print-foreign-architectures'])
    return native[0].encode('ascii'), [a.encode('ascii') for a in foreign]


def read_index(path):
    """The stanzas of an index file, compressed or not, with the fields read."""
    return list(dralvo.open(path, fields=READ_FIELDS))
