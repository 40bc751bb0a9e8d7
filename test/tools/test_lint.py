"""What tools/lint remembers: in a scratch tree of a few units, headers and
scripts, with the real linters behind stand-ins that record what they were
asked to check, a clean check is not made again until a file, setting or
tool its key covers changes, and then only the checks that file touches
are; a finding is checked and shown on every run."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
LINT = ["tools/lint", "tools/firmware_tools/__init__.py", "tools/firmware_tools/arguments.py",
        "tools/firmware_tools/output.py", "tools/firmware_tools/reads.py",
        "tools/firmware_tools/stamps.py",
        "tools/firmware_tools/lint.py", ".clang-tidy", ".clang-format"]
LINTERS = ("clang-format", "clang-tidy", "cppcheck", "shellcheck", "pyflakes3")

# Each linter and the compiler: record the file they were given, then run the
# real one. Their --version says 1, or VERSION for the linters VERSION_OF
# names. With BARRIER, a check first waits until two runs have reached one
# (each leaves BARRIER.<its VERSION_OF>), so both read the stamps before
# either writes them.
STAND_IN = r"""#!/bin/sh
if [ "$1" = --version ]; then
    case " $VERSION_OF " in *" {name} "*) echo "$VERSION" ;; *) echo "{name} 1" ;; esac
    exit 0
