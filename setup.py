"""Builds and installs the dralvo extension module with pip, from the same
sources as the CMake build:

    python2.7 -m pip install .
    python3 -m pip install --no-build-isolation .
"""
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


class build_ext_with_stub(build_ext):
    """Also installs parse/dralvo.pyi as the stub package dralvo-stubs, the
    place type checkers look for the types of a module that has no package."""

    def run(self):
        build_ext.run(self)
        if sys.version_info[0] >= 3 and not self.inplace:
            target = os.path.join(self.build_lib, 'dralvo-stubs')
            self.mkpath(target)
            self.copy_file(os.path.join(HERE, 'parse', 'dralvo.pyi'),
                           os.path.join(target, '__init__.pyi'))


def read(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


setup(
    name='dralvo',
    version='1.0.0',
    description='Fast reader of Debian package index files (Packages, dpkg status)',
    long_description=read('README.md'),
    long_description_content_type='text/markdown',
    license='MIT',
    python_requires='>=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, !=3.5.*, !=3.6.*, !=3.7.*',
    ext_modules=[Extension(
        'dralvo',
        sources=['parse/dralvo.cpp', 'parse/parser_type.cpp', 'parse/mapped_file.cpp'],
        include_dirs=['parse'],
        define_macros=[('_FILE_OFFSET_BITS', '64')],
        extra_compile_args=['-std=c++17', '-fvisibility=hidden', '-fno-exceptions', '-fno-rtti',
                            '-Wno-register'],
        language='c++',
    )],
    cmdclass={'build_ext': build_ext_with_stub},
    zip_safe=False,
    classifiers=[
        'Programming Language :: Python :: 2.7',
        'Programming Language :: Python :: 3',
        'Programming Language :: C++',
        'Operating System :: POSIX :: Linux',
        'Topic :: System :: Software Distribution',
    ],
)
