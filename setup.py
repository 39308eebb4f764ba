"""pip's build of the dralvo extension module (see docs/development.md,
"Installing with pip"). The distribution's metadata is pyproject.toml's [project] table;
this file adds what that table cannot say: the extension module, built from
the same sources (sources.txt) and with the same compiler flags
(parse/module-cxxflags.txt) as CMake's build, the stub package
dralvo-stubs, and on Python 3 the tools package dralvo_tools."""
import glob
import os
import re
import subprocess
import sys

import setuptools
from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
STUB_PACKAGE = 'dralvo-stubs'
STUB_SOURCE = os.path.join('parse', 'dralvo.pyi')


def read(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


def source_list():
    """sources.txt, the one list CMake and the fuzzers read too, as a dict of
    kind to values in file order."""
    entries = {'core': [], 'module': [], 'pkg-config': [], 'library': [], 'optional': []}
    for line in read('sources.txt').splitlines():
        if not line.strip() or line.startswith('#'):
            continue
        kind, value = line.split()
        entries[kind].append(value)
    return entries


def codec_libraries(entries):
    """The libraries the core links: what pkg-config names for those that
    have a .pc file, and those linked by name."""
    names = []
    for package in entries['pkg-config']:
        try:
            flags = subprocess.check_output(['pkg-config', '--libs-only-l', package])
        except (OSError, subprocess.CalledProcessError):
            sys.exit('setup.py: pkg-config does not know %s: install pkg-config and the '
                     'library\'s -dev package' % package)
        names += [flag[2:] for flag in flags.decode().split() if flag.startswith('-l')]
    return names + entries['library']


def optional_libraries(entries):
    """The optional libraries (sources.txt's `optional <library>:<header>`)
    that this machine's compiler finds, as (library, macro) pairs: a program
    that includes the header and links the library is built to see."""
    found = []
    compiler = os.environ.get('CXX', 'c++')
    # DRALVO_WITHOUT=cadical builds without it (the same as CMake's -DDRALVO_WITHOUT).
    without = os.environ.get('DRALVO_WITHOUT', '').split(',')
    for entry in entries['optional']:
        name, header = entry.split(':')
        if name in without:
            continue
        program = '#include <%s>\nint main() { return 0; }\n' % header
        try:
            child = subprocess.Popen([compiler, '-x', 'c++', '-', '-o', os.devnull, '-l' + name],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
            child.communicate(program.encode())
        except OSError:
            continue
        if child.returncode == 0:
            found.append((name, 'DRALVO_HAVE_%s' % name.upper()))
    return found


def headers():
    """Every header of the core and the bindings: a change to any rebuilds
    the module (the reader lives in headers)."""
    return sorted(glob.glob(os.path.join('core', '*.h')) + glob.glob(os.path.join('core', '*', '*.h')) +
                  glob.glob(os.path.join('parse', '*.h')))


def project_table(name='project'):
    """A table of pyproject.toml ([project], [project.scripts]...), as far as
    that file writes them: strings, arrays of strings and inline tables of
    strings."""
    text = read('pyproject.toml')
    section = re.search(r'^\[%s\][ \t]*$(.*?)(?=^\[|\Z)' % re.escape(name), text,
                        re.M | re.S).group(1)
    string = r'"((?:[^"\\]|\\.)*)"'
    table = {}
    for key, value in re.findall(r'^([\w-]+)\s*=\s*("[^\n]*"|\[.*?\]|\{.*?\})', section, re.M | re.S):
        if value.startswith('"'):
            table[key] = re.match(string, value).group(1)
        elif value.startswith('['):
            table[key] = re.findall(string, value)
        else:
            table[key] = dict(re.findall(r'([\w-]+)\s*=\s*' + string, value))
    return table


def setuptools_metadata(project):
    """The metadata as setup() arguments, for a setuptools that does not read
    [project] itself (before 61)."""
    if int(setuptools.__version__.split('.')[0]) >= 61:
        return {}
    metadata = dict(
        name=project['name'],
        version=project['version'],
        description=project['description'],
        long_description=read(project['readme']),
        long_description_content_type='text/markdown',
        license=project['license']['text'],
        python_requires=project['requires-python'],
        classifiers=project['classifiers'],
    )
    if PY3:
        # The command and its extras are Python 3's.
        metadata.update(
            entry_points={'console_scripts': ['%s = %s' % item for item in
                                              sorted(project_table('project.scripts').items())]},
            extras_require=project_table('project.optional-dependencies'))
    return metadata


def module_cxxflags():
    """The module's compiler flags, shared with the CMake build."""
    lines = read(os.path.join('parse', 'module-cxxflags.txt')).splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith('#')]


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, 'w') as f:
        f.write(text)


