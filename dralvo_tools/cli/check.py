"""dralvo check: which packages of a set of lists cannot be installed, and
why, by dose-distcheck's rules."""
import os

from .status import FINDINGS, OK, CommandError

SUMMARY = "the packages that cannot be installed, and why, as dose-distcheck finds them"
DESCRIPTION = """\
Checks every package of the lists: whether it can be installed with its
dependencies, without conflicts, beside the essential packages, by
dose-distcheck's rules (docs/format.md, "Installability"). Lists are read
in every format dralvo reads, compressed or not. Without LISTs it reads the
lists apt has for this machine and dpkg's status file, and says which.

LISTs and --fg lists are checked; --bg lists only satisfy relations. The
broken packages are written one a line; --explain adds every reason of
each (a relation nothing satisfies, with the chain that leads to it and the
versions that exist; or two packages that cannot stand together, with the
chain that pulls in each), --summary groups them by root cause. --format
yaml writes dose-distcheck's report layout (needs python3-yaml).

--diff OLD... -- NEW... checks both snapshots and reports the packages
whose verdict changed, and with --explain why they broke.

Exit status: 0 when nothing is broken (or, with --diff, nothing broke),
1 when something is, 2 on an error."""
EXAMPLE = """\
  $ dralvo check --explain /var/lib/apt/lists/*_main_binary-amd64_Packages.lz4
  libasync-http-client-java 2.12.3-1+deb12u1 all: broken
    missing: libasync-http-client-java 2.12.3-1+deb12u1 all needs libnetty-reactive-streams-java (>= 2.0.9-SNAPSHOT); there is libnetty-reactive-streams-java 2.0.8-1 all
  console-setup-freebsd 1.221 all: broken
    missing: console-setup-freebsd 1.221 all needs vidcontrol; there is no package of the name
    missing: console-setup-freebsd 1.221 all needs kbdcontrol; there is no package of the name
  ...
  17 broken of 65732 packages checked
  $ dralvo check --format yaml --architectures amd64,i386 --bg Packages.old Packages > report.yaml
"""
FORMATS = ('text', 'json', 'yaml')
# The report is written when the check is done: the heap is left to the exit.
EXIT_AT_ONCE = True


def add_arguments(parser):
    parser.add_argument('--fg', action='append', default=[], metavar='LIST',
                        help='a list to check (as a LIST; may be given again)')
    parser.add_argument('--bg', action='append', default=[], metavar='LIST',
                        help='a list whose packages satisfy relations but are not checked')
    parser.add_argument('--architectures', metavar='NATIVE[,FOREIGN...]',
                        help="the native architecture, then the foreign ones (default: dpkg's)")
    parser.add_argument('--latest', type=int, default=0, metavar='N',
                        help='check only the newest N versions of each package (as dose --latest)')
    parser.add_argument('--ignore-essential', action='store_true',
                        help='do not install the essential packages with each one (dose --deb-ignore-essential)')
    parser.add_argument('--explain', action='store_true', help='every reason of each broken package')
    parser.add_argument('--max-reasons', type=int, default=10, metavar='N',
                        help='reasons told per package, "and N more" past them (default 10)')
    parser.add_argument('--summary', action='store_true', help='the broken packages grouped by root cause')
    parser.add_argument('--all', action='store_true', help='write the installable packages too')
    parser.add_argument('--diff', nargs='+', metavar='OLD',
                        help='compare two snapshots: --diff OLD... -- NEW... (the LISTs are the new one)')
    parser.add_argument('lists', nargs='*', metavar='LIST',
                        help="lists to check (default: apt's Packages lists and dpkg's status)")


def architectures(option):
    from ..unmet import inputs
    import subprocess
    try:
        native, foreign = inputs.architectures(option)
    except (OSError, subprocess.CalledProcessError, IndexError, UnicodeError):
        raise CommandError('cannot ask dpkg for the architectures; use --architectures')
    return [native.decode('ascii')] + [a.decode('ascii') for a in foreign]


def default_lists(job):
    """apt's Packages lists for this machine and dpkg's status, named on stderr."""
    from ..unmet import inputs
    found = [path for path in inputs.default_files() if os.path.exists(path)]
    if not found:
        raise CommandError('no LIST given and apt has no lists here')
    if not job.quiet:
        job.stderr.write('%s: checking %s\n' % (job.prog, ', '.join(found)))
    return found


