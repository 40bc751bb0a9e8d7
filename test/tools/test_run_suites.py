"""How a failure reaches the one who ran the tests: tools/run-suites with
stand-in suites (each failing one fails it, and every suite runs all the
same), make test's recipe above it, and .ci/run above make, each in a
scratch copy of the scripts, with stand-ins on the PATH that record what
they were asked to run. Then what run-suites remembers: a test that passed
is not run again until something its key covers changes, and a failure or a
skip is never remembered; and how little it says when all is well."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import pexpect

SOURCE_DIR = os.environ["SOURCE_DIR"]
DEBIAN_PYTHON = "/usr/bin/python3"
PRESETS = ("host", "host-asan", "firmware")
RUN_SUITES = ["tools/run-suites", "tools/firmware_tools/__init__.py",
              "tools/firmware_tools/arguments.py", "tools/firmware_tools/output.py",
              "tools/firmware_tools/stamps.py", "tools/firmware_tools/suites.py"]

# A stand-in ctest. Lists the tests that TESTS (a JSON file of {preset:
# [definitions]}) gives a preset, as ctest --show-only=json-v1 does, from the
# listing beside it (TESTS.preset); runs those that -R matches (all without
# it) with ctest-run.
CTEST = r"""#!/bin/sh
preset=$(printf '%s\n' "$@" | sed -n '/^--preset$/{n;p;}')
case " $* " in *" --show-only=json-v1 "*) exec cat "$TESTS.$preset" ;; esac
exec /usr/bin/python3 -S "$(dirname "$0")/ctest-run" "$@"
"""

# What the stand-in ctest runs: records its arguments and each test it runs
# in LOG, and writes their results as JUnit when asked. A test fails when
# FAILING names it or its preset; SKIPPING names tests that skip a case,
# CTEST_SKIPPING tests that ctest skips. With BESIDE set, the firmware suite
# waits for lint to start, and lint for it: run one after the other, they
# would wait in vain. SLOW holds a preset whose tests take SLOW_SECONDS.
CTEST_RUN = r"""import json, os, re, sys, time
from xml.sax.saxutils import escape, quoteattr
args = sys.argv[1:]
preset = args[args.index("--preset") + 1]
log = os.environ["LOG"]
with open(os.environ["TESTS"]) as f:
    tests = json.load(f).get(preset, [])
with open(f"{log}.ctest-{preset}.args", "w") as f:
    f.write("\n".join(args))
with open(log, "a") as f:
    f.write(f"ctest {preset}\n")
if os.environ.get("BESIDE") and preset == "firmware":
    for _ in range(200):
        with open(log) as f:
            if any(line.startswith("lint with") for line in f):
                break
        time.sleep(0.05)
    else:
        with open(log, "a") as f:
            f.write("the suites never saw lint\n")
pattern = args[args.index("-R") + 1] if "-R" in args else None
chosen = [t for t in tests if pattern is None or re.search(pattern, t["name"])]
failing = os.environ.get("FAILING", "").split(",")
results = []
print(f"suite {preset} ran")
for test in chosen:
    name = test["name"]
    with open(log, "a") as f:
        f.write(f"ran {preset} {name}\n")
    if os.environ.get("SLOW") == preset:
        time.sleep(float(os.environ.get("SLOW_SECONDS", "1")))
    out = f"output of {name}\n"
    if name in os.environ.get("SKIPPING", "").split(","):
        out += "test_gadget (test_x.Gadget.test_gadget) ... skipped 'no gadget'\n"
    print(out, end="")
    if name in failing or preset in failing:
        results.append((name, "fail", out, None))
    elif name in os.environ.get("CTEST_SKIPPING", "").split(","):
        results.append((name, "notrun", out, "SKIP_REGULAR_EXPRESSION_MATCHED"))
    else:
        results.append((name, "run", out, None))