class build_ext_cxx(build_ext):

    def build_extensions(self):
        # Python 2.7's compiler line carries a C-only warning flag, which the
        # C++ compiler warns about on every file.
        if '-Wstrict-prototypes' in self.compiler.compiler_so:
            self.compiler.compiler_so.remove('-Wstrict-prototypes')
        for extension in self.extensions:
            extension.sources = self.bindings_as_one_unit(extension.sources)
        build_ext.build_extensions(self)

    def bindings_as_one_unit(self, sources):
        """The bindings compiled as one unit, as CMake's builds do: most of a
        binding file's compile time is the interpreter's headers and the
        vector intrinsics, parsed once this way instead of once a file. The
        core files stay apart (they never see the interpreter)."""
        bindings = [s for s in sources if s in SOURCES['module']]
        if not bindings:
            return sources
        self.mkpath(self.build_temp)
        unit = os.path.join(self.build_temp, 'dralvo_bindings.cpp')
        write_if_changed(unit, '// Made by setup.py: the bindings as one unit.\n' +
                         ''.join('#include "%s"\n' % os.path.abspath(s) for s in bindings))
        return [unit] + [s for s in sources if s not in bindings]


class build_py_stub(build_py):
    """Builds the Python packages as setuptools does, and the stub package
    dralvo-stubs, the place type checkers look for the types of a module
    that has no package of its own (PEP 561): parse/dralvo.pyi becomes its
    __init__.pyi. The stub package has no Python modules for setuptools to
    find, so it is built here; being a declared package, it is recorded with
    the installation and removed with it."""

    def finalize_options(self):
        build_py.finalize_options(self)
        self.packages = [p for p in self.packages or [] if p != STUB_PACKAGE]

    def stub_target(self):
        return os.path.join(self.build_lib, STUB_PACKAGE, '__init__.pyi')

    def run(self):
        build_py.run(self)
        self.mkpath(os.path.dirname(self.stub_target()))
        self.copy_file(os.path.join(HERE, STUB_SOURCE), self.stub_target())

    def get_outputs(self, include_bytecode=1):
        return build_py.get_outputs(self, include_bytecode) + [self.stub_target()]

    def get_source_files(self):
        return build_py.get_source_files(self) + [STUB_SOURCE]


PROJECT = project_table()
SOURCES = source_list()
OPTIONAL = optional_libraries(SOURCES)

setup(
    ext_modules=[Extension(
        'dralvo',
        sources=SOURCES['module'] + SOURCES['core'],
        depends=headers() + SOURCES['module'] + ['sources.txt', os.path.join('parse', 'module-cxxflags.txt')],
        libraries=codec_libraries(SOURCES) + [name for name, _ in OPTIONAL],
        include_dirs=['parse', 'core'],
        define_macros=[('DRALVO_VERSION', '"%s"' % PROJECT['version'])] + [(macro, '1') for _, macro in OPTIONAL],
        extra_compile_args=['-std=c++17'] + module_cxxflags(),
        # The init function alone is exported (the same map as CMake's).
        extra_link_args=['-Wl,--version-script=' + os.path.join('parse', 'module-exports.map')],
        language='c++',
    )],
    # The stub is for Python 3's type checkers; the tools need Python 3.8.
    packages=[STUB_PACKAGE] + find_packages(include=['dralvo_tools', 'dralvo_tools.*']) if PY3 else [],
    package_dir={STUB_PACKAGE: 'parse'},
    include_package_data=False,
    cmdclass={'build_ext': build_ext_cxx, 'build_py': build_py_stub},
    # Apart from CMake's ./build.
    options={'build': {'build_base': 'build-setuptools'}},
    zip_safe=False,
    **setuptools_metadata(PROJECT)
)
