"""The type stub names exactly what the module has."""
import ast
import os
import unittest

import dralvo
from fixtures import PY3

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'parse', 'dralvo.pyi')


def public(names):
    return sorted(n for n in names if not n.startswith('_'))


@unittest.skipUnless(PY3, 'the stub is for Python 3')
class Stub(unittest.TestCase):

    def setUp(self):
        with open(STUB) as f:
            self.tree = ast.parse(f.read())

    def test_module_names(self):
        names = {node.name for node in self.tree.body
                 if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
        names |= {node.target.id for node in self.tree.body if isinstance(node, ast.AnnAssign)}
        self.assertEqual(public(names), public(dir(dralvo)))

    def test_parser_attributes(self):
        parser, = [n for n in self.tree.body if isinstance(n, ast.ClassDef) and n.name == 'Parser']
        names = {node.name for node in parser.body if isinstance(node, ast.FunctionDef)}
        self.assertEqual(public(names), public(dir(dralvo.Parser)))
        self.assertTrue({'__init__', '__iter__', '__next__'} <= names)
        self.assertEqual(ast.get_docstring(parser), dralvo.Parser.__doc__)


if __name__ == '__main__':
    unittest.main()
