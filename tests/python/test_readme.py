"""The docs as a reader meets them (README.md and docs/*.md): their Python
examples run as they stand, the plain blocks on every interpreter, the
interactive ones (with their bytes reprs) on Python 3, and examples/'s
programs among them, whole; every relative link names a file that exists;
every `./dev.sh` command they show is one dev.sh has."""
import doctest
import glob
import io
import os
import re
import subprocess
import sys
import unittest

import dralvo
from fixtures import PY3

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
PAGES = [os.path.join(ROOT, 'README.md')] + sorted(glob.glob(os.path.join(ROOT, 'docs', '*.md')))
# Pages that show no examples but link and name commands.
OTHER_PAGES = [os.path.join(ROOT, name) for name in ('CHANGELOG.md', 'fuzz/README.md')]


def read(page):
    with io.open(page, encoding='utf-8') as f:
        return f.read()


def anchors(page):
    """The anchors of a page's headings, as GitHub and PyPI make them."""
    found = set()
    text = re.sub(r'```.*?```', '', read(page), flags=re.S)
    for heading in re.findall(r'^#+ (.*)$', text, re.M):
        found.add(re.sub(r'[^\w\- ]', '', heading.lower()).replace(' ', '-'))
    return found


def python_blocks():
    """(page, number, source) of every ```python block."""
    for page in PAGES:
        for number, block in enumerate(re.findall(r'```python\n(.*?)```', read(page), re.S)):
            yield os.path.relpath(page, ROOT), number, block


def interactive(block):
    return block.lstrip().startswith('>>>')


def dev_sh_commands():
    """The commands of dev.sh's case statement."""
    text = read(os.path.join(ROOT, 'dev.sh'))
    return set(re.findall(r'^([a-z][a-z-]*)\)$', text, re.M))


@unittest.skipUnless(os.path.exists('/var/lib/dpkg/status'), 'the examples read dpkg\'s database')
class ReadmeExamples(unittest.TestCase):

    def test_plain_examples_run(self):
        blocks = [b for b in python_blocks() if not interactive(b[2])]
        self.assertTrue(blocks)
        for page, number, block in blocks:
            proc = subprocess.Popen([sys.executable, '-c', block], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            out, err = proc.communicate()
            self.assertEqual((proc.returncode, err.decode()), (0, ''),
                             '%s, block %d:\n%s' % (page, number, block))

    @unittest.skipUnless(PY3, 'the interactive examples show Python 3 reprs')
    def test_interactive_examples_give_what_they_show(self):
        parser = doctest.DocTestParser()
        runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
        ran = 0
        for page, number, block in python_blocks():
            if interactive(block):
                test = parser.get_doctest(block, {'dralvo': dralvo}, '%s block %d' % (page, number),
                                          page, 0)
                runner.run(test)
                ran += 1
        self.assertTrue(ran)
        self.assertEqual(runner.summarize(verbose=False).failed, 0)


class DocLinks(unittest.TestCase):

    def test_relative_links_name_files_and_headings_that_exist(self):
        for page in PAGES + OTHER_PAGES:
            for target in re.findall(r'\]\(([^)\s]+)\)', read(page)):
                if re.match(r'[a-z]+:', target):
                    continue
                name, _, anchor = target.partition('#')
                path = os.path.join(os.path.dirname(page), name) if name else page
                self.assertTrue(os.path.exists(path), '%s links to %s' % (page, target))
                if anchor:
                    self.assertIn(anchor, anchors(path), '%s links to %s' % (page, target))

    def test_every_example_is_shown_whole(self):
        """Each program of examples/ is a block of a page, as it stands, and
        so runs with the plain blocks on every interpreter."""
        blocks = set(block for _, _, block in python_blocks())
        examples = sorted(glob.glob(os.path.join(ROOT, 'examples', '*.py')))
        self.assertTrue(examples)
        for path in examples:
            self.assertIn(read(path), blocks, '%s is not shown whole in the docs' % path)

    def test_dev_sh_commands_shown_exist(self):
        commands = dev_sh_commands()
        self.assertIn('test', commands)
        for page in PAGES + OTHER_PAGES:
            for command in re.findall(r'\./dev\.sh ([a-z][a-z-]*)', read(page)):
                self.assertIn(command, commands, '%s shows ./dev.sh %s' % (page, command))


if __name__ == '__main__':
    unittest.main()
