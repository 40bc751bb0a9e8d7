"""run-suites: make test's builds, then its suites and the one status they
make together: the host tests, the host tests under ASan and UBSan, and the
emulator tests, all at once and lint beside them.

    tools/run-suites [JOBS] [-- BUILD COMMAND ...]

JOBS is ctest's parallel tests (default: the cores). The build command runs
first (make test's make of the builds); when it fails, what it printed is
shown and no suite runs. Every suite runs whatever the others gave, and the
status is 0 only when each of them passed. Lint runs under the Python that
PYTHON names, as make passes it.

Quiet when it passes: a line a suite, "host: 53 passed (50 remembered), 0
failed", the cases skipped and why, and lint's verdict. All that the builds,
the suites and lint printed goes to build/test.log, printed whole when
anything failed.

A test that passed is remembered (build/stamps/suites.json) and not run again
while its key is the same. The key covers the test's definition as ctest
lists it (command, environment, working folder, time limit), its test preset,
the versions of the tools the tests drive (qemu-system-arm, gdb-multiarch,
python3) and the files of the others they run (cmake, the compilers, dot...),
the settings that change what tools say (PATH, the locale) and the files the
definition names, each path found in the command, the environment and the
working folder:
- a file of a build folder (an image, a test executable): its contents and
  those of the files beside it of the same name (firmware.elf's .map, .bin);
  for a .json file (a manifest of images) also every path it holds;
- a build folder its command or environment names: every ELF or
  executable file in it (a working folder in a build folder, where CMake
  puts a test executable beside the others, adds none: the test's own is
  its command's);
- a file or folder of the source tree: its files, except for the other
  tests' own files (the module a unittest test runs, a file a test names),
  so that a change to one test runs that test alone;
- a file outside both (the interpreter, the compiler): its size and time.
A Python test's key covers, besides, every file it and the tools of ours it
started read when it last passed, as their records say (the tests' runner,
firmware_tools/unittest_run.py, and firmware_tools/reads.py): other tests'
helper modules, installed packages, mapped libraries, data files. A Python
test whose own process left no record is not remembered: its key would not
be exact. When the records say all its processes did (none started a
program other than Python, or forked, and each Python program one started
left a record of its own), a folder of the source tree the test names is
covered by what they read of it, the names of each folder they listed and
each path they asked about (os.stat, os.lstat, os.access), not by its every
file: a change elsewhere in the tree leaves the test be.

A failure, a test not run and a pass that skipped a case (the skip may hang
on what is installed) are not remembered, and a test's earlier key is
forgotten; so is every pass of a ctest run that ended in a status of its
own (neither 0 nor 8, its tests' failure). A suite passes only when ctest
ends in 0 with every test it lists passed; a suite without tests, or whose
tests ctest cannot list, fails. JOBS is not part of any key. For a test
that passed before and runs again, a line says what of its key changed.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

from firmware_tools import reads, stamps

PRESETS = ("host", "host-asan", "firmware")
# The tools the tests drive: asked for their versions; and the others they
# run, known by their files (a package upgrade changes those).
TOOLS = ("qemu-system-arm", "gdb-multiarch", "python3")
OTHER_TOOLS = ("cmake", "make", "ninja", "arm-none-eabi-gcc", "g++", "dot", "gnuplot",
               "openocd", "dfu-util")
SETTINGS = ("PATH", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES")
DEFAULT_PYTHON = "/usr/bin/python3"
PRUNED = {"build", ".git", "__pycache__"}
# Folders of a build folder that hold no test's images: CMake's own probes.
BUILD_PRUNED = {"CMakeFiles", "Testing"}
# ctest keeps a passing test's output to 1 KiB unless told more; the skips
# are read from it.
KEPT_OUTPUT = 1 << 20
UNITTEST_SKIP = re.compile(r"(?:^|\.\.\. )skipped '(.*)'$")
UNITTEST_CASE = re.compile(r"^\s*(\S+) \(([^)]*)\)")
# The modules a Python test is run by: unittest itself, and the tests' runner
# that records what the test read.
RUNNERS = ("unittest", "firmware_tools.unittest_run")
# ctest's status when tests failed.
CTEST_FAILED = 8
# How many tests a line of "run again" names.
NAMED = 3
USAGE = "run-suites: takes JOBS, then -- and the build command, not"


def cores():
    return len(os.sched_getaffinity(0))


def within(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def escaped(name):
    """name as a CMake regular expression that matches it alone."""
    return re.sub(r"[^A-Za-z0-9_]", lambda m: "\\" + m.group(), name)


def property_of(test, name, missing=None):
    for entry in test.get("properties") or ():
        if entry.get("name") == name:
            return entry.get("value")
    return missing


def strings_of(test, working=True):
    """The command's words, the environment's values and (working) the
    working folder."""
    strings = list(test.get("command") or ())
    strings += property_of(test, "ENVIRONMENT", [])
    strings += property_of(test, "REQUIRED_FILES", [])
    folder = property_of(test, "WORKING_DIRECTORY")
    if folder and working:
        strings.append(folder)
    return [s for s in strings if isinstance(s, str)]


def named_paths(test, working=True):
    """Every absolute path in the test's strings, as lists (;), search paths
    (:) and settings (NAME=, -DNAME=) hold them; the working folder's
    unless working is false."""
    paths = []
    for text in strings_of(test, working):
        for part in re.split(r"[;:=]", text):
            if part.startswith("/"):
                paths.append(os.path.normpath(part))
    return paths


def is_python(test):
    """A test a Python interpreter runs: what it reads beyond the files it
    names is known only from its record."""
    command = test.get("command") or [""]
    return os.path.basename(str(command[0])).startswith("python")


def recorded_as(test):
    """The name a test's processes record what they read under
    (FIRMWARE_TOOLS_TEST in its environment); None when it has none."""
    for setting in property_of(test, "ENVIRONMENT", []) or ():
        if isinstance(setting, str) and setting.startswith(reads.TEST + "="):
            name = setting.partition("=")[2]
            return name if re.fullmatch(r"[A-Za-z0-9_.+-]+", name) else None
    return None


def read_record(read):
    """A test's record as its stamp keeps it: {"read", "listed", "probed":
    paths, "whole": whether it says all its processes did}; a list of paths
    (what was read) says nothing more."""
    if isinstance(read, list):
        return {"read": read, "listed": [], "probed": [], "whole": False}
    if not isinstance(read, dict):
        return {"read": [], "listed": [], "probed": [], "whole": False}
    return {"read": list(read.get("read") or ()), "listed": list(read.get("listed") or ()),
            "probed": list(read.get("probed") or ()), "whole": read.get("whole") is True}


def short(value):
    """A value of a key's material, shortened for telling later whether it
    changed: a digest's first 16 digits."""
    if isinstance(value, str) and re.fullmatch(r"[0-9a-f]{64}", value):
        return value[:16]
    return stamps.digest(value)[:16]


