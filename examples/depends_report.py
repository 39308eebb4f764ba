#!/usr/bin/env python
"""Reports on Debian package indexes: how many stanzas and fields each has,
and the ten packages most depended upon in it through Depends and
Pre-Depends. Several files give one report each, in the order given; a file
that cannot be read is named on stderr and the others are still reported.

usage: depends_report.py [INDEX_FILE...]    (default: /var/lib/dpkg/status)
"""
from __future__ import print_function

import errno
import os
import sys

import dralvo

DEFAULT_INDEX = '/var/lib/dpkg/status'
RELATION_FIELDS = (b'Depends', b'Pre-Depends')


def report(path):
    """The report's lines for the index at `path`."""
    name = path.encode() if sys.version_info[0] >= 3 else path
    stanzas = fields = 0
    dependers = {}
    for stanza in dralvo.Parser(name):
        stanzas += 1
        fields += len(stanza)
        wanted = set()
        for field in RELATION_FIELDS:
            if field in stanza:
                # "foo:any" and "foo" name the same package.
                wanted.update(n.split(b':', 1)[0] for n in dralvo.parse_depends(stanza[field]))
        for package in wanted:
            dependers[package] = dependers.get(package, 0) + 1

    lines = ['%s: %d stanzas, %d fields' % (path, stanzas, fields),
             'Most depended upon (Depends and Pre-Depends):']
    top = sorted(dependers.items(), key=lambda item: (-item[1], item[0]))[:10]
    for rank, (package, count) in enumerate(top, 1):
        lines.append('%3d. %-32s %6d' % (rank, package.decode('utf-8', 'replace'), count))
    return lines


def main(argv):
    if any(arg.startswith('-') for arg in argv[1:]):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    written = failed = 0
    try:
        for path in argv[1:] or [DEFAULT_INDEX]:
            lines = report_lines(argv[0], path)
            if lines is None:
                failed += 1
                continue
            if written:
                print()
            print('\n'.join(lines))
            sys.stdout.flush()
            written += 1
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        return closed_output()
    return 1 if failed else 0


def report_lines(program, path):
    """The report of `path`, or None once stderr has said why it cannot be read."""
    try:
        return report(path)
    except dralvo.ParseError as e:
        # path:line: as compilers write it, so an editor can jump there.
        print('%s:%d: not a valid package index: %s' % (path, e.line, e), file=sys.stderr)
    except RuntimeError as e:
        print('%s: %s is not a valid package index: %s' % (program, path, e), file=sys.stderr)
    except MemoryError:
        print('%s: cannot read %s: no memory for its decompressed content' % (program, path),
              file=sys.stderr)
    except (IOError, OSError) as e:
        print('%s: cannot read %s: %s' % (program, path, e.strerror), file=sys.stderr)
    return None


def closed_output():
    """The reader of our output has gone (`| head`): that ends the output,
    and is no error. Standard output goes to /dev/null so that the
    interpreter's own flush at exit does not complain again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
