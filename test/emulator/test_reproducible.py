"""The same commit built in another folder gives the same image, byte for byte:
a copy of the tree, configured and built afresh beside the tests' own build."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
FIRMWARE = os.environ["FIRMWARE"]
# What the build needs of the tree; build folders and editor files stay out.
TREE = ("CMakeLists.txt", "CMakePresets.json", "cmake", "src", "bench", "test", "tools")


def generator_of(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_GENERATOR:INTERNAL=(.*)$", f.read(), re.M).group(1)


class ReproducibleBuild(unittest.TestCase):
    def test_a_copy_elsewhere_builds_the_same_elf(self):
        with tempfile.TemporaryDirectory(prefix="elsewhere-") as tmp:
            copy = os.path.join(tmp, "checkout")
            os.mkdir(copy)
            for entry in TREE:
                source = os.path.join(SOURCE_DIR, entry)
                if os.path.isdir(source):
                    shutil.copytree(source, os.path.join(copy, entry),
                                    ignore=shutil.ignore_patterns("build", "__pycache__"))
                else:
                    shutil.copy2(source, copy)
            env = dict(os.environ, CMAKE_GENERATOR=generator_of(os.path.dirname(FIRMWARE)))
            for step in (["cmake", "--preset", "firmware"],
                         ["cmake", "--build", "--preset", "firmware", "--target", "firmware"]):
                run = subprocess.run(step, cwd=copy, env=env, capture_output=True, text=True,
                                     timeout=600)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(os.path.join(copy, "build", "firmware", "firmware.elf"), "rb") as f:
                elsewhere = f.read()
        with open(FIRMWARE, "rb") as f:
            here = f.read()
        self.assertEqual(len(elsewhere), len(here))
        self.assertTrue(elsewhere == here, "the two builds differ")


if __name__ == "__main__":
    unittest.main()