def is_program(path):
    """An ELF file, or one that may be executed."""
    try:
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                return True
    except OSError:
        return False
    return os.access(path, os.X_OK)


class Inputs:
    """The files a test's key covers, and their digests."""

    def __init__(self, top, files):
        self.top = top
        self.build = os.path.join(top, "build")
        self.files = files
        self._tree = None
        self._stems = {}

    def stems(self, folder):
        """The names in a folder by their stems (name without extension),
        each folder listed once a run."""
        known = self._stems.get(folder)
        if known is None:
            known = self._stems[folder] = {}
            try:
                names = os.listdir(folder)
            except OSError:
                names = []
            for name in names:
                known.setdefault(os.path.splitext(name)[0], []).append(name)
        return known

    def listing(self, folder):
        """What a folder holds: its names, a folder's with a / after it;
        "absent" when there is none."""
        try:
            with os.scandir(folder) as entries:
                return sorted(e.name + ("/" if e.is_dir() else "") for e in entries)
        except FileNotFoundError:
            return "absent"
        except OSError as e:
            return f"unlistable ({e.errno})"

    def tree(self):
        """Every file of the source tree, without build folders."""
        if self._tree is None:
            found = []
            for folder, subfolders, names in os.walk(self.top):
                subfolders[:] = sorted(s for s in subfolders if s not in PRUNED)
                found += [os.path.join(folder, n) for n in names if n not in PRUNED]
            self._tree = sorted(found)
        return self._tree

    def own_files(self, test):
        """The files that are this test's own: the module a unittest test
        runs, and the files of the source tree it names."""
        folder = property_of(test, "WORKING_DIRECTORY") or self.top
        command = test.get("command") or []
        own = set()
        if len(command) > 2 and command[1] == "-m" and command[2] in RUNNERS:
            for word in command[3:]:
                if word.startswith("-"):
                    continue
                # A module, or a class or test of one (module.Class): the
                # longest leading part that names a module file.
                parts = word.split(".")
                for count in range(len(parts), 0, -1):
                    module = os.path.join(folder, *parts[:count]) + ".py"
                    if os.path.isfile(module):
                        own.add(os.path.normpath(module))
                        break
        for path in named_paths(test):
            if within(path, self.top) and not within(path, self.build) and os.path.isfile(path):
                own.add(path)
        return own

    def of(self, path, others, found, seen):
        """Adds to found the digests the path brings in; others are files of
        the tree that are other tests' own."""
        if path in seen:
            return
        seen.add(path)
        if within(path, self.build):
            if os.path.isdir(path):
                for folder, subfolders, names in os.walk(path):
                    subfolders[:] = sorted(s for s in subfolders if s not in BUILD_PRUNED)
                    for name in sorted(names):
                        file = os.path.join(folder, name)
                        if os.path.isfile(file) and is_program(file):
                            found[file] = self.files.digest(file)
                return
            folder, name = os.path.split(path)
            stem = os.path.splitext(name)[0]
            found[path] = self.files.digest(path)
            for name in sorted(self.stems(folder).get(stem, ())):
                found[os.path.join(folder, name)] = self.files.digest(os.path.join(folder, name))
            if path.endswith(".json"):
                for held in self.paths_in(path):
                    self.of(held, others, found, seen)
        elif within(path, self.top):
            if os.path.isdir(path):
                for file in self.tree():
                    if within(file, path) and file not in others:
                        found[file] = self.files.digest(file)
            else:
                found[path] = self.files.digest(path)
                if path.endswith(".json"):
                    for held in self.paths_in(path):
                        self.of(held, others, found, seen)
        elif os.path.isfile(path):
            status = os.stat(path)
            found[path] = [os.path.realpath(path), status.st_size, status.st_mtime_ns]
        elif not os.path.exists(path):
            found[path] = "absent"

    @staticmethod
    def paths_in(path):
        """The absolute paths a JSON file holds, at any depth."""
        try:
            with open(path) as f:
                data = [json.load(f)]
        except (OSError, ValueError):
            return []
        paths = []
        while data:
            item = data.pop()
            if isinstance(item, dict):
                data += item.values()
            elif isinstance(item, list):
                data += item
            elif isinstance(item, str) and item.startswith("/"):
                paths.append(os.path.normpath(item))
        return paths


