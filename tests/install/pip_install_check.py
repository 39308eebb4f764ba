"""Packages dralvo as a user's pip would, under the interpreter running this
script, away from the source tree and without downloading anything.

Python 3: from a copy of the checkout, `setup.py sdist`; from that sdist a
wheel (`pip wheel --no-build-isolation`); the wheel installed into a fresh
venv; there the module, its version against importlib.metadata, the long
description against README.md, the tools package, the stub package (in RECORD, checked by
`mypy --strict` and stubtest where mypy is installed); then `pip uninstall`
leaves nothing behind. The venv takes setuptools and wheel from the system's
site-packages (Debian's python3), or has its own setuptools plus Debian's
wheel wheel (pyenv's up to 3.11), or, where venvs come without setuptools
(3.12 on), installs the setuptools and wheel wheels the interpreter's own test
suite builds C extensions with (Lib/test); an interpreter with none of these
is skipped, saying why. Where mypy is missing the stub checks are skipped, or
fail on Debian's python3 when oracles are required (tests/python/skips.py).

Python 2.7: pip 19 builds no wheel without the `wheel` package, which 2.7
lacks here, so it installs the legacy way (--no-use-pep517) into a --target
directory, checked there.

With --command (Python 3), the command's tests (tests/tools/test_command.py;
with --apt too, test_unmet_apt.py: dralvo unmet against apt-cache unmet)
run in the venv through the `dralvo` console script pip installed there.

Prints each check as it passes and a closing count of what ran; exits with
skips.SKIPPED when it checked nothing.

usage: pip_install_check.py [--command [--apt]]"""
from __future__ import print_function

import email.parser
import glob
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
# Debian's python3-wheel-whl: the one `wheel` a pyenv venv can install offline.
DEBIAN_WHEELS = '/usr/share/python-wheels'
# The wheels CPython's tests install into a venv to build C extensions
# (test.support.setup_venv_with_pip_setuptools_wheel): 3.13 keeps them in
# wheeldata/, 3.12 beside the tests.
CPYTHON_TEST_WHEELS = [os.path.join(os.path.dirname(os.__file__), 'test', 'wheeldata'),
                       os.path.join(os.path.dirname(os.__file__), 'test')]

sys.path.insert(0, os.path.join(SOURCE, 'tests', 'python'))
import skips  # noqa: E402

IMPORT_CHECK = (
    "import dralvo, sys; "
    "assert dralvo.__file__.startswith(sys.argv[1]), dralvo.__file__; "
    "assert dralvo.parse_depends(b'a (>= 1) | b') == [b'a', b'b']; "
    "print(dralvo.__version__)")


class Skip(Exception):
    """The interpreter lacks what building needs; nothing is checked."""


