"""dralvo load: index files loaded into PostgreSQL, all or nothing."""
import os
import time

from .status import OK, CommandError, printable

SUMMARY = 'loads lists into PostgreSQL tables, all or nothing'
DESCRIPTION = """\
Loads Debian index files into PostgreSQL through psycopg 3: every list given
(Packages, Sources, Translation, and the Release beside each), or every such
list apt holds. Each list is verified as `dralvo verify` verifies it (its
Release's signature and freshness, its content's SHA256 and size), then
read and copied into tables of its own by a worker process (at most --cores
at once, every core by default); one short swap then publishes them all in
place of the lists' previous load: readers see the old load or the new one,
and no reader waits for it.

All or nothing: a list the loader refuses (one that does not verify, or that
it cannot read as a list) fails the load, changes nothing, and gives exit
status 1; a file it cannot open or does not load (a .dsc, a .changes), a
server it cannot use, or no psycopg give 2, before anything changes. Ctrl-C
(130) and SIGTERM (143) stop the workers and drop what was staged.

Without --dsn it starts a PostgreSQL 15 server of its own for the run (in a
temporary folder, on a private Unix socket), prints the row counts, then
stops it and removes its folder. The tables: docs/postgres.md."""
EXAMPLE = """\
  $ dralvo load --package zlib1g
  loaded 6 lists in 2.55 s (workers 2.49 s, swap 0.023 s)

  kind     list                                       stanzas  relations  errors    files
  Packages Debian bookworm main amd64                   63440     425085       0        0
  ...
  2427 reverse dependencies of zlib1g, the first 10:
    0ad 0.0.26-3 amd64  Depends: zlib1g (>= 1:1.2.0)
  ...
  $ dralvo load --dsn 'host=db.example.org dbname=debian' --format json LIST...
  $ dralvo load --dsn 'host=db.example.org dbname=debian' --unsigned ./Packages
"""


# The row counts of a list, as the loader's `list` table keeps them.
COUNTS = ('stanzas', 'relations', 'relation_errors', 'files')
# What identifies a list (docs/postgres.md, "How a load works").
IDENTITY = ('origin', 'suite', 'codename', 'component', 'architecture', 'language', 'name')


def add_arguments(parser):
    parser.add_argument('lists', nargs='*', metavar='LIST',
                        help='index files (default: every Packages and Sources list apt holds)')
    parser.add_argument('--dsn', help='the server to load into, as libpq reads it '
                                      '(default: a server of its own for the run)')
    parser.add_argument('--cores', type=int, default=None, metavar='N',
                        help='worker processes at once (default: every core)')
    parser.add_argument('--package', metavar='NAME',
                        help='also print the reverse dependencies of NAME (text output)')
    parser.add_argument('--no-verify', action='store_true',
                        help='load without verifying (recorded on the load)')
    parser.add_argument('--unsigned', action='store_true',
                        help='load lists without a Release, or with an unsigned one, marked '
                             'unverified')
    parser.add_argument('--keyring', action='append', default=[], metavar='FILE',
                        help="a keyring for Releases apt does not hold (default: apt's "
                             'trusted keyrings)')
    parser.add_argument('--apt-config', metavar='FILE',
                        help='the apt configuration (APT_CONFIG) whose sources the lists are')
    parser.add_argument('--lock-timeout', type=float, default=5.0, metavar='SECONDS',
                        help='how long each step of the swap waits for another session '
                             '(default 5; each is tried 3 times)')
    parser.add_argument('--drop-list', action='append', default=[], metavar='ID|FILE',
                        help='unpublish a list (its id in dralvo.list, or a file of it)')
    parser.add_argument('--cleanup', action='store_true',
                        help='load nothing: only remove what failed or replaced loads left')


class LoadProgress(object):
    """The loader's events: warnings, and a progress line over the lists it
    planned."""

    def __init__(self, job):
        self.job, self.progress = job, None

    def __call__(self, kind, **fields):
        if kind == 'warning':
            self.job.warn(fields['message'])
        elif kind == 'planned':
            lists = fields['lists']
            self.progress = self.job.progress(len(lists), 'lists', sum(i.size for i in lists))
        elif kind == 'list-done' and self.progress is not None:
            self.progress.advance(fields['index'].size)

    def close(self):
        if self.progress is not None:
            self.progress.close()


def check_readable(paths):
    """A file that cannot be opened fails the load before it starts."""
    for path in paths:
        try:
            with open(path, 'rb'):
                pass
        except OSError as e:
            raise CommandError(e.strerror or str(e), path)


def load_into(dsn, paths, args, job):
    import psycopg

    from ..pgload import report
    from ..pgload.load import LoadOptions, load
    from ..pgload.verification import verdict
    started = time.time()
    listener = LoadProgress(job)
    options = LoadOptions(cores=args.cores, verify=not args.no_verify, unsigned=args.unsigned,
                          lock_timeout=args.lock_timeout, drop=args.drop_list,
                          cleanup=args.cleanup, keyrings=args.keyring,
                          apt_config=args.apt_config)
    try:
        result = load(dsn, paths, options, listener)
    finally:
        listener.close()
    loaded, results, times = result.lists, result.results, result.times
    elapsed = time.time() - started
    totals = dict.fromkeys(COUNTS, 0)
    for index in loaded:
        counts = dict((key, results.get(index.list_id, {}).get(key, 0)) for key in COUNTS)
        for key in COUNTS:
            totals[key] += counts[key]
        identity = dict((key, getattr(index.identity, key)) for key in IDENTITY)
        job.record('list', kind=index.kind, file=printable(os.path.abspath(index.path)),
                   verified=verdict(index, options.verify)[0], **dict(identity, **counts))
    job.summary.update(lists=len(loaded), seconds=round(elapsed, 3),
                       workers_seconds=round(times.get('workers', 0), 3),
                       swap_seconds=round(times.get('swap', 0), 4), **totals)
    if job.json:
        return
    job.text('loaded %d lists in %.2f s (workers %.2f s, swap %.3f s)\n' % (
        len(loaded), elapsed, times.get('workers', 0), times.get('swap', 0)))
    with psycopg.connect(dsn) as conn:
        report.print_counts(conn, job.stdout)
        if args.package:
            report.print_reverse_dependencies(conn, args.package, job.stdout)


def run(args, job):
    if args.cores is not None and args.cores < 1:
        raise CommandError('--cores must be at least 1')
    if args.lock_timeout <= 0:
        raise CommandError('--lock-timeout must be more than 0')
    try:
        import psycopg
    except ImportError:
        raise CommandError('needs psycopg 3 (Debian: python3-psycopg; pip: dralvo[load])')
    from ..pgload import lists, server
    from ..pgload.load import LoadError
    paths = args.lists
    if not paths and not (args.cleanup or args.drop_list):
        paths = lists.apt_lists()
        if not paths:
            raise CommandError('no lists given, and apt holds none')
    check_readable(paths)
    try:
        if args.dsn is not None:
            load_into(args.dsn, paths, args, job)
        else:
            with server.TemporaryServer() as own:
                load_into(own.dsn, paths, args, job)
    except LoadError as e:
        # A list refused: 1; a file it does not load, 2 (the loader's status).
        raise CommandError(str(e), status=e.status)
    except (server.ServerError, psycopg.Error) as e:
        raise CommandError(str(e))
    return OK
