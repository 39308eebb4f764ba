"""Runs chosen test functions of a peer's Python test module with the
peer's modules replaced by the adapters (adapters.py): each of its
assertions, a bare `assert` or a unittest `self.assert...` call, is one
case, met where it holds over dralvo. Nothing but the chosen functions
runs (and the module's top level, which defines their data)."""
import ast
import contextlib
import sys
import types

from peer_suites import Case


class Recorder(object):
    """What the assertions of the test running now find, in order."""

    def __init__(self):
        self.found = []
        self.test = None

    def record(self, held, what):
        self.found.append((self.test, held, what))


class _RecordingAsserts(ast.NodeTransformer):
    """`assert X, msg` becomes `__record__(X, line)`, an exception of X
    included, so that each assertion gives its own case."""

    def visit_Assert(self, node):
        line = ast.Constant(value='line %d' % node.lineno)
        call = ast.Expr(value=ast.Call(func=ast.Name(id='__record__', ctx=ast.Load()),
                                       args=[node.test, line], keywords=[]))
        caught = ast.ExceptHandler(
            type=ast.Name(id='Exception', ctx=ast.Load()), name='__error__',
            body=[ast.Expr(value=ast.Call(func=ast.Name(id='__record__', ctx=ast.Load()),
                                          args=[ast.Name(id='__error__', ctx=ast.Load()), line],
                                          keywords=[]))])
        return ast.copy_location(ast.Try(body=[call], handlers=[caught], orelse=[], finalbody=[]),
                                 node)


def unittest_case(recorder):
    """A base for unittest-style test classes whose assert methods record."""

    class TestCase(object):
        def _record(self, held, what):
            recorder.record(held, what)

        def assertEqual(self, a, b, msg=None):
            self._record(a == b, '%r == %r' % (a, b))

        def assertNotEqual(self, a, b, msg=None):
            self._record(a != b, '%r != %r' % (a, b))

        def assertTrue(self, x, msg=None):
            self._record(bool(x), 'true: %r' % (x,))

        def assertFalse(self, x, msg=None):
            self._record(not x, 'false: %r' % (x,))

        def assertIsInstance(self, x, kind, msg=None):
            self._record(isinstance(x, kind), 'instance of %r: %r' % (kind, x))

    return TestCase


@contextlib.contextmanager
def modules_replaced(modules):
    saved = dict((name, sys.modules.get(name)) for name in modules)
    sys.modules.update(modules)
    try:
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


def pytest_stub():
    """What python-debian's tests take from pytest at their top level."""
    pytest = types.ModuleType('pytest')

    class Mark(object):
        def __getattr__(self, name):
            return lambda *args, **kwargs: (lambda test: test)
    pytest.mark = Mark()
    pytest.fixture = lambda *args, **kwargs: (lambda f: f) if not args or not callable(args[0]) else args[0]
    pytest.fail = lambda message: (_ for _ in ()).throw(AssertionError(message))

    @contextlib.contextmanager
    def raises(kind):
        try:
            yield
        except kind:
            return
        raise AssertionError('%s not raised' % kind.__name__)
    pytest.raises = raises
    return pytest


def run(peer, path, chosen, modules, overrides=None):
    """Cases of the functions `chosen` ('Class.method') of the test module at
    `path`, run with `modules` in sys.modules; `overrides` maps a method
    name to a replacement taking the recorder (for helpers whose loops
    would count one expectation several times)."""
    with open(path, 'rb') as f:
        tree = ast.parse(f.read().decode('utf-8'), path)
    tree = ast.fix_missing_locations(_RecordingAsserts().visit(tree))
    recorder = Recorder()
    modules = dict(modules)
    if 'testcommon' in modules:
        modules['testcommon'].TestCase = unittest_case(recorder)
    def record_assert(held, what):
        if isinstance(held, Exception):
            recorder.record(False, '%s raised %s: %s' % (what, type(held).__name__, held))
        else:
            recorder.record(bool(held), 'false at %s' % what)
    namespace = {'__name__': 'peer_test', '__file__': path, '__record__': record_assert}
    file_name = path.rsplit('/', 1)[-1]
    with modules_replaced(modules):
        exec(compile(tree, path, 'exec'), namespace)
        for name in chosen:
            class_name, method = name.split('.')
            recorder.test = name
            instance = namespace[class_name]()
            for helper, replacement in (overrides or {}).items():
                setattr(instance, helper, replacement(recorder))
            try:
                getattr(instance, method)()
            except Exception as e:
                recorder.record(False, 'the test raised %s: %s' % (type(e).__name__, e))
    out, numbers = [], {}
    for test, held, what in recorder.found:
        numbers[test] = numbers.get(test, 0) + 1
        out.append(Case(peer, '%s:%s:%d' % (file_name, test, numbers[test]),
                        (lambda held, what: lambda: None if held else what)(held, what)))
    return out
