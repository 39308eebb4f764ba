"""`dralvo`, the console script (and `python3 -m dralvo_tools`): reads the
command line, runs one subcommand, and turns what ends it into its exit
status: its own, 2 for a usage error or an error, 130 after Ctrl-C, 143
after SIGTERM (docs/cli.md)."""
import argparse
import importlib
import os
import signal
import sys
import traceback

from . import COMMANDS, output, status

SUMMARY_LINE = 'dralvo: the jobs of the dralvo index reader, over apt\'s lists or the files given.'


class Parser(argparse.ArgumentParser):
    """argparse's parser, whose usage errors are one line on stderr."""

    def error(self, message):
        self.exit(status.TROUBLE, '%s: %s (see %s --help)\n' % (self.prog, message, self.prog))


def shared_options(parser, default):
    """The options every subcommand takes, before its name or after it.
    After it they are given no default, so that one given before stands."""
    def given(value):
        return argparse.SUPPRESS if default is None else value
    parser.add_argument('--format', choices=('text', 'json', 'yaml'), default=given('text'),
                        help='text for people (the default), or JSON Lines: one object per '
                             'finding or item, then a summary; yaml for the commands that '
                             'write it (check: dose-distcheck\'s report layout)')
    parser.add_argument('--quiet', '-q', action='store_true', default=given(False),
                        help='no progress line')
    parser.add_argument('--debug', action='store_true', default=given(False),
                        help='a traceback with an error')


def subcommand(name):
    return importlib.import_module('%s.%s' % (__package__, name))


def make_parser():
    """The parser of the whole command line, and each subcommand's own."""
    import dralvo
    parser = Parser(prog='dralvo', description=SUMMARY_LINE,
                    epilog='`dralvo help COMMAND` or `dralvo COMMAND --help` shows what '
                           'COMMAND does, with an example. Exit status: 0 done, 1 findings '
                           '(as each command says), 2 usage or input errors, 130 Ctrl-C, '
                           '143 SIGTERM.')
    parser.add_argument('--version', action='version', version='dralvo %s' % dralvo.__version__)
    shared_options(parser, default=True)
    subparsers = parser.add_subparsers(dest='command', metavar='COMMAND', parser_class=Parser)
    commands = {}
    for name in COMMANDS:
        module = subcommand(name)
        sub = subparsers.add_parser(
            name, help=module.SUMMARY, description=module.DESCRIPTION,
            epilog='example:\n' + module.EXAMPLE.rstrip('\n'),
            formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(sub)
        shared_options(sub, default=None)
        commands[name] = (module, sub)
    help_parser = subparsers.add_parser('help', help='what COMMAND does, with an example')
    help_parser.add_argument('topic', nargs='?', metavar='COMMAND')
    commands['help'] = (None, help_parser)
    return parser, commands


def terminate_here(pid):
    """SIGTERM's handler: Terminated in this process; a process forked
    from it (a worker) ends as SIGTERM would have ended it."""
    def handler(signum, frame):
        if os.getpid() != pid:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        raise status.Terminated()
    return handler


def run(module, args, job):
    """The subcommand's own status, or the status of what ended it."""
    try:
        return job.final_status(module.run(args, job))
    except status.CommandError as e:
        job.stderr.write(status.error_line(job.prog, e.cause, e.path))
        debug_trace(job)
        return e.status
    except status.Terminated:
        job.stderr.write('%s: terminated\n' % job.prog)
        return status.TERMINATED
    except KeyboardInterrupt:
        job.stderr.write('%s: interrupted\n' % job.prog)
        return status.INTERRUPTED
    except BrokenPipeError:
        raise
    except OSError as e:
        job.stderr.write(status.error_line(job.prog, e.strerror or e, e.filename))
        debug_trace(job)
        return status.TROUBLE
    except MemoryError:
        job.stderr.write('%s: not enough memory\n' % job.prog)
        return status.TROUBLE
    except Exception as e:
        job.stderr.write(status.error_line(
            job.prog, '%s: %s%s' % (type(e).__name__, e, '' if job.debug else
                                    ' (--debug shows where)')))
        debug_trace(job)
        return status.TROUBLE


def debug_trace(job):
    if job.debug:
        traceback.print_exc(file=job.stderr)


def closed_output(module):
    """The reader of stdout has gone (`| head`): the output ends there,
    quietly. stdout goes to /dev/null so that the interpreter's flush at
    exit does not complain again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return getattr(module, 'CLOSED_OUTPUT_STATUS', status.OK)


def main(argv=None):
    """The console script: exits with the subcommand's status."""
    sys.exit(dispatch(sys.argv[1:] if argv is None else argv))


def dispatch(argv):
    signal.signal(signal.SIGTERM, terminate_here(os.getpid()))
    try:
        parser, commands = make_parser()
        args, extra = parser.parse_known_args(argv)
        if extra:
            # Named by the subcommand's parser, whose --help tells more.
            (commands[args.command][1] if args.command else parser).error(
                'unrecognized arguments: %s' % ' '.join(extra))
    except status.Terminated:
        return status.TERMINATED
    except KeyboardInterrupt:
        return status.INTERRUPTED
    if args.command is None:
        sys.stderr.write('dralvo: a COMMAND is needed: %s (see dralvo --help)\n'
                         % ', '.join(COMMANDS))
        return status.TROUBLE
    if args.command == 'help':
        if args.topic is None:
            parser.print_help()
        elif args.topic in commands:
            commands[args.topic][1].print_help()
        else:
            parser.error("help: no command '%s' (choose from %s)" % (
                args.topic, ', '.join(COMMANDS)))
        return status.OK
    module = commands[args.command][0]
    if args.format not in getattr(module, 'FORMATS', ('text', 'json')):
        commands[args.command][1].error('--format %s: %s writes text or json' % (args.format, args.command))
    job = output.Job(args.command, args)
    try:
        exit_status = run(module, args, job)
        job.close(exit_status)
    except BrokenPipeError:
        return closed_output(module)
    if getattr(module, 'EXIT_AT_ONCE', False):
        # Everything is written: what is left is freeing the heap one object
        # at a time, a fifth of a run, with nothing to clean up by it.
        try:
            sys.stdout.flush()
        except BrokenPipeError:
            closed_output(module)
        sys.stderr.flush()
        os._exit(exit_status)
    return exit_status