fi
if [ -n "$BARRIER" ]; then
    : >"$BARRIER.$VERSION_OF"
    tries=0
    while [ "$(ls "$BARRIER".* | wc -l)" -lt 2 ] && [ "$tries" -lt 1200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
fi
echo "{name} $*" >>"$LOG"
exec {real} "$@"
"""

FILES = {
    "src/kernel.h": "#pragma once\n\n/// Twice x.\ninline int twice(int x)\n{\n    return 2 * x;\n}\n",
    "src/kernel.cpp": '#include "kernel.h"\n\nint four()\n{\n    return twice(2);\n}\n',
    "src/console.cpp": "int seven()\n{\n    return 7;\n}\n",
    "src/chip.cpp": "int eight()\n{\n    return 8;\n}\n",
    "tools/flash": "#!/bin/sh\necho \"flashing\"\n",
    "tools/helper.py": "import os\n\nprint(os.sep)\n",
}


class Tree:
    """A scratch tree with the lint and its stand-ins, and compile databases
    for a host build (kernel.cpp, console.cpp) and a firmware build (those
    again, which the host's checks cover, and chip.cpp with a flag clang
    does not know)."""

    def __init__(self, test):
        tmp = tempfile.TemporaryDirectory(prefix="lint-")
        test.addCleanup(tmp.cleanup)
        self.top = os.path.join(tmp.name, "tree")
        for name in LINT:
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), self.path(name))
        for name, text in FILES.items():
            self.put(name, text)
        os.chmod(self.path("tools/flash"), 0o755)
        self.bin = os.path.join(tmp.name, "bin")
        os.mkdir(self.bin)
        for name in LINTERS + ("c++",):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STAND_IN.format(name=name, real=shutil.which(name)))
            os.chmod(path, 0o755)
        self.log = os.path.join(tmp.name, "log")
        self.flags = {"src/kernel.cpp": [], "src/console.cpp": [], "src/chip.cpp": []}
        self.write_databases()

    def path(self, name):
        return os.path.join(self.top, name)

    def put(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def append(self, name, text):
        with open(self.path(name), "a") as f:
            f.write(text)

    def write_databases(self):
        def entry(build, unit, *flags):
            words = [os.path.join(self.bin, "c++"), "-std=c++20", *flags, *self.flags[unit],
                     "-o", f"{os.path.basename(unit)}.o", "-c", self.path(unit)]
            return {"directory": self.path(build), "file": self.path(unit),
                    "command": " ".join(words)}

        databases = {"build/host": [entry("build/host", u) for u in ("src/kernel.cpp",
                                                                     "src/console.cpp")],
                     "build/firmware": [entry("build/firmware", u, "-fcallgraph-info=su")
                                        for u in ("src/kernel.cpp", "src/chip.cpp")]}
        for build, entries in databases.items():
            os.makedirs(self.path(build), exist_ok=True)
            with open(self.path(f"{build}/compile_commands.json"), "w") as f:
                json.dump(entries, f)

    def lint(self, **env):
        open(self.log, "w").close()
        run = subprocess.run(["tools/lint"], cwd=self.top, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                                      LOG=self.log, **env))
        with open(self.log) as f:
            lines = f.read().splitlines()
        checked = {(line.split()[0], line.split()[-1]) for line in lines
                   if not line.startswith("c++ ")}
        scanned = {line.split()[-2] for line in lines if line.startswith("c++ ")}
        return run, checked, {os.path.relpath(p, self.top) for p in scanned}


UNITS = ("src/chip.cpp", "src/console.cpp", "src/kernel.cpp")
OURS = ("tools/firmware_tools/__init__.py", "tools/firmware_tools/arguments.py",
        "tools/firmware_tools/lint.py", "tools/firmware_tools/output.py",
        "tools/firmware_tools/reads.py", "tools/firmware_tools/stamps.py", "tools/helper.py",
        "tools/lint")
EVERY_CHECK = ({("clang-format", f) for f in ("src/kernel.h",) + UNITS}
               | {("clang-tidy", u) for u in UNITS}
               | {("cppcheck", u) for u in UNITS}
               | {("shellcheck", "tools/flash")}
               | {("pyflakes3", f) for f in OURS})


class Remembered(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(self)

    def assert_checks(self, checked, scanned=None, status=0, **env):
        run, did, scans = self.tree.lint(**env)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        self.assertEqual(did, checked, run.stdout + run.stderr)
        if scanned is not None:
            self.assertEqual(scans, scanned)
        return run

    def test_a_clean_check_is_not_made_again(self):
        run = self.assert_checks(EVERY_CHECK, set(UNITS) | {"src/kernel.cpp"})
        self.assertEqual(run.stdout, f"lint: no findings in {len(EVERY_CHECK)} checks (0 "
                         "remembered): clang-format 4, clang-tidy 3, cppcheck 3, shellcheck 1, "
                         f"pyflakes {len(OURS)}\n")
        run = self.assert_checks(set(), set())
        self.assertEqual(run.stdout, f"lint: no findings in {len(EVERY_CHECK)} checks "
                         f"({len(EVERY_CHECK)} remembered): clang-format 4, clang-tidy 3, "
                         f"cppcheck 3, shellcheck 1, pyflakes {len(OURS)}\n")

    def test_a_change_checks_again_what_it_touches(self):
        self.assert_checks(EVERY_CHECK)

        def flag(unit):
            self.tree.flags[unit].append("-DMORE=1")
            self.tree.write_databases()

        changes = [
            ("a unit", lambda: self.tree.append("src/console.cpp", "// more\n"),
             {("clang-format", "src/console.cpp"), ("clang-tidy", "src/console.cpp"),
              ("cppcheck", "src/console.cpp")}, {}),
            # cppcheck reads every header; clang-tidy the unit that includes it.
            ("a header", lambda: self.tree.append("src/kernel.h", "// more\n"),
             {("clang-format", "src/kernel.h"), ("clang-tidy", "src/kernel.cpp"),
              ("cppcheck", "src/chip.cpp"), ("cppcheck", "src/console.cpp"),
              ("cppcheck", "src/kernel.cpp")}, {}),
            ("a header newly included", lambda: self.tree.put(
                "src/chip.cpp", '#include "kernel.h"\n\nint eight()\n{\n    return twice(4);\n}\n'),
             {("clang-format", "src/chip.cpp"), ("clang-tidy", "src/chip.cpp"),
              ("cppcheck", "src/chip.cpp")}, {}),
            ("that header again", lambda: self.tree.append("src/kernel.h", "// more\n"),
             {("clang-format", "src/kernel.h"), ("clang-tidy", "src/kernel.cpp"),
              ("clang-tidy", "src/chip.cpp")} | {("cppcheck", u) for u in UNITS}, {}),
            ("a compile command", lambda: flag("src/console.cpp"),
             {("clang-tidy", "src/console.cpp")}, {}),
            (".clang-tidy", lambda: self.tree.append(".clang-tidy", "# more\n"),
             {("clang-tidy", u) for u in UNITS}, {}),
            ("a .clang-tidy below it", lambda: self.tree.put("src/.clang-tidy",
                                                             "InheritParentConfig: true\n"),
             {("clang-tidy", u) for u in UNITS}, {}),
            (".clang-format", lambda: self.tree.append(".clang-format", "# more\n"),
             {("clang-format", f) for f in ("src/kernel.h",) + UNITS}, {}),
            ("a shell script", lambda: self.tree.append("tools/flash", "echo finished\n"),
             {("shellcheck", "tools/flash")}, {}),
            ("a Python script", lambda: self.tree.append("tools/helper.py", "print(1)\n"),
             {("pyflakes3", "tools/helper.py")}, {}),
            ("a new script", lambda: self.tree.put("tools/new.sh", "#!/bin/sh\necho new\n"),
             {("shellcheck", "tools/new.sh")}, {}),
            ("cppcheck's version", lambda: None, {("cppcheck", u) for u in UNITS},
             {"VERSION_OF": "cppcheck", "VERSION": "9"}),
            ("clang-tidy's version", lambda: None, {("clang-tidy", u) for u in UNITS},
             {"VERSION_OF": "cppcheck clang-tidy", "VERSION": "9"}),
        ]
        # Each run checks exactly what the change touches: what the run
        # before checked is remembered by then.
        for what, change, checked, env in changes:
            with self.subTest(change=what):
                change()
                self.assert_checks(checked, **env)
        self.assert_checks(set(), **env)

    def test_a_finding_is_shown_on_every_run(self):
        self.assert_checks(EVERY_CHECK)
        findings = [
            ("clang-tidy in a header", "src/kernel.h",
             "#pragma once\n\n/// Twice x.\ninline int twice(int x)\n{\n    int y;\n"
             "    y = 2 * x;\n    return y;\n}\n",
             "clang-tidy, host build", "cppcoreguidelines-init-variables",
             {("clang-format", "src/kernel.h"), ("clang-tidy", "src/kernel.cpp"),
              ("cppcheck", "src/kernel.cpp"), ("cppcheck", "src/console.cpp"),
              ("cppcheck", "src/chip.cpp")},
             {("clang-tidy", "src/kernel.cpp")}),
            ("clang-format", "src/console.cpp", "int seven() { return 7; }\n",
             "clang-format", "code should be clang-formatted",
             {("clang-format", "src/console.cpp"), ("clang-tidy", "src/console.cpp"),
              ("cppcheck", "src/console.cpp")},
             {("clang-format", "src/console.cpp")}),
            ("cppcheck", "src/chip.cpp",
             "int eight()\n{\n    int values[2] = {1, 2};\n    return values[2];\n}\n",
             "cppcheck", "arrayIndexOutOfBounds",
             {("clang-format", "src/chip.cpp"), ("clang-tidy", "src/chip.cpp"),
              ("cppcheck", "src/chip.cpp")},
             {("cppcheck", "src/chip.cpp")}),
            ("shellcheck", "tools/flash", "#!/bin/sh\necho $1\n", "shellcheck", "SC2086",
             {("shellcheck", "tools/flash")}, {("shellcheck", "tools/flash")}),
            ("pyflakes", "tools/helper.py", "import os\nimport sys\n\nprint(os.sep)\n",
             "pyflakes", "'sys' imported but unused",
             {("pyflakes3", "tools/helper.py")}, {("pyflakes3", "tools/helper.py")}),
        ]
        for what, name, text, group, finding, first, again in findings:
            with self.subTest(finding=what):
                with open(self.tree.path(name)) as f:
                    clean = f.read()
                self.tree.put(name, text)
                for checked in (first, again):
                    run = self.assert_checks(checked, status=1)
                    self.assertIn(f"lint: {group}\n", run.stdout)
                    self.assertIn(finding, run.stdout)
                    self.assertEqual(run.stderr, "lint: findings above\n")
                # Clean again: checked once more, and remembered by the next.
                self.tree.put(name, clean)
                self.assert_checks(first)
        self.assert_checks(set())

    def test_a_header_not_generated_yet_stops_lint_before_any_check(self):
        """A command of one of ours that names an include folder not there
        yet (a generated header's, which the build writes later) stops lint
        in one line, whatever way the command spells the option; with the
        folder there, the unit is checked."""
        folder = "build/firmware/programs/trained"
        forms = [["-I", "programs/trained"], [f"-I{self.tree.path(folder)}"],
                 ["-isystem", self.tree.path(folder)], [f"-isystem{self.tree.path(folder)}"]]
        for form in forms:
            with self.subTest(form=form):
                self.tree.flags["src/chip.cpp"] = form
                self.tree.write_databases()
                run = self.assert_checks(set(), status=1)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn("build/firmware/compile_commands.json compiles src/chip.cpp",
                              run.stderr)
                self.assertIn("programs/trained, which are not generated yet", run.stderr)
                os.makedirs(self.tree.path(folder))
                run, checked, _ = self.tree.lint()
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn(("clang-tidy", "src/chip.cpp"), checked)
                os.rmdir(self.tree.path(folder))

    def test_two_lints_at_once_keep_what_each_found(self):
        """Two lints at once, one under another version of shellcheck, the
        other of pyflakes: each merges what it found into the stamps as the
        other left them. Both read the stamps before either writes: had one
        read them after, it would find the other's new key and check that
        file again, under its own version, as the last key wins."""
        self.assert_checks(EVERY_CHECK)
        barrier = os.path.join(os.path.dirname(self.tree.top), "barrier")
        runs = [subprocess.Popen(["tools/lint"], cwd=self.tree.top, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=dict(os.environ, LOG=self.tree.log, VERSION_OF=linter,
                                          VERSION="9", BARRIER=barrier,
                                          PATH=self.tree.bin + os.pathsep + os.environ["PATH"]))
                for linter in ("shellcheck", "pyflakes3")]
        said = [r.communicate(timeout=120)[0] for r in runs]
        self.assertEqual([r.returncode for r in runs], [0, 0], said)
        with open(self.tree.path("build/stamps/lint.json")) as f:
            json.load(f)
        self.assert_checks(set(), set(), VERSION_OF="shellcheck pyflakes3", VERSION="9")


if __name__ == "__main__":
    unittest.main()
