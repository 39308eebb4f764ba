"""Lists the relations that no package in a set of index files satisfies, in
the format of `apt-cache unmet`.

usage: python -m dralvo_tools.unmet.run [-i] [--architectures NATIVE[,FOREIGN...]]
                                        [--timings] [INDEX_FILE...]

Without files it reads every Packages list apt holds for its sources (as
apt stores them, compressed or not; dralvo_tools.apt finds them) and then
dpkg's status file. -i reports Depends and
Pre-Depends only. The architectures are dpkg's unless --architectures names
them (the native one first).

Packages come in name order (apt uses the order of its hash table). Where
apt's answer depends on the order it reads things in, this decides on the
whole set: apt can leave x:all, or a name provided by a Multi-Arch: foreign
package, unmet when a relation naming it comes before the package itself.
Field names are matched as written (apt ignores their case), and a version
dpkg refuses is an error here, as a relation apt cannot parse is for apt.
"""
from __future__ import print_function

import argparse
import errno
import gc
import os
import subprocess
import sys
import time

import dralvo

from .. import apt as apt_sources
from .packages import InputError, PackageSet
from .relations import PARSED_FIELDS, RelationReader
from .report import report

PY3 = sys.version_info[0] >= 3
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
    out = subprocess.check_output(argv, env=plain_environment())
    return (out.decode() if PY3 else out).split()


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
    if option:
        archs = [a.encode('ascii') for a in option.split(',') if a]
        return archs[0], archs[1:]
    native = run_quiet(['dpkg', '--print-architecture'])
    foreign = run_quiet(['dpkg', '--print-foreign-architectures'])
    return native[0].encode('ascii'), [a.encode('ascii') for a in foreign]


def read_index(path):
    """The stanzas of an index file, compressed or not, with the fields read."""
    return list(dralvo.open(path, fields=READ_FIELDS))


def write_all(chunks):
    """Writes the report; a reader that stops early ends it quietly."""
    out = sys.stdout.buffer if PY3 else sys.stdout
    try:
        out.write(b''.join(chunks))
        out.flush()
    except IOError as e:
        if e.errno != errno.EPIPE:
            raise
        # Nothing more can reach the reader; keep the exit flush from failing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)


def main(argv):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(argv[0]),
        description='Relations no package in the index files satisfies, as apt-cache unmet '
                    'prints them.')
    parser.add_argument('-i', dest='important', action='store_true',
                        help='only Depends and Pre-Depends')
    parser.add_argument('--architectures', metavar='NATIVE[,FOREIGN...]',
                        help="the native architecture, then the foreign ones "
                             "(default: dpkg's)")
    parser.add_argument('--timings', action='store_true',
                        help='print where the time went to stderr')
    parser.add_argument('files', nargs='*', metavar='INDEX_FILE',
                        help="index files (default: apt's Packages lists, then dpkg's status)")
    args = parser.parse_args(argv[1:])
    prog = parser.prog
    # Everything made here lives to the end and holds no cycles: collecting
    # would only walk the growing heap again and again.
    gc.disable()

    return report_files(prog, args, time.time())


def report_files(prog, args, started):
    timings = {}
    try:
        native, foreign = architectures(args.architectures)
    except (OSError, subprocess.CalledProcessError, IndexError):
        print('%s: cannot ask dpkg for the architectures; use --architectures' % prog,
              file=sys.stderr)
        return 1
    relations = RelationReader()
    files = args.files or default_files()
    listed = time.time()

    packages = PackageSet(native, foreign)
    path = None
    try:
        for path in files:
            packages.add_file(path, read_index(path))
        packages.index(relations)
        indexed = time.time()
        provides_time = relations.parse_time
        out = report(packages, relations, IMPORTANT if args.important else REPORTED)
    except (IOError, OSError) as e:
        print('%s: %s: %s' % (prog, e.filename or path, e.strerror), file=sys.stderr)
        return 1
    except RuntimeError as e:
        print('%s: %s: not a valid index file: %s' % (prog, path, e), file=sys.stderr)
        return 1
    except MemoryError:
        print('%s: %s: not enough memory to read it' % (prog, path), file=sys.stderr)
        return 1
    except InputError as e:
        print('%s: %s' % (prog, e), file=sys.stderr)
        return 1
    write_all(out)
    if args.timings:
        # Relations are parsed while reading (Provides) and while checking.
        timings['listing'] = listed - started
        timings['reading'] = indexed - listed - provides_time
        timings['relations'] = relations.parse_time
        timings['checking'] = time.time() - indexed - (relations.parse_time - provides_time)
        print('timings (s): ' + ', '.join('%s %.3f' % (k, timings[k]) for k in
                                          ('listing', 'reading', 'relations', 'checking')),
              file=sys.stderr)
    return 0


if __name__ == '__main__':
    status = main(sys.argv)
    # Everything is written: what is left is freeing the heap one object at a
    # time, a fifth of the run, with nothing to clean up by it.
    try:
        sys.stdout.flush()
    except IOError:
        status = status or 1
    sys.stderr.flush()
    os._exit(status)
