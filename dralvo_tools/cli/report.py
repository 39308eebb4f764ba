"""dralvo report: the stanzas and fields of each index file, and the
packages most depended upon in it."""

from .progress import file_size
from .status import OK, CommandError, printable

SUMMARY = 'stanzas, fields and the packages most depended upon in each index'
DESCRIPTION = """\
For each FILE (default: dpkg's status), compressed or not: how many stanzas
and fields it has, and the packages most depended upon in it through Depends
and Pre-Depends, counted once per stanza that names them. One report per
file, in the order given; a file that cannot be read is named on stderr and
the others are still reported (exit status 2)."""
EXAMPLE = """\
  $ dralvo report
  /var/lib/dpkg/status: 872 stanzas, 11936 fields
  Most depended upon (Depends and Pre-Depends):
    1. libc6                               523
    2. libgcc-s1                            89
  ...
  $ dralvo report --top 3 --format json /var/lib/apt/lists/*_Packages.lz4
"""
DEFAULT_INDEX = '/var/lib/dpkg/status'


def add_arguments(parser):
    parser.add_argument('--top', metavar='N', type=int, default=10,
                        help='how many of the packages most depended upon (default 10)')
    parser.add_argument('files', nargs='*', metavar='FILE',
                        help="index files, compressed or not (default: %s)" % DEFAULT_INDEX)


def cause(error):
    """What the report says of a file it cannot read."""
    import dralvo
    if isinstance(error, dralvo.ParseError):
        return 'line %d: not a valid package index: %s' % (error.line, error)
    if isinstance(error, MemoryError):
        return 'no memory for its decompressed content'
    if isinstance(error, RuntimeError):
        return 'not a valid package index: %s' % error
    return error.strerror or str(error)


def text_lines(counts, top):
    lines = ['%s: %d stanzas, %d fields' % (counts.path, counts.stanzas, counts.fields),
             'Most depended upon (Depends and Pre-Depends):']
    for rank, (name, dependers) in enumerate(top, 1):
        lines.append('%3d. %-32s %6d' % (rank, name.decode('utf-8', 'backslashreplace'), dependers))
    return lines


def run(args, job):
    from ..report.depends import count_index
    if args.top < 0:
        raise CommandError('--top must be 0 or more')
    files = args.files or [DEFAULT_INDEX]
    sizes = [file_size(p) for p in files]
    written = 0
    with job.progress(len(files), 'files', sum(sizes)) as progress:
        for path, size in zip(files, sizes):
            try:
                counts = count_index(path)
            except (OSError, RuntimeError, MemoryError) as e:
                job.file_error(path, cause(e))
                progress.advance(size)
                continue
            top = counts.most_depended_upon(args.top)
            job.record('index', file=path, stanzas=counts.stanzas, fields=counts.fields,
                       most_depended_upon=[{'package': printable(name), 'dependers': n}
                                           for name, n in top])
            if written:
                job.text('')
            for line in text_lines(counts, top):
                job.text(line)
            written += 1
            progress.advance(size)
    job.summary.update(files=len(files), read=written)
    return OK
