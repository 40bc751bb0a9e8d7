"""The same commit built in another folder gives the same images, byte for
byte: a copy of the tree, configured and built afresh beside the tests' own
build, makes the shipped image and test images whose program is written
into the build folder at build time (the resized network, a data set in
int8) as the tests' build made them; and a bench image built in two build
folders of that copy, its build/firmware and one of another name, comes out
the same in both."""

import concurrent.futures
import os
import subprocess
import tempfile
import unittest

from firmware_tools.manifest import Manifest
from scratch_tree import copy_tree

SOURCE_DIR = os.environ["SOURCE_DIR"]
MANIFEST = Manifest.of_tests()
# Test images, (program, precision), and the tests' own build of each.
TEST_IMAGES = {(program, precision): MANIFEST.elf(program, precision)
               for program, precision in (("shipped", "double"), ("resized_network", "double"),
                                          ("data_set_negatives", "int8"))}
# One size of the sweep, in one precision, in two folders of the copy: the
# copy's firmware build, whose default sweep has it in every precision, and
# one that builds it alone.
BENCH_NETWORK, BENCH_PROGRAM = "4-8-1x3@int8", "network_4_8_1_x3"
ELSEWHERE = "build/bench-elsewhere"


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="elsewhere-")
        cls.copy = os.path.join(cls.tmp.name, "checkout")
        copy_tree(SOURCE_DIR, cls.copy)

        def build(steps):
            """(output, status) of the steps in turn, up to the first that fails."""
            for step in steps:
                run = subprocess.run(step, cwd=cls.copy, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=600)
                if run.returncode:
                    return f"{step}:\n{run.stdout}{run.stderr}", run.returncode
            return "", 0

        targets = [MANIFEST.image(*key).target for key in TEST_IMAGES]
        bench_target = MANIFEST.image(BENCH_PROGRAM, "int8").target
        # The builds at once, each in a folder of its own.
        builds = [[["cmake", "--preset", "firmware"],
                   ["cmake", "--build", "--preset", "firmware", "--target", *targets,
                    bench_target]],
                  [["cmake", "--preset", "firmware", "-B", ELSEWHERE,
                    f"-DBENCH_NETWORKS={BENCH_NETWORK}"],
                   ["cmake", "--build", ELSEWHERE, "--target", bench_target]]]
        with concurrent.futures.ThreadPoolExecutor(len(builds)) as pool:
            cls.runs = list(pool.map(build, builds))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_builds_succeed(self):
        for output, status in self.runs:
            self.assertEqual(status, 0, output)

    def test_a_copy_elsewhere_builds_the_same_elves(self):
        copy = Manifest.load(os.path.join(self.copy, "build", "firmware"))
        for key, here in TEST_IMAGES.items():
            with self.subTest(image=key):
                elsewhere = contents(copy.elf(*key))
                self.assertEqual(len(elsewhere), len(contents(here)))
                self.assertTrue(elsewhere == contents(here), "the two builds differ")

    def test_a_bench_image_is_the_same_in_another_build_folder(self):
        first, second = (contents(Manifest.load(os.path.join(self.copy, folder))
                                  .elf(BENCH_PROGRAM, "int8"))
                         for folder in ("build/firmware", ELSEWHERE))
        self.assertEqual(len(first), len(second))
        self.assertTrue(first == second, "the two builds differ")


if __name__ == "__main__":
    unittest.main()
