"""make's PRECISION, from the command line to the file each command takes.
In a fresh copy of the tree, whose board tools are stand-ins that record
what they are handed (and whose installer installs nothing), make run, picture, flash, flash-dfu and debug hand
their tool a file of the one firmware build (build/firmware/) or of the one
debug build (build/firmware-debug/): firmware.elf for double, also when
PRECISION is left out or empty, firmware_<precision>.elf otherwise. Each
builds only the image it hands on, and that image is of its precision, as
its debug information types z2_eg1. The copy's folder is named with a
$(...), a space and a quote: make's recipes and the build's commands take a
checkout's path as text, and nothing it names runs.

Ninja's depfile reader ends a path at a quote, so in a folder named with
one every command builds its image's objects again; the table of every
command in every precision runs in a second copy, named with a $(...) and a
space alone, where a built image stays built; each class in a copy of its
own, so that they run at once."""

import concurrent.futures
import json
import os
import subprocess
import tempfile
import unittest

from firmware_tools.elf.image import Image
from firmware_tools.make_environment import own_make
from firmware_tools.manifest import Manifest
from firmware_tools.program import ELEMENT_TYPES, PRECISIONS
from scratch_tree import copy_tree

SOURCE_DIR = os.environ["SOURCE_DIR"]
# Each command, the tool it hands a file to, and the build folder and
# suffix of that file.
COMMANDS = {"run": ("run-emulator", "build/firmware", ".elf"),
            "picture": ("draw-network", "build/firmware", ".elf"),
            "flash": ("flash", "build/firmware", ".elf"),
            "flash-dfu": ("flash-dfu", "build/firmware", ".bin"),
            "debug": ("debug-emulator", "build/firmware-debug", ".elf")}
# The shipped program's file in each precision, as the README names them.
FILES = {"double": "firmware", "float": "firmware_float", "int8": "firmware_int8"}
# z2_eg1 in each precision's program, as the tools' table of precision.h's
# types gives it: (elements, kind, bytes).
Z2_TYPE = {p: (1, *ELEMENT_TYPES[p]["z2_eg1"]) for p in PRECISIONS}

# The copies' folders: a shell that took their path for code would leave
# MARKER.
MARKER = "MKQ"
QUOTED_TREE = f"the tree's $(touch {MARKER})"
UNQUOTED_TREE = f"the tree $(touch {MARKER})"

# A board tool that records its arguments, one JSON line a run, and does
# nothing else.
RECORDER = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["MAKE_TEST_RECORD"], "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0]), *sys.argv[1:]]) + "\\n")
"""


def clean_environment(**more):
    """The environment without the make above this test (its job server)
    nor make's settings."""
    return own_make(("PRECISION", "JOBS", "MODEL", "DATA", "CALIBRATION"), **more)