def test_presets(top):
    """The test presets of CMakePresets.json by name."""
    try:
        with open(os.path.join(top, "CMakePresets.json")) as f:
            presets = json.load(f)
    except (OSError, ValueError):
        return {}
    presets = presets.get("testPresets") if isinstance(presets, dict) else None
    return {p.get("name"): p for p in presets or () if isinstance(p, dict)}


class Case:
    """One ctest test's result in a run: passed, failed, skipped or not run,
    and the unittest cases it skipped (case, reason)."""

    def __init__(self, element):
        self.status = element.get("status")
        self.output = element.findtext("system-out") or ""
        skipped = element.find("skipped")
        self.message = skipped.get("message", "") if skipped is not None else ""
        if self.status == "run":
            self.outcome = "passed"
        elif self.status == "disabled" or self.message.startswith("SKIP_"):
            self.outcome = "skipped"
        elif self.status == "notrun":
            self.outcome = "not run"
        else:
            self.outcome = "failed"
        self.skips = self.unittest_skips()

    def unittest_skips(self):
        lines = self.output.splitlines()
        skips = []
        for i, line in enumerate(lines):
            skip = UNITTEST_SKIP.search(line)
            if not skip:
                continue
            case = UNITTEST_CASE.match(line) or (i and UNITTEST_CASE.match(lines[i - 1]))
            where = case.group(2).split(".") if case else ["?"]
            # module.Class.test: the class and the test.
            skips.append((".".join(where[1:]) or where[0], skip.group(1)))
        return skips

    def reason(self):
        """Why ctest skipped or did not run it, as its output says."""
        lines = self.output.splitlines()
        for i, line in enumerate(lines[:-1]):
            if line.endswith(": Skipped") and lines[i + 1].strip():
                return lines[i + 1].strip()
        if self.status == "disabled":
            return "disabled"
        first = next((line.strip() for line in lines if line.strip()), "")
        return first if self.outcome == "not run" and first else self.message or self.status


