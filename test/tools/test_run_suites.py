"""How a failure reaches the one who ran the tests: tools/run-suites with
stand-in suites (each failing one fails it, and every suite runs all the
same), make test's recipe above it, and .ci/run above make, each in a
scratch copy of the scripts, with stand-ins on the PATH that record what
they were asked to run. Then what fails a suite beyond its tests (ctest's
own status, no tests, no listing, lint's status), and how a test's key
covers what it and the tools it starts read: each such input broken runs
it again. The stand-ins and scratch trees serve
test_run_suites_remembered.py too."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import pexpect

from firmware_tools.make_environment import own_make

SOURCE_DIR = os.environ["SOURCE_DIR"]
DEBIAN_PYTHON = "/usr/bin/python3"
PRESETS = ("host", "host-asan", "firmware")
RUN_SUITES = ["tools/run-suites", "tools/firmware_tools/__init__.py",
              "tools/firmware_tools/arguments.py", "tools/firmware_tools/output.py",
              "tools/firmware_tools/reads.py", "tools/firmware_tools/stamps.py",
              "tools/firmware_tools/suites.py", "tools/firmware_tools/unittest_run.py"]

# A stand-in ctest. Lists the tests that TESTS (a JSON file of {preset:
# [definitions]}) gives a preset, as ctest --show-only=json-v1 does, from the
# listing beside it (TESTS.preset); runs those that -R matches (all without
# it) with ctest-run.
CTEST = r"""#!/bin/sh
preset=$(printf '%s\n' "$@" | sed -n '/^--preset$/{n;p;}')
case " $* " in *" --show-only=json-v1 "*)
    [ -z "$LISTING_FAILS" ] || { echo "CMake Error: the listing failed" >&2; exit 1; }
    exec cat "$TESTS.$preset" ;;
esac
exec /usr/bin/python3 -S "$(dirname "$0")/ctest-run" "$@"
"""

# What the stand-in ctest runs: records its arguments and each test it runs
# in LOG, and writes their results as JUnit when asked. A test fails when
# FAILING names it or its preset; SKIPPING names tests that skip a case,
# CTEST_SKIPPING tests that ctest skips. With BESIDE set, each suite waits
# for the other suites to start, and the firmware suite for lint, and lint
# for it: run one after the other, they would wait in vain. SLOW holds a preset whose tests take SLOW_SECONDS.
# A test that records what it read (FIRMWARE_TOOLS_TEST in its environment)
# leaves a record of its own process, of nothing, unless UNRECORDED names it
# (WHOLE: a record that says all it did, WHOLE_READ its one file read, and
# WHOLE_OTHER the other programs it ran),
# and one that PARTIAL names also the part of a record a child stopped while
# it wrote it;
# with EXECUTE set, each test's command runs for real, in its folder and
# environment, and its status is the test's. CTEST_STATUS, when set, is the
# status ctest ends with, whatever its tests did; LISTING_FAILS makes it
# fail to list the tests.
CTEST_RUN = r"""import json, os, re, subprocess, sys, time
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
if os.environ.get("BESIDE"):
    awaited = {f"ctest {p}" for p in ("host", "host-asan", "firmware")}
    if preset == "firmware":
        awaited.add("lint with")
    for _ in range(200):
        with open(log) as f:
            started = {line.split(" /")[0].rstrip() for line in f}
        if awaited <= started:
            break
        time.sleep(0.05)
    else:
        with open(log, "a") as f:
            f.write(f"suite {preset} never saw {sorted(awaited - started)}\n")
pattern = args[args.index("-R") + 1] if "-R" in args else None
chosen = [t for t in tests if pattern is None or re.search(pattern, t["name"])]
failing = os.environ.get("FAILING", "").split(",")
results = []
print(f"suite {preset} ran")
def property_of(test, name, missing):
    return next((p["value"] for p in test.get("properties", []) if p["name"] == name), missing)
