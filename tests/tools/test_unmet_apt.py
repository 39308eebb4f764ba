"""The unmet-dependency report over this machine's own lists, against
`apt-cache unmet` over the same; skipped where apt has no lists."""
import os
import subprocess
import unittest

from test_unmet import report_pairs, run_script


def plain_environment():
    # apt's tools are not built for a sanitizer runtime the tests may preload.
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


def apt_cache_unmet(args):
    try:
        lists = subprocess.check_output(
            ['apt-get', 'indextargets', '--format', '$(FILENAME)', 'Created-By: Packages'],
            env=plain_environment()).split()
        if not [f for f in lists if os.path.exists(f)]:
            return None
        return subprocess.check_output(['apt-cache', 'unmet'] + args, env=plain_environment())
    except (OSError, subprocess.CalledProcessError):
        return None


class AgreesWithApt(unittest.TestCase):

    def test_both_reports_equal_apt_cache_unmet(self):
        for args in ([], ['-i']):
            theirs = apt_cache_unmet(args)
            if theirs is None:
                self.skipTest('no apt-cache, or apt has no package lists here (apt-get update fetches them)')
            code, ours, err = run_script(args)
            self.assertEqual((code, err), (0, b''))
            ours, theirs = set(report_pairs(ours)[0]), set(report_pairs(theirs)[0])
            self.assertEqual((sorted(ours - theirs)[:10], sorted(theirs - ours)[:10]), ([], []),
                             'apt-cache unmet %s' % ' '.join(args))
            self.assertTrue(theirs)


if __name__ == '__main__':
    unittest.main()
