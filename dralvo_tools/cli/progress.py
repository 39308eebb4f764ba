"""Progress on stderr, where it is a terminal and the work lasts more than
about a second: units done, bytes and rate, through tqdm where it is
installed (Debian's python3-tqdm), else a plain line of its own. Never on
stdout, never in JSON."""
import os
import stat
import time

# Seconds of work before the line shows; the tests set it to 0.
DELAY = float(os.environ.get('DRALVO_PROGRESS_DELAY', '1'))
# The plain line is redrawn at most this often (seconds).
REDRAW = 0.2


def file_size(path):
    """The bytes of `path` for a line's total: 0 for what is not a regular
    file or cannot be looked at (its job reports it)."""
    try:
        info = os.stat(path)
    except OSError:
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def size(nbytes):
    for unit in ('B', 'KiB', 'MiB', 'GiB'):
        if nbytes < 1024 or unit == 'GiB':
            return ('%d %s' if unit == 'B' else '%.1f %s') % (nbytes, unit)
        nbytes /= 1024.0


class Progress(object):
    """Progress through `items` units (lists, files, items) of `nbytes`
    bytes in all (None: unknown). A context manager: the line goes on exit."""

    def __init__(self, prog, items, unit, nbytes=None, enabled=True, stream=None):
        self.prog, self.items, self.unit, self.nbytes = prog, items, unit, nbytes
        self.stream = stream
        self.done = self.bytes_done = 0
        self.started = time.monotonic()
        self.drawn = 0.0            # when the plain line was last drawn
        self.width = 0              # its length, to blank it
        self.bar = None
        self.shown = bool(enabled and stream is not None and stream.isatty())
        if self.shown:
            self.bar = self.tqdm_bar()

    def tqdm_bar(self):
        try:
            import tqdm
        except ImportError:
            return None
        # No monitor thread: the loader forks its workers.
        tqdm.tqdm.monitor_interval = 0
        return tqdm.tqdm(total=self.nbytes, unit='B', unit_scale=True, unit_divisor=1024,
                         delay=DELAY, file=self.stream, leave=False, dynamic_ncols=True,
                         desc=self.prog, postfix=self.count())

    def count(self):
        return '%d/%d %s' % (self.done, self.items, self.unit)

    def advance(self, nbytes=0, items=1):
        """`items` more units done, of `nbytes` bytes."""
        self.done += items
        self.bytes_done += nbytes
        if not self.shown:
            return
        if self.bar is not None:
            self.bar.set_postfix_str(self.count(), refresh=False)
            self.bar.update(nbytes)
            return
        now = time.monotonic()
        if now - self.started >= DELAY and now - self.drawn >= REDRAW:
            self.drawn = now
            self.draw(now)

    def draw(self, now):
        elapsed = max(now - self.started, 1e-6)
        line = '%s: %s, %s%s, %s/s' % (
            self.prog, self.count(), size(self.bytes_done),
            '' if self.nbytes is None else ' of ' + size(self.nbytes),
            size(self.bytes_done / elapsed))
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 80
        line = line[:max(columns - 1, 10)]
        self.stream.write('\r' + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        elif self.width:
            self.stream.write('\r' + ' ' * self.width + '\r')
            self.stream.flush()
            self.width = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
