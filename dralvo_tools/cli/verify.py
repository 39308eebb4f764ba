"""dralvo verify: every list apt holds against its signed Release, and
.dsc files against their Sources entries."""
import os

from .progress import file_size
from .status import FINDINGS, OK, CommandError

SUMMARY = "verifies apt's lists against their signed Release files (gpgv, freshness, SHA256)"
DESCRIPTION = """\
Verifies every list apt holds the way a mirror or QA tool must before it
trusts one, judging as apt judges: the Release that lists it passes apt's
armour rules and is signed by a key its source trusts (gpgv, its
signatures judged by apt's rules), it is fresh by apt's options, and the
list's content has the digest the signed Release gives, under a name apt
reads it by; .dsc files given have the size and SHA256 their Sources entry
gives.

One line per item, the Release files first, then each list, then each .dsc:
OK, or one of MISMATCH (content or size other than the Release's, a list
that is clear-signed, or bytes apt cannot read under the list's name),
MALFORMED (a checksum table that breaks the format, on a line of its own
after its Release's), MISSING (no Release, no strong checksum table, or no
entry for the file), UNSIGNED, BAD SIGNATURE (apt's armour rules, gpgv or
apt's reading of gpgv refuse it: a key expired or revoked, a weak digest
such as SHA1, a key Signed-By does not allow; or the signed text is not
what dralvo reads), EXPIRED and NOT YET VALID (Valid-Until, Date and apt's
Acquire::Max-ValidTime, Min-ValidTime, Max-FutureTime, Check-Valid-Until
and Check-Date, or the source's valid-until-max, valid-until-min,
date-max-future, check-valid-until and check-date). The detail gives apt's
own words where apt has them, and apt's warnings (a Release of another
distribution than the source names, a Date apt cannot read) follow their
item on WARNING lines. A source marked trusted=yes is not verified: its
items are UNVERIFIED, never OK, and do not fail, unless apt refuses its
Release as stale. A summary follows. Exit status 1 when an item fails; 2
when apt's sources, the corpus or a .dsc file cannot be read.

Each file is read once, into memory: gpgv checks those bytes, dralvo reads
the same, and the hash is taken over what dralvo decompresses."""
EXAMPLE = """\
  $ dralvo verify
  OK             /var/lib/apt/lists/..._debian_dists_bookworm-updates_InRelease  signed by B8B80B5B623EAB6AD8775C45B7C5D7D6350947F8, 04B54C3CDCA79751B16BC6B5225629DF75B188BD
  ...
  OK             /var/lib/apt/lists/..._debian_dists_bookworm-updates_main_binary-amd64_Packages.lz4  main/binary-amd64/Packages
  ...
  6 items: 6 OK
  $ dralvo verify --corpus ~/.cache/dralvo/corpus --format json
"""
# A reader that stopped early saw no verdict on what it did not read.
CLOSED_OUTPUT_STATUS = FINDINGS


def add_arguments(parser):
    parser.add_argument('--apt-config', metavar='FILE',
                        help="a private apt configuration (APT_CONFIG) whose lists to verify "
                             "instead of this machine's")
    parser.add_argument('--corpus', metavar='DIR',
                        help='the corpus that tests/corpus/fetch_corpus.py fetched into DIR: '
                             'its configuration and its .dsc files')
    parser.add_argument('--dsc', metavar='FILE', nargs='+', default=[],
                        help='.dsc files to check against the Sources lists verified')
    parser.add_argument('--max-future', metavar='SECONDS', type=float, default=None,
                        help="how far a Release's Date may be ahead of this clock, in place of "
                             "apt's Acquire::Max-FutureTime (default: apt's setting, 10; a "
                             "source's date-max-future still wins, as in apt)")


def readable(job, paths):
    """The files that can be opened; the others named, and left out."""
    kept = []
    for path in paths:
        try:
            with open(path, 'rb'):
                kept.append(path)
        except OSError as e:
            job.file_error(path, e.strerror or e)
    return kept


def item_report(job, progress, releases, dscs):
    """The verifier's report, as this job writes it: its text lines, or a
    JSON record per item; each item a step of the progress line."""
    from ..verify import lists

    class JobReport(lists.Report):
        def line(self, status, item, detail, warnings=()):
            if job.json:
                self.counts[status] = self.counts.get(status, 0) + 1
                self.warnings += len(warnings)
                kind = 'release' if item in releases else 'dsc' if item in dscs else 'list'
                job.record('item', kind=kind, file=item, status=status, detail=detail,
                           passed=status in lists.PASSED, warnings=list(warnings))
            else:
                lists.Report.line(self, status, item, detail, warnings)
            progress.advance(file_size(item))

        def summary(self):
            job.summary.update(items=sum(self.counts.values()), statuses=dict(self.counts),
                               warnings=self.warnings)
            if job.json:
                return all(s in lists.PASSED for s in self.counts)
            return lists.Report.summary(self)

    return JobReport(job.stdout)


def run(args, job):
    import subprocess

    from .. import apt as apt_sources
    from ..verify import lists
    apt_config, dsc_files = args.apt_config, list(args.dsc)
    if args.corpus:
        try:
            apt_config, corpus_dscs = lists.corpus_inputs(args.corpus)
        except (OSError, ValueError, KeyError) as e:
            raise CommandError('no corpus there: %s' % (getattr(e, 'strerror', None) or e),
                               args.corpus)
        dsc_files += corpus_dscs
    if apt_config and not os.path.isfile(apt_config):
        raise CommandError('no such apt configuration', apt_config)
    environ = dict(os.environ)
    if apt_config:
        environ['APT_CONFIG'] = apt_config
    try:
        config = apt_sources.AptConfig.from_apt(environ)
        targets = [t for t in apt_sources.index_targets(config) if t.exists]
    except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError) as e:
        raise CommandError("cannot read apt's sources: %s" % e)
    dsc_files = readable(job, dsc_files)
    releases = {}
    for target in targets:
        releases.setdefault(target.base_uri, target.release_file)
    release_files = set(releases.values())
    items = len(releases) + len(targets) + len(dsc_files)
    nbytes = sum(file_size(p) for p in list(release_files) + [t.list_file for t in targets]
                 + dsc_files)
    with job.progress(items, 'items', nbytes) as progress:
        report = item_report(job, progress, release_files, set(dsc_files))
        lists.verify_all(config, targets, dsc_files, report, args.max_future)
    return OK if report.summary() else FINDINGS
