"""The test classes of a test module, read from its source without importing
it, for the build to make each class a ctest test of its own, so that the
classes of a slow module run on cores of their own:

    python3 -m firmware_tools.test_classes MODULE.py

prints the classes, separated by ";" (a CMake list), in the module's order;
nothing when the module does not parse, so that the build runs it whole and
the test shows why. A class counts when it derives, through classes of the
module, from a TestCase and has a test method, its own or a base's of the
module. What the source cannot tell (a TestCase imported from elsewhere, a
load_tests) the tests' runner finds when it loads the module: it refuses a
class list other than unittest's (firmware_tools/unittest_run.py).
"""

import ast
import sys

PREFIX = "test"


def _base_name(node):
    """The last name of a base class expression (unittest.TestCase: TestCase)."""
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Name):
        return node.id
    return None


def test_classes(source):
    """The names of source's test classes, in order."""
    classes = {n.name: n for n in ast.parse(source).body if isinstance(n, ast.ClassDef)}

    def bases(node, seen):
        """node and the module's classes it derives from; with whether a
        TestCase is among the bases."""
        found, case = [node], False
        for base in node.bases:
            name = _base_name(base)
            if name in classes and name not in seen:
                more, more_case = bases(classes[name], seen | {name})
                found += more
                case = case or more_case
            elif name == "TestCase":
                case = True
        return found, case

    names = []
    for name, node in classes.items():
        chain, case = bases(node, {name})
        tests = any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                    and item.name.startswith(PREFIX) for c in chain for item in c.body)
        if case and tests:
            names.append(name)
    return names


def loaded_classes(module):
    """The names of the classes unittest loads tests of from a module."""
    import unittest

    found = []
    pending = [unittest.defaultTestLoader.loadTestsFromModule(module)]
    while pending:
        suite = pending.pop(0)
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                pending.append(test)
            elif type(test).__name__ not in found:
                found.append(type(test).__name__)
    return found


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else argv
    if len(arguments) != 1:
        print("test_classes: takes one test module's path", file=sys.stderr)
        return 2
    try:
        with open(arguments[0], encoding="utf-8") as f:
            names = test_classes(f.read())
    except (OSError, SyntaxError, ValueError):
        names = []
    print(";".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