class Checks(object):
    """Runs named checks in order, stopping at the first failure."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = []

    def __call__(self, name, function, *args, **kwargs):
        try:
            result = function(*args, **kwargs)
        except Skip:
            raise
        except Exception:
            self.failed += 1
            print('FAILED: ' + name)
            raise
        self.passed += 1
        print('ok: ' + name)
        return result

    def skip(self, name, reason):
        print('skipped: %s: %s' % (name, reason))
        self.skipped.append((name, reason))

    def summary(self):
        if self.skipped:
            print('Skipped:')
            for name, reason in self.skipped:
                print('  %s: %s' % (name, reason))
        print('%d passed, %d failed, %d skipped' % (self.passed, self.failed, len(self.skipped)))


def run(*command, **kwargs):
    print('+ ' + ' '.join(command))
    sys.stdout.flush()
    subprocess.check_call(command, **kwargs)


def output(*command, **kwargs):
    return subprocess.check_output(command, **kwargs).decode().strip()


def project_version():
    with open(os.path.join(SOURCE, 'pyproject.toml')) as f:
        return re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)


def copy_checkout(into):
    """The checkout as a fresh clone would have it: no build trees."""
    target = os.path.join(into, 'src')
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns(
        'build', 'build-*', '.git', 'corpus-work', '*.egg-info', 'dist', '__pycache__', '*.pyc'))
    return target


def environment():
    env = dict(os.environ, PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1',
               PIP_NO_CACHE_DIR='1')
    env.pop('PYTHONPATH', None)
    return env


def imports(python, modules, env):
    with open(os.devnull, 'w') as quiet:
        return subprocess.call([python, '-c', 'import ' + modules], env=env, stderr=quiet) == 0


def make_venv(work, env):
    """A venv that can build dralvo without downloading: its python. It sees
    the interpreter's own site-packages, and so its pip (and its setuptools,
    where it has one), rather than a copy of pip installed into each venv,
    which takes longer than the rest of the check but the build."""
    venv = os.path.join(work, 'venv')
    python = os.path.join(venv, 'bin', 'python')
    run(sys.executable, '-m', 'venv', '--system-site-packages', '--without-pip', venv)
    if imports(python, 'setuptools, wheel', env):
        return python
    if imports(python, 'setuptools', env):
        if not glob.glob(os.path.join(DEBIAN_WHEELS, 'wheel-*.whl')):
            raise Skip('no wheel for %s: install python3-wheel-whl' % sys.executable)
        run(python, '-m', 'pip', 'install', '-q', '--find-links', DEBIAN_WHEELS, 'wheel', env=env)
        return python
    # Debian's python3-setuptools-whl is patched for Debian's own distutils
    # and fails in bdist_wheel elsewhere.
    for folder in CPYTHON_TEST_WHEELS:
        found = [glob.glob(os.path.join(folder, name + '-*.whl')) for name in ('setuptools', 'wheel')]
        if all(found):
            run(python, '-m', 'pip', 'install', '-q', found[0][0], found[1][0], env=env)
            return python
    raise Skip('a venv of %s has no setuptools, which would come from PyPI here, and the '
               'interpreter has no test suite whose setuptools wheel could stand in'
               % sys.executable)


def site_packages(python, env):
    return output(python, '-c', 'import sysconfig; print(sysconfig.get_paths()["platlib"])',
                  env=env)


def installed_names(site):
    # pip may remove the folder with the last package in it.
    names = os.listdir(site) if os.path.isdir(site) else []
    return sorted(n for n in names if n.startswith('dralvo'))


def check_sdist(source, dist, python, env):
    run(python, 'setup.py', '-q', 'sdist', '-d', dist, cwd=source, env=env)
    sdist, = glob.glob(os.path.join(dist, 'dralvo-*.tar.gz'))
    return sdist


def check_wheel(sdist, dist, python, env):
    run(python, '-m', 'pip', 'wheel', '-q', '--no-build-isolation', '--no-deps', '-w', dist,
        sdist, env=env)
    wheel, = glob.glob(os.path.join(dist, 'dralvo-*.whl'))
    return wheel


def check_import(python, where, work, env):
    version = output(python, '-c', IMPORT_CHECK, where, cwd=work, env=env)
    assert version == project_version(), (version, project_version())


def check_gzip_inflate(python, work, env):
    """setup.py builds with ISA-L's inflate where pkg-config finds ISA-L."""
    found = subprocess.call(['pkg-config', '--exists', 'libisal']) == 0
    inflate = output(python, '-c', 'import dralvo; print(dralvo.gzip_inflate)', cwd=work, env=env)
    assert inflate == ('isa-l' if found else 'zlib'), (inflate, found)


def check_metadata_version(python, work, env):
    code = ('import dralvo, importlib.metadata as m; '
            'assert dralvo.__version__ == m.version("dralvo"), (dralvo.__version__, m.version("dralvo"))')
    run(python, '-c', code, cwd=work, env=env)


def check_long_description(site):
    """The README is the package's long description, as Markdown."""
    metadata, = glob.glob(os.path.join(site, 'dralvo-*.dist-info', 'METADATA'))
    with io.open(metadata, encoding='utf-8') as f:
        message = email.parser.Parser().parse(f)
    with io.open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    assert message['Description-Content-Type'] == 'text/markdown', message['Description-Content-Type']
    assert message.get_payload().strip() == readme.strip(), 'long description is not README.md'


def check_tools_import(python, site, work, env):
    """The tools package is installed beside the module (its loader needs
    psycopg, which a venv may lack, and is left out)."""
    code = ('import sys, dralvo_tools.cli.main, dralvo_tools.unmet.inputs, dralvo_tools.verify.lists; '
            'assert dralvo_tools.__file__.startswith(sys.argv[1]), dralvo_tools.__file__')
    run(python, '-c', code, site, cwd=work, env=env)


def check_stub_recorded(site):
    stub = os.path.join(site, 'dralvo-stubs', '__init__.pyi')
    assert os.path.isfile(stub), 'stub not installed: ' + stub
    record, = glob.glob(os.path.join(site, 'dralvo-*.dist-info', 'RECORD'))
    with open(record) as f:
        assert 'dralvo-stubs/__init__.pyi,' in f.read(), 'stub missing from ' + record


