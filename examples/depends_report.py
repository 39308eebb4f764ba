#!/usr/bin/env python
"""Reports on a Debian package index: how many stanzas and fields it has, and
the ten packages most depended upon through Depends and Pre-Depends.

usage: depends_report.py [INDEX_FILE]    (default: /var/lib/dpkg/status)
"""
from __future__ import print_function

import errno
import os
import sys

import dralvo

DEFAULT_INDEX = '/var/lib/dpkg/status'
RELATION_FIELDS = (b'Depends', b'Pre-Depends')


def report(path):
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

    print('%s: %d stanzas, %d fields' % (path, stanzas, fields))
    print('Most depended upon (Depends and Pre-Depends):')
    top = sorted(dependers.items(), key=lambda item: (-item[1], item[0]))[:10]
    for rank, (package, count) in enumerate(top, 1):
        print('%3d. %-32s %6d' % (rank, package.decode('utf-8', 'replace'), count))


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    path = argv[1] if len(argv) == 2 else DEFAULT_INDEX
    try:
        report(path)
        sys.stdout.flush()
    except dralvo.ParseError as e:
        # path:line: as compilers write it, so an editor can jump there.
        print('%s:%d: not a valid package index: %s' % (path, e.line, e), file=sys.stderr)
        return 1
    except RuntimeError as e:
        print('%s: %s is not a valid package index: %s' % (argv[0], path, e), file=sys.stderr)
        return 1
    except MemoryError:
        print('%s: cannot read %s: no memory for its decompressed content' % (argv[0], path),
              file=sys.stderr)
        return 1
    except (IOError, OSError) as e:
        if e.errno == errno.EPIPE:
            return closed_output()
        print('%s: cannot read %s: %s' % (argv[0], path, e.strerror), file=sys.stderr)
        return 1
    return 0


def closed_output():
    """The reader of our output has gone (`| head`): that ends the output,
    and is no error. Standard output goes to /dev/null so that the
    interpreter's own flush at exit does not complain again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
