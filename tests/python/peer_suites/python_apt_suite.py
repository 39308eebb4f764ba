"""python-apt's own tests of relations and versions (tests/test_deps.py):
check_dep, parse_depends and parse_src_depends, run over dralvo through the
apt_pkg adapter. The checks of functions python-apt dropped (CheckDep,
ParseDepends) return at once there, as they do in python-apt itself."""
import os
import types

from peer_suites import adapters, python_tests

CHOSEN = ['TestDependencies.testCheckDep', 'TestDependencies.test_check_dep',
          'TestDependencies.test_parse_depends_multiarch', 'TestDependencies.test_parse_depends',
          'TestDependencies.test_parse_src_depends', 'TestDependencies.testParseDepends']


def cases(source):
    apt = types.ModuleType('apt')
    apt.package = types.ModuleType('apt.package')
    modules = {'apt_pkg': adapters.apt_pkg, 'apt': apt, 'apt.package': apt.package,
               'testcommon': types.ModuleType('testcommon')}
    return python_tests.run('python-apt', os.path.join(source, 'tests', 'test_deps.py'), CHOSEN, modules)