for test in chosen:
    name = test["name"]
    with open(log, "a") as f:
        f.write(f"ran {preset} {name}\n")
    if os.environ.get("SLOW") == preset:
        time.sleep(float(os.environ.get("SLOW_SECONDS", "1")))
    out = f"output of {name}\n"
    if name in os.environ.get("SKIPPING", "").split(","):
        out += "test_gadget (test_x.Gadget.test_gadget) ... skipped 'no gadget'\n"
    settings = dict(s.split("=", 1) for s in property_of(test, "ENVIRONMENT", []))
    executed = 0
    if os.environ.get("EXECUTE"):
        done = subprocess.run(test["command"], cwd=property_of(test, "WORKING_DIRECTORY", None),
                              env=dict(os.environ, **settings), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out += done.stdout
        executed = done.returncode
    elif ("FIRMWARE_TOOLS_TEST" in settings and os.environ.get("FIRMWARE_TOOLS_READS")
          and name not in os.environ.get("UNRECORDED", "").split(",")):
        record = f"{settings['FIRMWARE_TOOLS_TEST']}.{os.getpid()}.test"
        said = "[]"
        if name in os.environ.get("WHOLE", "").split(","):
            said = json.dumps({"read": [os.environ["WHOLE_READ"]], "listed": [], "probed": [],
                               "pid": 1, "parent": 0, "python children": 0,
                               "other programs": os.environ.get("WHOLE_OTHER", "").split()})
        with open(os.path.join(os.environ["FIRMWARE_TOOLS_READS"], record), "w") as f:
            f.write(said)
        if name in os.environ.get("PARTIAL", "").split(","):
            part = f"{settings['FIRMWARE_TOOLS_TEST']}.7.partial-7"
            with open(os.path.join(os.environ["FIRMWARE_TOOLS_READS"], part), "w") as f:
                f.write('["/usr/lib/python3/dist-pa')
    print(out, end="")
    if name in failing or preset in failing or executed:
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
if os.environ.get("CTEST_STATUS") == "SIGSEGV":
    os.kill(os.getpid(), 11)
if os.environ.get("CTEST_STATUS"):
    sys.exit(int(os.environ["CTEST_STATUS"]))
sys.exit(8 if any(status == "fail" for _, status, _, _ in results) else 0)
"""

# A stand-in lint, which run-suites runs with the Python that PYTHON names.
# With findings it ends as lint does, in status 1 (LINT_STATUS another).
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
    sys.exit(int(os.environ.get("LINT_STATUS", "1")))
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
        inherited = own_make(("PYTHON", "BESIDE", "SLOW", "SKIPPING", "CTEST_SKIPPING",
                              "QEMU_VERSION", "EXECUTE", "UNRECORDED", "PARTIAL", "CTEST_STATUS",
                              "LISTING_FAILS", "LINT_STATUS", "FIRMWARE_TOOLS_READS",
                              "FIRMWARE_TOOLS_TEST", "FIRMWARE_TOOLS_DEPFILE"),
                             PATH=self.bin + os.pathsep + os.environ["PATH"], LOG=self.log,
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
        """Each suite once, all at once, and lint once, under the Python make
        names, beside them."""
        self.assertEqual(sorted(line for line in log if line.startswith("ctest")),
                         sorted(f"ctest {p}" for p in PRESETS), log)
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
        return {"name": name, "command": [DEBIAN_PYTHON, "-m", "firmware_tools.unittest_run",
                                          "-v", name],
                "backtrace": 3,
                "properties": [{"name": "ENVIRONMENT",
                                "value": env + [f"FIRMWARE_TOOLS_TEST={name}"]},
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
    "test/emulator/data_sets/zeros.json": '{"raw_x": [[0]], "raw_y": [0]}\n',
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


class Verdicts(unittest.TestCase):
    """What fails a preset beyond its tests: ctest's own status (a crash, an
    error of its own), a preset without tests, tests ctest cannot list; and
    lint's status, a finding (1) or another."""

    def setUp(self):
        self.scratch = Scratch(self, RUN_SUITES, {"ctest": CTEST, "tools/lint": LINT})

    def test_every_status_but_success_fails(self):
        no_firmware_tests = dict(one_test_a_preset(None), firmware=[])
        cases = [
            ("ctest's error", {"CTEST_STATUS": "1"}, None, PRESETS,
             "host: 1 passed (0 remembered), 0 failed (ctest's status 1)"),
            ("ctest crashes", {"CTEST_STATUS": "SIGSEGV"}, None, PRESETS,
             "host: 1 passed (0 remembered), 0 failed (ctest's status -11)"),
            ("no tests", {}, no_firmware_tests, ("firmware",), "  firmware: no tests"),
            ("no listing", {"LISTING_FAILS": "1"}, None, PRESETS,
             "  host: ctest could not list the tests"),
            ("lint's findings", {"FAILING": "lint"}, None, ("lint",), "lint finding"),
            ("lint's other errors", {"FAILING": "lint", "LINT_STATUS": "2"}, None, ("lint",),
             "lint finding"),
        ]
        for what, env, tests, failed, said in cases:
            with self.subTest(what):
                self.scratch.forget()
                self.scratch.define(tests or one_test_a_preset(None))
                run, _ = self.scratch.run(["tools/run-suites", "2"], PYTHON=DEBIAN_PYTHON, **env)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(said, run.stdout.splitlines())
                self.assertEqual(run.stdout.splitlines()[-1], f"run-suites: {', '.join(failed)} "
                                 "failed (the whole log: build/test.log)")
        # And nothing of those runs is remembered as a pass: a run that is
        # well runs every test.
        self.scratch.forget()
        self.scratch.define(one_test_a_preset(None))
        for env in ({"CTEST_STATUS": "1"}, {}):
            run, log = self.scratch.run(["tools/run-suites", "2"], PYTHON=DEBIAN_PYTHON, **env)
            self.assertEqual(sorted(line for line in log if line.startswith("ran ")),
                             sorted(f"ran {p} suite_{p}" for p in PRESETS))
        self.assertEqual(run.returncode, 0, run.stdout)