def run_check(job, foreground, background, arches, args, explain):
    from ..check import verdicts
    for path in foreground + background:
        if not os.path.exists(path):
            raise CommandError('no such file', path=path)
    try:
        return verdicts.check(foreground, background, arches, explain, args.max_reasons,
                              latest=args.latest, ignore_essential=args.ignore_essential)
    except ValueError as e:
        raise CommandError(str(e))
    except RuntimeError as e:
        raise CommandError(str(e))


def run(args, job):
    from ..check import summary, text, yaml_report
    fmt = job.args_format
    if fmt == 'yaml' and not yaml_report.importable():
        raise CommandError('--format yaml needs PyYAML (Debian: python3-yaml), which this Python cannot import')
    if args.max_reasons < 1 or args.latest < 0:
        raise CommandError('--max-reasons must be at least 1 and --latest at least 0')
    arches = architectures(args.architectures)
    explain = args.explain or args.summary
    if args.diff is not None:
        return run_diff(args, job, arches, explain)
    foreground = args.lists + args.fg
    if not foreground:
        foreground = default_lists(job)
    causes = summary.Causes() if args.summary else None
    checked = broken = 0
    entries = []
    for v in run_check(job, foreground, args.bg, arches, args, explain):
        checked += 1
        if not v['installable']:
            broken += 1
            if causes is not None:
                causes.add(v)
        elif not args.all:
            continue
        if fmt == 'json':
            v.setdefault('reasons', [])
            v.setdefault('more_reasons', 0)
            job.record('broken' if not v['installable'] else 'installable', **v)
        elif fmt == 'yaml':
            entries.append(yaml_report.verdict_entry(v))
        elif v['installable']:
            job.text('%s: installable' % text.verdict_identity(v))
        else:
            for line in text.verdict_lines(v):
                job.text(line)
    job.summary.update(lists=foreground, background=args.bg, architectures=arches, checked=checked,
                       broken=broken)
    if fmt == 'yaml':
        counts = {'total-packages': checked, 'broken-packages': broken}
        if args.bg:
            counts = {'background-packages': None, 'foreground-packages': checked}
            counts.update({'total-packages': checked, 'broken-packages': broken})
            del counts['background-packages']
        yaml_report.write(job.stdout, arches, entries, counts, causes, args.explain)
    elif fmt == 'json':
        if causes is not None:
            for cause, names in causes.ranked():
                job.record('cause', kind=cause[0], packages=[list(p) for p in cause[1:3] if isinstance(p, tuple)],
                           relation=cause[2] if cause[0] == 'missing' else cause[3], breaks=len(names),
                           broken=names)
    else:
        if causes is not None:
            for line in text.summary_lines(causes.ranked(), args.explain):
                job.text(line)
        job.text('%d broken of %d packages checked' % (broken, checked))
    return FINDINGS if broken else OK


def run_diff(args, job, arches, explain):
    from ..check import diff, text, yaml_report
    old, new = args.diff, args.lists + args.fg
    if not new:
        raise CommandError('--diff needs OLD lists, then --, then NEW lists')
    before = list(run_check(job, old, args.bg, arches, args, False))
    after = list(run_check(job, new, args.bg, arches, args, explain))
    found = diff.changes(before, after)
    entries = []
    for kind, was, now in found:
        if job.args_format == 'json':
            job.record('broke' if kind == 'broken' else 'fixed', package=now['package'], architecture=now['architecture'], version=now['version'],
                       was=was['version'], reasons=now.get('reasons', []), more_reasons=now.get('more_reasons', 0))
        elif job.args_format == 'yaml':
            entry = yaml_report.verdict_entry(now)
            entry['was'] = yaml_report.verdict_entry(was)
            entries.append(entry)
        else:
            job.text(diff.change_line(kind, was, now))
            if kind == 'broken':
                for line in list(text.verdict_lines(now))[1:]:
                    job.text(line)
    newly = sum(1 for kind, _, _ in found if kind == 'broken')
    job.summary.update(lists=new, background=args.bg, architectures=arches, checked=len(after),
                       broken=sum(1 for v in after if not v['installable']))
    if job.args_format == 'yaml':
        yaml_report.write(job.stdout, arches, entries, {'broken-now': newly, 'fixed': len(found) - newly})
    elif job.args_format == 'text':
        job.text('%d broken now, %d installable now' % (newly, len(found) - newly))
    return FINDINGS if newly else OK
