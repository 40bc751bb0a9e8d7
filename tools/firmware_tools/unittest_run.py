"""Runs test modules as `python3 -m unittest` does, with the same arguments:
the tests' runner in ctest's definitions. Under make test it records what
the test's own process read (firmware_tools/reads.py), and the tools the
test starts record theirs, so that the test's stamp covers them.

    python3 -m firmware_tools.unittest_run [--classes MODULE=A,B,...] UNITTEST ARGUMENTS

--classes names every test class of MODULE, as the build read them from its
source for a ctest test a class (firmware_tools/test_classes.py): a module
whose classes unittest finds otherwise is refused in one line, so that no
class goes unrun.
"""

import importlib
import sys
import unittest

from firmware_tools import reads


def refused_classes(given):
    """None when MODULE's classes are the ones given (MODULE=A,B,...); else
    the line that says how they differ."""
    from firmware_tools.test_classes import loaded_classes

    name, _, classes = given.partition("=")
    listed = [c for c in classes.split(",") if c]
    found = loaded_classes(importlib.import_module(name))
    if sorted(found) == sorted(listed):
        return None
    return (f"unittest_run: {name}'s test classes are {', '.join(found) or 'none'}, not the "
            f"build's {', '.join(listed) or 'none'}: a class its source does not show as a "
            "TestCase; run the module whole (no EACH_CLASS in its CMakeLists.txt)")


if __name__ == "__main__":
    reads.start(test=True)
    arguments = sys.argv[1:]
    if arguments[:1] == ["--classes"] and len(arguments) > 1:
        refusal = refused_classes(arguments[1])
        if refusal:
            print(refusal, file=sys.stderr)
            sys.exit(1)
        arguments = arguments[2:]
    unittest.main(module=None, argv=[sys.argv[0], *arguments])
