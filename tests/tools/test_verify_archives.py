"""`dralvo verify` as a user runs it, over made-up archives in a private apt
configuration, signed by a test key made here: fresh, expired, not yet
valid, unsigned, detached, trusted=yes, Signed-By fingerprints and subkeys,
a weak digest, a clear-signed list, a .dsc and its Sources. And the
freshness rules over the dates a Release may hold."""
from __future__ import print_function

import hashlib
import os
import shutil
import tempfile
import time
import unittest

import tool_paths  # noqa: F401  (finds the package)
from dralvo_tools import apt as apt_sources  # noqa: E402
from dralvo_tools.verify import freshness  # noqa: E402
from verify_fixtures import (DAY, PACKAGES, Configuration, TestKey, needs_gpg,  # noqa: E402
                             release_text, run_verify, write)


@needs_gpg
class MadeUpArchives(unittest.TestCase):
    """Archives signed by the test key, one outcome each."""

    @classmethod
    def setUpClass(cls):
        # A short path: gpg-agent's socket lives in the home folder.
        cls.top = tempfile.mkdtemp(prefix='vl-')
        cls.key = TestKey(os.path.join(cls.top, 'key'))

    @classmethod
    def tearDownClass(cls):
        cls.key.close()
        shutil.rmtree(cls.top)

    def archive(self, options=''):
        root = tempfile.mkdtemp(dir=self.top)
        sources = ('deb [signed-by=%s%s] http://archive.invalid/test testing main\n'
                   'deb-src [signed-by=%s%s] http://archive.invalid/test testing main\n'
                   % (self.key.keyring, options, self.key.keyring, options))
        return Configuration(root, sources)

    def publish(self, conf, release, signed='clear', lists=None):
        """Writes the lists and the Release as apt would keep them."""
        for (created_by, key), content in (lists or {}).items():
            write(conf.target(created_by, key).filename, content)
        target = conf.target()
        if signed == 'clear':
            write(target.inrelease, self.key.clearsign(release))
        else:
            write(target.release, release)
            if signed == 'detached':
                write(target.release_gpg, self.key.detach_sign(release))
        return target

    def verdicts(self, conf, args=()):
        code, items, summary, err = run_verify(list(args), conf.apt_config)
        self.assertEqual(err, '')
        return code, items, summary

    def one_list(self, conf, date=None, valid_until=None, signed='clear', content=PACKAGES):
        date = time.time() - DAY if date is None else date
        release = release_text({'main/binary-amd64/Packages': content}, date, valid_until)
        target = self.publish(conf, release, signed,
                              {('Packages', 'main/binary-amd64/Packages'): PACKAGES})
        code, items, summary = self.verdicts(conf)
        return code, items[target.release_file][0], items[target.filename][0], summary

    def test_fresh_signed_release_and_list_are_ok(self):
        code, release, listed, summary = self.one_list(self.archive(), valid_until=time.time() + DAY)
        self.assertEqual((code, release, listed), (0, 'OK', 'OK'))
        self.assertEqual(summary, '2 items: 2 OK')

    def test_valid_until_in_the_past_is_expired(self):
        code, release, listed, _ = self.one_list(self.archive(), valid_until=time.time() - 60)
        self.assertEqual((code, release, listed), (1, 'EXPIRED', 'EXPIRED'))

    def test_date_ahead_of_the_clock_is_refused(self):
        code, release, listed, _ = self.one_list(self.archive(), date=time.time() + DAY)
        self.assertEqual((code, release, listed), (1, 'NOT YET VALID', 'NOT YET VALID'))
        # Within the skew apt allows (Acquire::Max-FutureTime, 10 s), it is fresh.
        code, release, _, _ = self.one_list(self.archive(), date=time.time() + 5)
        self.assertEqual((code, release), (0, 'OK'))

    def test_detached_signature(self):
        code, release, listed, _ = self.one_list(self.archive(), signed='detached')
        self.assertEqual((code, release, listed), (0, 'OK', 'OK'))

    def test_unsigned_release(self):
        code, release, listed, _ = self.one_list(self.archive(), signed='none')
        self.assertEqual((code, release, listed), (1, 'UNSIGNED', 'UNSIGNED'))

    def test_trusted_yes_is_never_ok(self):
        code, release, listed, _ = self.one_list(self.archive(' trusted=yes'), signed='none')
        self.assertEqual((code, release, listed), (0, 'UNVERIFIED', 'UNVERIFIED'))
        code, _, listed, _ = self.one_list(self.archive(' trusted=yes'), content=PACKAGES + b'x')
        self.assertEqual((code, listed), (1, 'MISMATCH'))

    def test_list_the_release_does_not_name(self):
        conf = self.archive()
        release = release_text({'main/binary-i386/Packages': PACKAGES}, time.time())
        target = self.publish(conf, release, lists={('Packages', 'main/binary-amd64/Packages'): PACKAGES})
        code, items, _ = self.verdicts(conf)
        self.assertEqual((code, items[target.filename][0]), (1, 'MISSING'))

    def test_signed_by_fingerprints(self):
        # The test key is in apt's trusted keyrings; a Signed-By naming its
        # fingerprint takes it, one naming another key's does not.
        fingerprint = self.key.gpg(['--with-colons', '--list-keys']).decode('ascii')
        fingerprint = [line.split(':')[9] for line in fingerprint.splitlines()
                       if line.startswith('fpr:')][0]
        release = release_text({'main/binary-amd64/Packages': PACKAGES}, time.time())
        for named, expected in [(fingerprint, (0, 'OK')), ('0123456789ABCDEF' * 2 + '01234567',
                                                         (1, 'BAD SIGNATURE'))]:
            conf = Configuration(tempfile.mkdtemp(dir=self.top),
                                 'deb [signed-by=%s] http://archive.invalid/test testing main\n' % named)
            shutil.copy(self.key.keyring, os.path.join(conf.root, 'trusted.gpg.d', 'test.gpg'))
            target = self.publish(conf, release,
                                  lists={('Packages', 'main/binary-amd64/Packages'): PACKAGES})
            code, items, _ = self.verdicts(conf)
            self.assertEqual((code, items[target.inrelease][0]), expected, named)

    def test_weak_digest_is_refused_as_apt_refuses_it(self):
        # gpgv says the SHA1 signature is good (exit status 0); apt calls
        # such a repository not signed.
        conf = self.archive()
        release = release_text({'main/binary-amd64/Packages': PACKAGES}, time.time() - DAY)
        target = self.publish(conf, release, lists={('Packages', 'main/binary-amd64/Packages'): PACKAGES})
        write(target.inrelease, self.key.clearsign(release, digest='SHA1'))
        code, items, _ = self.verdicts(conf)
        self.assertEqual((code, items[target.inrelease][0], items[target.filename][0]),
                         (1, 'BAD SIGNATURE', 'BAD SIGNATURE'))
        self.assertIn('SHA1', items[target.inrelease][1])

    def test_signed_by_a_key_and_its_subkeys_or_one_key_alone(self):
        # Signed by a subkey: its primary key's fingerprint allows it, with
        # '!' the primary alone does not; the subkey's own does either way.
        key = TestKey(os.path.join(self.top, 'subkeyed'), name='dralvo subkey test')
        self.addCleanup(key.close)
        subkey = key.add_signing_subkey()
        primary = key.fingerprints()[0]
        release = release_text({'main/binary-amd64/Packages': PACKAGES}, time.time())
        for named, expected in [(primary, (0, 'OK')), (primary + '!', (1, 'BAD SIGNATURE')),
                                (subkey + '!', (0, 'OK')), (subkey, (0, 'OK'))]:
            conf = Configuration(tempfile.mkdtemp(dir=self.top),
                                 'deb [signed-by=%s] http://archive.invalid/test testing main\n' % named)
            shutil.copy(key.keyring, os.path.join(conf.root, 'trusted.gpg.d', 'test.gpg'))
            target = conf.target()
            write(target.filename, PACKAGES)
            write(target.inrelease, key.clearsign(release))
            code, items, _ = self.verdicts(conf)
            self.assertEqual((code, items[target.inrelease][0]), expected, named)

    def test_clear_signed_list_is_no_list(self):
        # Armour around the list the Release hashes: its signed text has the
        # right hash, the file does not, and readers of the file see more.
        conf = self.archive()
        release = release_text({'main/binary-amd64/Packages': PACKAGES}, time.time() - DAY)
        wrapped = (b'-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n' + PACKAGES +
                   b'-----BEGIN PGP SIGNATURE-----\n\nPackage: intruder\nVersion: 1\n\n'
                   b'-----END PGP SIGNATURE-----\n')
        target = self.publish(conf, release, lists={('Packages', 'main/binary-amd64/Packages'): wrapped})
        code, items, _ = self.verdicts(conf)
        self.assertEqual((code, items[target.inrelease][0], items[target.filename][0]),
                         (1, 'OK', 'MISMATCH'))

    def test_dsc_against_its_sources_entry(self):
        conf = self.archive()
        dsc = b'Format: 3.0 (quilt)\nSource: hello\nVersion: 2.10-3\n'
        sources = (b'Package: hello\nVersion: 2.10-3\nChecksums-Sha256:\n %s %d hello_2.10-3.dsc\n\n'
                   % (hashlib.sha256(dsc).hexdigest().encode('ascii'), len(dsc)))
        lists = {('Packages', 'main/binary-amd64/Packages'): PACKAGES,
                 ('Sources', 'main/source/Sources'): sources}
        release = release_text(dict((key, content) for (_, key), content in lists.items()),
                               time.time())
        self.publish(conf, release, lists=lists)
        good = os.path.join(conf.root, 'hello_2.10-3.dsc')
        write(good, dsc)
        changed = os.path.join(conf.root, 'changed', 'hello_2.10-3.dsc')
        os.makedirs(os.path.dirname(changed))
        write(changed, dsc.replace(b'2.10-3', b'2.10-4'))
        unknown = os.path.join(conf.root, 'other_1.dsc')
        write(unknown, dsc)
        code, items, _ = self.verdicts(conf, ['--dsc', good, changed, unknown])
        self.assertEqual([items[p][0] for p in (good, changed, unknown)],
                         ['OK', 'MISMATCH', 'MISSING'])
        self.assertEqual(code, 1)