if "--output-junit" in args:
    with open(args[args.index("--output-junit") + 1], "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite>\n')
        for name, status, out, skipped in results:
            f.write(f"<testcase name={quoteattr(name)} status={quoteattr(status)}>")
            if skipped:
                f.write(f"<skipped message={quoteattr(skipped)}/>")
            if status == "fail":
                f.write('<failure message=""/>')
            f.write(f"<system-out>{escape(out)}</system-out></testcase>\n")
        f.write("</testsuite>\n")
if not tests and "--no-tests=error" in args:
    print("No tests were found!!!")
    sys.exit(8)
sys.exit(8 if any(status == "fail" for _, status, _, _ in results) else 0)
"""

# A stand-in lint, which run-suites runs with the Python that PYTHON names.
LINT = r"""import os, sys, time
log = os.environ["LOG"]
with open(log, "a") as f:
    f.write(f"lint with {os.environ['PYTHON']}\n")
if os.environ.get("BESIDE"):
    for _ in range(200):
        with open(log) as f:
            if "ctest firmware\n" in f.readlines():
                break
        time.sleep(0.05)
    else:
        with open(log, "a") as f:
            f.write("lint never saw the suites\n")
if "lint" in os.environ.get("FAILING", "").split(","):
    print("lint finding")
    sys.exit(7)
print("lint: no findings")
"""

# The Python that make names, recording that it ran lint.
PYTHON = r"""#!/bin/sh
echo "python $*" >>"$LOG"
exec /usr/bin/python3 "$@"
"""

# A qemu-system-arm whose version QEMU_VERSION says, and the other tools
# run-suites asks for their versions.
QEMU = r"""#!/bin/sh
echo "QEMU emulator version ${QEMU_VERSION:-7.2}"
"""
VERSIONS = {"qemu-system-arm": QEMU, "gdb-multiarch": "#!/bin/sh\necho 'GNU gdb 13.1'\n",
            "python3": "#!/bin/sh\necho 'Python 3.11.2'\n"}

# A stand-in make: records its arguments and where it ran; fails for a
# target named in FAILING.
MAKE = r"""#!/bin/sh
echo "make $* in $(pwd)" >>"$LOG"
echo "building $*"
for argument in "$@"; do
    case ",$FAILING," in *",$argument,"*) echo "error: $argument does not build"; exit 2 ;; esac