# Tests that run for real (EXECUTE) under the tests' runner, in a scratch
# tree: a helper module of another test's (test_debug's network_rows), a
# module installed outside the tree (site/gadget.py), one that a tool the
# test starts imports (site/child_gadget.py) and a data file of the tree.
READING_TESTS = {
    "test/emulator/test_debug.py": """import unittest
def network_rows():
    return [1, 2]
class Rows(unittest.TestCase):
    def test_rows(self):
        self.assertEqual(network_rows(), [1, 2])
""",
    "test/emulator/test_trained.py": """import unittest
import gadget
from test_debug import network_rows
class Trained(unittest.TestCase):
    def test_rows(self):
        self.assertEqual((sum(network_rows()), gadget.VALUE), (3, 2))
""",
    "test/emulator/test_tool.py": """import os, subprocess, sys, unittest
class Tool(unittest.TestCase):
    def test_tool(self):
        tool = os.path.join(os.environ["SOURCE_DIR"], "tools", "show-gadget")
        said = subprocess.run([sys.executable, tool], capture_output=True, text=True)
        self.assertEqual(said.stdout, "4\\n", said.stderr)
""",
    "test/emulator/test_data.py": """import json, os, unittest
class Data(unittest.TestCase):
    def test_data(self):
        with open(os.path.join(os.path.dirname(__file__), "data_sets", "limits.json")) as f:
            self.assertEqual(json.load(f), {"most": 3})
""",
    "tools/show-gadget": """import firmware_tools
import child_gadget
print(child_gadget.VALUE)
""",
    "test/emulator/data_sets/limits.json": '{"most": 3}\n',
}
READING = ("test_debug", "test_trained", "test_tool", "test_data")