class Freshness(unittest.TestCase):
    """freshness.freshness over the dates a signed Release may hold, read as
    apt reads them: field names in any case, the three date forms apt
    takes and the zones it takes, dates the calendar cannot hold, and the
    settings per Label. (apt's verdicts themselves: test_verify_beside_apt.py.)"""

    NOW = 1767225600   # Thu, 01 Jan 2026 00:00:00 GMT
    PAST, FUTURE = b'Thu, 01 Jan 2015 00:00:00 UTC', b'Fri, 01 Jan 2100 00:00:00 UTC'
    CASES = [
        ({b'Valid-Until': FUTURE, b'Date': PAST}, {}, [], None),
        ({b'valid-until': PAST}, {}, [], 'EXPIRED'),
        ({b'Valid-Until': b'Sat, 01 Jan 10000 00:00:00 UTC'}, {}, [], 'EXPIRED'),
        ({b'date': FUTURE}, {}, [], 'NOT YET VALID'),
        ({b'Date': b'Thu, 01 Jan 2026 00:00:09 GMT'}, {}, [], None),
        ({b'Date': b'Thu, 01 Jan 2026 00:00:11 +0000'}, {}, [], 'NOT YET VALID'),
        ({b'Date': b'Thursday, 01-Jan-126 00:00:11 GMT'}, {}, [], 'NOT YET VALID'),
        ({b'Date': b'Thu Jan  1 00:00:11 2026'}, {}, [], 'NOT YET VALID'),
        # A zone other than UTC is no date to apt: a warning, and no check.
        ({b'Date': b'Thu, 01 Jan 2026 01:00:11 +0100'}, {}, [], None),
        ({b'Date': b'Sat, 01 Jan 10000 00:00:00 UTC'}, {}, [], None),
        ({b'Date': b'Thu, 01 Jan 2026 00:00:11 GMT'}, {'date-max-future': '60'}, [], None),
        ({b'Date': b'Thu, 01 Jan 2026 00:00:11 GMT', b'Label': b'Lab'}, {},
         [('Acquire::Max-FutureTime::Lab', '60')], None),
        ({b'Date': b'Thu, 01 Jan 2026 00:00:11 GMT', b'Label': b'Other'}, {},
         [('Acquire::Max-FutureTime::Lab', '60')], 'NOT YET VALID'),
        ({b'Date': PAST}, {}, [('Acquire::Max-ValidTime', '0x10')], 'EXPIRED'),
        ({b'Date': PAST, b'Valid-Until': PAST}, {'check-valid-until': 'no'}, [], None),
        ({b'Date': FUTURE, b'Valid-Until': PAST}, {}, [('Acquire::Check-Date', 'false')], None),
    ]

    def test_cases(self):
        for stanza, options, settings, expected in self.CASES:
            config = apt_sources.AptConfig([], dict(settings))
            verdict = freshness.freshness(stanza, options, config, self.NOW, 'URI', 'FILE')
            self.assertEqual(verdict.status, expected, (stanza, options, settings))
            # apt warns of a Date it cannot read, or none.
            unreadable = freshness.rfc1123_time(freshness.field(stanza, 'Date')) is None
            self.assertEqual(bool(verdict.warnings), unreadable, stanza)

    def test_spans_as_apt_prints_them(self):
        self.assertEqual([freshness.time_to_str(s) for s in (48, 61, 3601, 86400, 86401)],
                         ['48s', '1min 1s', '1h 0min 1s', '24h 0min 0s', '1d 0h 0min 1s'])


if __name__ == '__main__':
    unittest.main()
