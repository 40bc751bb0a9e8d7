"""make's settings never become shell code. JOBS is a positive integer and
PRECISION one of the three (empty is double); the commands and paths the recipes paste (PYTHON,
IMAGE, the build folders) are words of plain characters when a user sets
them; anything else stops make with one line before any recipe runs. A $(...)
in a setting from the environment is text, not a make function. The
settings of one run (MODEL, DATA, CALIBRATION, HIDDEN, SEED, SET, ACTIVATION) are taken from
make's command line alone, and the Makefile's own path is never code.

make runs the project's Makefile in a folder of its own, with stand-ins for
cmake, arm-none-eabi-size and the package installer that record each run,
so a recipe that did run would leave its trace there and build nothing."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from firmware_tools.make_environment import own_make

MAKEFILE = os.path.join(os.environ["SOURCE_DIR"], "Makefile")
WIDTHS = "HIDDEN is 1 to 8 positive integers separated by commas, not"

STAND_IN = """#!/bin/sh
echo "$0 $*" >> "$MAKE_TEST_RECORD"
"""


class Settings(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.marker = os.path.join(self.dir, "MARKER")
        self.record = os.path.join(self.dir, "record")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(self.dir, "tools"))
        os.mkdir(bin_dir)
        for path in ("tools/install-deps", "bin/cmake", "bin/arm-none-eabi-size"):
            with open(os.path.join(self.dir, path), "w") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(self.dir, path), 0o755)
        # make's own settings from a make that runs this test stay out.
        self.env = own_make(("JOBS", "PRECISION", "DATA", "HIDDEN", "SEED", "MODEL",
                             "CALIBRATION"),
                            PATH=bin_dir + os.pathsep + os.environ["PATH"],
                            MAKE_TEST_RECORD=self.record)

    def make(self, *args, **env):
        return subprocess.run(["make", "-f", MAKEFILE, *args], cwd=self.dir,
                              env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def fresh(self):
        for path in (self.marker, self.record):
            if os.path.exists(path):
                os.remove(path)

    def ran(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def test_a_wrong_setting_stops_make_before_any_recipe(self):
        touch = f"touch {self.marker}"
        cases = [
            # (make's arguments, environment, what the one line says)
            (["firmware"], {"JOBS": f"2; {touch} #"}, "JOBS is a positive integer"),
            (["firmware", f"JOBS=2; {touch} #"], {}, "JOBS is a positive integer"),
            (["-n", "firmware", f"JOBS=2; {touch} #"], {}, "JOBS is a positive integer"),
            (["host"], {"JOBS": f"$(shell {touch})"}, "JOBS is a positive integer"),
            (["host"], {"JOBS": "$(EVIL)", "EVIL": f"$(shell {touch})"},
             "JOBS is a positive integer, not '$(EVIL)'"),
            (["firmware", f"JOBS=2\n{touch}"], {}, "JOBS is a positive integer"),
            (["firmware", "JOBS=0"], {}, "JOBS is a positive integer, not '0'"),
            (["firmware", "JOBS=000"], {}, "JOBS is a positive integer"),
            (["firmware", "JOBS="], {}, "JOBS is a positive integer, not ''"),
            (["firmware", "JOBS=2 3"], {}, "JOBS is a positive integer"),
            (["firmware", "JOBS=-1"], {}, "JOBS is a positive integer"),
            (["firmware", "JOBS=1.5"], {}, "JOBS is a positive integer"),
            (["firmware"], {"PRECISION": f"double; {touch}"}, "PRECISION is one of"),
            (["run"], {"PRECISION": f"$(shell {touch})"}, "PRECISION is one of"),
            (["flash", f"IMAGE=x; {touch}"], {}, "IMAGE is words of"),
            (["debug", f"DEBUG_IMAGE=--init-eval-command=shell {touch}"], {},
             "DEBUG_IMAGE is words of"),
            (["run", f"PYTHON=/usr/bin/python3; {touch}"], {}, "PYTHON is words of"),
            (["run", f"PYTHON=/usr/bin/python3\n{touch}"], {},
             f"PYTHON is words of letters, digits and / . _ - +, not '/usr/bin/python3 {touch}'"),
            (["firmware"], {"PRECISION": "$(EVIL)", "EVIL": f"$(shell {touch})"},
             "PRECISION is one of"),
            (["firmware", f"FIRMWARE_DIR=build/x'; {touch}; '"], {},
             "FIRMWARE_DIR is words of"),
            (["flash", f"FLASH_PACKAGES=openocd; {touch}"], {}, "FLASH_PACKAGES is words of"),
            (["train", f"DATA=a.csv; {touch}"], {}, "DATA is a path without whitespace"),
            (["train", f"DATA=a.csv;{touch}"], {}, "DATA is a path without whitespace"),
            (["train", f"DATA=$(shell {touch})"], {}, "DATA is a path without whitespace"),
            (["train", "DATA=$(EVIL)"], {"EVIL": f"$(shell {touch})"},
             "DATA is a path without whitespace, ;, $, # or quotes, not '$(EVIL)'"),
            (["train", "DATA=my data.csv"], {}, "DATA is a path without whitespace"),
            (["train", "DATA=data.csv "], {}, "DATA is a path without whitespace"),
            (["train", "DATA=a\tb.csv"], {}, "DATA is a path without whitespace"),
            (["train", f"DATA=a.csv\n{touch}"], {},
             f"DATA is a path without whitespace, ;, $, # or quotes, not 'a.csv {touch}'"),
            (["train", "DATA=a#b.csv"], {}, "DATA is a path without whitespace"),
            (["train", "DATA=a'b.csv"], {}, "DATA is a path without whitespace"),
            (["train", 'DATA=a"b.csv'], {}, "DATA is a path without whitespace"),
            (["train", "HIDDEN=0"], {}, f"{WIDTHS} '0'"),
            (["train", "HIDDEN=00"], {}, f"{WIDTHS} '00'"),
            (["train", "HIDDEN="], {}, f"{WIDTHS} ''"),
            (["train", "HIDDEN=-3"], {}, f"{WIDTHS} '-3'"),
            (["train", f"HIDDEN=3; {touch}"], {}, WIDTHS),
            (["train", "HIDDEN=1,,2"], {}, f"{WIDTHS} '1,,2'"),
            (["train", "HIDDEN=,2"], {}, f"{WIDTHS} ',2'"),
            (["train", "HIDDEN=2,"], {}, f"{WIDTHS} '2,'"),
            (["train", "HIDDEN=32,0"], {}, f"{WIDTHS} '32,0'"),
            (["train", "HIDDEN=1,2,3,4,5,6,7,8,9"], {}, f"{WIDTHS} '1,2,3,4,5,6,7,8,9'"),
            (["train", f"HIDDEN=3,$(shell {touch})"], {}, WIDTHS),
            (["train", "SET=mnist"], {}, "SET is one of breast-cancer digits iris wine, not 'mnist'"),
            (["train", "SET="], {}, "SET is one of breast-cancer digits iris wine, not ''"),
            (["train", "SET=iris wine"], {}, "SET is one of breast-cancer digits iris wine"),
            (["train", f"SET=$(shell {touch})"], {}, "SET is one of"),
            (["train", "SET=iris", "DATA=my.csv"], {},
             "SET=iris names a set scikit-learn ships and DATA=file.csv your own examples: "
             "give one or the other"),
            (["train", "ACTIVATION=sigmoid"], {},
             "ACTIVATION is one of logistic relu tanh, not 'sigmoid'"),
            (["train", "ACTIVATION="], {}, "ACTIVATION is one of logistic relu tanh, not ''"),
            (["train", f"ACTIVATION=relu; {touch}"], {}, "ACTIVATION is one of"),
            (["train", "SEED=1.5"], {}, "SEED is a non-negative integer, not '1.5'"),
            (["train", "SEED=1 2"], {}, "SEED is a non-negative integer, not '1 2'"),
            (["train", f"SEED=$(shell {touch})"], {}, "SEED is a non-negative integer"),
            # JOBS is at most 4,096, however it is written.
            (["firmware", "JOBS=99999999999999999999999"], {},
             "JOBS is at most 4096, not '99999999999999999999999'"),
            (["firmware", "JOBS=4097"], {}, "JOBS is at most 4096, not '4097'"),
            (["firmware", "JOBS=0004097"], {}, "JOBS is at most 4096, not '0004097'"),
            (["firmware", "JOBS=10000"], {}, "JOBS is at most 4096, not '10000'"),
            (["test"], {"JOBS": "5000"}, "JOBS is at most 4096, not '5000'"),
            # int8's calibration set is of MODEL's network: alone it is refused.
            (["run", "CALIBRATION=c.csv"], {}, "CALIBRATION=file.csv calibrates MODEL's network"),
            (["bench", "CALIBRATION=c.csv", "DATA=d.csv"], {},
             "CALIBRATION=file.csv calibrates MODEL's network in int8: give it with "
             "MODEL=file.onnx and DATA=file.csv, or leave it out"),
            (["train", "CALIBRATION=c.csv"], {"MODEL": "m.onnx"},
             "CALIBRATION=file.csv calibrates MODEL's network"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                self.fresh()
                run = self.make(*args, **env)
                self.assertFalse(os.path.exists(self.marker), "a setting ran")
                self.assertEqual(self.ran(), [], "a recipe ran")
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(f"*** {message}", run.stderr)

    def test_a_right_setting_reaches_the_recipe_as_it_is(self):
        cases = [
            (["firmware", "JOBS=3"], {}, "cmake --build build/firmware -j 3"),
            (["firmware"], {"JOBS": "12"}, "cmake --build build/firmware -j 12"),
            (["firmware", "JOBS=08"], {}, "cmake --build build/firmware -j 08"),
            (["firmware", "JOBS=4096"], {}, "cmake --build build/firmware -j 4096"),
            (["firmware", "JOBS=04096"], {}, "cmake --build build/firmware -j 04096"),
            (["firmware", "JOBS=999"], {}, "cmake --build build/firmware -j 999"),
            (["firmware", "JOBS=1000"], {}, "cmake --build build/firmware -j 1000"),
            (["run", "PYTHON=/usr/bin/python3"], {},
             "/usr/bin/python3 tools/image-of --build build/firmware --field elf shipped double"),
            # Left out or empty, PRECISION is double.
            (["run", "PRECISION="], {}, "--field target shipped double"),
            (["run", "PRECISION= "], {}, "--field target shipped double"),
            (["picture"], {"PRECISION": "int8"}, "--field elf shipped int8"),
            (["debug", "PRECISION=float"], {},
             "tools/image-of --build build/firmware-debug --field elf shipped float"),
            (["flash-dfu", "PRECISION=float"], {}, "--field bin shipped float"),
            (["flash", "IMAGE=build/firmware-debug/firmware.elf"], {},
             "tools/flash build/firmware-debug/firmware.elf"),
        ]
        for args, env, line in cases:
            with self.subTest(args=args, env=env):
                run = self.make("-n", *args, **env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(line, run.stdout)
        # A file given is handed on as it is, and nothing is configured or built.
        for args, line in ((["run", "IMAGE=build/x.elf"], "/usr/bin/python3 tools/run-emulator "
                                                           "build/x.elf"),
                           (["debug", "DEBUG_IMAGE=build/y.elf"],
                            "/usr/bin/python3 tools/debug-emulator build/y.elf")):
            with self.subTest(args=args):
                run = self.make("-n", *args, "PYTHON=/usr/bin/python3")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(line, run.stdout)
                self.assertNotIn("cmake --", run.stdout)
                self.assertNotIn("image-of", run.stdout)
        self.assertEqual(self.ran(), [])

    def test_train_hands_data_to_the_tool_through_the_environment(self):
        # A stand-in Python records each argument it gets on a line of its own.
        python = os.path.join(self.dir, "bin", "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "$MAKE_TEST_RECORD"\n')
        os.chmod(python, 0o755)
        path = "d(1)`>MARKER`&|*<x>.csv"
        cases = [
            (["train", f"DATA={path}", "HIDDEN=3", "SEED=0"], {},
             [f"--data={path}", "--hidden", "3", "--seed", "0"]),
            (["train", "DATA=-d.csv", "SEED=12"], {}, ["--data=-d.csv", "--seed", "12"]),
            (["train", "DATA="], {}, []),
            (["train", "SET=digits", "HIDDEN=32,16", "ACTIVATION=relu"], {},
             ["--set", "digits", "--hidden", "32,16", "--activation", "relu"]),
            (["train", "SET=iris", "DATA=", "HIDDEN=8,4", "ACTIVATION=tanh", "SEED=1"], {},
             ["--set", "iris", "--hidden", "8,4", "--activation", "tanh", "--seed", "1"]),
            (["train", "HIDDEN=1,2,3,4,5,6,7,8"], {}, ["--hidden", "1,2,3,4,5,6,7,8"]),
        ]
        for args, env, given in cases:
            with self.subTest(args=args, env=env):
                self.fresh()
                run = self.make(*args, f"PYTHON={python}", **env)
                self.assertEqual(run.returncode, 0, run.stderr)
                ran = self.ran()
                self.assertIn("install-deps python3-sklearn python3-onnx python3-numpy", ran[0])
                self.assertEqual(ran[1:], ["tools/train-network", *given, "--model",
                                           "build/model.onnx", "--test-data",
                                           "build/model-test.csv", "--train-data",
                                           "build/model-train.csv"])
                self.assertFalse(os.path.exists(self.marker))

    def test_a_model_reaches_its_tool_through_the_environment_only(self):
        # A stand-in Python records its arguments, and the files it is given.
        python = os.path.join(self.dir, "bin", "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" "model=$MODEL" "data=$DATA" '
                    '"calibration=$CALIBRATION" >> "$MAKE_TEST_RECORD"\n')
        os.chmod(python, 0o755)
        model, data = "m(1)`>MARKER`&|*<x>.onnx", "-d.csv"
        # The precision asked reaches the tool, which checks the model for it.
        for goal, precision in (("run", "int8"), ("picture", "float"), ("flash", "double"),
                                ("debug", "int8")):
            with self.subTest(goal=goal):
                self.fresh()
                run = self.make(goal, f"MODEL={model}", f"DATA={data}", f"PYTHON={python}",
                                f"PRECISION={precision}", "CALIBRATION=c.csv")
                ran = self.ran()
                self.assertIn("tools/prepare-model", ran, run.stderr)
                first = ran.index("tools/prepare-model")
                self.assertEqual(ran[first:first + 8], [
                    "tools/prepare-model", "--build",
                    "build/firmware-debug" if goal == "debug" else "build/firmware",
                    "--precision", precision,
                    f"model={model}", f"data={data}", "calibration=c.csv"])
                self.assertFalse(any(model in line for line in ran if "=" not in line))
                self.assertFalse(os.path.exists(self.marker))

    def test_the_settings_of_a_run_come_from_the_command_line_alone(self):
        # A stand-in Python and Ninja record their arguments, and Python what
        # the environment holds of each setting; the builds are configured.
        python = os.path.join(self.dir, "bin", "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" "MODEL=${MODEL-unset}" "DATA=${DATA-unset}" '
                    '"CALIBRATION=${CALIBRATION-unset}" "HIDDEN=${HIDDEN-unset}" '
                    '"SEED=${SEED-unset}" "SET=${SET-unset}" "ACTIVATION=${ACTIVATION-unset}" '
                    '>> "$MAKE_TEST_RECORD"\n')
        os.chmod(python, 0o755)
        with open(os.path.join(self.dir, "bin", "ninja"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(self.dir, "bin", "ninja"), 0o755)
        for folder in ("build/firmware", "build/firmware-debug"):
            os.makedirs(os.path.join(self.dir, folder))
            for name in ("build.ninja", "CMakeCache.txt", "manifest.json"):
                open(os.path.join(self.dir, folder, name), "w").close()
        settings = ("MODEL", "DATA", "CALIBRATION", "HIDDEN", "SEED", "SET", "ACTIVATION")
        unset = [f"{v}=unset" for v in settings]
        # Each a setting that, taken, would be refused or would change the run.
        environment = {"MODEL": "m.onnx", "DATA": f"d.csv; $(shell touch {self.marker})",
                       "CALIBRATION": "c.csv", "HIDDEN": "0", "SEED": "x", "SET": "mnist",
                       "ACTIVATION": "sigmoid"}
        cases = [
            # (make's arguments, the tool that runs last)
            (["run"], "tools/run-emulator"),
            (["picture"], "tools/draw-network"),
            (["debug"], "tools/debug-emulator"),
            (["bench"], "tools/bench"),
            (["train"], "tools/train-network"),
            (["-e", "run"], "tools/run-emulator"),
            (["-e", "train"], "tools/train-network"),
        ]
        for args, tool in cases:
            with self.subTest(args=args):
                self.fresh()
                run = self.make(*args, f"PYTHON={python}", **environment)
                self.assertEqual(run.returncode, 0, run.stderr)
                ran = self.ran()
                # make bench takes in its own trained networks alone (the
                # digits and the raw-input wine), from the build, never the
                # MODEL of the environment.
                taken = [ran[i + 1:].__iter__() for i, word in enumerate(ran)
                         if word == "tools/prepare-model"]
                models = [next(w for w in words if w.startswith("MODEL=")) for words in taken]
                self.assertEqual([m for m in models
                                  if not m.startswith("MODEL=build/firmware/bench_trained/")],
                                 [])
                self.assertEqual(len(models), 4 if args == ["bench"] else 0)
                self.assertIn(tool, ran)
                last = ran[ran.index(tool):]
                self.assertEqual(last[-len(unset):], unset)
                self.assertFalse(any(a.startswith(("--data", "--hidden", "--seed", "--set",
                                                   "--activation"))
                                     for a in last), last)
                self.assertFalse(os.path.exists(self.marker))
        # Given on the command line, the same names reach the tool, and the
        # environment's do not replace them.
        self.fresh()
        run = self.make("train", "DATA=mine.csv", "SEED=3", f"PYTHON={python}", **environment)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.ran()[-7:], ["MODEL=unset", "DATA=mine.csv", "CALIBRATION=unset",
                                           "HIDDEN=unset", "SEED=3", "SET=unset",
                                           "ACTIVATION=unset"])

    def test_a_bench_with_a_model_builds_and_measures_that_model_alone(self):
        # A stand-in Python records each run on one line; as prepare-model
        # it names the model's program, as image-of two images of it. Ninja
        # and cmake are stand-ins too, so every build asked is recorded.
        python = os.path.join(self.dir, "bin", "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\necho "python $* model=${MODEL-}" >> "$MAKE_TEST_RECORD"\n'
                    'case "$1" in\n'
                    '  tools/prepare-model) echo model_x ;;\n'
                    '  tools/image-of) printf "model_x\\nmodel_x_float\\n" ;;\n'
                    'esac\n')
        os.chmod(python, 0o755)
        with open(os.path.join(self.dir, "bin", "ninja"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(self.dir, "bin", "ninja"), 0o755)
        os.makedirs(os.path.join(self.dir, "build", "firmware"))
        for name in ("build.ninja", "CMakeCache.txt", "manifest.json"):
            open(os.path.join(self.dir, "build", "firmware", name), "w").close()

        def bench(*args):
            self.fresh()
            run = self.make("bench", "JOBS=3", f"PYTHON={python}", *args)
            self.assertEqual(run.returncode, 0, run.stderr)
            ran = self.ran()
            builds = [line.split(" --build ", 1)[1] for line in ran
                      if line.startswith(os.path.join(self.dir, "bin", "cmake") + " --build")]
            benches = [line.split() for line in ran if line.startswith("python tools/bench ")]
            self.assertEqual(len(benches), 1, ran)
            return ran, builds, benches[0]

        ran, builds, bench_run = bench("MODEL=m.onnx", "DATA=d.csv")
        self.assertIn("python tools/prepare-model --build build/firmware --some-precisions "
                      "model=m.onnx", ran)
        # The model's images alone are built: no sweep, no shipped image, no fit.
        self.assertEqual(builds, ["build/firmware -j 3 --target model_x model_x_float"])
        self.assertEqual(bench_run[bench_run.index("--trained") + 1], "model_x")
        self.assertIn("--trained-only", bench_run)
        for left_out in ("--fit", "--figures", "--plot", "build/bench.json"):
            self.assertNotIn(left_out, bench_run)
        self.assertEqual(bench_run[bench_run.index("--json") + 1], "build/bench-model.json")
        # The run is timed from before its first line: the install's.
        started = float(bench_run[bench_run.index("--started-at") + 1])
        self.assertLess(abs(time.time() - started), 30)
        self.assertIn("install-deps", ran[0])

        # Without one, the sweep and the fit are built and measured, and
        # the README's figures held, as ever.
        ran, builds, bench_run = bench()
        # Its own digits networks, trained by bench_images, and the tests'
        # raw-input wine network are taken in as a model is, and measured
        # beside the default and the 64-64-1.
        taken = [line.split()[-1] for line in ran if line.startswith("python tools/prepare-model")]
        self.assertEqual(taken, [f"model=build/firmware/bench_trained/{n}.onnx"
                                 for n in ("digits_64", "digits_128_64", "digits_64_64",
                                           "wine_raw")])
        self.assertEqual(builds[0], "build/firmware -j 3 --target all bench_images")
        trained = [bench_run[i + 1] for i, w in enumerate(bench_run) if w == "--trained"]
        self.assertEqual(trained, ["trained_default", "trained_64_64_1", "model_x:digits_64",
                                   "model_x:digits_128_64", "model_x:digits_64_64",
                                   "model_x:wine_raw"])
        self.assertNotIn("--trained-only", bench_run)
        self.assertNotIn("--started-at", bench_run)
        self.assertEqual(bench_run[bench_run.index("--figures") + 1], "bench/figures.json")
        self.assertIn("--fit", bench_run)
        self.assertEqual(bench_run[bench_run.index("--json") + 1], "build/bench.json")

    def test_the_makefiles_own_path_is_text(self):
        # make -f with a path that a shell would run, or split.
        folder = os.path.join(self.dir, "it's $(touch MARKER) here")
        os.mkdir(folder)
        shutil.copy(MAKEFILE, folder)
        run = subprocess.run(["make", "-f", os.path.join(folder, "Makefile"), "help"],
                             cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  make help ", run.stdout)
        self.assertFalse(os.path.exists(self.marker))

    def test_the_precisions_are_the_ones_cmake_sets_beside_the_makefile(self):
        # A copy of the Makefile beside a cmake/precision.cmake of other
        # precisions, over two lines, takes those; beside one without a list
        # it stops in one line, naming the file.
        with open(os.path.join(os.environ["SOURCE_DIR"], "cmake", "precision.cmake")) as f:
            text = f.read()
        listed = re.sub(r"set\(program_precisions [^)]*\)",
                        "set(program_precisions double\n    quarter)", text)
        self.assertNotEqual(listed, text)
        folder = os.path.join(self.dir, "a tree")
        os.makedirs(os.path.join(folder, "cmake"))
        shutil.copy(MAKEFILE, folder)
        cases = [(listed, 0, "double quarter\n", ""),
                 ("# no list\n", 2, "", f"{folder}/Makefile:")]
        for cmake_text, status, out, err in cases:
            with self.subTest(cmake_text=cmake_text):
                with open(os.path.join(folder, "cmake", "precision.cmake"), "w") as f:
                    f.write(cmake_text)
                run = subprocess.run(["make", "-s", "-f", os.path.join(folder, "Makefile"),
                                      "--eval", "precisions: ; @echo $(PRECISIONS)",
                                      "precisions"], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual((run.returncode, run.stdout), (status, out), run.stderr)
                self.assertTrue(run.stderr.startswith(err), run.stderr)
                if status:
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(f"{folder}/cmake/precision.cmake lists no precisions",
                                  run.stderr)

    def test_help_ignores_the_settings_it_does_not_use(self):
        run = self.make("help", PRECISION="bogus", JOBS=f"$(shell touch {self.marker})",
                        DATA=f"a; $(shell touch {self.marker})", HIDDEN="0")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  make help ", run.stdout)
        self.assertIn("  make flash-dfu ", run.stdout)
        self.assertFalse(os.path.exists(self.marker))


# Under make -j JOBS=7 (a recipe that is no make of its own, as ctest under
# make test is), a test that starts a make with the environment it is given.
PARENT = """all:
\t@$(PYTHON) starts_make.py $(HOW)
"""
STARTS_MAKE = """import json, os, subprocess, sys
from firmware_tools.make_environment import own_make
env = own_make(("JOBS",)) if sys.argv[1] == "own" else dict(os.environ)
run = subprocess.run(["make", "-s", "-f", "child.mk"], env=env, stdin=subprocess.DEVNULL,
                     capture_output=True, text=True)