class Run:
    """One run: the log it writes, the stamps it keeps, its scratch folder."""

    def __init__(self, top, jobs):
        self.top = top
        self.jobs = jobs
        self.build = os.path.join(top, "build")
        os.makedirs(self.build, exist_ok=True)
        self.scratch = tempfile.mkdtemp(dir=self.build, prefix=".run-suites-")
        self.log_path = os.path.join(self.scratch, "test.log")
        self.log = open(self.log_path, "w")
        self.stamps = os.path.join(self.build, "stamps", "suites.json")
        # What each test's processes read, a folder a preset.
        self.records = os.path.join(self.scratch, "reads")
        self.files = stamps.Files()
        self.inputs = Inputs(top, self.files)
        self.lint = None

    def say(self, line):
        print(line, flush=True)

    def write(self, text, log=None):
        log = log or self.log
        log.write(text)
        log.flush()

    def call(self, command, log=None, **options):
        self.write(f"$ {' '.join(command)}\n", log)
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log or self.log,
                              stderr=subprocess.STDOUT, **options).returncode

    def listing(self, preset):
        """The preset's tests as ctest lists them; None when it cannot."""
        run = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if run.returncode != 0:
            self.write(run.stdout + run.stderr)
            return None
        try:
            tests = json.loads(run.stdout).get("tests")
        except (ValueError, AttributeError):
            return None
        if not isinstance(tests, list):
            return None
        return [t for t in tests if isinstance(t, dict) and isinstance(t.get("name"), str)]

    def everything(self, build_command):
        if build_command:
            if self.call(build_command, close_fds=False) != 0:
                self.finish(["the builds"])
                return 1
        lint_output = open(os.path.join(self.scratch, "lint.log"), "w+")
        python = os.environ.get("PYTHON") or DEFAULT_PYTHON
        self.lint = subprocess.Popen([python, "tools/lint"], stdin=subprocess.DEVNULL,
                                     stdout=lint_output, stderr=subprocess.STDOUT)
        with ThreadPoolExecutor(len(TOOLS) + len(PRESETS)) as pool:
            versions = pool.map(stamps.tool, TOOLS)
            others = {t: stamps.tool(t, asked=False) for t in OTHER_TOOLS}
            listings = dict(zip(PRESETS, pool.map(self.listing, PRESETS)))
            self.common = {"tools": dict(zip(TOOLS, versions), **others),
                           "settings": {s: os.environ.get(s) for s in SETTINGS}}
        self.own = {}
        for tests in listings.values():
            for test in tests or ():
                self.own[id(test)] = self.inputs.own_files(test)
        self.all_own = set().union(*self.own.values())
        presets = test_presets(self.top)
        # The suites run at once, each its ctest of JOBS tests, so that the
        # short suites' tests fill the cores beside the long ones'. Each
        # writes a log of its own; their logs and lines come in their order,
        # each as soon as it and the suites before it have ended.
        failed = []
        with ThreadPoolExecutor(len(PRESETS)) as pool:
            ending = [pool.submit(self.suite, p, listings[p], presets.get(p)) for p in PRESETS]
            for preset, suite in zip(PRESETS, ending):
                ok, said, log = suite.result()
                self.write(log)
                self.say(said)
                if not ok:
                    failed.append(preset)
        status = self.lint.wait()
        self.lint = None
        lint_output.seek(0)
        said = lint_output.read()
        lint_output.close()
        self.write(said)
        if status != 0:
            failed.append("lint")
        elif not failed:
            for line in said.splitlines():
                self.say(line)
        self.finish(failed)
        return 1 if failed else 0

    def material(self, preset, test, preset_definition, read):
        """What a test's key is the digest of, by what each part is: its
        definition, its test preset, each tool and setting, and each file it
        names or (read, from its records: read_record) read, listed or asked
        about."""
        read = read_record(read)
        own = self.own.get(id(test), set())
        found = {}
        seen = set()
        paths = named_paths(test, working=False)
        # The working folder is where the test runs: of the source tree, its
        # files are inputs; of a build folder (a test executable's, where
        # CMake puts the others beside it), the test's programs are those
        # its command and settings name, not every program of the folder.
        folder = property_of(test, "WORKING_DIRECTORY")
        if isinstance(folder, str) and folder.startswith("/") and not within(
                os.path.normpath(folder), self.build):
            paths.append(os.path.normpath(folder))
        for path in paths:
            # When its records say all its processes did, a folder of the
            # source tree it names is what they read, listed and asked about
            # of it, not the whole folder.
            if read["whole"] and within(path, self.top) and not within(
                    path, self.build) and os.path.isdir(path):
                continue
            self.inputs.of(path, self.all_own - own, found, seen)
        for path in read["read"] + read["probed"]:
            if path not in found:
                found[path] = self.files.digest(path)
        listings = {path: self.inputs.listing(path) for path in read["listed"]}
        definition = {k: v for k, v in test.items() if k != "backtrace"}
        material = {"preset": preset, "definition": definition,
                    "test preset": preset_definition}
        for tool, identity in self.common["tools"].items():
            material["tool " + tool] = identity
        for setting, value in self.common["settings"].items():
            material["setting " + setting] = value
        for path, value in found.items():
            material["file " + path] = value
        for path, value in listings.items():
            material["listing " + path] = value
        return material

    def recorded(self, preset, test):
        """What a passing test's processes read, listed and asked about, as
        they recorded them, and whether the records say all they did
        (read_record's form); None when its own process left no record (the
        key would not be exact)."""
        name = recorded_as(test)
        folder = os.path.join(self.records, preset)
        if name is None or not os.path.isdir(folder):
            return None
        found = {"read": set(), "listed": set(), "probed": set()}
        own, whole = False, True
        processes = []
        scratch = (tempfile.gettempdir() + os.sep, self.scratch + os.sep)
        for record in os.listdir(folder):
            # A process stopped while it wrote leaves a part: as one stopped
            # before it could, it adds nothing.
            if not record.startswith(name + ".") or ".partial-" in record:
                continue
            try:
                with open(os.path.join(folder, record)) as f:
                    said = json.load(f)
            except (OSError, ValueError):
                return None
            if isinstance(said, list):
                # A record of paths alone says nothing of what else it did.
                said, whole = {"read": said}, False
            if not isinstance(said, dict):
                return None
            for part in found:
                paths = said.get(part, [])
                if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
                    return None
                # A file of a scratch folder that is gone was the test's own.
                found[part].update(p for p in paths if not (p.startswith(scratch) and
                                                            not os.path.exists(p)))
            own = own or record.endswith(".test")
            processes.append(said)
        if not own:
            return None
        # All is said when no process started a program other than Python,
        # and each Python one it started left a record of its own.
        for said in processes:
            children = sum(1 for other in processes if other.get("parent") == said.get("pid"))
            if (said.get("other programs") != [] or not isinstance(
                    said.get("python children"), int) or children < said["python children"]):
                whole = False
        return {part: sorted(paths) for part, paths in found.items()} | {"whole": whole}

    def changed(self, remembered, material):
        """What made a remembered test's key change: the first part of its
        material that differs, and how many do."""
        now = {part: short(value) for part, value in material.items()}
        parts = sorted(set(now) | set(remembered), key=lambda p: (
            not p.startswith("setting "), not p.startswith("tool "),
            p.startswith(("file ", "listing ")), p))
        differ = [p for p in parts if now.get(p) != remembered.get(p)]
        if not differ:
            return None, 0
        first = differ[0]
        if first.startswith("file "):
            path = first[len("file "):]
            first = os.path.relpath(path, self.top) if within(path, self.top) else path
        elif first.startswith("listing "):
            path = first[len("listing "):]
            first = (os.path.relpath(path, self.top) if within(path, self.top) else path) + \
                "'s names"
        elif first.startswith(("setting ", "tool ")):
            first = first.partition(" ")[2]
        else:
            first = "its " + ("definition" if first == "definition" else first)
        return first, len(differ)

    def suite(self, preset, tests, preset_definition):
        """Runs the preset's tests that are not remembered: (whether all
        passed, the lines it says, its log)."""
        def subject(name):
            return f"{preset}/{name}"

        # A store and a log of the suite's own: the suites run at once.
        store = stamps.Store(self.stamps)
        log = open(os.path.join(self.scratch, f"{preset}.log"), "w+")

        keys, materials, again = {}, {}, {}
        for test in tests or ():
            name = test["name"]
            entry = store.entry(subject(name))
            before = entry[1] if entry and isinstance(entry[1], dict) else {}
            read = before.get("reads")
            materials[name] = self.material(preset, test, preset_definition, read)
            keys[name] = stamps.digest(materials[name])
            if entry and entry[0] != keys[name] and isinstance(before.get("material"), dict):
                again[name] = self.changed(before["material"], materials[name])
        stale = [name for name, key in keys.items()
                 if not store.remembers(subject(name), key)]
        remembered = len(keys) - len(stale)
        if remembered:
            self.write(f"{preset}: {remembered} tests passed before as they are now, not run "
                       "again:\n" + "".join(f"    {name}\n" for name, key in keys.items()
                                           if name not in stale), log)
        cases = {}
        status = 0
        if stale or not tests:
            junit = os.path.join(self.scratch, f"{preset}.xml")
            command = ["ctest", "--no-tests=error", "--preset", preset, "-j", str(self.jobs)]
            if remembered:
                command += ["-R", "^(" + "|".join(escaped(n) for n in stale) + ")$"]
            command += ["--output-junit", junit, "--test-output-size-passed", str(KEPT_OUTPUT)]
            folder = os.path.join(self.records, preset)
            os.makedirs(folder, exist_ok=True)
            status = self.call(command, log, env=dict(os.environ, **{reads.FOLDER: folder}))
            try:
                cases = {c.get("name"): Case(c) for c in ET.parse(junit).getroot().iter("testcase")}
            except (OSError, ET.ParseError):
                cases = {}
        names = stale if tests else list(cases)
        counts = {"passed": remembered, "failed": 0, "skipped": 0}
        notes = []
        if tests is None:
            notes.append(f"  {preset}: ctest could not list the tests")
        elif not tests:
            notes.append(f"  {preset}: no tests")
        by_test = {t["name"]: t for t in tests or ()}
        outcomes = {}
        for name in names:
            case = cases.get(name)
            outcome = case.outcome if case else "not run"
            if outcome == "passed":
                counts["passed"] += 1
                for where, reason in case.skips:
                    notes.append(f"  {preset}: {name}: {where} skipped: {reason}")
            elif outcome == "skipped":
                counts["skipped"] += 1
                notes.append(f"  {preset}: {name} skipped: {case.reason()}")
            else:
                counts["failed"] += 1
                why = case.reason() if case and outcome == "not run" else (
                    "not in ctest's results" if not case else "")
                notes.append(f"  {preset}: {name} {outcome}" + (f": {why}" if why else ""))
            outcomes[name] = outcome == "passed" and not case.skips
        # ctest's status is 0, or 8 for tests that failed; any other (an error
        # of its own, a crash) leaves its results in doubt, and no pass of
        # that run is remembered.
        trusted = status == 0 or (status == CTEST_FAILED and counts["failed"] > 0)
        for name, passed in outcomes.items():
            if name in keys:
                self.settle(store, preset, by_test[name], preset_definition, subject(name),
                            passed and trusted)
        store.save()
        notes = self.run_again(preset, again) + notes
        ok = status == 0 and counts["failed"] == 0 and bool(tests)
        line = (f"{preset}: {counts['passed']} passed ({remembered} remembered), "
                f"{counts['failed']} failed")
        if counts["skipped"]:
            line += f", {counts['skipped']} skipped"
        self.write("\n".join([line, *notes]) + "\n", log)
        if not ok and not counts["failed"]:
            line += f" (ctest's status {status})"
        log.seek(0)
        written = log.read()
        log.close()
        return ok, "\n".join([line, *notes]), written

    def settle(self, store, preset, test, preset_definition, subject, passed):
        """Remembers a test that passed under its key with what it read (a
        Python test only with its record), with the parts of that key; forgets
        any other."""
        read = None
        if passed and is_python(test):
            read = self.recorded(preset, test)
            passed = read is not None
        if not passed:
            store.forget(subject)
            return
        material = self.material(preset, test, preset_definition, read)
        store.remember(subject, stamps.digest(material), {
            "reads": read, "material": {part: short(v) for part, v in material.items()}})

    @staticmethod
    def run_again(preset, again):
        """A line for each input that made remembered tests run again, naming
        a few of them."""
        tests = {}
        for name, (what, count) in sorted(again.items()):
            if what is not None:
                tests.setdefault(what, []).append((name, count))
        lines = []
        for what, named in tests.items():
            names = ", ".join(n for n, _ in named[:NAMED])
            if len(named) > NAMED:
                names += f" and {len(named) - NAMED} more"
            more = " (and more)" if any(count > 1 for _, count in named) else ""
            lines.append(f"  {preset}: {names}: run again: {what} changed{more}")
        return lines

    def finish(self, failed):
        """Puts the log in place, ending in what failed; shows it whole if
        anything did."""
        if failed:
            self.write(f"run-suites: {', '.join(failed)} failed (the whole log: "
                       "build/test.log)\n")
        self.log.close()
        if failed:
            with open(self.log_path) as f:
                sys.stdout.write(f.read())
            sys.stdout.flush()
        os.replace(self.log_path, os.path.join(self.build, "test.log"))

    def stop(self):
        """After an interrupt: lint stops too."""
        if self.lint is not None:
            self.lint.send_signal(signal.SIGINT)
            try:
                self.lint.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.lint.kill()
                self.lint.wait()

    def clean_up(self):
        if not self.log.closed:
            self.log.close()
        for folder, _, names in os.walk(self.scratch, topdown=False):
            for name in names:
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else list(argv)
    build_command = []
    if "--" in arguments:
        at = arguments.index("--")
        arguments, build_command = arguments[:at], arguments[at + 1:]
    if len(arguments) > 1:
        print(f"{USAGE} '{' '.join(arguments)}'", file=sys.stderr)
        return 2
    jobs = arguments[0] if arguments else str(cores())
    if not re.fullmatch(r"[1-9][0-9]*", jobs):
        print(f"run-suites: JOBS is a whole number of at least 1, not '{jobs}'", file=sys.stderr)
        return 2
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.chdir(top)
    run = Run(top, int(jobs))
    try:
        return run.everything(build_command)
    except KeyboardInterrupt:
        run.stop()
        print("run-suites: interrupted; the suites that finished are remembered",
              file=sys.stderr)
        return 1
    finally:
        run.clean_up()