done
exit 0
"""

# A python3 earlier on the PATH than Debian's, which CI must not take.
DECOY_PYTHON = r"""#!/bin/sh
echo "decoy python3 $*" >>"$LOG"
exit 0
"""


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def one_test_a_preset(top):
    """The tests of the first tests below: one a preset, naming nothing."""
    return {p: [{"name": f"suite_{p}", "command": ["/bin/true"], "properties": []}]
            for p in PRESETS}


class Scratch:
    """A folder with a copy of some of the tree's files, stand-ins in its
    bin/ and a log they all write to."""

    def __init__(self, test, files, stand_ins, tests=one_test_a_preset):
        tmp = tempfile.TemporaryDirectory(prefix="suites-")
        test.addCleanup(tmp.cleanup)
        self.top = os.path.join(tmp.name, "tree")
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(self.top, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(self.top, name))
        self.bin = os.path.join(tmp.name, "bin")
        if "ctest" in stand_ins:
            stand_ins = dict(VERSIONS, **stand_ins, **{"ctest-run": CTEST_RUN})
        for path, text in stand_ins.items():
            write_script(os.path.join(self.top if "/" in path else self.bin, path), text)
        self.log = os.path.join(tmp.name, "log")
        self.tests = os.path.join(tmp.name, "tests.json")
        self.define(tests(self.top))

    def define(self, tests, path=None):
        """Writes the tests' definitions to path (default TESTS), and each
        preset's listing beside it."""
        path = path or self.tests
        with open(path, "w") as f:
            json.dump(tests, f)
        for preset in PRESETS:
            with open(f"{path}.{preset}", "w") as f:
                json.dump({"kind": "ctestInfo", "version": {"major": 1, "minor": 0},
                           "tests": tests.get(preset, [])}, f)

    def environment(self, failing=(), **env):
        """This test's environment without what make test or the stand-ins
        read from it, and with env."""
        inherited = {k: v for k, v in os.environ.items()
                     if k not in ("MAKEFLAGS", "MFLAGS", "PYTHON", "BESIDE", "SLOW", "SKIPPING",
                                  "CTEST_SKIPPING", "QEMU_VERSION")}
        inherited.update(PATH=self.bin + os.pathsep + os.environ["PATH"], LOG=self.log,
                         TESTS=self.tests, FAILING=",".join(failing))
        inherited.update(env)
        return inherited

    def clear_log(self):
        open(self.log, "w").close()
        for preset in PRESETS:
            if os.path.exists(f"{self.log}.ctest-{preset}.args"):
                os.remove(f"{self.log}.ctest-{preset}.args")

    def run(self, command, failing=(), cwd=None, **env):
        self.clear_log()
        run = subprocess.run(command, cwd=cwd or self.top, env=self.environment(failing, **env),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        return run, self.log_lines()

    def log_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def arguments(self, preset):
        with open(f"{self.log}.ctest-{preset}.args") as f:
            return f.read().split()

    def path(self, name):
        return os.path.join(self.top, name)

    def put(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def test_log(self):
        with open(self.path("build/test.log")) as f:
            return f.read()

    def forget(self):
        shutil.rmtree(self.path("build/stamps"), ignore_errors=True)


FAILURES = [(), ("host",), ("host-asan",), ("firmware",), ("lint",), ("host", "lint"),
            ("host", "host-asan", "firmware", "lint")]


def suite_lines(remembered=0):
    return [f"{p}: 1 passed ({remembered} remembered), 0 failed" for p in PRESETS]


class RunSuites(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch(self, RUN_SUITES,
                               {"ctest": CTEST, "tools/lint": LINT, "python": PYTHON})
        self.python = os.path.join(self.scratch.bin, "python")

    def run_suites(self, *args, failing=(), **env):
        return self.scratch.run(["tools/run-suites", *args], failing, PYTHON=self.python, **env)

    def assert_ran_beside(self, log, python):
        """Each suite once, in order, and lint once, under the Python make
        names, beside them."""
        self.assertEqual([line for line in log if line.startswith("ctest")],
                         [f"ctest {p}" for p in PRESETS], log)
        self.assertEqual(sorted(line for line in log if not line.startswith("ran ")),
                         sorted(["python tools/lint", f"lint with {python}"]
                                + [f"ctest {p}" for p in PRESETS]), log)

    def test_every_suite_runs_and_any_failure_fails(self):
        for failing in FAILURES:
            with self.subTest(failing=failing):
                self.scratch.forget()
                run, log = self.run_suites("3", failing=failing, BESIDE="1")
                self.assertEqual(run.returncode != 0, bool(failing), run.stdout + run.stderr)
                self.assert_ran_beside(log, self.python)
                for preset in PRESETS:
                    arguments = self.scratch.arguments(preset)
                    for expected in ("--no-tests=error", "--preset", preset, "-j", "3"):
                        self.assertIn(expected, arguments)
                    # Nothing remembered yet: every test runs, unfiltered.
                    self.assertNotIn("-R", arguments)
                said = run.stdout.splitlines()
                if failing:
                    # The whole log: the suites' output, then lint's findings.
                    shown = [line for line in said if line.startswith(("suite ", "lint finding"))]
                    self.assertEqual(shown, [f"suite {p} ran" for p in PRESETS] + ["lint finding"]
                                     if "lint" in failing else [f"suite {p} ran" for p in PRESETS])
                    self.assertEqual(said[-1], f"run-suites: {', '.join(failing)} failed (the "
                                     "whole log: build/test.log)")
                else:
                    self.assertEqual(said, suite_lines() + ["lint: no findings"])

    def test_a_bad_job_count_is_one_line(self):
        for jobs in ("0", "-1", "2x", "", "1 2"):
            with self.subTest(jobs=jobs):
                run, log = self.run_suites(jobs)
                self.assertEqual((run.returncode, run.stdout, log), (2, "", []))
                self.assertEqual(run.stderr, "run-suites: JOBS is a whole number of at least "
                                 f"1, not '{jobs}'\n")


class Builds(unittest.TestCase):
    """The command after -- (make test's builds) runs first, into the log;
    when it fails, no suite runs and what it printed is shown."""

    def setUp(self):
        self.scratch = Scratch(self, RUN_SUITES,
                               {"ctest": CTEST, "tools/lint": LINT, "make": MAKE})

    def test_the_builds_come_first_and_stop_the_suites_when_they_fail(self):
        build = ["tools/run-suites", "2", "--", "make", "host", "firmware"]
        run, log = self.scratch.run(build, PYTHON=DEBIAN_PYTHON)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(log[0], f"make host firmware in {self.scratch.top}")
        self.assertEqual(run.stdout.splitlines(), suite_lines() + ["lint: no findings"])
        self.assertIn("building host firmware\n", self.scratch.test_log())

        run, log = self.scratch.run(build, ("firmware",), PYTHON=DEBIAN_PYTHON)
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(log, [f"make host firmware in {self.scratch.top}"])
        self.assertIn("error: firmware does not build\n", run.stdout)
        self.assertEqual(run.stdout.splitlines()[-1],
                         "run-suites: the builds failed (the whole log: build/test.log)")


def tree_tests(top):
    """Tests as the tree's CMake lists define them, in a scratch tree: unittest
    modules run in a test folder, naming the source tree and its tools; a
    test executable of a build folder; an emulator test given one image, and
    one given a manifest of images."""
    tools = [f"SOURCE_DIR={top}", f"PYTHONPATH={top}/tools", "PYTHONDONTWRITEBYTECODE=1"]

    def unittest_test(name, folder, env):
        return {"name": name, "command": [DEBIAN_PYTHON, "-m", "unittest", "-v", name],
                "backtrace": 3,
                "properties": [{"name": "ENVIRONMENT", "value": env},
                               {"name": "TIMEOUT", "value": 120.0},
                               {"name": "WORKING_DIRECTORY", "value": f"{top}/{folder}"}]}

    def gtest(name, build="host"):
        return {"name": name, "command": [f"{top}/build/{build}/test_kernels",
                                          f"--gtest_filter={name}"],
                "properties": [{"name": "WORKING_DIRECTORY", "value": f"{top}/build/{build}"}]}

    return {
        "host": [unittest_test("test_model", "test/tools", tools),
                 unittest_test("test_resize", "test/tools", tools),
                 gtest("Kernel.x"), gtest("Kernelx"), gtest("Odd|name (1)+")],
        "host-asan": [gtest("Kernel.x", "host-asan")],
        "firmware": [unittest_test("test_boot", "test/emulator",
                                   tools + [f"FIRMWARE={top}/build/firmware/firmware.elf"]),
                     unittest_test("test_images", "test/emulator",
                                   tools + [f"FIRMWARE_MANIFEST={top}/build/firmware/"
                                            "manifest.json"]),
                     unittest_test("test_debug", "test/emulator",
                                   tools + [f"DEBUG_BUILD={top}/build/firmware-debug"])]}


TREE_FILES = {
    "test/tools/test_model.py": "# the model's test\n",
    "test/tools/test_resize.py": "# the resizer's test\n",
    "test/emulator/test_boot.py": "# the boot's test\n",
    "test/emulator/test_images.py": "# the images' test\n",
    "test/emulator/scratch_tree.py": "# a helper the emulator tests share\n",
    "tools/firmware_tools/model.py": "# a tool module\n",
    "tools/run-emulator": "#!/usr/bin/python3\n# a tool's command\n",
    "build/host/test_kernels": "\x7fELF the host tests\n",
    "build/host-asan/test_kernels": "\x7fELF the host tests under the sanitizers\n",
    "build/firmware/firmware.elf": "\x7fELF the firmware\n",
    "build/firmware/firmware.map": "the firmware's map\n",
    "build/firmware/firmware_float.elf": "\x7fELF the firmware in float\n",
    "build/firmware/unrelated.elf": "\x7fELF no test names it\n",
    "test/emulator/test_debug.py": "# the debugger's test\n",
    "build/firmware-debug/firmware.elf": "\x7fELF the debug image\n",
    "build/firmware-debug/notes.txt": "what the build wrote down\n",
}

EVERY_TEST = {("host", "test_model"), ("host", "test_resize"), ("host", "Kernel.x"),
              ("host", "Kernelx"), ("host", "Odd|name (1)+"), ("host-asan", "Kernel.x"),
              ("firmware", "test_boot"), ("firmware", "test_images"), ("firmware", "test_debug")}
TREE_TESTS = {("host", "test_model"), ("host", "test_resize"), ("firmware", "test_boot"),
              ("firmware", "test_images"), ("firmware", "test_debug")}
KERNEL_TESTS = {("host", "Kernel.x"), ("host", "Kernelx"), ("host", "Odd|name (1)+")}


class Remembered(unittest.TestCase):
    """What a run runs again, in a tree of stand-in tests."""

    def setUp(self):
        self.scratch = Scratch(self, RUN_SUITES, {"ctest": CTEST, "tools/lint": LINT},
                               tests=tree_tests)
        for name, text in TREE_FILES.items():
            self.scratch.put(name, text)
        os.chmod(self.scratch.path("build/host/test_kernels"), 0o755)
        self.tests = tree_tests(self.scratch.top)
        self.scratch.put("build/firmware/manifest.json", json.dumps(
            {"images": [{"precision": "float",
                         "elf": self.scratch.path("build/firmware/firmware_float.elf")}]}))

    def run_suites(self, failing=(), jobs="2", **env):
        run, log = self.scratch.run(["tools/run-suites", jobs], failing, PYTHON=DEBIAN_PYTHON,
                                    **env)
        ran = {tuple(line.split(" ", 2)[1:]) for line in log if line.startswith("ran ")}
        return run, ran

    def assert_runs(self, expected, failing=(), **env):
        run, ran = self.run_suites(failing, **env)
        self.assertEqual(ran, expected, run.stdout)
        return run

    def append(self, name, text):
        with open(self.scratch.path(name), "a") as f:
            f.write(text)

    def redefine(self, preset, name, **changes):
        """Changes one test's definition, keeping the changes made before."""
        for test in self.tests[preset]:
            if test["name"] == name:
                test.update(changes)
        self.scratch.define(self.tests)

    def test_a_pass_is_not_run_again_until_what_it_covers_changes(self):
        self.assert_runs(EVERY_TEST)
        changes = [
            ("nothing", lambda: None, set()),
            ("its own test file", lambda: self.append("test/tools/test_model.py", "# more\n"),
             {("host", "test_model")}),
            ("a helper of the tests' folder",
             lambda: self.append("test/emulator/scratch_tree.py", "# more\n"), TREE_TESTS),
            ("a tool module", lambda: self.append("tools/firmware_tools/model.py", "# more\n"),
             TREE_TESTS),
            ("a tool's command", lambda: self.append("tools/run-emulator", "# more\n"),
             TREE_TESTS),
            ("the image a test names", lambda: self.append("build/firmware/firmware.elf", "+"),
             {("firmware", "test_boot")}),
            ("the map beside that image",
             lambda: self.append("build/firmware/firmware.map", "+"), {("firmware", "test_boot")}),
            ("an image of the manifest a test names",
             lambda: self.append("build/firmware/firmware_float.elf", "+"),
             {("firmware", "test_images")}),
            ("an image no test names", lambda: self.append("build/firmware/unrelated.elf", "+"),
             set()),
            ("the test executable", lambda: self.append("build/host/test_kernels", "+"),
             KERNEL_TESTS),
            ("an image of a build folder a test names",
             lambda: self.append("build/firmware-debug/firmware.elf", "+"),
             {("firmware", "test_debug")}),
            ("a file of that folder that is no program",
             lambda: self.append("build/firmware-debug/notes.txt", "+"), set()),
            ("a test's environment", lambda: self.redefine("host", "test_resize", properties=[
                {"name": "ENVIRONMENT", "value": [f"SOURCE_DIR={self.scratch.top}", "SEED=2"]},
                {"name": "WORKING_DIRECTORY", "value": self.scratch.path("test/tools")}]),
                {("host", "test_resize")}),
            ("a test's command", lambda: self.redefine("host", "Kernelx", command=[
                self.scratch.path("build/host/test_kernels"), "--gtest_filter=Kernelx*"]),
                {("host", "Kernelx")}),
            ("where CMake wrote the test", lambda: self.redefine("host", "test_model",
                                                                  backtrace=9), set()),
        ]
        # Each run runs exactly what the change touches: what the run before
        # ran is remembered by then.
        for what, change, expected in changes:
            with self.subTest(change=what):
                change()
                self.assert_runs(expected)
        self.assert_runs(set())

    def test_a_setting_that_changes_the_answer_runs_everything_again(self):
        self.assert_runs(EVERY_TEST)
        self.assert_runs(set(), jobs="5")
        locale = "POSIX" if os.environ.get("LC_ALL") == "C" else "C"
        # Each setting beside the one before: the change alone runs them.
        for setting in ({"LC_ALL": locale}, {"LC_ALL": locale, "QEMU_VERSION": "8.0"}):
            with self.subTest(setting=setting):
                self.assert_runs(EVERY_TEST, **setting)
                self.assert_runs(set(), **setting)

    def test_a_change_undone_is_checked_again(self):
        """git stash after a run: the test runs on the file as it was, whether
        the change passed or failed."""
        for failing in ((), ("test_resize",)):
            with self.subTest(failing=failing):
                self.assert_runs(EVERY_TEST)
                self.append("test/tools/test_resize.py", "# stashed\n")
                self.assert_runs({("host", "test_resize")}, failing=failing)
                with open(self.scratch.path("test/tools/test_resize.py"), "w") as f:
                    f.write(TREE_FILES["test/tools/test_resize.py"])
                self.assert_runs({("host", "test_resize")})
                self.assert_runs(set())
                self.scratch.forget()

    def test_a_failure_is_never_remembered(self):
        self.assert_runs(EVERY_TEST, failing=("test_images", "Kernelx"))
        self.assert_runs({("firmware", "test_images"), ("host", "Kernelx")},
                         failing=("test_images",))
        self.assert_runs({("firmware", "test_images")}, failing=("test_images",))
        self.assert_runs({("firmware", "test_images")})
        self.assert_runs(set())

    def test_the_passes_of_a_run_that_failed_are_remembered(self):
        self.assert_runs(EVERY_TEST, failing=("Kernelx", "host-asan"))
        self.assert_runs({("host", "Kernelx"), ("host-asan", "Kernel.x")})
        self.assert_runs(set())

    def test_a_skip_is_said_and_run_again(self):
        run = self.assert_runs(EVERY_TEST, SKIPPING="test_model", CTEST_SKIPPING="Kernelx")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(run.stdout.splitlines()[:3], [
            "host: 4 passed (0 remembered), 0 failed, 1 skipped",
            "  host: test_model: Gadget.test_gadget skipped: no gadget",
            "  host: Kernelx skipped: SKIP_REGULAR_EXPRESSION_MATCHED"])
        self.assert_runs({("host", "test_model"), ("host", "Kernelx")})
        self.assert_runs(set())

    def test_quiet_when_it_passes_the_whole_log_when_not(self):
        run = self.assert_runs(EVERY_TEST)
        self.assertEqual(run.stdout.splitlines(), [
            "host: 5 passed (0 remembered), 0 failed",
            "host-asan: 1 passed (0 remembered), 0 failed",
            "firmware: 3 passed (0 remembered), 0 failed",
            "lint: no findings"])
        log = self.scratch.test_log()
        for preset, name in EVERY_TEST:
            self.assertIn(f"output of {name}\n", log)
        self.assertEqual(sorted(os.listdir(self.scratch.path("build"))),
                         ["firmware", "firmware-debug", "host", "host-asan", "stamps",
                          "test.log"])

        self.append("test/tools/test_model.py", "# broken\n")
        run = self.assert_runs({("host", "test_model")}, failing=("test_model",))
        self.assertNotEqual(run.returncode, 0)
        log = self.scratch.test_log()
        self.assertIn("output of test_model\n", log)
        self.assertIn("host: 4 passed (4 remembered), 1 failed\n  host: test_model failed\n", log)
        # What each suite said as it ended, then the log whole, which ends in
        # what failed.
        said = run.stdout.splitlines()
        self.assertEqual(said[:2], ["host: 4 passed (4 remembered), 1 failed",
                                    "  host: test_model failed"])
        self.assertEqual(run.stdout, "\n".join(said[:4]) + "\n" + log)
        self.assertTrue(log.endswith("run-suites: host failed (the whole log: build/test.log)\n"))

    def test_two_runs_at_once_keep_what_each_found(self):
        """Two runs at once, each of which lists a test the other does not:
        each merges its passes into the stamps as the other left them."""
        definitions = []
        for left_out in ("Kernelx", "Odd|name (1)+"):
            tests = tree_tests(self.scratch.top)
            tests["host"] = [t for t in tests["host"] if t["name"] != left_out]
            definitions.append(os.path.join(os.path.dirname(self.scratch.tests),
                                            f"{len(definitions)}.json"))
            self.scratch.define(tests, definitions[-1])
        runs = [subprocess.Popen(["tools/run-suites", "2"], cwd=self.scratch.top,
                                 env=self.scratch.environment(PYTHON=DEBIAN_PYTHON, TESTS=tests,
                                                              SLOW="host", SLOW_SECONDS="0.3"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
                for tests in definitions]
        said = [r.communicate(timeout=60)[0] for r in runs]
        self.assertEqual([r.returncode for r in runs], [0, 0], said)
        with open(self.scratch.path("build/stamps/suites.json")) as f:
            json.load(f)
        self.assert_runs(set())
        self.assertEqual([n for n in os.listdir(self.scratch.path("build"))
                          if n.startswith(".")], [])


class Interrupted(unittest.TestCase):
    """Ctrl-C in the middle of the emulator suite: run-suites stops at once,
    says so, leaves no scratch files, and remembers the suites that ended."""

    def test_ctrl_c_stops_the_run_and_keeps_what_ended(self):
        scratch = Scratch(self, RUN_SUITES, {"ctest": CTEST, "tools/lint": LINT},
                          tests=tree_tests)
        for name, text in TREE_FILES.items():
            scratch.put(name, text)
        scratch.put("build/firmware/manifest.json", "{}")
        scratch.clear_log()
        child = pexpect.spawn(scratch.path("tools/run-suites"), ["2"], cwd=scratch.top, timeout=30,
                              env=scratch.environment(PYTHON=DEBIAN_PYTHON, SLOW="firmware",
                                                      SLOW_SECONDS="30"))
        child.expect_exact("host-asan: 1 passed (0 remembered), 0 failed")
        deadline = time.monotonic() + 20
        while "ran firmware test_boot" not in scratch.log_lines():
            self.assertLess(time.monotonic(), deadline, "the emulator suite never started")
            time.sleep(0.05)
        started = time.monotonic()
        child.sendintr()
        child.expect_exact("run-suites: interrupted; the suites that finished are remembered")
        child.expect(pexpect.EOF)
        child.close()
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(child.exitstatus, 1, child.signalstatus)
        self.assertEqual([n for n in os.listdir(scratch.path("build")) if n.startswith(".")], [])
        run, log = scratch.run(["tools/run-suites", "2"], PYTHON=DEBIAN_PYTHON)
        ran = {line for line in log if line.startswith("ran ")}
        self.assertEqual(ran, {"ran firmware test_boot", "ran firmware test_images",
                               "ran firmware test_debug"}, run.stdout)


class MakeTest(unittest.TestCase):
    """make test's recipe with the builds and installs stood in for (true):
    its status is the suites', and lint runs under make's PYTHON."""

    def test_fails_when_a_suite_fails(self):
        scratch = Scratch(self, ["Makefile", *RUN_SUITES],
                          {"ctest": CTEST, "tools/lint": LINT, "python": PYTHON})
        python = os.path.join(scratch.bin, "python")
        for failing in FAILURES:
            with self.subTest(failing=failing):
                scratch.forget()
                run, log = scratch.run(["make", "test", "INSTALL=true", "MAKE=true", "JOBS=2",
                                        f"PYTHON={python}"], failing, BESIDE="1")
                self.assertEqual(run.returncode != 0, bool(failing), run.stdout + run.stderr)
                RunSuites.assert_ran_beside(self, log, python)


class ContinuousIntegration(unittest.TestCase):
    """.ci/run: make test, then make bench, both with Debian's Python,
    whatever python3 the PATH finds first; red when either fails."""

    def setUp(self):
        self.scratch = Scratch(self, [".ci/run"], {"make": MAKE, "python3": DECOY_PYTHON})

    def test_each_failure_fails_the_run(self):
        top = self.scratch.top
        test = f"make PYTHON={DEBIAN_PYTHON} test in {top}"
        bench = f"make PYTHON={DEBIAN_PYTHON} bench in {top}"
        cases = [((), 0, [test, bench]), (("test",), None, [test]),
                 (("bench",), None, [test, bench])]
        for failing, status, made in cases:
            with self.subTest(failing=failing):
                # From another folder: CI runs at the top of the tree.
                run, log = self.scratch.run([os.path.join(top, ".ci", "run")], failing,
                                            cwd=os.path.dirname(top))
                self.assertEqual(log, made, run.stderr)
                if status is None:
                    self.assertNotEqual(run.returncode, 0)
                else:
                    self.assertEqual(run.returncode, status, run.stderr)


if __name__ == "__main__":
    unittest.main()
