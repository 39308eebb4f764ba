#!/usr/bin/env python
"""Reports on Debian package indexes: the stanzas and fields of each, and the
ten packages most depended upon in it through Depends and Pre-Depends; a
file that cannot be read is named on stderr. `dralvo report` does the same.

usage: depends_report.py [INDEX_FILE...]    (default: /var/lib/dpkg/status)
"""
from __future__ import print_function

import errno
import os
import sys

import dralvo


def report(path):
    """The report's lines for the index at `path`."""
    stanzas = fields = 0
    dependers = {}
    for stanza in dralvo.Parser(path.encode() if sys.version_info[0] >= 3 else path):
        stanzas += 1
        fields += len(stanza)
        wanted = set()
        for field in (b'Depends', b'Pre-Depends'):
            # "foo:any" and "foo" name the same package.
            wanted.update(n.split(b':', 1)[0] for n in dralvo.parse_depends(stanza.get(field, b'')))
        for package in wanted:
            dependers[package] = dependers.get(package, 0) + 1
    top = sorted(dependers.items(), key=lambda item: (-item[1], item[0]))[:10]
    return ['%s: %d stanzas, %d fields' % (path, stanzas, fields),
            'Most depended upon (Depends and Pre-Depends):'] + [
        '%3d. %-32s %6d' % (rank, name.decode('utf-8', 'replace'), count)
        for rank, (name, count) in enumerate(top, 1)]


def main(paths):
    written = failed = 0
    for path in paths or ['/var/lib/dpkg/status']:
        try:
            lines = report(path)
        except dralvo.ParseError as e:
            print('%s:%d: not a valid package index: %s' % (path, e.line, e), file=sys.stderr)
        except (IOError, OSError, RuntimeError, MemoryError) as e:
            print('%s: cannot read it: %s' % (path, getattr(e, 'strerror', None) or e or 'no memory'),
                  file=sys.stderr)
        else:
            print('\n'.join([''] * bool(written) + lines))
            sys.stdout.flush()
            written += 1
            continue
        failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv[1:]))
    except IOError as e:    # the reader went away (`| head`): the output ends there
        if e.errno != errno.EPIPE:
            raise
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
