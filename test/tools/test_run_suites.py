"""How a failure reaches the one who ran the tests: tools/run-suites with
stand-in suites (each failing one fails it, and every suite runs all the
same), make test's recipe above it, and .ci/run above make, each in a
scratch copy of the scripts, with stand-ins on the PATH that record what
they were asked to run."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
DEBIAN_PYTHON = "/usr/bin/python3"
PRESETS = ("host", "host-asan", "firmware")

# Stand-ins for ctest and lint. ctest records its arguments and fails for a
# preset named in FAILING; lint fails when FAILING names it. Lint must run
# beside the suites, so it waits for the last of them to start, and that one
# waits for lint to start: run one after the other, they would wait in vain.
# Each prints what a suite prints, so the order of output shows.
CTEST = r"""#!/bin/sh
preset=$(printf '%s\n' "$@" | sed -n '/^--preset$/{n;p;}')
printf '%s\n' "$@" >"$LOG.ctest-$preset.args"
echo "ctest $preset" >>"$LOG"
if [ "$preset" = firmware ]; then
    waited=0
    until grep -q '^lint with' "$LOG"; do
        sleep 0.05
        waited=$((waited + 1))
        [ "$waited" -gt 200 ] && { echo "the suites never saw lint" >>"$LOG"; break; }
    done
fi
echo "suite $preset ran"
case " $FAILING " in *" $preset "*) exit 8 ;; esac
exit 0
"""

LINT = r"""#!/bin/sh
echo "lint with $PYTHON" >>"$LOG"
waited=0
until grep -qx 'ctest firmware' "$LOG"; do
    sleep 0.05
    waited=$((waited + 1))
    [ "$waited" -gt 200 ] && { echo "lint never saw the suites" >>"$LOG"; break; }
done
echo "lint finding"
case " $FAILING " in *" lint "*) exit 7 ;; esac
exit 0
"""

# A stand-in make: records its arguments and where it ran; fails for a
# target named in FAILING.
MAKE = r"""#!/bin/sh
echo "make $* in $(pwd)" >>"$LOG"
for argument in "$@"; do
    case " $FAILING " in *" $argument "*) exit 2 ;; esac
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


class Scratch:
    """A folder with a copy of some of the tree's files, stand-ins in its
    bin/ and a log they all write to."""

    def __init__(self, test, files, stand_ins):
        tmp = tempfile.TemporaryDirectory(prefix="suites-")
        test.addCleanup(tmp.cleanup)
        self.top = os.path.join(tmp.name, "tree")
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(self.top, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(self.top, name))
        self.bin = os.path.join(tmp.name, "bin")
        for path, text in stand_ins.items():
            write_script(os.path.join(self.top if "/" in path else self.bin, path), text)
        self.log = os.path.join(tmp.name, "log")

    def run(self, command, failing=(), cwd=None, **env):
        open(self.log, "w").close()
        for preset in PRESETS:
            if os.path.exists(f"{self.log}.ctest-{preset}.args"):
                os.remove(f"{self.log}.ctest-{preset}.args")
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], LOG=self.log,
                   FAILING=" ".join(failing), **env)
        env.pop("MAKEFLAGS", None)
        env.pop("MFLAGS", None)
        run = subprocess.run(command, cwd=cwd or self.top, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        with open(self.log) as f:
            return run, f.read().splitlines()

    def arguments(self, preset):
        with open(f"{self.log}.ctest-{preset}.args") as f:
            return f.read().split()


FAILURES = [(), ("host",), ("host-asan",), ("firmware",), ("lint",), ("host", "lint"),
            ("host", "host-asan", "firmware", "lint")]


class RunSuites(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch(self, ["tools/run-suites"], {"ctest": CTEST, "tools/lint": LINT})

    def run_suites(self, *args, failing=()):
        return self.scratch.run(["tools/run-suites", *args], failing, PYTHON=DEBIAN_PYTHON)

    def assert_ran_beside(self, log):
        """Each suite once, in order, and lint once, beside them."""
        self.assertEqual([line for line in log if line.startswith("ctest")],
                         [f"ctest {p}" for p in PRESETS], log)
        self.assertEqual(sorted(log), sorted([f"lint with {DEBIAN_PYTHON}"]
                                             + [f"ctest {p}" for p in PRESETS]), log)

    def test_every_suite_runs_and_any_failure_fails(self):
        for failing in FAILURES:
            with self.subTest(failing=failing):
                run, log = self.run_suites("3", failing=failing)
                self.assertEqual(run.returncode != 0, bool(failing), run.stdout + run.stderr)
                self.assert_ran_beside(log)
                for preset in PRESETS:
                    self.assertEqual(sorted(self.scratch.arguments(preset)),
                                     sorted(["--no-tests=error", "--preset", preset, "-j", "3"]))
                # The suites' output, then lint's findings.
                self.assertEqual(run.stdout.splitlines(),
                                 [f"suite {p} ran" for p in PRESETS] + ["lint finding"])

    def test_a_bad_job_count_is_one_line(self):
        for jobs in ("0", "-1", "2x", "", "1 2"):
            with self.subTest(jobs=jobs):
                run, log = self.run_suites(jobs)
                self.assertEqual((run.returncode, run.stdout, log), (2, "", []))
                self.assertEqual(run.stderr, "run-suites: JOBS is a whole number of at least "
                                 f"1, not '{jobs}'\n")


class MakeTest(unittest.TestCase):
    """make test's recipe with the builds and installs stood in for (true):
    its status is the suites'."""

    def test_fails_when_a_suite_fails(self):
        scratch = Scratch(self, ["Makefile", "tools/run-suites"],
                          {"ctest": CTEST, "tools/lint": LINT})
        for failing in FAILURES:
            with self.subTest(failing=failing):
                run, log = scratch.run(["make", "test", "INSTALL=true", "MAKE=true", "JOBS=2"],
                                       failing)
                self.assertEqual(run.returncode != 0, bool(failing), run.stdout + run.stderr)
                RunSuites.assert_ran_beside(self, log)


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