class Reads(unittest.TestCase):
    """A test's key covers what its process and the tools it starts read:
    each input broken runs the tests that read it again, and they fail;
    mended, they run again and pass."""

    def setUp(self):
        self.scratch = Scratch(self, RUN_SUITES, {"ctest": CTEST, "tools/lint": LINT},
                               tests=self.definitions)
        for name, text in READING_TESTS.items():
            self.scratch.put(name, text)
        self.put_site("gadget.py", "VALUE = 2\n")
        self.put_site("child_gadget.py", "VALUE = 4\n")

    def definitions(self, top):
        self.site = os.path.join(os.path.dirname(top), "site")
        env = [f"SOURCE_DIR={top}", f"PYTHONPATH={top}/tools:{self.site}",
               "PYTHONDONTWRITEBYTECODE=1"]
        return {"host": [{"name": "true", "command": ["/bin/true"], "properties": []}],
                "host-asan": [{"name": "true", "command": ["/bin/true"], "properties": []}],
                "firmware": [{"name": name, "command": [DEBIAN_PYTHON, "-m",
                                                        "firmware_tools.unittest_run", name],
                              "properties": [
                                  {"name": "ENVIRONMENT",
                                   "value": env + [f"FIRMWARE_TOOLS_TEST={name}"]},
                                  {"name": "WORKING_DIRECTORY", "value": f"{top}/test/emulator"}]}
                             for name in READING]}

    def put_site(self, name, text):
        os.makedirs(self.site, exist_ok=True)
        with open(os.path.join(self.site, name), "w") as f:
            f.write(text)

    def run_suites(self, **env):
        run, log = self.scratch.run(["tools/run-suites", "2"], PYTHON=DEBIAN_PYTHON, EXECUTE="1",
                                    **env)
        ran = {line.split(" ", 2)[2] for line in log if line.startswith("ran firmware ")}
        failed = {line.split()[1] for line in run.stdout.splitlines()
                  if line.startswith("  firmware: ") and line.endswith(" failed")}
        return run, ran, failed

    def test_each_input_broken_runs_its_tests_again(self):
        run, ran, failed = self.run_suites()
        self.assertEqual((ran, failed, run.returncode), (set(READING), set(), 0), run.stdout)
        self.assertEqual(self.run_suites()[1], set())
        helper = self.scratch.path("test/emulator/test_debug.py")
        data = self.scratch.path("test/emulator/data_sets/limits.json")
        path = os.pathsep.join([self.scratch.bin, "/nonexistent", os.environ["PATH"]])
        cases = [
            ("another test's helper", helper, "return [1, 2]", "return [1, 3]",
             {"test_debug", "test_trained"}, "test_debug, test_trained",
             "test/emulator/test_debug.py"),
            ("a module of the test's own path", os.path.join(self.site, "gadget.py"), "2", "3",
             {"test_trained"}, "test_trained", os.path.join(self.site, "gadget.py")),
            ("a module a tool it starts imports", os.path.join(self.site, "child_gadget.py"),
             "4", "5", {"test_tool"}, "test_tool", os.path.join(self.site, "child_gadget.py")),
            # The tests' records say all they did: the one that read it alone.
            ("a data file of the tree", data, "3", "4", {"test_data"}, "test_data",
             "test/emulator/data_sets/limits.json"),
        ]
        for what, file, good, bad, broken, named, changed in cases:
            with self.subTest(what):
                with open(file) as f:
                    text = f.read()
                with open(file, "w") as f:
                    f.write(text.replace(good, bad))
                run, ran, failed = self.run_suites()
                self.assertEqual(failed, broken, run.stdout)
                self.assertTrue(broken <= ran, run.stdout)
                self.assertIn(f"  firmware: {named}: run again: {changed} changed",
                              run.stdout.splitlines())
                with open(file, "w") as f:
                    f.write(text)
                run, mended, failed = self.run_suites()
                self.assertEqual((mended, failed), (ran, set()), run.stdout)
                self.assertEqual(self.run_suites()[1], set())
        with self.subTest("PATH"):
            run, ran, failed = self.run_suites(PATH=path)
            self.assertEqual((ran, failed), (set(READING), set()), run.stdout)
            self.assertEqual(self.run_suites(PATH=path)[1], set())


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
        scratch = Scratch(self, ["Makefile", "cmake/precision.cmake", *RUN_SUITES],
                          {"ctest": CTEST, "tools/lint": LINT, "python": PYTHON})
        python = os.path.join(scratch.bin, "python")
        for failing in FAILURES:
            with self.subTest(failing=failing):
                scratch.forget()
                run, log = scratch.run(["make", "test", "INSTALL=true", "MAKE=true", "JOBS=2",
                                        f"PYTHON={python}"], failing, BESIDE="1")
                self.assertEqual(run.returncode != 0, bool(failing), run.stdout + run.stderr)
                RunSuites.assert_ran_beside(self, log, python)


