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
