"""What the list verifier's tests share: `dralvo verify` run as a user runs
it, with its verdicts read back; a private apt configuration in a folder;
a signing key of the test's own; Release files made up for the tests."""
import email.utils
import hashlib
import os
import subprocess
import unittest

from tool_paths import command
from dralvo_tools import apt as apt_sources

SCRIPT = command('verify')
STATUSES = ('OK', 'UNVERIFIED', 'MISMATCH', 'MALFORMED', 'MISSING', 'UNSIGNED', 'BAD SIGNATURE',
            'EXPIRED', 'NOT YET VALID', 'WARNING')
PASSED = ('OK', 'UNVERIFIED')
DAY = 86400


def which(program):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def environment(apt_config=None):
    env = dict((k, v) for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'APT_CONFIG'))
    if apt_config:
        env['APT_CONFIG'] = apt_config
    return env


def report_lines(lines):
    """[(status, item, detail)] of the verifier's report lines."""
    found = []
    for line in lines:
        status = next(s for s in sorted(STATUSES, key=len, reverse=True) if line.startswith(s + ' '))
        item, _, detail = line[len(status):].strip().partition('  ')
        found.append((status, item, detail))
    return found


def run_verify_lines(args, apt_config=None):
    """(exit status, [(status, item, detail)] of every line but the
    summary, WARNING lines included; summary line, stderr)."""
    argv = SCRIPT + (['--apt-config', apt_config] if apt_config else []) + args
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=environment())
    out, err = proc.communicate()
    lines = out.decode('utf-8', 'replace').splitlines()
    return (proc.returncode, report_lines(lines[:-1]), lines[-1] if lines else '',
            err.decode('utf-8', 'replace'))


def run_verify(args, apt_config=None):
    """(exit status, {item: (status, detail)} of each item's first line,
    summary line, stderr)."""
    code, lines, summary, err = run_verify_lines(args, apt_config)
    items = {}
    for status, item, detail in lines:
        if status != 'WARNING':
            items.setdefault(item, (status, detail))
    return code, items, summary, err


def rfc2822(when):
    return email.utils.formatdate(when, usegmt=True)


def release_text(files, date, valid_until=None, suite='testing'):
    """A Release listing `files` ({path inside it: content}) in its SHA256 table."""
    lines = ['Origin: Test', 'Suite: ' + suite, 'Codename: ' + suite, 'Date: ' + rfc2822(date)]
    if valid_until is not None:
        lines.append('Valid-Until: ' + rfc2822(valid_until))
    lines += ['Architectures: amd64', 'Components: main', 'SHA256:']
    for name, content in sorted(files.items()):
        lines.append(' %s %8d %s' % (hashlib.sha256(content).hexdigest(), len(content), name))
    return ('\n'.join(lines) + '\n').encode('ascii')


