"""Installs dralvo with pip from a copy of the sources into a fresh target
(Python 2.7: a --target directory; Python 3: a new venv) and imports it from
there, away from the source tree. Runs under the interpreter being checked."""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY3 = sys.version_info[0] >= 3

IMPORT_CHECK = (
    "import dralvo, sys; "
    "assert dralvo.__file__.startswith(sys.argv[1]), dralvo.__file__; "
    "assert dralvo.parse_depends(b'a (>= 1) | b') == [b'a', b'b']; "
    "print(dralvo.__file__)")


def copy_sources(into):
    source = os.path.join(into, 'src')
    os.mkdir(source)
    for name in ('setup.py', 'README.md'):
        shutil.copy(os.path.join(SOURCE, name), source)
    shutil.copytree(os.path.join(SOURCE, 'parse'), os.path.join(source, 'parse'),
                    ignore=shutil.ignore_patterns('CMakeLists.txt'))
    return source


def run(*command, **kwargs):
    print('+ ' + ' '.join(command))
    sys.stdout.flush()
    subprocess.check_call(command, **kwargs)


def main():
    work = tempfile.mkdtemp(prefix='dralvo-pip-')
    try:
        source = copy_sources(work)
        env = dict(os.environ, PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1')
        env.pop('PYTHONPATH', None)
        if PY3:
            venv = os.path.join(work, 'venv')
            run(sys.executable, '-m', 'venv', venv)
            python = os.path.join(venv, 'bin', 'python')
            run(python, '-m', 'pip', 'install', '-q', '--no-build-isolation', source, env=env)
            run(python, '-c', IMPORT_CHECK, venv, cwd=work, env=env)
            site = subprocess.check_output(
                [python, '-c', 'import sysconfig; print(sysconfig.get_paths()["purelib"])'])
            stub = os.path.join(site.decode().strip(), 'dralvo-stubs', '__init__.pyi')
            assert os.path.isfile(stub), 'stub not installed: ' + stub
        else:
            target = os.path.join(work, 'target')
            run(sys.executable, '-m', 'pip', 'install', '-q', '--target', target, source, env=env)
            env['PYTHONPATH'] = target
            run(sys.executable, '-c', IMPORT_CHECK, target, cwd=work, env=env)
    finally:
        shutil.rmtree(work)
    print('1 passed, 0 failed')


if __name__ == '__main__':
    main()
