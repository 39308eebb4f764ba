"""Compressed copies of the large index, one Input each: apt's stored lz4
list where the index is its content, else made by the command-line tools
into the run's temporary directory (WORK)."""
import os
import re
import subprocess

import apt_lists   # the test suite's
from compression import gzip_members

from .inputs import STANZAS, Input

WORK = {}   # 'dir': the run's temporary directory

# (label, file name ending, command that compresses stdin to stdout)
COMPRESSED = [
    ('lz4', '.lz4', ['lz4', '-q', '-c']),
    ('gz', '.gz', ['gzip', '-n', '-c']),
    # bgzip's members of 64 KiB, which dralvo decodes ahead in threads; made
    # here the same way where bgzip (Debian's tabix) is not installed.
    ('bgzip', '.gz', ['bgzip', '-c']),
    ('xz', '.xz', ['xz', '-c']),
    ('zst', '.zst', ['zstd', '-q', '-c']),
    ('bz2', '.bz2', ['bzip2', '-c']),
    ('xz -T0', '.xz', ['xz', '-T0', '-c']),
    # Two blocks are all -T0 makes of 50 MB; smaller ones show the threads' gain.
    ('xz -T0, 4 MiB blocks', '.xz', ['xz', '-T0', '--block-size=4MiB', '-c']),
]


# What each copy's dralvo pass should take at most, in apt's lazy walk's
# time over the same file; the multi-block copy of two blocks has none.
RATIO_TARGETS = {'lz4': 0.8, 'zst': 0.8, 'gz': 0.35, 'xz': 0.95, 'xz -T0, 4 MiB blocks': 0.3,
                 'bz2': 1.0}
LZ4_OVER_PLAIN_TARGET = 1.25
# The gz pass over the slower of the plain-file pass and the decoder alone
# over the gz copy (the two overlap); the bgzip pass over the plain-file pass.
GZ_OVER_SLOWER_TARGET = 1.10
BGZIP_OVER_PLAIN_TARGET = 1.10

_prepared = {}   # (label, index path) -> the copy's path


def installed(tool):
    return any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get('PATH', '').split(os.pathsep))


def apt_stored_copy(path):
    """apt's own stored list, if `path` holds exactly its content."""
    stored = apt_lists.main_packages_list()
    if not stored or not stored.endswith('.lz4'):
        return None
    with open(path, 'rb') as f:
        plain = f.read()
    content = subprocess.check_output(['lz4', '-d', '-c', stored], env=apt_lists.plain_environment())
    return stored if content == plain else None


def compressed_copy(label, ending, command):
    """The Input of one compressed copy; its `tag` names the copy in the
    ratio and memory lines."""
    def prepare(path):
        if (label, path) in _prepared:
            return _prepared[label, path], os.path.getsize(path)
        out = apt_stored_copy(path) if label == 'lz4' else None
        if out is None:
            directory = os.path.join(WORK['dir'], re.sub('[^a-zA-Z0-9]+', '-', label))
            os.mkdir(directory)
            out = os.path.join(directory, os.path.basename(path) + ending)
            with open(path, 'rb') as f, open(out, 'wb') as o:
                if label == 'bgzip' and not installed(command[0]):
                    o.write(gzip_members(f.read()))
                else:
                    subprocess.check_call(command, stdin=f, stdout=o, env=apt_lists.plain_environment())
        _prepared[label, path] = out
        return out, os.path.getsize(path)

    def name(given):
        if given.startswith('/var/lib/apt/'):
            return 'apt\'s main list, .lz4 (%.1f MB)' % (os.path.getsize(given) / 1e6)
        return '%s (%s, %.1f MB)' % (os.path.basename(given), label, os.path.getsize(given) / 1e6)
    found = Input('stanzas', prepare, STANZAS.size, STANZAS.normal, label=name)
    found.tag = label
    return found
