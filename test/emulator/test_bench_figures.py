"""The bench holds the README's figures to a committed file: a run of the
shipped image against a file of that run with one figure right and one
wrong, against a file made on another run, and against a file that is
missing; and what accepting a run's figures refuses."""

import json
import os
import re
import subprocess
import tempfile
import unittest

from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()
SOURCE_DIR = os.environ["SOURCE_DIR"]
BENCH = os.path.join(SOURCE_DIR, "tools", "bench")
FIRMWARE = MANIFEST.elf("shipped")
# The shipped image's figures, named by its network as main.cpp sizes it
# (2-3-1 on 3 examples as shipped; whatever a user resized it to).
_SHAPE = NetworkImage(FIRMWARE).shape
SHIPPED = f"sweep.double.{_SHAPE.label}x{_SHAPE.examples}"
# What a run of the shipped image alone measures.
SHIPPED_RUN = {"sweep": ["shipped in double"], "trained": [], "fit": False}


def bench(*arguments):
    return subprocess.run([BENCH, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=240)


def flash_bytes(image):
    """text + data, as binutils' size counts them."""
    found = subprocess.run(["arm-none-eabi-size", image], capture_output=True, text=True,
                           check=True).stdout.splitlines()[1].split()
    return int(found[0]) + int(found[1])


class HeldFigures(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.committed = os.path.join(self.tmp, "figures.json")
        self.document = os.path.join(self.tmp, "bench.json")

    def commit(self, run, figures):
        with open(self.committed, "w") as f:
            json.dump({"run": run, "figures": figures}, f)

    def test_a_figure_that_differs_is_one_line_naming_it_and_fails_the_run(self):
        right = f"{flash_bytes(FIRMWARE):,} B"
        self.commit(SHIPPED_RUN, {f"{SHIPPED}.flash": right,
                                  f"{SHIPPED}.stack": "1 B"})
        with open(self.committed) as f:
            before = f.read()
        run = bench("--picolibc", FIRMWARE, "--figures", self.committed,
                    "--json", self.document)
        self.assertEqual(run.returncode, 1, run.stderr)
        figure_lines = [line for line in run.stderr.splitlines()
                        if line.startswith("bench: figure ")]
        self.assertEqual(len(figure_lines), 1, run.stderr)
        self.assertRegex(figure_lines[0], rf"^bench: figure {re.escape(SHIPPED)}\.stack: "
                                          r"committed '1 B', fresh '[0-9,]+ B'$")
        self.assertIn("--accept-figures", run.stderr.splitlines()[-1])
        # Everything is printed and written all the same, and the committed
        # file is left as it was.
        self.assertIn("Static stack bound", run.stdout)
        self.assertTrue(os.path.isfile(self.document))
        with open(self.committed) as f:
            self.assertEqual(f.read(), before)

        # The README marks figures this run did not measure: accepting its
        # figures is refused in one line, and nothing is written.
        accepted = bench("--figures", self.committed, "--accept-figures", self.document)
        self.assertEqual(accepted.returncode, 2)
        self.assertEqual(len(accepted.stderr.splitlines()), 1, accepted.stderr)
        self.assertIn("trained.report", accepted.stderr)
        with open(self.committed) as f:
            self.assertEqual(f.read(), before)

    def test_the_committed_figures_of_the_run_pass(self):
        self.commit(SHIPPED_RUN, {f"{SHIPPED}.flash": f"{flash_bytes(FIRMWARE):,} B"})
        run = bench("--picolibc", FIRMWARE, "--figures", self.committed)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("figure", run.stderr)

    def test_a_run_of_another_sweep_is_not_held(self):
        self.commit(dict(SHIPPED_RUN, sweep=["shipped in double", "network_4_8_1_x3 in double"]),
                    {f"{SHIPPED}.flash": "1 B"})
        run = bench("--picolibc", FIRMWARE, "--figures", self.committed)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("bench: the README's figures are not checked: this run's sweep differ",
                      run.stderr)
        self.assertNotIn("bench: figure ", run.stderr)

    def test_a_figures_file_it_cannot_read_is_refused_before_the_run(self):
        with open(self.committed, "w") as f:
            f.write('{"figures": {}}')
        for path in (os.path.join(self.tmp, "missing.json"), self.committed):
            with self.subTest(path=path):
                run = bench("--picolibc", FIRMWARE, "--figures", path)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertTrue(run.stderr.startswith(f"bench: {path}"), run.stderr)


if __name__ == "__main__":
    unittest.main()