def mypy(python, work, env, *args):
    command = [python, '-m', 'mypy', '--strict', '--cache-dir', os.path.join(work, 'mypy-cache')]
    process = subprocess.Popen(command + list(args), cwd=work, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = process.communicate()[0].decode()
    print(out.rstrip())
    return process.returncode, out


def check_mypy_use(python, work, env):
    code, out = mypy(python, work, env, os.path.join(HERE, 'stub_use.py'))
    assert code == 0, 'mypy --strict rejects ordinary use'


def check_mypy_misuse(python, work, env):
    """stub_misuse.py marks each line mypy must reject with `# error`."""
    path = os.path.join(HERE, 'stub_misuse.py')
    with open(path) as f:
        expected = set(i + 1 for i, line in enumerate(f) if line.rstrip().endswith('# error'))
    code, out = mypy(python, work, env, path)
    reported = set(int(n) for n in re.findall(r'stub_misuse\.py:(\d+): error', out))
    assert code != 0 and reported == expected, (sorted(reported), sorted(expected))


def check_stubtest(python, work, env):
    run(python, '-m', 'mypy.stubtest', 'dralvo', cwd=work, env=env)


def check_command(python, work, env, tests):
    """The command's tests, run by the venv's python against the console
    script installed beside it (tests/tools/tool_paths.py)."""
    script = os.path.join(os.path.dirname(python), 'dralvo')
    assert os.access(script, os.X_OK), 'no console script ' + script
    argv = [python, os.path.join(SOURCE, 'tests', 'python', 'run_suite.py')]
    argv += [os.path.join(SOURCE, 'tests', 'tools', name) for name in tests]
    print('+ DRALVO_COMMAND=%s %s' % (script, ' '.join(argv)))
    sys.stdout.flush()
    code = subprocess.call(argv, cwd=work, env=dict(env, DRALVO_COMMAND=script))
    assert code in (0, skips.SKIPPED), 'the command\'s tests failed'


def check_uninstall(python, site, env):
    run(python, '-m', 'pip', 'uninstall', '-q', '-y', 'dralvo', env=env)
    left = installed_names(site)
    assert not left, 'left behind by pip uninstall: %s' % left


def check_python3(checks, work, env, command_tests):
    source = copy_checkout(work)
    dist = os.path.join(work, 'dist')
    python = checks('a fresh venv', make_venv, work, env)
    site = site_packages(python, env)
    sdist = checks('sdist builds', check_sdist, source, dist, python, env)
    wheel = checks('wheel builds from the sdist', check_wheel, sdist, dist, python, env)
    checks('wheel installs', run, python, '-m', 'pip', 'install', '-q', wheel, env=env)
    checks('installed module imports from the venv', check_import, python, site, work, env)
    checks('__version__ is the distribution\'s', check_metadata_version, python, work, env)
    checks('gzip is ISA-L\'s where it is installed', check_gzip_inflate, python, work, env)
    checks('long description is the README', check_long_description, site)
    checks('stub installed and recorded', check_stub_recorded, site)
    checks('tools package imports from the venv', check_tools_import, python, site, work, env)
    if imports(python, 'mypy', env):
        checks('mypy --strict accepts ordinary use', check_mypy_use, python, work, env)
        checks('mypy --strict rejects what the module refuses', check_mypy_misuse, python, work, env)
        checks('stubtest finds stub and module alike', check_stubtest, python, work, env)
    elif skips.oracles_required():
        checks('mypy is installed', fail,
               skips.missing_oracle_message('mypy', 'python3-mypy', 'not importable in the venv'))
    else:
        checks.skip('the stub checks', 'no mypy for %s' % python)
    if command_tests:
        checks('the installed command passes its tests', check_command, python, work, env,
               command_tests)
    checks('pip uninstall removes everything', check_uninstall, python, site, env)


def fail(message):
    raise AssertionError(message)


def check_python2(checks, work, env):
    source = copy_checkout(work)
    target = os.path.join(work, 'target')
    checks('pip installs (legacy path)', run, sys.executable, '-m', 'pip', 'install', '-q',
           '--no-use-pep517', '--target', target, source, env=env)
    env['PYTHONPATH'] = target
    checks('installed module imports from the target', check_import,
           sys.executable, target, work, env)
    # 2.7 has no importlib.metadata: pkg_resources reads the same record.
    checks('__version__ is the distribution\'s', run, sys.executable, '-c',
           'import dralvo, pkg_resources; '
           'assert dralvo.__version__ == pkg_resources.get_distribution("dralvo").version',
           cwd=work, env=env)
    checks('gzip is ISA-L\'s where it is installed', check_gzip_inflate, sys.executable, work, env)


def main(argv):
    if set(argv) - {'--command', '--apt'} or ('--apt' in argv and '--command' not in argv):
        print(__doc__.splitlines()[-1], file=sys.stderr)
        return 2
    command_tests = []
    if '--command' in argv:
        command_tests = ['test_command.py'] + (['test_unmet_apt.py'] if '--apt' in argv else [])
    work = tempfile.mkdtemp(prefix='dralvo-pip-')
    checks = Checks()
    try:
        if PY3:
            check_python3(checks, work, environment(), command_tests)
        else:
            check_python2(checks, work, environment())
    except Skip as e:
        checks.skip('every check', str(e))
    finally:
        shutil.rmtree(work)
        checks.summary()
    return 0 if checks.passed else skips.SKIPPED


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
