"""Where the tools' tests find the tools: the `dralvo` command they run,
and the package `dralvo_tools` their helpers import.

With DRALVO_COMMAND naming an installed console script (the pip-install
check sets it, in its venvs), that is the command, and the package is the
one installed with it. Without it, the command is `python -m dralvo_tools`
over the package of this checkout, which goes first on sys.path and on the
PYTHONPATH of every process the tests start."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
INSTALLED = os.environ.get('DRALVO_COMMAND')

# The suite's helpers (skips, corpus, apt_lists) are shared with these tests.
sys.path.insert(0, os.path.join(ROOT, 'tests', 'python'))
if not INSTALLED:
    sys.path.insert(0, ROOT)
    if ROOT not in os.environ.get('PYTHONPATH', '').split(os.pathsep):
        os.environ['PYTHONPATH'] = os.pathsep.join(
            [ROOT] + [p for p in os.environ.get('PYTHONPATH', '').split(os.pathsep) if p])


def command(*args):
    """The command line of `dralvo ARGS...`."""
    return ([INSTALLED] if INSTALLED else [sys.executable, '-m', 'dralvo_tools']) + list(args)
