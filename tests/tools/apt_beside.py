"""apt itself beside the verifier. A Mirror holds small archives made by
the test (Releases signed by keys of the test's own), each a source of its
own; `apt-get update` fetches them all from `copy:` sources under a
private configuration, and the verifier reads the same files laid out as
apt keeps them, under a second one. Each archive then has two verdicts,
apt's and ours, on its Release and its list. The machine's apt state is
never read or written: both configurations, with their Dir::State,
Dir::Cache and Dir::Etc, live in the mirror's folder. Python 2.7 and 3."""
import os
import re
import subprocess
import threading

from dralvo_tools.apt import uri_to_filename
from verify_fixtures import PASSED, Configuration, environment, run_verify_lines, which, write

APT_GET, APT_CACHE = which('apt-get'), which('apt-cache')
SUITE = 'testing'
LIST = 'main/binary-amd64/Packages'
SIGNED = {'InRelease': 'InRelease', 'Release': 'Release', 'Release.gpg': 'Release.gpg'}


class Verdict(object):
    """One side's verdict on an archive: whether its Release and its list
    pass, and the words given (apt's messages about the archive, or our
    report's lines); `findings` our failing lines beside the Release's own
    (a malformed table), which apt never gives."""

    def __init__(self, release, listed, words, findings=()):
        self.release, self.listed, self.words = release, listed, words
        self.findings = list(findings)

    @property
    def passes(self):
        return self.release, self.listed

    def says(self, pattern):
        return any(re.search(pattern, w) for w in self.words)

    def __repr__(self):
        return 'Verdict(release=%r, list=%r, %r)' % (self.release, self.listed, self.words)


def apt_messages(output):
    """(errors, warnings) of apt-get's output, the text after `E: ` and
    `W: `; a message's indented continuation lines joined to it with
    '\\n'. The `Err:` blocks repeat what an E: or W: line says."""
    errors, warnings, current = [], [], None
    for line in output.splitlines():
        if line.startswith(('E: ', 'W: ')):
            current = errors if line[0] == 'E' else warnings
            current.append(line[3:])
        elif line.startswith(' ') and current:
            current[-1] += '\n' + line.strip()
        else:
            current = None
    return errors, warnings


def run_apt(argv, conf):
    """(exit status, errors, warnings) of an apt command under the private
    configuration `conf`; apt writes its messages to stderr."""
    env = environment(conf.apt_config)
    env.update(LC_ALL='C', LANG='C', LANGUAGE='')
    with open(os.devnull, 'wb') as null:
        proc = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE, env=env)
        err = proc.communicate()[1]
    errors, warnings = apt_messages(err.decode('utf-8', 'replace'))
    return proc.returncode, errors, warnings


