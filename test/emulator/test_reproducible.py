"""The same commit built in another folder gives the same images, byte for
byte: a copy of the tree, configured and built afresh beside the tests' own
build, makes the shipped image and test images whose program is written
into the build folder at build time (the resized network, a data set in
int8) as the tests' build made them; and a bench image built in two build
folders of that copy comes out the same in both."""

import concurrent.futures
import json
import os
import re
import subprocess
import tempfile
import unittest

from scratch_tree import copy_tree

SOURCE_DIR = os.environ["SOURCE_DIR"]
FIRMWARE = os.environ["FIRMWARE"]
with open(os.environ["DATA_SET_IMAGES"]) as f:
    DATA_SET = json.load(f)["negatives@int8"]
# Test images by target, and the tests' own build of each.
TEST_IMAGES = {"firmware": FIRMWARE, "resized_network": os.environ["RESIZED_NETWORK"],
               "data_set_negatives_int8": DATA_SET}
# One size of the sweep, in one precision, in two folders of the copy.
BENCH_NETWORK, BENCH_IMAGE = "4-8-1x3@int8", "network_4_8_1_x3_int8.elf"
BENCH_FOLDERS = ("build/firmware-bench", "build/bench-elsewhere")


def generator_of(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_GENERATOR:INTERNAL=(.*)$", f.read(), re.M).group(1)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="elsewhere-")
        cls.copy = os.path.join(cls.tmp.name, "checkout")
        copy_tree(SOURCE_DIR, cls.copy)
        env = dict(os.environ, CMAKE_GENERATOR=generator_of(os.path.dirname(FIRMWARE)))

        def build(steps):
            """(output, status) of the steps in turn, up to the first that fails."""
            for step in steps:
                run = subprocess.run(step, cwd=cls.copy, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=600)
                if run.returncode:
                    return f"{step}:\n{run.stdout}{run.stderr}", run.returncode
            return "", 0

        # The builds at once, each in a folder of its own.
        builds = [[["cmake", "--preset", "firmware"],
                   ["cmake", "--build", "--preset", "firmware", "--target", *TEST_IMAGES]]]
        builds += [[["cmake", "--preset", "firmware-bench", "-B", folder,
                     f"-DBENCH_NETWORKS={BENCH_NETWORK}"],
                    ["cmake", "--build", folder, "--target", BENCH_IMAGE[:-len(".elf")]]]
                   for folder in BENCH_FOLDERS]
        with concurrent.futures.ThreadPoolExecutor(len(builds)) as pool:
            cls.runs = list(pool.map(build, builds))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_builds_succeed(self):
        for output, status in self.runs:
            self.assertEqual(status, 0, output)

    def test_a_copy_elsewhere_builds_the_same_elves(self):
        for target, here in TEST_IMAGES.items():
            with self.subTest(image=target):
                elsewhere = contents(os.path.join(self.copy, "build", "firmware",
                                                  f"{target}.elf"))
                self.assertEqual(len(elsewhere), len(contents(here)))
                self.assertTrue(elsewhere == contents(here), "the two builds differ")

    def test_a_bench_image_is_the_same_in_another_build_folder(self):
        first, second = (contents(os.path.join(self.copy, folder, BENCH_IMAGE))
                         for folder in BENCH_FOLDERS)
        self.assertEqual(len(first), len(second))
        self.assertTrue(first == second, "the two builds differ")


if __name__ == "__main__":
    unittest.main()
