"""Each list judged as `dralvo verify` judges it, by the verifier's own
functions: its Release's signature (gpgv with the keyrings its apt source
names, or apt's trusted keyrings, or --keyring) and freshness, then the
list's decompressed content (`p.content`) against the SHA256 and size the
verified Release gives. The Releases are judged while the load is planned;
each list by its worker, which then reads the same parser it hashed."""
import os
import shutil
import subprocess
import tempfile
import time

import dralvo

from .. import apt as apt_sources
from . import lists
from ..verify import lists as verifier

# The verdicts a list passes with: OK, and UNVERIFIED for a source apt
# trusts without a signature (trusted=yes).
PASSED = verifier.PASSED
# The digest a list's content is recorded by where no Release gives one.
DIGEST = 'sha256'


class VerifyError(Exception):
    """A list or Release refused; the message names the file and the verdict."""


class Source(object):
    """What the verifier asks of an apt source, for a file apt does not hold:
    the keyrings given (--keyring), else apt's trusted ones; no options and
    no suite to hold the Release to; `uri` the folder, for apt's words."""
    type = 'deb'
    suite = ''

    def __init__(self, keyrings, uri=''):
        self.keyrings = list(keyrings)
        self.uri, self.options = uri, {}

    def signed_by(self):
        return list(self.keyrings)

    def trusted(self):
        return None


class Target(object):
    """The verifier's view of one list or Release outside apt's own lists,
    with the attributes of dralvo_tools.apt's Target that it reads."""

    def __init__(self, release_file, source, list_file=None, meta_key=None):
        folder, name = os.path.split(release_file)
        detached = name == 'Release' or name.endswith('_Release')
        self.release_file = release_file
        self.release = release_file if detached else os.path.join(
            folder, name[:-len('InRelease')] + 'Release')
        self.inrelease = release_file if not detached else None
        self.release_gpg = self.release + '.gpg'
        self.source = Source(source.keyrings, 'file:' + folder + '/')
        self.list_file, self.meta_key = list_file, meta_key
        self.base_uri = self.source.uri
        self.created_by = None

    @property
    def trusted(self):
        return self.source.trusted()


class Verifier(object):
    """Judges the Releases of a plan and prepares each list's check.
    `apt_config` names a private apt configuration (APT_CONFIG) whose
    sources the lists belong to; `keyrings` are used for files apt does not
    hold, instead of apt's trusted keyrings."""

    def __init__(self, apt_config=None, keyrings=(), now=None):
        environ = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')
        if apt_config:
            environ['APT_CONFIG'] = apt_config
        try:
            self.config = apt_sources.AptConfig.from_apt(environ)
            targets = apt_sources.index_targets(self.config)
        except (OSError, subprocess.CalledProcessError, apt_sources.SourcesError):
            self.config, targets = apt_sources.AptConfig(), []
        self.apt_targets = dict((os.path.realpath(t.list_file), t) for t in targets)
        self.source = Source(keyrings)
        self.now = time.time() if now is None else now
        self.workdir = tempfile.mkdtemp(prefix='dralvo-load-verify-')

    def close(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def target_of(self, index):
        """apt's own Target for a list apt holds (its source's Signed-By and
        trusted=), else one made from the paths."""
        found = self.apt_targets.get(os.path.realpath(index.path))
        if found is not None and index.release is not None and \
                os.path.realpath(found.release_file) == os.path.realpath(index.release.path):
            return found
        release = index.release.path if index.release is not None else index.path
        inside = index.inside and lists.plain_name(index.inside)
        return Target(release, self.source, index.path, inside)

    def judge_release(self, release, target):
        # apt's own freshness rules (max_future None: Acquire::Max-FutureTime).
        check = verifier.check_release(target, self.config, self.workdir, self.now, None)
        release.release_check = check
        return check

    def prepare(self, lists, accept_unsigned):
        """Judges every Release of the plan; gives each list its target and
        its Release's verdict. Raises VerifyError for a Release refused
        (UNSIGNED passes with `accept_unsigned`, the lists then unverified)."""
        checks = {}
        for index in lists:
            if index.kind == 'Release':
                continue
            if index.release is None:
                continue
            index.target = self.target_of(index)
            key = index.release.path
            if key not in checks:
                checks[key] = self.judge_release(index.release, index.target)
            index.release_check = checks[key]
        for index in lists:
            if index.kind == 'Release' and index.path not in checks:
                index.target = Target(index.path, self.source)
                checks[index.path] = self.judge_release(index, index.target)
            if index.kind == 'Release':
                index.release_check = checks[index.path]
        for path, check in sorted(checks.items()):
            for status, detail in check.findings:
                raise VerifyError('%s: %s (%s)' % (path, status, detail))
            if check.status in PASSED or (accept_unsigned and check.status == 'UNSIGNED'):
                continue
            raise VerifyError('%s: %s (%s)' % (path, check.status, check.detail))


def verdict(index, verify):
    """(verified, how) for the list table: whether the list was verified as
    `dralvo verify` verifies, and the verdict in words."""
    if not verify:
        return False, 'not verified (--no-verify)'
    if index.release_check is None:
        return False, 'unsigned: no Release (--unsigned)'
    check = index.release_check
    if check.status == 'OK':
        return True, 'OK: ' + check.detail
    if check.status == 'UNSIGNED':
        return False, 'unsigned: its Release is not signed (--unsigned)'
    return False, '%s: %s' % (check.status, check.detail)


def open_verified(index, verify):
    """The parser a worker reads, over the very bytes that were hashed, and
    the content's digest ('sha256:...', by the digest its Release gives it)
    and size. Raises VerifyError where `dralvo verify` would refuse the
    list."""
    # Unsigned (loaded with --unsigned): nothing vouches for the Release's
    # table, which the verifier then does not give.
    if not verify or index.release_check is None or index.kind == 'Release' or \
            index.release_check.status == 'UNSIGNED':
        parser = dralvo.open(index.path)
        digest, size = verifier.content_hash(parser, DIGEST)
        return parser, '%s:%s' % (DIGEST, digest.decode('ascii')), size
    status, detail, parser = verifier.check_list(index.target, index.release_check)
    if status not in PASSED and status != 'UNSIGNED':
        raise VerifyError('%s %s' % (status, detail))
    if parser is None:
        raise VerifyError('%s: %s' % (status, detail))
    table = index.release_check.table
    digest, size = table.entries[index.target.meta_key.encode('utf-8')]
    return parser, '%s:%s' % (table.digest, digest.decode('ascii')), size
