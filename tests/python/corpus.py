"""The real-data corpus that tests/corpus/fetch_corpus.py (./dev.sh corpus)
fetches, where it has been fetched: $DRALVO_CORPUS, else
${XDG_CACHE_HOME:-~/.cache}/dralvo/corpus. Python 2.7 and 3."""
import json
import os

ABSENT = 'no corpus (./dev.sh corpus fetches it; DRALVO_CORPUS names its folder)'


def folder():
    if os.environ.get('DRALVO_CORPUS'):
        return os.environ['DRALVO_CORPUS']
    cache = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(cache, 'dralvo', 'corpus')


def manifest():
    """What corpus.json lists (the fetch writes it last, so a corpus cut
    short has none), with paths as native str; None without a corpus."""
    try:
        with open(os.path.join(folder(), 'corpus.json')) as f:
            found = json.load(f)
    except (IOError, OSError, ValueError):
        return None
    return native(found)


def native(value):
    if isinstance(value, dict):
        return dict((native(k), native(v)) for k, v in value.items())
    if isinstance(value, list):
        return [native(v) for v in value]
    if str is bytes and not isinstance(value, (bytes, int, float, type(None))):
        return value.encode('utf-8')
    return value


def files(found):
    """(kind, path) of every file of the corpus: the lists (Packages,
    Sources, Translation), the InRelease files, the .dsc files and the
    debian/control files."""
    out = []
    for path in found['lists']:
        name = os.path.basename(path)
        kind = ('Packages' if name.endswith('_Packages') else 'Sources'
                if name.endswith('_Sources') else 'Translation')
        out.append((kind, path))
    out.extend(('InRelease', path) for path in found['releases'])
    out.extend(('dsc', p['dsc']) for p in found['sources'])
    out.extend(('dsc', path) for path in found['dsc_only'])
    out.extend(('control', p['control']) for p in found['sources'])
    return out


def release_list(found, component, architecture):
    """The Packages list of the corpus's release itself (not its -updates
    or -security suite) for one component and architecture, as apt names it
    (after the archive's host, which this leaves to apt); None where the
    corpus has none."""
    tail = '_dists_%s_%s_binary-%s_Packages' % (found['codename'], component, architecture)
    for path in found['lists']:
        if os.path.basename(path).endswith(tail):
            return path
    return None


class Tally(object):
    """Files, stanzas and disagreements per kind of file, for one oracle;
    the first disagreements kept to show (a few per file)."""
    SHOWN, SHOWN_PER_FILE = 12, 2

    def __init__(self, oracle):
        self.oracle = oracle
        self.counts = {}    # kind -> [files, stanzas, disagreements]
        self.shown = []

    def compare(self, kind, path, ours, theirs):
        """Compares two iterables of stanzas (each a list of (name, value)),
        stanza by stanza: a stanza that differs, or that one side lacks, is
        one disagreement; an error from dralvo makes every stanza the oracle
        has from there on one."""
        counts = self.counts.setdefault(kind, [0, 0, 0])
        counts[0] += 1
        theirs = list(theirs)
        counts[1] += len(theirs)
        ours = iter(ours)
        for number, other in enumerate(theirs):
            try:
                mine = next(ours, None)
            except Exception as e:
                counts[2] += len(theirs) - number
                self.show(path, number, 'dralvo raised %r' % e)
                return
            if mine != other:
                counts[2] += 1
                self.show(path, number, difference(mine, other))
        try:
            extra = sum(1 for _ in ours)
        except Exception as e:
            extra = 1
            self.show(path, len(theirs), 'dralvo raised %r after the last stanza' % e)
        counts[2] += extra
        if extra:
            self.show(path, len(theirs), '%d stanzas after the oracle\'s last' % extra)

    def show(self, path, number, what):
        if (len(self.shown) < self.SHOWN
                and sum(1 for line in self.shown if line.startswith(path + ' ')) < self.SHOWN_PER_FILE):
            self.shown.append('%s stanza %d: %s' % (path, number, what))

    def total(self, column):
        return sum(c[column] for c in self.counts.values())

    def report(self):
        lines = ['%s: %d files, %d stanzas, %d disagreements' % (
            self.oracle, self.total(0), self.total(1), self.total(2))]
        for kind in sorted(self.counts):
            files, stanzas, wrong = self.counts[kind]
            lines.append('  %-11s %4d files %7d stanzas %d disagreements'
                         % (kind, files, stanzas, wrong))
        return '\n'.join(lines + self.shown)


def difference(mine, other):
    """The first field where two stanzas differ, shortly."""
    def short(value):
        text = repr(value)
        return text if len(text) <= 160 else text[:160] + '...'
    if mine is None:
        return 'only the oracle has it'
    for ours, theirs in zip_longest(mine, other):
        if ours != theirs:
            return 'dralvo %s, oracle %s' % (short(ours), short(theirs))
    return 'same fields'


try:
    from itertools import zip_longest
except ImportError:     # Python 2.7
    from itertools import izip_longest as zip_longest
