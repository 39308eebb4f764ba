"""Compressed test data, made by the formats' own command-line tools at their
default levels, on Python 2.7 and 3 alike."""
import hashlib
import os
import subprocess
import threading

from apt_lists import plain_environment

# (name, command that compresses stdin to stdout, the usual extension)
FORMATS = [
    ('gzip', ['gzip', '-c'], '.gz'),
    ('xz', ['xz', '-c'], '.xz'),
    ('zstd', ['zstd', '-q', '-c'], '.zst'),
    ('lz4', ['lz4', '-q', '-c'], '.lz4'),
    ('bzip2', ['bzip2', '-c'], '.bz2'),
]
NAMES = [name for name, _, _ in FORMATS]
EXTENSION = dict((name, extension) for name, _, extension in FORMATS)
_COMMAND = dict((name, command) for name, command, _ in FORMATS)


_made = {}


def compress(content, name, *extra):
    """`content` (bytes) as one stream of the format `name`; made once per
    run, and kept across runs and interpreters in the folder
    DRALVO_TEST_CACHE names where it is set (CTest sets it): xz takes seconds
    over the larger contents, and every suite makes the same streams."""
    key = (content, name, extra)
    if key not in _made:
        _made[key] = _kept(_COMMAND[name] + list(extra), content, EXTENSION[name])
    return _made[key]


def _kept(command, content, extension):
    folder = os.environ.get('DRALVO_TEST_CACHE')
    if not folder:
        return _run(command, content)
    digest = hashlib.sha1(' '.join(command).encode() + b'\0' + content).hexdigest()
    path = os.path.join(folder, digest + extension)
    try:
        with open(path, 'rb') as f:
            return f.read()
    except IOError:
        pass
    out = _run(command, content)
    try:
        os.makedirs(folder)
    except OSError:   # there already, or made by another run meanwhile
        pass
    # Written whole under a name of its own, then renamed: a run reading it
    # at the same time sees all of it or none.
    part = '%s.%d' % (path, os.getpid())
    with open(part, 'wb') as f:
        f.write(out)
    os.rename(part, path)
    return out


def _run(command, content):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=plain_environment())
    out, _ = process.communicate(content)
    if process.returncode != 0:
        raise RuntimeError('%s failed with status %d' % (command[0], process.returncode))
    return out


def compress_each(content, *extra):
    """{name: `content` as one stream of that format}, the tools run side by
    side."""
    made = {}

    def make(name):
        made[name] = compress(content, name, *extra)
    threads = [threading.Thread(target=make, args=(name,)) for name in NAMES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if len(made) < len(NAMES):
        raise RuntimeError('a compression tool failed: %s' % sorted(set(NAMES) - set(made)))
    return made


def missing_tools():
    """The formats whose tool is not installed."""
    missing = []
    for name in NAMES:
        tool = _COMMAND[name][0]
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get('PATH', '').split(os.pathsep)):
            missing.append(name)
    return missing
