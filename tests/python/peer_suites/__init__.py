"""The peers' own tests, their data run through dralvo: the deb822 inputs,
version tables, relation strings and clear-signed files of the test suites
of apt, dpkg, python-apt and python-debian (their Debian source packages,
which ./dev.sh corpus fetches), each against the expectation the peer's own
test states. peer_suites_check.py runs them and counts what agrees, what
differs as docs/format.md documents (kept.py) and what is unexplained.

Each peer has a module that reads its test files and gives its cases;
nothing here runs a peer's code but python-debian's and python-apt's test
functions, whose assertions run over dralvo behind their API (adapters.py).
"""


class Case(object):
    """One expectation of a peer's test: `check()` gives None where dralvo
    meets it, else a short text of what dralvo gives instead."""

    def __init__(self, peer, name, check):
        self.peer = peer
        self.name = name        # '<file>:<test>[:<n>]', stable across runs
        self.check = check

    @property
    def key(self):
        return '%s/%s' % (self.peer, self.name)


def outcome(call):
    """What a call gives, or the exception it raises, as text."""
    try:
        return repr(call())
    except Exception as e:
        return '%s(%r)' % (type(e).__name__, str(e))
