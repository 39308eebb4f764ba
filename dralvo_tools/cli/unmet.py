"""dralvo unmet: the relations that no package in a set of index files
satisfies, in apt-cache unmet's line format and by its rules."""
import gc
import subprocess
import sys
import time

from .progress import file_size
from .status import FINDINGS, OK, CommandError, printable

SUMMARY = "the relations no package satisfies, as apt-cache unmet reports them"
DESCRIPTION = """\
Lists, for every package version, the relations that no package in the set
read satisfies: the report of apt-cache unmet, in its line format and by its
rules. Without FILEs it reads every Packages list apt holds for its sources
(as apt stores them, compressed or not) and then dpkg's status file.

Packages come in name order (apt uses the order of its hash table): as sets
of lines the two reports are equal. A file that cannot be read is named on
stderr and left out, and the others are still reported (exit status 2).
The exit status is 0 whatever the report holds, as apt-cache's is, unless
--fail-on-findings is given."""
EXAMPLE = """\
  $ dralvo unmet -i
  Package console-setup-freebsd version 1.221 has an unmet dep:
   Depends: vidcontrol
   Depends: kbdcontrol
  ...
  $ dralvo unmet --format json --fail-on-findings Packages.xz /var/lib/dpkg/status
"""
# Everything is written when the report is: the heap is left to the exit.
EXIT_AT_ONCE = True


def add_arguments(parser):
    parser.add_argument('-i', dest='important', action='store_true',
                        help='only Depends and Pre-Depends, as apt-cache unmet -i')
    parser.add_argument('--architectures', metavar='NATIVE[,FOREIGN...]',
                        help="the native architecture, then the foreign ones (default: dpkg's)")
    parser.add_argument('--fail-on-findings', action='store_true',
                        help='exit with status 1 when a relation is unmet')
    parser.add_argument('--timings', action='store_true',
                        help='print where the time went to stderr')
    parser.add_argument('files', nargs='*', metavar='FILE',
                        help="index files, compressed or not (default: apt's Packages lists, "
                             "then dpkg's status)")


def read_files(job, files, packages):
    """Adds every file that can be read to `packages`; names the others."""
    from ..unmet import inputs
    from ..unmet.packages import InputError
    read = 0
    sizes = [file_size(path) for path in files]
    with job.progress(len(files), 'files', sum(sizes)) as progress:
        for path, size in zip(files, sizes):
            try:
                stanzas = inputs.read_index(path)
            except OSError as e:
                job.file_error(path, e.strerror or e)
            except RuntimeError as e:
                job.file_error(path, 'not a valid index file: %s' % e)
            except MemoryError:
                job.file_error(path, 'not enough memory to read it')
            else:
                try:
                    packages.add_file(path, stanzas)
                except InputError as e:
                    raise CommandError(str(e))
                read += 1
            progress.advance(size)
    return read


def run(args, job):
    from ..unmet import inputs
    from ..unmet.packages import InputError, PackageSet
    from ..unmet.relations import RelationReader
    from ..unmet.report import report_lines, unmet_versions
    started = time.time()
    # Everything made here lives to the end and holds no cycles: collecting
    # would only walk the growing heap again and again.
    gc.disable()
    try:
        native, foreign = inputs.architectures(args.architectures)
    except (OSError, subprocess.CalledProcessError, IndexError, UnicodeError):
        raise CommandError('cannot ask dpkg for the architectures; use --architectures')
    files = args.files or inputs.default_files()
    listed = time.time()
    relations = RelationReader()
    packages = PackageSet(native, foreign)
    read = read_files(job, files, packages)
    reported = inputs.IMPORTANT if args.important else inputs.REPORTED
    try:
        packages.index(relations)
        indexed = time.time()
        provides_time = relations.parse_time
        versions = unmet_versions(packages, relations, reported)
    except InputError as e:
        raise CommandError(str(e))
    if job.json:
        for v, arch, groups in versions:
            for field_name, printed in groups:
                job.record('unmet', package=printable(v.name), architecture=printable(v.arch),
                           version=printable(v.version), field=printable(field_name),
                           relation=printable(printed), file=v.path)
    else:
        job.text_bytes(report_lines(versions, native, reported))
    job.summary.update(files=len(files), read=read, versions=len(versions),
                       unmet=sum(len(groups) for _, _, groups in versions))
    if args.timings:
        # Relations are parsed while reading (Provides) and while checking.
        timings = {'listing': listed - started, 'reading': indexed - listed - provides_time,
                   'relations': relations.parse_time,
                   'checking': time.time() - indexed - (relations.parse_time - provides_time)}
        sys.stderr.write('timings (s): ' + ', '.join('%s %.3f' % (k, timings[k]) for k in
                                                     ('listing', 'reading', 'relations',
                                                      'checking')) + '\n')
    return FINDINGS if versions and args.fail_on_findings else OK