class InACopy(unittest.TestCase):
    """make in a fresh copy of the tree, in a folder named TREE."""
    TREE = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="make-")
        # A checkout's path is never code: the copy's folder holds a $(...)
        # and a space (and a quote), for make's recipes and the build's
        # commands.
        cls.top = os.path.join(cls.tmp.name, cls.TREE)
        copy_tree(SOURCE_DIR, cls.top)
        stand_ins = {tool: RECORDER for tool, _, _ in COMMANDS.values()}
        stand_ins["install-deps"] = "#!/bin/sh\n"
        for tool, text in stand_ins.items():
            path = os.path.join(cls.top, "tools", tool)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        cls.records = os.path.join(cls.tmp.name, "records")
        os.mkdir(cls.records)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def make(self, *args, **env):
        """Runs make in the copy; (its run, [the arguments each tool got])."""
        record = tempfile.NamedTemporaryFile(dir=self.records, delete=False).name
        run = subprocess.run(["make", *args, "JOBS=2"], cwd=self.top,
                             env=clean_environment(MAKE_TEST_RECORD=record, **env),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(record) as f:
            return run, [json.loads(line) for line in f]

    def handed(self, command, *settings, **env):
        """The file make COMMAND hands its tool, as a path in the copy."""
        tool, _, _ = COMMANDS[command]
        _, calls = self.make(command, *settings, **env)
        self.assertEqual([c[0] for c in calls], [tool])
        return os.path.relpath(calls[0][-1], self.top)

    def check_handed(self, command, precision, path, read=True):
        """That path is the file of a precision's image for a command, and,
        read, of that precision as its debug information says."""
        _, folder, suffix = COMMANDS[command]
        self.assertEqual(path, os.path.join(folder, FILES[precision] + suffix))
        if read and suffix == ".elf":
            image = Image(os.path.join(self.top, path))
            self.assertEqual(image.variable("z2_eg1"), Z2_TYPE[precision])
            # The debug build's -g3 keeps the macros.
            self.assertEqual(any(s.name == ".debug_macro" for s in image.sections),
                             folder == "build/firmware-debug")

    def built(self, folder):
        """The shipped program's files of a folder that exist."""
        return {p for p, name in FILES.items()
                if os.path.exists(os.path.join(self.top, folder, name + ".elf"))}

    def assert_ran_nothing(self):
        ran = [os.path.join(folder, name) for folder, folders, files in os.walk(self.tmp.name)
               for name in folders + files if name == MARKER]
        self.assertEqual(ran, [])


class FreshCopy(InACopy):
    TREE = QUOTED_TREE

    def test_each_command_builds_and_hands_on_its_precisions_file_alone(self):
        # In a fresh copy: first a release and a debug image at once, each
        # build in its own folder under its own lock; then one command
        # after another. Each adds its own image and no other.
        steps = [[("run", ["PRECISION=int8"], {}, "int8"),
                  ("debug", ["PRECISION=float"], {}, "float")],
                 [("picture", [], {"PRECISION": "float"}, "float")],
                 [("flash", ["PRECISION="], {}, "double")],
                 [("debug", ["PRECISION=int8"], {}, "int8")],
                 [("flash-dfu", ["PRECISION=int8"], {}, "int8")]]
        seen = {"build/firmware": set(), "build/firmware-debug": set()}
        for step in steps:
            with concurrent.futures.ThreadPoolExecutor(len(step)) as pool:
                paths = list(pool.map(lambda s: self.handed(s[0], *s[1], **s[2]), step))
            for (command, settings, env, precision), path in zip(step, paths):
                with self.subTest(command=command, settings=settings, env=env):
                    self.check_handed(command, precision, path)
                    seen[COMMANDS[command][1]].add(precision)
            for folder, precisions in seen.items():
                self.assertEqual(self.built(folder), precisions, (step, folder))
        # No test or bench image was built on the way.
        manifest = Manifest.load(os.path.join(self.top, "build", "firmware"))
        self.assertEqual([e.target for e in manifest.entries if os.path.exists(e.elf)],
                         [FILES[p] for p in PRECISIONS if p in seen["build/firmware"]])
        self.assert_ran_nothing()


class QuotedPath(InACopy):
    TREE = QUOTED_TREE

    def test_the_copys_path_runs_nothing(self):
        self.make("firmware", "firmware-debug")
        self.assert_ran_nothing()


class EachCommand(InACopy):
    TREE = UNQUOTED_TREE

    def test_each_command_takes_each_precisions_file(self):
        # make firmware and firmware-debug build every precision; then each
        # command takes each precision's file, PRECISION left out too.
        self.make("firmware", "firmware-debug")
        self.assertEqual(self.built("build/firmware"), set(PRECISIONS))
        self.assertEqual(self.built("build/firmware-debug"), set(PRECISIONS))
        cases = [(command, precision) for command in COMMANDS for precision in (*PRECISIONS, None)]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            paths = list(pool.map(lambda c: self.handed(
                c[0], *([f"PRECISION={c[1]}"] if c[1] else [])), cases))
        for (command, precision), path in zip(cases, paths):
            with self.subTest(command=command, precision=precision):
                self.check_handed(command, precision or "double", path, read=False)
        self.assert_ran_nothing()

    def test_makes_precisions_are_the_builds(self):
        # The one list make checks PRECISION against is the one the tests'
        # build makes the shipped program in.
        run, _ = self.make("--eval", "precisions: ; @echo $(PRECISIONS)", "precisions")
        self.assertEqual(run.stdout.split(), Manifest.of_tests().precisions("shipped"))


if __name__ == "__main__":
    unittest.main()
