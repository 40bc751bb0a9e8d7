"""Runs test modules as `python3 -m unittest` does, with the same arguments:
the tests' runner in ctest's definitions. Under make test it records what
the test's own process read (firmware_tools/reads.py), and the tools the
test starts record theirs, so that the test's stamp covers them."""

import unittest

from firmware_tools import reads

if __name__ == "__main__":
    reads.start(test=True)
    unittest.main(module=None)
