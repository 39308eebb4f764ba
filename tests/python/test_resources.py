"""No path through the Parser or parse_depends, success or failure, keeps a
mapping, a descriptor or memory that it should have released. (References:
test_reference_counts.py.)"""
import os
import unittest

import dralvo
from every_path import Paths, outcome


def resident_kib():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise AssertionError('no VmRSS in /proc/self/status')


def under_address_sanitizer():
    return 'asan' in os.environ.get('LD_PRELOAD', '')


class Resources(Paths):

    def mappings(self):
        with open('/proc/self/maps') as maps:
            return [line for line in maps if self.tmpdir + '/' in line]

    def descriptors(self):
        return sorted(os.listdir('/proc/self/fd'))

    def test_no_mapping_or_descriptor_outlives_its_call(self):
        fds = self.descriptors()
        for what, call in self.actions():
            call()
            self.assertEqual(self.mappings(), [], what)
            self.assertEqual(self.descriptors(), fds, what)

    def test_a_live_parser_holds_one_mapping_and_no_descriptor(self):
        fds = self.descriptors()
        parser = dralvo.Parser(self.valid)
        self.assertEqual(len(self.mappings()), 1)
        self.assertEqual(self.descriptors(), fds)
        outcome(parser.__init__, self.invalid)   # the new mapping is dropped, the old kept
        self.assertEqual(len(self.mappings()), 1)
        parser.__init__(self.other)
        self.assertEqual(len(self.mappings()), 1)
        del parser
        self.assertEqual(self.mappings(), [])

    @unittest.skipIf(under_address_sanitizer(),
                     "AddressSanitizer's quarantine keeps freed memory resident")
    def test_resident_memory_stays_flat_on_every_path(self):
        # Each path drops a 64 KiB value, a mapping of as much or 4000 strings
        # per call: a leak of any of them outgrows the margin ten times over
        # (a failed step's dict left behind: 25 MiB), while the measurement
        # itself moves by a few KiB after the warm-up.
        for what, change in self.change_on_every_path(resident_kib, 20, 200):
            self.assertLess(change, 1024, what)


if __name__ == '__main__':
    unittest.main()
