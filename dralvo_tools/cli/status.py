"""The exit statuses every subcommand gives, the errors that end one, and
the one line on stderr that reports an error (docs/cli.md, "Exit status")."""
import signal

OK = 0
FINDINGS = 1        # the job ran and found what its table says fails
TROUBLE = 2         # a usage error, a file it cannot read, or an error of its own
INTERRUPTED = 128 + signal.SIGINT       # 130: Ctrl-C
TERMINATED = 128 + signal.SIGTERM       # 143: SIGTERM


class CommandError(Exception):
    """An error that ends the subcommand with `status`: one line on stderr,
    naming `path` (the file it is about, if any) and the cause."""

    def __init__(self, cause, path=None, status=TROUBLE):
        Exception.__init__(self, cause)
        self.cause, self.path, self.status = cause, path, status


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised in the command's process where Ctrl-C would raise
    KeyboardInterrupt: whatever cleans up after Ctrl-C (a `finally`, an
    `except BaseException`, a context manager) cleans up after it too."""


def printable(value):
    """A path or message as text that any terminal and JSON can carry: bytes
    and undecodable file names with their odd bytes as \\x escapes."""
    if isinstance(value, bytes):
        return value.decode('utf-8', 'backslashreplace')
    return str(value).encode('utf-8', 'surrogateescape').decode('utf-8', 'backslashreplace')


def error_line(prog, cause, path=None):
    """`prog: path: cause`, on one line: a cause of several lines (a worker's
    traceback) keeps its first; --debug shows the rest."""
    lines = printable(cause).strip().splitlines() or ['failed']
    return '%s: %s%s\n' % (prog, '' if path is None else printable(path) + ': ', lines[0])
