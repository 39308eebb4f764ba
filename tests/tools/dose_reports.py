"""dose-distcheck's reports, the oracle of the installability check: run over
lists as files, and cached under the corpus folder (dose-reports/), keyed by
a hash of the input lists' content and of dose's options, so that a report
that took dose minutes is made once. Debian's python3 (python3-yaml); used
by test_install_dose.py and bench/check_vs_peers.py.

A report is read into {(name, version, architecture): [reason, ...]} for
the broken packages, each reason a key as the comparisons use it:
('missing', package, relation) or ('conflict', package, package) with the
two packages sorted; relations lose their architecture qualifiers and
repeated alternatives (dose writes "b:amd64 | b:amd64" where a name is also
provided), so that they read as a stanza writes them.
"""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time

import corpus

DOSE = 'dose-distcheck'


def available():
    return shutil.which(DOSE) is not None


def content_hash(path):
    """The SHA-256 of a list's content, decompressed as dralvo reads it."""
    import dralvo
    parser = dralvo.Parser(path)
    try:
        return hashlib.sha256(parser.content).hexdigest()
    finally:
        parser.close()


def plain_bytes(path):
    """A list's content, decompressed (dose reads no .lz4 or .zst)."""
    import dralvo
    parser = dralvo.Parser(path)
    try:
        return parser.content.tobytes()
    finally:
        parser.close()


def options_of(architectures, ignore_essential=False, latest=0):
    args = ['--deb-native-arch=' + architectures[0]]
    if len(architectures) > 1:
        args.append('--deb-foreign-archs=' + ','.join(architectures[1:]))
    if ignore_essential:
        args.append('--deb-ignore-essential')
    if latest:
        args.append('--latest=%d' % latest)
    return args


def report_key(foreground, background, options):
    digest = hashlib.sha256()
    digest.update(repr(('dose-distcheck -e -f', options)).encode())
    for kind, paths in (('fg', foreground), ('bg', background)):
        for path in paths:
            digest.update(('%s %s\n' % (kind, content_hash(path))).encode())
    return digest.hexdigest()[:32]


def cache_folder():
    return os.path.join(corpus.folder(), 'dose-reports')


def cached_report(foreground, background, options):
    """The path of the cached report of these lists, or None."""
    path = os.path.join(cache_folder(), report_key(foreground, background, options) + '.yaml')
    return path if os.path.exists(path) else None


def run_dose(foreground, background, options, out_path):
    """Runs dose-distcheck -e -f over the lists into out_path; the seconds it took."""
    work = tempfile.mkdtemp()
    try:
        args = [DOSE, '-e', '-f'] + options
        for kind, paths in (('--fg=', foreground), ('--bg=', background)):
            for i, path in enumerate(paths):
                plain = os.path.join(work, '%s%d' % (kind.strip('-='), i))
                with open(plain, 'wb') as f:
                    f.write(plain_bytes(path))
                args.append(kind + 'deb://' + plain)
        started = time.time()
        with open(out_path + '.part', 'wb') as out:
            status = subprocess.call(args, stdout=out)
        took = time.time() - started
        if status not in (0, 1):   # 1: some package is broken
            raise subprocess.CalledProcessError(status, args)
        os.rename(out_path + '.part', out_path)
        with open(out_path[:-len('.yaml')] + '.seconds' if out_path.endswith('.yaml') else out_path + '.seconds',
                  'w') as f:
            f.write('%.1f\n' % took)
        return took
    finally:
        shutil.rmtree(work)


def report_for(foreground, background, options, run_if_missing=True):
    """The cached report's path, made by running dose when there is none (and
    run_if_missing); None when there is none and none is made."""
    path = cached_report(foreground, background, options)
    if path or not run_if_missing:
        return path
    folder = cache_folder()
    if not os.path.isdir(folder):
        os.makedirs(folder)
    path = os.path.join(folder, report_key(foreground, background, options) + '.yaml')
    run_dose(foreground, background, options, path)
    return path


def relation_text(relation):
    out = []
    for alt in relation.split('|'):
        alt = re.sub(r'^([^ :(]+):\S+', r'\1', alt.strip())
        if alt not in out:
            out.append(alt)
    return ' | '.join(out)


def read_report(path_or_text):
    """{(name, version, arch): set of reason keys} of a report's broken packages."""
    import yaml
    loader = getattr(yaml, 'CBaseLoader', yaml.BaseLoader)   # every scalar a string: versions as written
    if os.path.exists(path_or_text):
        with open(path_or_text) as f:
            doc = yaml.load(f, Loader=loader)
    else:
        doc = yaml.load(path_or_text, Loader=loader)
    broken = {}
    for entry in (doc or {}).get('report') or []:
        reasons = set()
        for reason in entry.get('reasons') or []:
            if 'missing' in reason:
                pkg = reason['missing']['pkg']
                reasons.add(('missing', identity(pkg), relation_text(pkg['unsat-dependency'])))
            else:
                c = reason['conflict']
                a, b = sorted([identity(c['pkg1']), identity(c['pkg2'])])
                reasons.add(('conflict', a, b))
        broken[identity(entry)] = reasons
    return broken


def identity(d):
    return (d['package'], d['version'], d['architecture'])
