"""The module's version is the one pyproject.toml gives the distribution,
whichever build made it."""
import os
import re
import unittest

import dralvo

PYPROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'pyproject.toml')


class Version(unittest.TestCase):

    def test_version_is_the_distributions(self):
        with open(PYPROJECT) as f:
            expected = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
        self.assertEqual(dralvo.__version__, expected)
        self.assertIs(type(dralvo.__version__), str)


if __name__ == '__main__':
    unittest.main()
