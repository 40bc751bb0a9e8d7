"""make's PRECISION, from the command line to the image each command takes.
For every precision, make -n shows which image make run, picture, flash,
flash-dfu and debug hand their tools, and that make configures and builds
that image's folder in that precision, a folder no other precision or build
type shares. In a fresh copy of the tree, make firmware PRECISION=float and
make firmware-debug PRECISION=int8 build what those commands would take:
an image whose debug information types z2_eg1 as the precision does, and
for int8 a debug image whose network command shows its sums."""

import os
import re
import shlex
import subprocess
import tempfile
import unittest

from firmware_tools.image import Image
from scratch_tree import copy_tree
from test_debug import check_int8_network, int8_network_session

SOURCE_DIR = os.environ["SOURCE_DIR"]
PRECISIONS = ("double", "float", "int8")
# Each command, the tool it hands an image to, and the preset of that image.
COMMANDS = {"run": ("tools/run-emulator", "firmware"),
            "picture": ("tools/draw-network", "firmware"),
            "flash": ("tools/flash", "firmware"),
            "flash-dfu": ("tools/flash-dfu", "firmware"),
            "debug": ("tools/debug-emulator", "firmware-debug")}
# z2_eg1 in each precision's program: (elements, kind, bytes).
Z2_TYPE = {"double": (1, "float", 8), "float": (1, "float", 4), "int8": (1, "signed", 4)}

CONFIGURE = re.compile(r"cmake --preset (\S+)(.*?)(?:;|'|$)", re.M)
BUILD = re.compile(r"cmake --build (?:--preset )?(\S+)")


def clean_environment():
    """The environment without the make above this test (its job server)."""
    return {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PRECISION", "JOBS")}


def make(top, *args, dry=True):
    run = subprocess.run(["make", *(["-n"] if dry else []), *args], cwd=top,
                         env=clean_environment(), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=300)
    return run


class Plan:
    """What make -n says one command does: the image its tool takes, and
    each configure (preset, folder, precision) and build folder."""

    def __init__(self, text, tool):
        self.text = text
        self.image = None
        for line in text.splitlines():
            words = shlex.split(line)
            if tool in words:
                after = words[words.index(tool) + 1:]
                self.image = next((w for w in after if w.endswith((".elf", ".bin"))), None)
        self.configures = []
        for preset, rest in CONFIGURE.findall(text):
            folder = re.search(r"-B (\S+)", rest)
            precision = re.search(r"FIRMWARE_PRECISION=(\w+)", rest)
            self.configures.append((preset, folder and folder.group(1),
                                    precision and precision.group(1)))
        self.builds = BUILD.findall(text)


class Plans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="make-")
        cls.top = os.path.join(cls.tmp.name, "tree")
        copy_tree(SOURCE_DIR, cls.top)
        # The two real builds, at once: each its own folder and lock.
        builds = [subprocess.Popen(["make", target, f"PRECISION={precision}", "JOBS=2"],
                                   cwd=cls.top, env=clean_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                  for target, precision in (("firmware", "float"), ("firmware-debug", "int8"))]
        cls.built = [(b.args, b.communicate(timeout=300)[0], b.returncode) for b in builds]
        cls.plans = {}
        for precision in PRECISIONS:
            for command, (tool, _) in COMMANDS.items():
                run = make(cls.top, command, f"PRECISION={precision}")
                cls.plans[command, precision] = run, Plan(run.stdout, tool)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_command_takes_the_image_its_precision_configures(self):
        for (command, precision), (run, plan) in self.plans.items():
            with self.subTest(command=command, precision=precision):
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIsNotNone(plan.image, f"no image handed to {COMMANDS[command][0]}:\n"
                                     f"{plan.text}")
                folder = os.path.dirname(plan.image)
                preset = COMMANDS[command][1]
                self.assertTrue(plan.configures, plan.text)
                for configured in plan.configures:
                    self.assertEqual(configured, (preset, folder, precision), plan.text)
                self.assertEqual(set(plan.builds), {folder}, plan.text)

    def test_no_two_precisions_or_build_types_share_a_folder(self):
        release = {p: os.path.dirname(self.plans["run", p][1].image or "?") for p in PRECISIONS}
        debug = {p: os.path.dirname(self.plans["debug", p][1].image or "?") for p in PRECISIONS}
        self.assertEqual(len(set(release.values()) | set(debug.values())), 2 * len(PRECISIONS),
                         (release, debug))
        for precision in PRECISIONS:
            for command in ("picture", "flash", "flash-dfu"):
                image = self.plans[command, precision][1].image
                self.assertEqual(os.path.dirname(image or "?"), release[precision],
                                 (command, precision))

    def test_a_fresh_build_is_of_its_precision(self):
        for args, output, status in self.built:
            self.assertEqual(status, 0, f"{args}:\n{output}")
        for command, precision, debug in (("run", "float", False), ("debug", "int8", True)):
            with self.subTest(command=command, precision=precision):
                image = Image(os.path.join(self.top, self.plans[command, precision][1].image))
                self.assertEqual(image.variable("z2_eg1"), Z2_TYPE[precision])
                # The debug build's -g3 keeps the macros.
                self.assertEqual(any(s.name == ".debug_macro" for s in image.sections), debug)

    def test_the_int8_debug_image_shows_its_sums_in_gdb(self):
        # What make debug PRECISION=int8 boots: its sums are structs of one
        # int32 in the debug information, which the network command reads.
        status = {args[1]: code for args, _, code in self.built}
        self.assertEqual(status["firmware-debug"], 0)
        path = os.path.join(self.top, self.plans["debug", "int8"][1].image)
        check_int8_network(self, path, int8_network_session(path))


if __name__ == "__main__":
    unittest.main()