# A fresh root that records the commands it was given, as a stand-in for
# tools/fresh-root, which .ci/run starts with Debian's Python.
FRESH_ROOT = r"""#!/usr/bin/python3
import os, sys
with open(os.environ["LOG"], "a") as log:
    print("fresh-root " + " ".join(sys.argv[1:]), file=log)
sys.exit(2 if "fresh-root" in os.environ["FAILING"].split(",") else 0)
"""

# Every package installed, so that CI installs nothing.
DPKG_QUERY = r"""#!/bin/sh
printf 'install ok installed'
"""

APT_GET = r"""#!/bin/sh
echo "apt-get $*" >>"$LOG"
"""

README_COMMANDS = ["make run", "make test", "make train",
                   "make run MODEL=build/model.onnx DATA=build/model-test.csv"]


class ContinuousIntegration(unittest.TestCase):
    """.ci/run: the README's commands in a fresh root, then make test and
    make bench, both with Debian's Python, whatever python3 the PATH finds
    first; red when any fails. On a machine that is itself fresh, the
    README's commands on it, then make bench."""

    def setUp(self):
        self.scratch = Scratch(self, [".ci/run"], {
            "make": MAKE, "python3": DECOY_PYTHON, "dpkg-query": DPKG_QUERY, "apt-get": APT_GET,
            "tools/fresh-root": FRESH_ROOT})

    def test_each_failure_fails_the_run(self):
        top = self.scratch.top
        fresh = "fresh-root " + " ".join(f"--run {c}" for c in README_COMMANDS)
        test = f"make PYTHON={DEBIAN_PYTHON} test in {top}"
        bench = f"make PYTHON={DEBIAN_PYTHON} bench in {top}"
        cases = [((), 0, [fresh, test, bench]), (("fresh-root",), None, [fresh]),
                 (("test",), None, [fresh, test]), (("bench",), None, [fresh, test, bench])]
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

    def test_a_fresh_machine_runs_the_readme_commands_on_itself(self):
        top = self.scratch.top
        readme = [f"{c} in {top}" for c in README_COMMANDS]
        bench = f"make PYTHON={DEBIAN_PYTHON} bench in {top}"
        cases = [((), 0, readme + [bench]), (("test",), None, readme[:2]),
                 (("bench",), None, readme + [bench])]
        for failing, status, made in cases:
            with self.subTest(failing=failing):
                run, log = self.scratch.run([os.path.join(top, ".ci", "run"),
                                             "--this-machine-is-fresh"], failing)
                self.assertEqual(log, made, run.stderr)
                if status is None:
                    self.assertNotEqual(run.returncode, 0)
                else:
                    self.assertEqual(run.returncode, status, run.stderr)


if __name__ == "__main__":
    unittest.main()


