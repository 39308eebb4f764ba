# -*- coding: utf-8 -*-
"""parse_depends: names out of a dependency field value."""
import unittest

import cases
import dralvo
from fixtures import PY3

# Each case: a dependency value and the names it gives.
CASES = cases.load('depends_tokenizer', byte_keys=('input', 'names'))


class ParseDepends(unittest.TestCase):

    def test_names(self):
        cases.check_each(self, CASES, lambda case: self.assertEqual(
            dralvo.parse_depends(case['input']), case['names']))

    def test_argument_errors(self):
        for args, kwargs in [((), {}), ((1,), {}), ((None,), {}), ((b'a', b'b'), {}),
                             ((), {'line': b'a'})]:
            self.assertRaises(TypeError, dralvo.parse_depends, *args, **kwargs)

    def test_embedded_nul_is_refused(self):
        self.assertRaises(ValueError if PY3 else TypeError, dralvo.parse_depends, b'a\x00, b')


@unittest.skipUnless(PY3, 'Python 3 only')
class TextInPython3(unittest.TestCase):

    def test_str_in_str_out(self):
        for case in CASES:
            try:
                text = case['input'].decode('utf-8')
            except UnicodeDecodeError:
                continue
            self.assertEqual(dralvo.parse_depends(text),
                             [name.decode('utf-8') for name in case['names']], case['name'])

    def test_multibyte_characters_stay_whole(self):
        self.assertEqual(dralvo.parse_depends('café (>= 1), étoile | ünï'), ['café', 'toile', 'nï'])

    def test_other_types_are_refused(self):
        for bad in [bytearray(b'a'), memoryview(b'a'), ['a']]:
            self.assertRaises(TypeError, dralvo.parse_depends, bad)

    def test_unencodable_str_is_refused(self):
        self.assertRaises(UnicodeEncodeError, dralvo.parse_depends, 'a\udcff')


if __name__ == '__main__':
    unittest.main()
