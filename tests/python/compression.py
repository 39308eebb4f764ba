"""Compressed test data, made by the formats' own command-line tools at their
default levels, on Python 2.7 and 3 alike."""
import hashlib
import os
import select
import shutil
import struct
import subprocess
import tempfile
import zlib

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
    return compress_each(content, *extra, names=[name])[name]


def _cache_path(command, content, extension):
    folder = os.environ.get('DRALVO_TEST_CACHE')
    if not folder:
        return None
    digest = hashlib.sha1(' '.join(command).encode() + b'\0' + content).hexdigest()
    return os.path.join(folder, digest + extension)


def _keep(path, out):
    try:
        os.makedirs(os.path.dirname(path))
    except OSError:   # there already, or made by another run meanwhile
        pass
    # Written whole under a name of its own, then renamed: a run reading it
    # at the same time sees all of it or none.
    part = '%s.%d' % (path, os.getpid())
    with open(part, 'wb') as f:
        f.write(out)
    os.rename(part, path)


def _feed(pipes, content):
    """Writes `content` to each of `pipes` as each takes it, then closes them."""
    written = dict((pipe.fileno(), 0) for pipe in pipes)
    files = dict((pipe.fileno(), pipe) for pipe in pipes)
    while written:
        _, ready, _ = select.select([], list(written), [])
        for fd in ready:
            written[fd] += os.write(fd, content[written[fd]:written[fd] + 65536])
            if written[fd] == len(content):
                del written[fd]
                files[fd].close()


def compress_each(content, *extra, **keywords):
    """{name: `content` as one stream of that format} for each of `names`
    (a keyword; default NAMES), the tools run side by side as processes.
    No thread of this process runs them: a test forks right after, and a
    thread still ending at that moment may hold a lock of the allocator's
    (AddressSanitizer's quarantine) that the child then waits for forever."""
    names = keywords.get('names', NAMES)
    made, started = {}, []
    for name in names:
        command = _COMMAND[name] + list(extra)
        key = (content, name, extra)
        path = _cache_path(command, content, EXTENSION[name])
        if key not in _made and path:
            try:
                with open(path, 'rb') as f:
                    _made[key] = f.read()
            except IOError:
                pass
        if key in _made:
            made[name] = _made[key]
        else:
            started.append((name, key, path, command))
    if started:
        folder = tempfile.mkdtemp(prefix='dralvo-compress-')
        try:
            running = []
            for name, key, path, command in started:
                out = open(os.path.join(folder, name), 'w+b')
                # close_fds: no tool holds another's input open (2.7's default).
                process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out,
                                           env=plain_environment(), close_fds=True)
                running.append((name, key, path, process, out))
            _feed([process.stdin for _, _, _, process, _ in running], content)
            for name, key, path, process, out in running:
                with out:
                    if process.wait() != 0:
                        raise RuntimeError('%s failed with status %d' % (name, process.returncode))
                    out.seek(0)
                    made[name] = _made[key] = out.read()
                if path:
                    _keep(path, made[name])
        finally:
            shutil.rmtree(folder)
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


def gzip_members(content, block=65280, level=6):
    """`content` as bgzip writes it, made here (bgzip is not always
    installed): a gzip member per `block` bytes, each header with the "BC"
    subfield that gives the member's size, then bgzip's empty last member."""
    out = []
    for at in list(range(0, len(content), block)) or [0]:
        part = content[at:at + block]
        packer = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
        deflate = packer.compress(part) + packer.flush()
        out.append(b'\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0' +
                   struct.pack('<H', 18 + len(deflate) + 8 - 1) + deflate +
                   struct.pack('<II', zlib.crc32(part) & 0xffffffff, len(part) & 0xffffffff))
    return b''.join(out) + b'\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0'
