#!/usr/bin/env python3
"""Fetches the real-data corpus the cross-checks read: every Packages,
Sources and Translation-en list and the InRelease files of this machine's
Debian release (and its -updates and -security suites where this machine's
sources have them), for main, contrib and non-free and for amd64, i386 and
arm64; then the .dsc files of the smallest source packages and their
debian/control after unpacking; and the Debian source packages of the
peers whose own test data the tests run through dralvo (apt, dpkg,
python-apt, python-debian), unpacked.

usage: fetch_corpus.py [--dir DIR] [--count N] [--max-size BYTES] [--codename NAME]

The corpus goes to DIR, else $DRALVO_CORPUS, else
${XDG_CACHE_HOME:-~/.cache}/dralvo/corpus. apt downloads and verifies
everything, with a configuration of its own in DIR (apt.conf, for
APT_CONFIG): its own lists, cache and state folders, and sources made from
the URIs and keyrings (Signed-By) of this machine's apt sources. Nothing
outside DIR is written. Running it again brings the lists up to date and
fetches only the source packages still missing; an interrupted run resumes.

apt keeps the lists uncompressed here (Acquire::GzipIndexes "false"; this
machine's own apt keeps them lz4-compressed): every reader compared against
reads the same plain bytes, and python-debian reads no lz4.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..'))
from dralvo_tools import apt as apt_sources  # noqa: E402

COMPONENTS = ('main', 'contrib', 'non-free')
# The peers whose own tests' data (deb822 inputs, version tables, relation
# strings, clear-signed files) tests/python/peer_suites reads.
PEERS = ('apt', 'dpkg', 'python-apt', 'python-debian')
ARCHITECTURES = ('amd64', 'i386', 'arm64')
MANIFEST = 'corpus.json'


def default_dir():
    if os.environ.get('DRALVO_CORPUS'):
        return os.environ['DRALVO_CORPUS']
    cache = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(cache, 'dralvo', 'corpus')


def machine_codename():
    try:
        with open('/etc/os-release') as f:
            for line in f:
                if line.startswith('VERSION_CODENAME='):
                    return line.split('=', 1)[1].strip().strip('"')
    except OSError:
        pass
    return None


def plain_environment(**extra):
    env = dict((k, v) for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'APT_CONFIG'))
    env.update(extra)
    return env


def machine_sources(codename):
    """(URI, suites, Signed-By, trusted) of this machine's sources of the
    release, in the order apt reads them."""
    config = apt_sources.AptConfig.from_apt(plain_environment())
    found = []
    for source in apt_sources.read_sources(config):
        if source.flat or not (source.suite == codename or source.suite.startswith(codename + '-')):
            continue
        key = (source.uri, tuple(source.signed_by()), source.trusted())
        for entry in found:
            if entry[0] == key:
                if source.suite not in entry[1]:
                    entry[1].append(source.suite)
                break
        else:
            found.append((key, [source.suite]))
    return config, [(uri, suites, keys, trusted) for (uri, keys, trusted), suites in found]


def deb822_value(value):
    """A value as a deb822 field holds it: an embedded key's empty lines
    become " ."."""
    lines = value.split('\n')
    return '\n'.join([lines[0]] + [' ' + (line.strip() or '.') for line in lines[1:]])


def write_configuration(root, sources, machine, architectures):
    etc = os.path.join(root, 'etc')
    for sub in ('apt.conf.d', 'preferences.d', 'sources.list.d'):
        os.makedirs(os.path.join(etc, sub), exist_ok=True)
    for sub in ('state/lists/partial', 'cache/archives/partial', 'sources'):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    status = os.path.join(root, 'state', 'status')
    if not os.path.exists(status):
        open(status, 'w').close()

    stanzas = []
    for uri, suites, keys, trusted in sources:
        lines = ['Types: deb deb-src', 'URIs: ' + uri, 'Suites: ' + ' '.join(suites),
                 'Components: ' + ' '.join(COMPONENTS)]
        if keys:
            lines.append('Signed-By: ' + deb822_value(' '.join(keys)))
        if trusted is not None:
            lines.append('Trusted: ' + ('yes' if trusted else 'no'))
        stanzas.append('\n'.join(lines) + '\n')
    write_if_changed(os.path.join(etc, 'sources.list.d', 'corpus.sources'), '\n'.join(stanzas))

    def q(value):
        return '"' + value.replace('"', '\\"') + '"'

    conf = [
        '// The corpus\'s own apt: nothing here reads or writes apt\'s state on this machine.',
        'Dir::Etc::main %s;' % q(os.path.join(etc, 'apt.conf')),
        'Dir::Etc::parts %s;' % q(os.path.join(etc, 'apt.conf.d')),
        'Dir::Etc::preferences %s;' % q(os.path.join(etc, 'preferences')),
        'Dir::Etc::preferencesparts %s;' % q(os.path.join(etc, 'preferences.d')),
        'Dir::Etc::sourcelist %s;' % q(os.path.join(etc, 'sources.list')),
        'Dir::Etc::sourceparts %s;' % q(os.path.join(etc, 'sources.list.d')),
        'Dir::State %s;' % q(os.path.join(root, 'state')),
        'Dir::State::lists "lists/";',
        'Dir::State::status %s;' % q(status),
        'Dir::Cache %s;' % q(os.path.join(root, 'cache')),
        'APT::Architecture %s;' % q(architectures[0]),
        'APT::Architectures { %s };' % ' '.join(q(a) + ';' for a in architectures),
        'Acquire::Languages { "en"; };',
        'Acquire::GzipIndexes "false";',
    ]
    if os.getuid() == 0:
        # apt's download user cannot enter a folder in root's home.
        conf.append('APT::Sandbox::User "root";')
    # The machine's network settings (proxies and the like) still apply.
    for name, value in machine.items:
        lower = name.lower()
        if lower.startswith(('acquire::http::', 'acquire::https::', 'acquire::ftp::')) and value:
            if name.endswith('::'):
                continue
            conf.append('%s %s;' % (name, q(value)))
    write_if_changed(os.path.join(root, 'apt.conf'), '\n'.join(conf) + '\n')
    return os.path.join(root, 'apt.conf')


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path + '.new', 'w') as f:
        f.write(text)
    os.replace(path + '.new', path)


def run(argv, apt_config, cwd=None):
    print('+ ' + ' '.join(argv), flush=True)
    subprocess.check_call(argv, cwd=cwd, env=plain_environment(APT_CONFIG=apt_config))


def stanzas(path):
    """The stanzas of a plain deb822 list as {name: value} (first line of
    each value only, which is all the choice below needs, plus Files)."""
    fields, last = {}, None
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if line == '\n':
                if fields:
                    yield fields
                fields, last = {}, None
            elif line[0] in ' \t':
                if last == 'Files':
                    fields['Files'].append(line.split())
            else:
                name, _, value = line.partition(':')
                last = name
                fields[name] = [] if name == 'Files' else value.strip()
    if fields:
        yield fields


def smallest_sources(sources_list, max_size):
    """(name, version, size) of the list's source packages whose files are
    at most `max_size` bytes together, smallest first."""
    chosen = {}
    for stanza in stanzas(sources_list):
        try:
            size = sum(int(parts[1]) for parts in stanza.get('Files', []))
        except (ValueError, IndexError):
            continue
        name, version = stanza.get('Package'), stanza.get('Version')
        if not name or not version or size > max_size:
            continue
        if name not in chosen or size < chosen[name][2]:
            chosen[name] = (name, version, size)
    return sorted(chosen.values(), key=lambda c: (c[2], c[0]))


def fetch_sources(root, apt_config, lists, codename, count, max_size):
    """Downloads and unpacks the `count` smallest source packages of the
    release's main component that the archive serves whole. Gives them, and
    the .dsc files of those whose other files it did not serve (kept, with a
    NOT-SERVED note, and not asked for again). Packages already fetched are
    kept as they are."""
    wanted = '_dists_%s_main_source_Sources' % codename
    main = [path for path in lists if path.endswith(wanted)]
    if not main:
        raise SystemExit('fetch_corpus: no %s list: did apt-get update fail?' % wanted)
    done, dsc_only = [], []
    for name, version, size in smallest_sources(main[0], max_size):
        if len(done) == count:
            break
        folder = os.path.join(root, 'sources', '%s_%s' % (name, version.replace(':', '%3a')))
        control = os.path.join(folder, 'src', 'debian', 'control')
        not_served = os.path.join(folder, 'NOT-SERVED')
        dscs = [f for f in os.listdir(folder) if f.endswith('.dsc')] if os.path.isdir(folder) else []
        if len(dscs) == 1 and os.path.exists(not_served):
            dsc_only.append(os.path.join(folder, dscs[0]))
            continue
        if not (len(dscs) == 1 and os.path.exists(control)):
            # Start over: a download or unpacking cut short leaves no trace.
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            try:
                run(['apt-get', '-q', 'source', '--download-only', '%s=%s' % (name, version)],
                    apt_config, cwd=folder)
            except subprocess.CalledProcessError as e:
                dscs = [f for f in os.listdir(folder) if f.endswith('.dsc')]
                if len(dscs) != 1:
                    raise SystemExit('fetch_corpus: %s %s: %s' % (name, version, e))
                # apt has checked the .dsc against the Sources list.
                with open(not_served, 'w') as f:
                    f.write('%s\n' % e)
                dsc_only.append(os.path.join(folder, dscs[0]))
                continue
            dscs = [f for f in os.listdir(folder) if f.endswith('.dsc')]
            if len(dscs) != 1:
                raise SystemExit('fetch_corpus: %s: expected one .dsc, found %r' % (folder, dscs))
            run(['dpkg-source', '--no-copy', '-x', dscs[0], 'src'], apt_config, cwd=folder)
        done.append({'package': name, 'version': version, 'size': size,
                     'dsc': os.path.join(folder, dscs[0]), 'control': control})
    if len(done) < count:
        raise SystemExit('fetch_corpus: only %d source packages of at most %d bytes could be '
                         'fetched (%d wanted): raise --max-size' % (len(done), max_size, count))
    return done, dsc_only


def fetch_peers(root, apt_config):
    """Downloads and unpacks the source package of each of PEERS, the
    release's newest (its -security or -updates version where it has one);
    gives {name: {'version', 'dsc', 'dir'}}. A peer already unpacked at that
    version is kept."""
    found = {}
    for name in PEERS:
        folder = os.path.join(root, 'peers', name)
        unpacked = os.path.join(folder, 'src')
        dscs = [f for f in os.listdir(folder) if f.endswith('.dsc')] if os.path.isdir(folder) else []
        wanted = subprocess.check_output(
            ['apt-get', '-q', '--print-uris', 'source', '--download-only', name],
            env=plain_environment(APT_CONFIG=apt_config), cwd=root,
            stderr=subprocess.DEVNULL).decode()
        dsc_names = [line.split()[1] for line in wanted.splitlines()
                     if line.startswith("'") and line.split()[1].endswith('.dsc')]
        if not (len(dscs) == 1 and dscs == dsc_names and os.path.isdir(unpacked)):
            # Start over: an older version, or a download or unpacking cut short.
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            run(['apt-get', '-q', 'source', '--download-only', name], apt_config, cwd=folder)
            dscs = [f for f in os.listdir(folder) if f.endswith('.dsc')]
            if len(dscs) != 1:
                raise SystemExit('fetch_corpus: %s: expected one .dsc, found %r' % (folder, dscs))
            run(['dpkg-source', '--no-copy', '-x', dscs[0], 'src'], apt_config, cwd=folder)
        version = next(s['Version'] for s in stanzas(os.path.join(folder, dscs[0])) if 'Version' in s)
        found[name] = {'version': version, 'dsc': os.path.join(folder, dscs[0]), 'dir': unpacked}
    return found


def main(argv):
    parser = argparse.ArgumentParser(description='Fetch the real-data corpus with apt.')
    parser.add_argument('--dir', default=default_dir(), help='corpus folder (default: %(default)s)')
    parser.add_argument('--count', type=int, default=24,
                        help='source packages to fetch (default: %(default)s)')
    parser.add_argument('--max-size', type=int, default=64 * 1024,
                        help="largest source package's files, in bytes (default: %(default)s)")
    parser.add_argument('--codename', default=machine_codename(),
                        help="the release (default: this machine's, %(default)s)")
    args = parser.parse_args(argv[1:])
    if not args.codename:
        parser.error('no release codename in /etc/os-release: give --codename')
    root = os.path.abspath(args.dir)
    started = time.time()

    machine, sources = machine_sources(args.codename)
    if not sources:
        raise SystemExit('fetch_corpus: no apt source of %s on this machine' % args.codename)
    apt_config = write_configuration(root, sources, machine, ARCHITECTURES)
    # apt keeps the lists it has when an update fails: the corpus stays whole.
    run(['apt-get', '-q', 'update', '--error-on=any'], apt_config)
    updated = time.time()
    # From here the manifest would describe a corpus being rewritten.
    if os.path.exists(os.path.join(root, MANIFEST)):
        os.remove(os.path.join(root, MANIFEST))

    config = apt_sources.AptConfig.from_apt(plain_environment(APT_CONFIG=apt_config))
    targets = apt_sources.index_targets(config)
    lists = sorted(set(t.list_file for t in targets if os.path.exists(t.list_file)))
    releases = sorted(set(t.release_file for t in targets if os.path.exists(t.release_file)))
    packages, dsc_only = fetch_sources(root, apt_config, lists, args.codename, args.count,
                                     args.max_size)
    peers = fetch_peers(root, apt_config)
    fetched = time.time()

    manifest = {
        'apt_config': apt_config,
        'codename': args.codename,
        'lists': lists,
        'releases': releases,
        'sources': packages,
        'dsc_only': dsc_only,
        'peers': peers,
    }
    write_if_changed(os.path.join(root, MANIFEST), json.dumps(manifest, indent=1) + '\n')
    size = sum(os.path.getsize(p) for p in lists + releases)
    print('corpus: %s: %d lists and %d InRelease files (%.0f MB), %d source packages '
          '(and %d more .dsc files), the peers %s; apt-get update %.0f s, sources %.0f s'
          % (root, len(lists), len(releases), size / 1e6, len(packages), len(dsc_only),
             ', '.join('%s %s' % (n, peers[n]['version']) for n in PEERS),
             updated - started, fetched - updated))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