def in_parallel(calls, at_once=4):
    """The results of `calls` (functions of no argument), run `at_once` at a
    time in threads: each waits on a process of its own."""
    results, pending = [None] * len(calls), list(enumerate(calls))
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not pending:
                    return
                index, call = pending.pop(0)
            results[index] = call()
    threads = [threading.Thread(target=work) for _ in range(min(at_once, len(calls)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def apt_verdict(archive, errors, warnings):
    """apt's Verdict on an archive from the messages of a run that fetched
    it: its Release fails with an error about it that is not about its
    list, and its list with either."""
    about = [e for e in errors if archive.mentioned(e)]
    about_list = [e for e in about if archive.base + LIST in e]
    release = len(about_list) == len(about)
    return Verdict(release, release and not about_list,
                   about + [w for w in warnings if archive.mentioned(w)])


class Archive(object):
    """One archive of a Mirror: `repo/` as its mirror holds it, its source
    line (options given), and what apt keeps of it (`kept`: path inside
    dists/SUITE -> bytes, where the kept copy differs from the mirror's)."""

    def __init__(self, mirror, name, keyring, options):
        self.name = name
        self.repo = os.path.join(mirror.folder, name, 'repo')
        self.dists = os.path.join(self.repo, 'dists', SUITE)
        os.makedirs(self.dists)
        signed_by = 'signed-by=%s ' % keyring if keyring else ''
        self.source = 'deb [%s%s] copy:%s %s main\n' % (signed_by, options, self.repo, SUITE)
        self.base = 'copy:%s/dists/%s/' % (self.repo, SUITE)
        self.files, self.kept = {}, {}

    def put(self, path, data):
        """A file of the archive at `path` under dists/SUITE/ (InRelease,
        Release, Release.gpg, main/binary-amd64/Packages ...)."""
        self.files[path] = data
        full = os.path.join(self.dists, path)
        if not os.path.isdir(os.path.dirname(full)):
            os.makedirs(os.path.dirname(full))
        write(full, data)

    def keep(self, path, data):
        """What apt keeps of the list: the verifier reads `data` at `path`
        (inside dists/SUITE: the list under a name of its own, say) in
        place of the mirror's lists."""
        self.kept[path] = data

    def kept_files(self):
        kept = dict((p, d) for p, d in self.files.items()
                    if p in SIGNED or not self.kept)
        kept.update(self.kept)
        return kept

    def names(self, lists):
        """The kept files' paths in a lists folder: name inside dists/SUITE -> path."""
        return dict((p, lists + uri_to_filename(self.base + p)) for p in self.kept_files())

    def mentioned(self, text):
        """Whether one of apt's messages is about this archive: it names its
        repo, or a file of its as apt keeps it."""
        return ('/%s/repo' % self.name) in text or ('_%s_repo_' % self.name) in text


class Mirror(object):
    """Archives, each a source of its own, checked at once: `apt()` runs
    apt-get update over all of them, `ours()` the verifier over all of
    them; both give {archive name: Verdict}. `settings` are apt.conf lines
    of both configurations."""

    def __init__(self, folder, settings=()):
        self.folder, self.settings, self.archives = folder, list(settings), []

    def archive(self, name, keyring, options=''):
        archive = Archive(self, name, keyring, options)
        self.archives.append(archive)
        return archive

    def configuration(self, name, archives):
        return Configuration(os.path.join(self.folder, name),
                             ''.join(a.source for a in archives), self.settings)

    def apt(self, each=True):
        """apt's verdicts: each archive fetched by an apt-get update of its
        own (a few at a time), or, with `each` False, all of them by one,
        which gives the Releases' verdicts alone: once one source fails,
        apt fetches no list of the others. A list then passes with its
        Release."""
        verdicts = {}
        if each:
            runs = [(archive, self.configuration('apt-' + archive.name, [archive]))
                    for archive in self.archives]
            results = in_parallel([lambda conf=conf: run_apt([APT_GET, 'update'], conf)
                                   for _, conf in runs])
            for (archive, _), (_, errors, warnings) in zip(runs, results):
                verdicts[archive.name] = apt_verdict(archive, errors, warnings)
        else:
            _, errors, warnings = run_apt([APT_GET, 'update'],
                                          self.configuration('apt', self.archives))
            for archive in self.archives:
                verdict = apt_verdict(archive, errors, warnings)
                verdict.listed = verdict.release
                verdicts[archive.name] = verdict
        self.apt_reads_kept(verdicts)
        return verdicts

    def apt_reads_kept(self, verdicts):
        """Where what apt keeps differs from the mirror (a list kept under
        another name), apt's reading of the kept files (apt-cache, over
        them alone) is its verdict on the list."""
        for archive in self.archives:
            if not archive.kept:
                continue
            conf = self.configuration('reads-' + archive.name, [archive])
            for path, full in archive.names(conf.lists).items():
                write(full, archive.kept_files()[path])
            code, errors, _ = run_apt([APT_CACHE, 'dumpavail'], conf)
            verdict = verdicts[archive.name]
            verdict.listed = verdict.listed and code == 0 and not errors
            verdict.words += errors

    def ours(self):
        conf = self.configuration('ours', self.archives)
        for archive in self.archives:
            for path, full in archive.names(conf.lists).items():
                write(full, archive.kept_files()[path])
        code, lines, summary, err = run_verify_lines([], conf.apt_config)
        if err:
            raise AssertionError('the verifier wrote to stderr: %s' % err)
        verdicts = {}
        for archive in self.archives:
            names = archive.names(conf.lists)
            release_files = [names[p] for p in SIGNED if p in names and p != 'Release.gpg']
            list_files = [f for p, f in names.items() if p not in SIGNED]
            mine = [line for line in lines if line[1] in release_files + list_files]
            release = [s for s, item, _ in mine if item in release_files and s != 'WARNING']
            listed = [s for s, item, _ in mine if item in list_files and s != 'WARNING']
            verdicts[archive.name] = Verdict(
                bool(release) and release[0] in PASSED,
                bool(listed) and all(s in PASSED for s in listed),
                ['%s %s' % (s, d) for s, _, d in mine], release[1:])
        return verdicts