# Test modules, each with the classes a ctest test a class runs, as worked
# out by hand from what unittest loads: through bases of the module, a
# mixin beside a TestCase, a base that has no test of its own; and neither a
# class that is no TestCase nor one without a test method.
CLASS_MODULES = [
    ("plain", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self): pass\n",
     ["A"]),
    ("inherited", "import unittest\nclass Base(unittest.TestCase):\n    def helper(self): pass\n"
     "class B(Base):\n    def test_b(self): pass\nclass C(B):\n    pass\n", ["B", "C"]),
    ("mixin", "from unittest import TestCase\nclass Mixin:\n    def test_m(self): pass\n"
     "class D(Mixin, TestCase):\n    pass\nclass E(Mixin):\n    pass\n", ["D"]),
    ("no tests", "import unittest\nclass F(unittest.TestCase):\n    def check(self): pass\n"
     "def test_function(): pass\n", []),
]


class EachClass(unittest.TestCase):
    """A slow module a ctest test a class: the classes read from its source
    are the ones unittest loads, and the runner refuses a list that is not."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="classes-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def runner(self, *args):
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "tools"))
        env.pop("FIRMWARE_TOOLS_READS", None)
        return subprocess.run([DEBIAN_PYTHON, "-m", "firmware_tools.unittest_run", *args],
                              cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_the_sources_classes_are_the_ones_unittest_loads(self):
        from firmware_tools.test_classes import test_classes

        for i, (what, source, expected) in enumerate(CLASS_MODULES):
            with self.subTest(module=what):
                self.assertEqual(test_classes(source), expected)
                with open(os.path.join(self.dir, f"module_{i}.py"), "w") as f:
                    f.write(source)
                listed = self.runner("--classes", f"module_{i}={','.join(expected)}",
                                     f"module_{i}")
                # The runner takes the list: unittest loads those classes.
                self.assertEqual(listed.returncode, 0, listed.stderr)

    def test_a_class_the_source_does_not_show_is_refused_in_one_line(self):
        # A TestCase imported from another module: unittest loads it, the
        # source shows no class of its own.
        with open(os.path.join(self.dir, "helpers.py"), "w") as f:
            f.write("import unittest\nclass Shared(unittest.TestCase):\n"
                    "    def test_s(self): pass\n")
        with open(os.path.join(self.dir, "importing.py"), "w") as f:
            f.write("import unittest\nfrom helpers import Shared\n"
                    "class Own(unittest.TestCase):\n    def test_o(self): pass\n")
        with open(os.path.join(self.dir, "importing.py")) as f:
            from firmware_tools.test_classes import test_classes

            self.assertEqual(test_classes(f.read()), ["Own"])
        for listed, status in (("Own", 1), ("Own,Shared", 0)):
            with self.subTest(listed=listed):
                run = self.runner("--classes", f"importing={listed}", "importing.Own")
                self.assertEqual(run.returncode, status, run.stderr)
                if status:
                    self.assertEqual(run.stderr.splitlines(), [
                        "unittest_run: importing's test classes are Own, Shared, not the build's "
                        "Own: a class its source does not show as a TestCase; run the module "
                        "whole (no EACH_CLASS in its CMakeLists.txt)"])

    def test_a_class_test_owns_its_modules_file(self):
        # So that a change to the module runs its classes' tests, and no
        # other test's key covers it.
        from firmware_tools import stamps, suites

        folder = os.path.join(self.dir, "test", "tools")
        os.makedirs(folder)
        module = os.path.join(folder, "test_x.py")
        with open(module, "w") as f:
            f.write("# a module run a class a test\n")
        for words in (["--classes", "test_x=A,B", "-v", "test_x.A"], ["-v", "test_x.A.test_a"],
                      ["-v", "test_x"]):
            with self.subTest(words=words):
                test = {"name": "t", "command": [DEBIAN_PYTHON, "-m", "firmware_tools.unittest_run",
                                                 *words],
                        "properties": [{"name": "WORKING_DIRECTORY", "value": folder}]}
                self.assertEqual(suites.Inputs(self.dir, stamps.Files()).own_files(test),
                                 {module})
