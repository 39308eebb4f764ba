"""The README's Python examples run as they stand: the plain blocks on every
interpreter, the interactive ones (with their bytes reprs) on Python 3."""
import doctest
import os
import re
import subprocess
import sys
import unittest

import dralvo
from fixtures import PY3

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')


def python_blocks():
    with open(README) as f:
        text = f.read()
    return re.findall(r'```python\n(.*?)```', text, re.S)


@unittest.skipUnless(os.path.exists('/var/lib/dpkg/status'), 'the examples read dpkg\'s database')
class ReadmeExamples(unittest.TestCase):

    def test_plain_examples_run(self):
        blocks = [b for b in python_blocks() if not b.lstrip().startswith('>>>')]
        self.assertTrue(blocks)
        for block in blocks:
            proc = subprocess.Popen([sys.executable, '-c', block], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            out, err = proc.communicate()
            self.assertEqual((proc.returncode, err.decode()), (0, ''), block)

    @unittest.skipUnless(PY3, 'the interactive examples show Python 3 reprs')
    def test_interactive_examples_give_what_they_show(self):
        parser = doctest.DocTestParser()
        runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
        for number, block in enumerate(python_blocks()):
            if block.lstrip().startswith('>>>'):
                test = parser.get_doctest(block, {'dralvo': dralvo}, 'README block %d' % number,
                                          README, 0)
                runner.run(test)
        self.assertEqual(runner.summarize(verbose=False).failed, 0)


if __name__ == '__main__':
    unittest.main()
