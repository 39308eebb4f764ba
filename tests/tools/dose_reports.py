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
import dralvo

DOSE = 'dose-distcheck'


def available():
    return shutil.which(DOSE) is not None


def content_hash(path):
    """The SHA-256 of a list's content, decompressed as dralvo reads it."""
    parser = dralvo.Parser(path)
    try:
        return hashlib.sha256(parser.content).hexdigest()
    finally:
        parser.close()


def plain_bytes(path):
    """A list's content, decompressed (dose reads no .lz4 or .zst)."""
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


class Stanzas(object):
    """The packages of a set of lists by (name, version, architecture), for
    checking a reason against what the stanzas say."""

    FIELDS = ['Package', 'Version', 'Architecture', 'Multi-Arch', 'Provides', 'Conflicts', 'Breaks',
              'Depends', 'Pre-Depends']

    def __init__(self, paths, architectures):
        self.native = architectures[0]
        self.by_id = {}
        self.by_name = {}
        self.providers = {}
        for path in paths:
            if os.path.getsize(path) == 0:
                continue
            for s in dralvo.open(path, fields=self.FIELDS, text=True):
                key = (s['Package'], s['Version'], s['Architecture'])
                if s['Architecture'] not in architectures + ['all'] or key in self.by_id:
                    continue
                self.by_id[key] = s
                self.by_name.setdefault(s['Package'], []).append(key)
                for group in dralvo.parse_relations(s.get('Provides', '')):
                    for alt in group:
                        self.providers.setdefault(alt.name, []).append((key, alt.version))

    def arch(self, key):
        return self.native if key[2] == 'all' else key[2]

    def foreign(self, key):
        return self.by_id[key].get('Multi-Arch', '').lower() == 'foreign'

    def meets(self, key, alt, wanted_arch):
        """Whether package `key` meets the relation alternative `alt` asked
        from `wanted_arch` (None: any, the :any qualifier)."""
        def version_ok(version):
            if not alt.op:
                return True
            if version is None:
                return False
            c = dralvo.version_compare(version, alt.version)
            return {'<<': c < 0, '<=': c <= 0, '=': c == 0, '>=': c >= 0, '>>': c > 0}[alt.op]
        arch_ok = wanted_arch is None or self.arch(key) == wanted_arch or self.foreign(key)
        if key[0] == alt.name and (wanted_arch is None or (arch_ok and version_ok(key[1]))):
            return True
        for provided in dralvo.parse_relations(self.by_id[key].get('Provides', '')):
            for p in provided:
                if p.name != alt.name or not (arch_ok or self.allowed(key) and wanted_arch is None):
                    continue
                if not alt.op or (p.op == '=' and version_ok(p.version)):
                    return True
        return False

    def allowed(self, key):
        return self.by_id[key].get('Multi-Arch', '').lower() == 'allowed'

    def wanted_arch(self, key, alt):
        if alt.archqual == 'any':
            return None
        if alt.archqual == 'native':
            return self.native
        return alt.archqual or self.arch(key)

    def chain_holds(self, chain):
        """Each link's relation is met by the next link's package."""
        for link, following in zip(chain, chain[1:]):
            if link['package'] is None:   # the essential packages pull the next one
                if following['package'][0] != link['depends']:
                    return False
                continue
            source = tuple(link['package'])
            target = tuple(following['package'])
            groups = dralvo.parse_relations(link['depends'])
            if not any(self.meets(target, alt, self.wanted_arch(source, alt)) for alt in groups[0]):
                return False
        return True

    def missing_holds(self, reason):
        """Nothing the lists have meets the unmet relation."""
        last = reason['chain'][-1]
        source = tuple(last['package'])
        for alt in dralvo.parse_relations(reason['depends'])[0]:
            wanted = self.wanted_arch(source, alt)
            candidates = set(self.by_name.get(alt.name, [])) | set(k for k, _ in self.providers.get(alt.name, []))
            if any(self.meets(k, alt, wanted) for k in candidates):
                return False
        return self.chain_holds(reason['chain'])

    def conflict_holds(self, reason):
        """The two are one name, or the first's Conflicts or Breaks names the second."""
        first, second = (tuple(p) for p in reason['packages'])
        if not (self.chain_holds(reason['chains'][0]) and self.chain_holds(reason['chains'][1])):
            return False
        if first[0] == second[0]:
            return True
        if reason['conflicts'] is None:
            return False
        (alt,) = dralvo.parse_relations(reason['conflicts'])[0]
        return any(self.meets(second, alt, a) for a in [self.native] + [None])


def our_key(reason):
    """A reason dict of check_installability as a report's key."""
    if reason['kind'] == 'missing':
        return ('missing', tuple(reason['chain'][-1]['package']), relation_text(reason['depends']))
    return ('conflict',) + tuple(sorted(tuple(p) for p in reason['packages']))


def differences(lists, architectures, report_path):
    """The check of `lists` against dose's report: the broken packages only
    one of the two names, the reasons both name, the extra ones, and the
    extra ones that do not hold against the stanzas."""
    dose = read_report(report_path)
    stanzas = Stanzas(lists, architectures)
    ours = {}
    for v in dralvo.check_installability(lists, architectures, explain=True, max_reasons=10000, text=True):
        if not v['installable']:
            ours[(v['package'], v['version'], v['architecture'])] = v
    found = {'broken': len(ours), 'only_ours': sorted(set(ours) - set(dose)),
             'only_dose': sorted(set(dose) - set(ours)), 'shared': 0, 'extra': 0, 'bad': []}
    for key, v in ours.items():
        theirs = dose.get(key, set())
        for reason in v['reasons']:
            if our_key(reason) in theirs:
                found['shared'] += 1
                continue
            found['extra'] += 1
            holds = stanzas.missing_holds(reason) if reason['kind'] == 'missing' else stanzas.conflict_holds(reason)
            if not holds:
                found['bad'].append((key, reason))
    return found
