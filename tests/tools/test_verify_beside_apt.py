"""The verifier beside apt: every case of beside_apt_cases.py made into an
archive of its own (signed by a key made here), all fetched by one
`apt-get update` under a private configuration and verified by one run of
the verifier. Our verdict on each Release and each list must be apt's,
with apt's words where apt has them; where apt is not at hand, the cases'
recorded verdicts stand in for it. Then signature-preserving edits of an
InRelease, made at random, each judged by apt and by us alike."""
from __future__ import print_function

import os
import shutil
import tempfile
import time
import unittest

import tool_paths  # noqa: F401  (puts the package and the suite's helpers on the path)
from apt_beside import APT_CACHE, APT_GET, Mirror  # noqa: E402
from beside_apt_cases import CASES, SETTINGS  # noqa: E402
from edited_archives import edited_archives  # noqa: E402
from verify_fixtures import TestKey, needs_gpg  # noqa: E402

EDITS = 120     # at most 200 here; bench/verify_beside_apt.py runs more


class Keys(object):
    """The keyring's key, a stranger's key (not in the keyring), and both
    signing one block."""

    def __init__(self, top):
        self.key = self.stranger_key = None
        try:
            self.key = TestKey(os.path.join(top, 'key'))
            self.stranger_key = TestKey(os.path.join(top, 'stranger'), name='stranger')
            stranger = self.stranger_key.fingerprints()[0]
            self.stranger_key.take_secret_key(self.key)
        except BaseException:
            self.close()
            raise
        mine = self.key.fingerprints()[0]
        self.both = lambda text: self.stranger_key.clearsign(text, signers=[mine, stranger])
        self.stranger = StrangerSigner(self.stranger_key, stranger)

    def close(self):
        """Ends the keys' gpg-agents."""
        for key in (self.key, self.stranger_key):
            if key is not None:
                key.close()


class StrangerSigner(object):
    def __init__(self, key, fingerprint):
        self.key, self.fingerprint = key, fingerprint

    def clearsign(self, text):
        return self.key.clearsign(text, signers=[self.fingerprint])


def disagreements(cases, apts, ours):
    """Every way the cases' recorded verdicts, apt's (where it ran) and ours
    part, as lines."""
    found = []
    for c in cases:
        name, mine = c['name'], ours[c['name']]
        if mine.passes != c['apt']:
            found.append('%s: apt %s, ours %s: %s' % (name, c['apt'], mine.passes, mine.words))
        if c['ours'] and not mine.says(c['ours']):
            found.append('%s: our words lack %r: %s' % (name, c['ours'], mine.words))
        findings = ' '.join(mine.findings)
        if bool(c['findings']) != bool(mine.findings) or (
                c['findings'] and not mine.says(c['findings'])):
            found.append('%s: our findings %r, expected %r' % (name, findings, c['findings']))
        if apts is None:
            continue
        theirs = apts[name]
        if theirs.passes != c['apt']:
            found.append('%s: apt now says %s, the case says %s: %s' % (
                name, theirs.passes, c['apt'], theirs.words))
        if c['words'] and not theirs.says(c['words']):
            found.append('%s: apt no longer says %r: %s' % (name, c['words'], theirs.words))
    return found


@needs_gpg
class BesideApt(unittest.TestCase):
    """The cases, grouped by the defect they show; one mirror each of
    archives (with and without apt settings of their own), checked once."""

    @classmethod
    def setUpClass(cls):
        # A short path: gpg-agent's socket lives in the home folder.
        cls.top = tempfile.mkdtemp(prefix='vb-')
        try:
            cls.keys = Keys(cls.top)
            cls.check_all()
        except BaseException:
            # tearDownClass does not run after a failed setUpClass: the
            # keys' agents and the folder go here.
            cls.tearDownClass()
            raise

    @classmethod
    def check_all(cls):
        now = time.time()
        mirrors = [Mirror(os.path.join(cls.top, 'plain')),
                   Mirror(os.path.join(cls.top, 'settings'), SETTINGS)]
        for number, c in enumerate(CASES):
            mirror = mirrors[1] if c['settings'] else mirrors[0]
            archive = mirror.archive('case%02d' % number, cls.keys.key.keyring, c['options'])
            archive.case = c['name']
            c['make'](archive, cls.keys, now)
        cls.ours, cls.apts = {}, {} if APT_GET and APT_CACHE else None
        for mirror in mirrors:
            names = dict((a.name, a.case) for a in mirror.archives)
            cls.ours.update((names[n], v) for n, v in mirror.ours().items())
            if cls.apts is not None:
                cls.apts.update((names[n], v) for n, v in mirror.apt().items())

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, 'keys', None) is not None:
            cls.keys.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    def check(self, group):
        cases = [c for c in CASES if c['group'] == group]
        self.assertTrue(cases)
        self.assertEqual(disagreements(cases, self.apts, self.ours), [])

    def test_baseline(self):
        self.check('baseline')

    def test_malformed_tables_are_findings_and_the_run_goes_on(self):
        self.check('malformed')

    def test_refused_where_apt_refuses(self):
        self.check('apt_refuses')

    def test_accepted_where_apt_accepts(self):
        self.check('apt_accepts')

    def test_suite_and_codename_as_apt_warns(self):
        self.check('distribution')


@needs_gpg
class SignaturePreservingEdits(unittest.TestCase):
    """Random edits of a signed InRelease that gpgv still verifies (blanks at
    line ends, CR, dash-escaping, blank lines around the armour, another
    signature block): apt's verdict and ours, archive by archive."""

    def test_edits_judged_as_apt_judges_them(self):
        if not (APT_GET and APT_CACHE):
            self.skipTest('apt-get is not here to judge the edits')
        top = tempfile.mkdtemp(prefix='ve-')
        self.addCleanup(shutil.rmtree, top)
        keys = Keys(top)
        self.addCleanup(keys.close)
        mirror, edits = edited_archives(os.path.join(top, 'mirror'), keys, EDITS, seed=27)
        apts, ours = mirror.apt(each=False), mirror.ours()
        parted = ['%s (%s): apt %s, ours %s: %s' % (name, edits[name], apts[name].passes,
                                                   ours[name].passes, ours[name].words)
                  for name in sorted(edits) if apts[name].passes != ours[name].passes]
        self.assertEqual(parted, [])


if __name__ == '__main__':
    unittest.main()
