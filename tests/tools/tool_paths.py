"""Where the tools' tests find the tools: the package `dralvo_tools` of this
checkout, first on sys.path and on the PYTHONPATH of every process they
start, and the command line that runs one of its scripts as `python -m`
would. Python 2.7 and 3."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The suite's helpers (skips, corpus, apt_lists) are shared with these tests.
for folder in (os.path.join(ROOT, 'tests', 'python'), ROOT):
    if folder not in sys.path:
        sys.path.insert(0, folder)
if ROOT not in os.environ.get('PYTHONPATH', '').split(os.pathsep):
    os.environ['PYTHONPATH'] = os.pathsep.join(
        [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])


def tool_argv(module):
    """The command that runs dralvo_tools.<module> as a script."""
    return [sys.executable, '-m', 'dralvo_tools.' + module]