class Configuration(object):
    """A private apt configuration in a folder: its sources, its lists and
    where apt would keep each target's list. Complete enough for apt-get
    itself to run under it (its state, cache, logs and preferences are in
    the folder too); `settings` are more apt.conf lines."""

    def __init__(self, root, sources, settings=()):
        self.root = root
        self.lists = os.path.join(root, 'lists') + '/'
        for sub in ('parts', 'sources.list.d', 'lists/partial', 'trusted.gpg.d', 'state',
                    'cache/archives/partial', 'preferences.d', 'log'):
            os.makedirs(os.path.join(root, sub))
        write(os.path.join(root, 'sources.list'), sources.encode('utf-8'))
        write(os.path.join(root, 'status'), b'')
        self.apt_config = os.path.join(root, 'apt.conf')
        write(self.apt_config, '\n'.join([
            'Dir::Etc::parts "%s/parts";' % root,
            'Dir::Etc::main "%s/none";' % root,
            'Dir::Etc::sourcelist "%s/sources.list";' % root,
            'Dir::Etc::sourceparts "%s/sources.list.d";' % root,
            'Dir::Etc::trusted "%s/trusted.gpg";' % root,
            'Dir::Etc::trustedparts "%s/trusted.gpg.d";' % root,
            'Dir::Etc::preferences "%s/preferences";' % root,
            'Dir::Etc::preferencesparts "%s/preferences.d";' % root,
            'Dir::State "%s/state";' % root,
            'Dir::State::lists "%s";' % self.lists,
            'Dir::State::status "%s/status";' % root,
            'Dir::Cache "%s/cache";' % root,
            'Dir::Log "%s/log";' % root,
            # The methods run as root: the test's folders are its own (0700).
            'APT::Sandbox::User "root";',
            'APT::Architecture "amd64";',
            'APT::Architectures { "amd64"; };',
            'Acquire::Languages { "none"; };'] + list(settings) + ['']).encode('utf-8'))
        config = apt_sources.AptConfig.from_apt(environment(self.apt_config))
        self.targets = dict(((t.created_by, t.meta_key), t) for t in apt_sources.index_targets(config))

    def target(self, created_by='Packages', meta_key='main/binary-amd64/Packages'):
        return self.targets[created_by, meta_key]


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class TestKey(object):
    """A signing key of the test's own, in a GNUPGHOME of its own."""

    def __init__(self, folder, name='dralvo test'):
        self.home = folder
        if not os.path.isdir(folder):
            os.makedirs(folder)
        os.chmod(folder, 0o700)
        self.gpg(['--quick-gen-key', '%s <test@archive.invalid>' % name, 'ed25519', 'sign', '1d'])
        self.keyring = os.path.join(folder, 'keyring.gpg')
        write(self.keyring, self.gpg(['--export']))

    def gpg(self, args, data=None):
        proc = subprocess.Popen(['gpg', '--homedir', self.home, '--batch', '--quiet',
                                 '--pinentry-mode', 'loopback', '--passphrase', ''] + args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(data)
        if proc.returncode != 0:
            raise AssertionError('gpg %s: %s' % (' '.join(args), err.decode('utf-8', 'replace')))
        return out

    def clearsign(self, text, digest='SHA512', signers=()):
        """`text` clear-signed by this key, or by the keys `signers`
        (fingerprints of keys this home holds) in one signature block."""
        local = sum((['--local-user', f] for f in signers), [])
        return self.gpg(['--clearsign', '--digest-algo', digest] + local, text)

    def take_secret_key(self, other):
        """Makes this home hold the secret key of the TestKey `other` too."""
        self.gpg(['--import'], other.gpg(['--export-secret-keys']))

    def fingerprints(self):
        """The fingerprints of the key and its subkeys, primary first."""
        listing = self.gpg(['--with-colons', '--list-keys']).decode('ascii')
        return [line.split(':')[9] for line in listing.splitlines() if line.startswith('fpr:')]

    def add_signing_subkey(self):
        """A signing subkey, which gpg then signs with; its fingerprint."""
        self.gpg(['--quick-add-key', self.fingerprints()[0], 'ed25519', 'sign', '1d'])
        write(self.keyring, self.gpg(['--export']))
        return self.fingerprints()[-1]

    def detach_sign(self, text):
        """An armoured Release.gpg, as archives publish it."""
        return self.gpg(['--detach-sign', '--armor', '--digest-algo', 'SHA512'], text)

    def binary_detach_sign(self, text):
        """A binary detached signature, which gpgv takes and apt refuses."""
        return self.gpg(['--detach-sign', '--digest-algo', 'SHA512'], text)

    def close(self):
        with open(os.devnull, 'wb') as null:
            subprocess.call(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'],
                            stdout=null, stderr=null)


needs_gpg = unittest.skipUnless(which('gpg') and which('gpgv') and which('apt-config'),
                                'gpg, gpgv and apt-config are needed (dev.sh installs them)')

PACKAGES = (b'Package: hello\nVersion: 2.10-3\nArchitecture: amd64\n\n'
            b'Package: world\nVersion: 1.0-1\nArchitecture: all\n\n')