print(json.dumps([run.returncode, run.stdout, run.stderr]))
"""
CHILD = """all:
\t@echo "level $(MAKELEVEL), jobs '$(JOBS)'"
"""


class MakeUnderMake(unittest.TestCase):
    """A make a test starts runs as the first make would, whatever make runs
    the test: not told of a job server it cannot reach, at level 0, without
    the settings of the make above (the command line's, which make also
    exports one by one, left out by name)."""

    def test_a_make_started_under_make_is_a_make_of_its_own(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for name, text in (("parent.mk", PARENT), ("starts_make.py", STARTS_MAKE),
                           ("child.mk", CHILD)):
            with open(os.path.join(tmp.name, name), "w") as f:
                f.write(text)
        cases = [
            # (how the test starts make, its status, its output, its complaint)
            ("inherited", 0, "level 1, jobs '7'\n", "jobserver unavailable"),
            ("own", 0, "level 0, jobs ''\n", None),
        ]
        for how, status, output, complaint in cases:
            with self.subTest(how=how):
                run = subprocess.run(
                    ["make", "-s", "-j4", "-f", "parent.mk", f"HOW={how}", "JOBS=7",
                     f"PYTHON={sys.executable}"],
                    cwd=tmp.name, env=own_make(("JOBS",)), stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                child_status, child_output, child_errors = json.loads(run.stdout)
                self.assertEqual((child_status, child_output), (status, output), child_errors)
                if complaint:
                    self.assertIn(complaint, child_errors)
                else:
                    self.assertEqual(child_errors, "")


if __name__ == "__main__":
    unittest.main()


class Packages(Settings):
    """make deps installs every package that any command installs, so that a
    machine that ran it works offline."""

    def installed_by(self, *args):
        self.fresh()
        self.make(*args)
        lines = [line.split()[1:] for line in self.ran() if line.split()[0].endswith("install-deps")]
        return {package for line in lines for package in line}

    def test_deps_holds_what_every_command_installs(self):
        listed = subprocess.run(["make", "-f", MAKEFILE, "help"], cwd=self.dir, env=self.env,
                                capture_output=True, text=True, check=True).stdout
        goals = [line.split()[1] for line in listed.splitlines() if line.startswith("  make ")]
        everything = self.installed_by("deps")
        self.assertIn("libnewlib-arm-none-eabi", everything)
        for goal in goals:
            if goal in ("deps", "help", "clean", "monitor"):
                continue
            with self.subTest(goal=goal):
                wanted = self.installed_by(goal)
                self.assertTrue(wanted, f"make {goal} installs nothing")
                self.assertLessEqual(wanted, everything, f"make {goal} installs what deps does not")
        monitor = os.path.join(os.environ["SOURCE_DIR"], "tools", "monitor")
        with open(monitor) as f:
            words = [line.split("||")[0].split() for line in f
                     if line.lstrip().startswith("tools/install-deps")]
        self.assertTrue(words, "tools/monitor installs nothing")
        self.assertLessEqual({w for line in words for w in line[1:]}, everything)
