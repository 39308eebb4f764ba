#!/usr/bin/env python3
"""Cross-checks the content of clear-signed input with gpgv's output over
many signature-keeping edits of a file signed by a key of its own: for each,
`dralvo.Parser.from_buffer(edited).content` must equal `gpgv --output -`
byte for byte, and the stanzas those of gpgv's output. The test command
runs the fixed line-end edits and 150 random ones
(tests/python/gpgv_signed_text.py); this runs as many as asked.

    signed_text_vs_gpgv.py [--edits N] [--seed S]

Prints the counts (edits, gpgv's verdicts, content and stanza
disagreements) and the first disagreements; exits 1 on any.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
import dralvo  # noqa: E402
import signed_edits  # noqa: E402

SHOWN = 8


def main(argv):
    parser = argparse.ArgumentParser(description='p.content of clear-signed input against gpgv.')
    parser.add_argument('--edits', type=int, default=2480, help='random edits (default: %(default)s)')
    parser.add_argument('--seed', type=int, default=2027, help='their seed (default: %(default)s)')
    args = parser.parse_args(argv[1:])
    if not signed_edits.have_gpg():
        print('signed_text_vs_gpgv: needs gpg, gpgv and gpgconf (dev.sh installs them)')
        return 77
    started = time.time()
    key = signed_edits.SigningKey()
    try:
        signed = key.clearsign(signed_edits.TEXT)
        edits = (signed_edits.fixed_edits(signed)
                 + signed_edits.random_edits(signed, args.edits, args.seed))
        refused, content, stanzas, shown = 0, 0, 0, []
        for name, edited in edits:
            verified = key.verified_text(edited)
            if verified is None:
                refused += 1
                shown.append('%s: gpgv refused the edit: %r' % (name, edited))
                continue
            ours = dralvo.Parser.from_buffer(edited)
            if ours.content.tobytes() != verified:
                content += 1
                shown.append('%s: content %r, gpgv %r' % (name, ours.content.tobytes(), verified))
            if list(ours) != list(dralvo.Parser.from_buffer(verified)):
                stanzas += 1
                shown.append('%s: the stanzas differ from those of gpgv\'s output' % name)
    finally:
        key.close()
    print('signed text vs gpgv: %d edits (%d fixed, %d random, seed %d), %d refused by gpgv, '
          '%d content and %d stanza disagreements, %.1f s'
          % (len(edits), len(edits) - args.edits, args.edits, args.seed, refused, content,
             stanzas, time.time() - started))
    for line in shown[:SHOWN]:
        print('  ' + line)
    return 1 if refused or content or stanzas else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
