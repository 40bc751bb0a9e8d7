"""What run-suites remembers, in a tree of stand-in tests (test_run_suites'
scratch trees and stand-ins): a test that passed is not run again until
something its key covers changes, and then only the tests that change
touches; a failure, a skip or a Python test without its record is never
remembered; a line says why a remembered test ran again; and how little it
says when all is well."""

import json
import os
import subprocess
import unittest

from test_run_suites import (CTEST, DEBIAN_PYTHON, EVERY_TEST, KERNEL_TESTS, LINT, RUN_SUITES,
                             TREE_FILES, TREE_TESTS, Scratch, tree_tests)


class InAStandInTree(unittest.TestCase):
    """Runs of run-suites in a tree of stand-in tests."""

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


class Remembered(InAStandInTree):
    """What a run runs again, in a tree of stand-in tests."""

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
            ("a data file of the tree",
             lambda: self.append("test/emulator/data_sets/zeros.json", " "), TREE_TESTS),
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
                {"name": "ENVIRONMENT", "value": [f"SOURCE_DIR={self.scratch.top}", "SEED=2",
                                                  "FIRMWARE_TOOLS_TEST=test_resize"]},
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
        path = os.pathsep.join([self.scratch.bin, "/nonexistent", os.environ["PATH"]])
        settings = [({"LC_ALL": locale}, "LC_ALL"),
                    ({"LC_ALL": locale, "QEMU_VERSION": "8.0"}, "qemu-system-arm"),
                    ({"LC_ALL": locale, "QEMU_VERSION": "8.0", "PATH": path}, "PATH")]
        for setting, name in settings:
            with self.subTest(setting=setting):
                run = self.assert_runs(EVERY_TEST, **setting)
                # Under each suite's line, one line for the tests it ran again.
                self.assertEqual(run.stdout.splitlines()[:6], [
                    "host: 5 passed (0 remembered), 0 failed",
                    f"  host: Kernel.x, Kernelx, Odd|name (1)+ and 2 more: run again: {name} "
                    "changed",
                    "host-asan: 1 passed (0 remembered), 0 failed",
                    f"  host-asan: Kernel.x: run again: {name} changed",
                    "firmware: 3 passed (0 remembered), 0 failed",
                    f"  firmware: test_boot, test_debug, test_images: run again: {name} changed"])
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


class Records(InAStandInTree):
    """What a test's records make of its key, what a run says, and two runs
    at once."""

    def test_a_record_that_says_all_keys_on_what_it_read_not_the_whole_tree(self):
        # test_model's record says all its processes did: it read model.py
        # alone of the tree. Other files of the tree it names send the other
        # tests back, not it; once its record names another program it ran,
        # or says nothing more than what was read, the whole tree keys it
        # again. A key is the last run's record's: each change runs what
        # that record covers, and the run records anew.
        model = "tools/firmware_tools/model.py"
        whole = {"WHOLE": "test_model", "WHOLE_READ": self.scratch.path(model)}
        self.assert_runs(EVERY_TEST, **whole)
        others = TREE_TESTS - {("host", "test_model")}
        data = "test/emulator/data_sets/zeros.json"
        changes = [("a helper of the tests' folder", "test/emulator/scratch_tree.py", whole,
                    others),
                   ("the file it read", model, whole, TREE_TESTS),
                   ("the file it read, in a run that starts make", model,
                    dict(whole, WHOLE_OTHER="make"), TREE_TESTS),
                   ("a data file, after that run", data, whole, TREE_TESTS),
                   ("a data file", data, whole, others),
                   ("the file it read, its record a list", model, {}, TREE_TESTS),
                   ("a tool's command, after that run", "tools/run-emulator", {}, TREE_TESTS)]
        for what, name, env, expected in changes:
            with self.subTest(change=what):
                self.append(name, "# more\n" if name.endswith((".py", "emulator")) else " ")
                self.assert_runs(expected, **env)

    def test_a_python_test_without_its_record_runs_every_time(self):
        """What a Python test read is known from its own process's record
        alone: without it, the key would not be exact."""
        self.assert_runs(EVERY_TEST, UNRECORDED="test_model")
        self.assert_runs({("host", "test_model")}, UNRECORDED="test_model")
        self.assert_runs({("host", "test_model")})
        self.assert_runs(set())
        # Run by unittest itself, it records nothing.
        self.redefine("host", "test_model", command=[DEBIAN_PYTHON, "-m", "unittest", "-v",
                                                     "test_model"], properties=[
            {"name": "ENVIRONMENT", "value": [f"SOURCE_DIR={self.scratch.top}"]},
            {"name": "WORKING_DIRECTORY", "value": self.scratch.path("test/tools")}])
        for _ in range(2):
            self.assert_runs({("host", "test_model")})

    def test_a_part_of_a_record_is_none(self):
        """A tool the test started, stopped as it wrote its record (a Ctrl-C
        case), leaves a part of one: the test is remembered as it would be
        had the tool been stopped before."""
        self.assert_runs(EVERY_TEST, PARTIAL="test_model")
        self.assert_runs(set(), PARTIAL="test_model")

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
        self.assertIn("host: 4 passed (4 remembered), 1 failed\n"
                      "  host: test_model: run again: test/tools/test_model.py changed\n"
                      "  host: test_model failed\n", log)
        # What each suite said as it ended, then the log whole, which ends in
        # what failed.
        said = run.stdout.splitlines()
        self.assertEqual(said[:3], ["host: 4 passed (4 remembered), 1 failed",
                                    "  host: test_model: run again: test/tools/test_model.py "
                                    "changed",
                                    "  host: test_model failed"])
        self.assertEqual(run.stdout, "\n".join(said[:5]) + "\n" + log)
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


if __name__ == "__main__":
    unittest.main()
