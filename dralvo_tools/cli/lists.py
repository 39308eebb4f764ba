"""dralvo lists: the index files apt holds for this machine, with their
Release files, as apt-get indextargets names them."""
import os
import subprocess

from .status import OK, CommandError

SUMMARY = "the index files apt holds, with their Release files, as apt-get indextargets names them"
DESCRIPTION = """\
Every list apt holds for its sources, in apt's order: what made it (the
index target: Packages, Sources, Translations...), its path inside the
Release, the file apt keeps it in (compressed as apt stores it) and the
Release file that lists it (InRelease, else Release). The same lists, files
and Release files as `apt-get indextargets`, found from one `apt-config
dump` without asking apt for each. Text: one line per list, the four
separated by two spaces."""
EXAMPLE = """\
  $ dralvo lists --created-by Packages
  Packages  main/binary-amd64/Packages  /var/lib/apt/lists/..._debian_dists_bookworm_main_binary-amd64_Packages.lz4  /var/lib/apt/lists/..._debian_dists_bookworm_InRelease
  ...
  $ dralvo lists --format json --all
"""


def add_arguments(parser):
    parser.add_argument('--apt-config', metavar='FILE',
                        help="a private apt configuration (APT_CONFIG) to read instead of "
                             "this machine's")
    parser.add_argument('--created-by', metavar='TARGET', action='append',
                        help='only the lists of this index target (Packages, Sources, '
                             'Translations...); may be given again')
    parser.add_argument('--all', action='store_true',
                        help="also the lists apt does not hold (apt-get indextargets "
                             "--no-release-info)")


def apt_targets(apt_config):
    """apt's configuration (of `apt_config`, if given) and its index targets."""
    from .. import apt
    if apt_config and not os.path.isfile(apt_config):
        raise CommandError('no such apt configuration', apt_config)
    environ = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')
    if apt_config:
        environ['APT_CONFIG'] = apt_config
    try:
        config = apt.AptConfig.from_apt(environ)
        return config, apt.index_targets(config)
    except (OSError, subprocess.CalledProcessError, apt.SourcesError) as e:
        raise CommandError("cannot read apt's sources: %s" % e)


def run(args, job):
    _, targets = apt_targets(args.apt_config)
    shown = 0
    for target in targets:
        if args.created_by and target.created_by not in args.created_by:
            continue
        exists = target.exists
        if not (exists or args.all):
            continue
        release = target.release_file
        job.record('list', created_by=target.created_by, identifier=target.identifier,
                   meta_key=target.meta_key, uri=target.uri, list_file=target.list_file,
                   exists=exists, release_file=release,
                   release_exists=os.path.exists(release),
                   architecture=target.architecture, component=target.component,
                   language=target.language, trusted=target.trusted,
                   signed_by=target.keyring)
        job.text('  '.join((target.created_by, target.meta_key, target.list_file, release)))
        shown += 1
    job.summary.update(lists=shown)
    return OK
