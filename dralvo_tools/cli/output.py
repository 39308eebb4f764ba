"""What a subcommand writes: text for people or JSON Lines for programs on
stdout, one record per finding or item and a closing summary, and its
errors on stderr, one line each (docs/cli.md, "Output")."""
import json
import sys

from . import progress, status

# The version of the JSON records' keys: it changes when a key changes its
# meaning or goes; a new key does not change it.
SCHEMA = 1


class Job(object):
    """One run of a subcommand: its options (`format`, `quiet`, `debug`),
    its output, the files it could not read, and its summary."""

    def __init__(self, command, args, stdout=None, stderr=None):
        self.command = command
        self.prog = 'dralvo ' + command
        self.json = args.format == 'json'
        self.args_format = args.format   # 'text', 'json', or 'yaml' for the commands that write it
        self.quiet, self.debug = args.quiet, args.debug
        self.stdout = stdout or sys.stdout
        self.stderr = stderr or sys.stderr
        self.errors = []            # (path, cause) of the files left out
        self.summary = {}           # the subcommand's own keys for the summary

    # Text, for people.

    def text(self, line):
        """A line of the text output (nothing in JSON or YAML)."""
        if self.args_format == 'text':
            self.stdout.write(line + '\n')

    def text_bytes(self, chunks):
        """Bytes of the text output as they stand (a report in apt's own
        bytes), written at once."""
        if not self.json:
            self.stdout.flush()
            out = self.stdout.buffer
            out.write(b''.join(chunks))
            out.flush()

    # JSON Lines, for programs.

    def record(self, kind, /, **fields):
        """One JSON record of `kind` (the `type` key), in JSON mode only."""
        if self.json:
            self.write_record(kind, fields)

    def write_record(self, kind, fields):
        record = {'schema': SCHEMA, 'type': kind}
        record.update(fields)
        self.stdout.write(json.dumps(record, ensure_ascii=False, default=status.printable) + '\n')

    def close(self, exit_status):
        """The closing summary (JSON mode): the subcommand's keys, the files
        left out and the exit status."""
        if self.json:
            fields = {'command': self.command, 'status': exit_status}
            fields.update(self.summary)
            fields['errors'] = [{'file': status.printable(path) if path is not None else None,
                                 'error': status.printable(cause)} for path, cause in self.errors]
            self.write_record('summary', fields)
        self.stdout.flush()

    # Errors and warnings, on stderr whatever the format.

    def file_error(self, path, cause):
        """A file the job leaves out and goes on without: one line now, and
        status 2 at the end."""
        self.errors.append((path, cause))
        self.stderr.write(status.error_line(self.prog, cause, path))
        self.stderr.flush()

    def warn(self, message, path=None):
        self.stderr.write(status.error_line(self.prog, 'warning: ' + status.printable(message), path))
        self.stderr.flush()

    def progress(self, items, unit, nbytes=None):
        """A progress line for `items` units of work (of `nbytes` bytes in
        all), on stderr when it is a terminal and --quiet is not given."""
        return progress.Progress(self.prog, items, unit, nbytes, enabled=not self.quiet,
                                 stream=self.stderr)

    def final_status(self, exit_status):
        """The subcommand's status, made 2 by a file left out."""
        return max(exit_status, status.TROUBLE) if self.errors else exit_status
