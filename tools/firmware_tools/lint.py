"""lint: lints our own code; any finding fails, after every linter has run:
clang-format, clang-tidy and cppcheck over the C++, shellcheck over the shell
scripts, pyflakes over the Python.

    tools/lint            check; one line when there is no finding
    tools/lint --format   rewrite the C++ in the project's layout instead

clang-tidy needs both presets configured: their compile_commands.json carry
the real flags. It reads a copy of each without the flags only GCC knows.
The headers those commands include must be there: a command of one of our
units that names an include folder not there yet (the generated headers of
the tests' trained networks, which the firmware build's generated_headers
writes) stops lint in one line before anything is checked.
The files are found on disk, not asked of git: new files count, and a
release tarball lints as a checkout does.

Each check of one file by one linter that comes out clean is remembered
(build/stamps/lint.json) and not made again while its key is the same. The
key holds the linter's version and options, and
- clang-format: the file and each .clang-format above it;
- clang-tidy: the unit, every header it includes (as the compiler's -M lists
  them, for each of the unit's compile commands), those commands, and each
  .clang-tidy above it;
- cppcheck: the unit and every header of ours (cppcheck follows each #if
  branch, so a header no build includes still counts);
- shellcheck, pyflakes: the script, and each .shellcheckrc above it.
A finding is never remembered: it is checked, and shown, on every run.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from firmware_tools import stamps

SOURCE_FOLDERS = ("src", "test", "bench")
SCRIPT_FOLDERS = ("tools", "test", ".ci", "bench")
# Each linter's command, and the package that has it.
PACKAGES = {"clang-format": "clang-format", "clang-tidy": "clang-tidy", "cppcheck": "cppcheck",
            "shellcheck": "shellcheck", "pyflakes3": "pyflakes3"}
# clang reads the cross compiler's command lines, which carry the C library's
# include directories; it needs only the target spelled out.
BUILDS = (("host", "build/host", ()),
          ("firmware", "build/firmware",
           ("-extra-arg-before=--target=arm-none-eabi",
            "-extra-arg=-Wno-unused-command-line-argument")))
# Flags of the builds' command lines that clang does not know.
GCC_ONLY = ("-fcallgraph-info",)
CPPCHECK = ("--quiet", "--std=c++20", "--enable=warning,style,performance,portability",
            "--library=googletest", "--error-exitcode=1", "--inline-suppr",
            "--suppress=missingIncludeSystem", "-I", "src/kernels", "-I", "src/console",
            "-I", "src/chip", "-I", "src/chip/stm32f411", "-I", "test/doubles")
# What clang-tidy says that is not a finding.
TIDY_NOISE = re.compile(r"^\d+ warnings? (and \d+ errors? )?generated\.$")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
# The options each of a command's words takes as its next word: left out of
# the dependency scan with that word.
OUTPUT_OPTIONS = ("-o", "-MF", "-MT", "-MQ")
# The options that add a folder to the include path.
INCLUDE_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter")


def cores():
    return len(os.sched_getaffinity(0))


def files_in(folders):
    """Our files in the folders (as paths from the top), without build
    folders or Python's caches."""
    found = []
    for top_folder in folders:
        for folder, subfolders, names in os.walk(top_folder):
            subfolders[:] = [s for s in subfolders if s not in ("build", "__pycache__")]
            found += [os.path.join(folder, n) for n in names
                      if os.path.isfile(os.path.join(folder, n))]
    return sorted(found)


def header_filter():
    """.clang-tidy's header filter held to the tree's own folders: the
    regular expression alone also matches a generated header under build/
    of a tree that lies in a folder named bench or test."""
    top = "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in os.getcwd())
    return f"--header-filter=^{top}/(src|board|test|bench)/"


def sources():
    return [f for f in files_in(SOURCE_FOLDERS) if f.endswith((".cpp", ".h"))]


def first_line(path):
    try:
        with open(path, "rb") as f:
            return f.readline().decode("utf-8", "replace")
    except OSError:
        return ""


def scripts(kind):
    """Our shell or Python scripts: by extension, or by the interpreter on
    the first line of a file without one."""
    found = []
    for path in files_in(SCRIPT_FOLDERS):
        name = os.path.basename(path)
        if name.endswith(".py"):
            is_kind = kind == "python"
        elif name.endswith(".sh"):
            is_kind = kind == "shell"
        elif "." in name:
            is_kind = False
        else:
            line = first_line(path)
            is_kind = bool(re.match(rf"#!.*\b{kind}", line)) or (
                kind == "shell" and bool(re.match(r"#!.*\b(ba)?sh\b", line)))
        if is_kind:
            found.append(path)
    return found


def words_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def for_clang(entry):
    """A compile database entry without the flags only GCC knows."""
    entry = dict(entry)
    words = [w for w in words_of(entry) if not w.startswith(GCC_ONLY)]
    entry.pop("arguments", None)
    entry["command"] = shlex.join(words)
    return entry


def include_folders(entry):
    """The folders the entry's command adds to the include path, as it
    names them."""
    words, folders = words_of(entry), []
    for i, word in enumerate(words):
        for option in INCLUDE_OPTIONS:
            if word == option and i + 1 < len(words):
                folders.append(words[i + 1])
            elif word.startswith(option) and len(word) > len(option):
                folders.append(word[len(option):])
    return folders


def missing_include_folder(entries, ours):
    """(unit, folder) of the first entry of ours whose command names an
    include folder that is not there (a generated header's, not built yet),
    or None."""
    for entry in entries:
        folder = entry.get("directory", ".")
        unit = os.path.relpath(os.path.join(folder, entry["file"]))
        if unit not in ours:
            continue
        for name in include_folders(entry):
            if not os.path.isdir(os.path.join(folder, name)):
                return unit, name
    return None


def dependency_scan(entry):
    """The entry's command, asked for the files it includes (-M) instead of
    an object."""
    words, skip = [], False
    for word in words_of(entry):
        if skip:
            skip = False
        elif word in OUTPUT_OPTIONS:
            skip = True
        elif word not in ("-c", "-MD", "-MMD") and not (word.startswith("-o") and len(word) > 2):
            words.append(word)
    return words + ["-M"]


def parse_dependencies(text, folder):
    """The files of a make rule as -M writes it, absolute."""
    rule = text.replace("\\\n", " ")
    _, _, files = rule.partition(": ")
    words = re.findall(r"(?:\\.|[^\s\\])+", files)
    paths = [re.sub(r"\\(.)", r"\1", w).replace("$$", "$") for w in words]
    return sorted({os.path.normpath(os.path.join(folder, p)) for p in paths})


def above(path, name):
    """The files called name in path's folder and each folder above it, up
    to the top."""
    found, folder = [], os.path.dirname(path)
    while True:
        found.append(os.path.join(folder, name))
        if not folder:
            return found
        folder = os.path.dirname(folder)


@dataclass
class Check:
    """One linter's check of one file: its group in the output, its
    command, and its key (None: not to be remembered)."""

    linter: str
    group: str
    subject: str
    command: list
    key: str = None
    status: int = None
    output: str = ""

    @property
    def stamp(self):
        return f"{self.group}:{self.subject}"

    def run(self):
        done = subprocess.run(self.command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
        self.status = done.returncode
        lines = COLOUR.sub("", done.stdout + done.stderr).splitlines()
        self.output = "\n".join(line for line in lines if not TIDY_NOISE.match(line))
        return self


class Lint:
    def __init__(self, scratch, jobs):
        self.scratch = scratch
        self.jobs = jobs
        self.files = stamps.Files()
        self.store = stamps.Store(os.path.join("build", "stamps", "lint.json"))
        self.used = set()
        with ThreadPoolExecutor(len(PACKAGES)) as pool:
            self.versions = dict(zip(PACKAGES, pool.map(stamps.tool, PACKAGES)))

    def key(self, material):
        return stamps.digest(material)

    def configuration(self, path, name):
        return {p: self.files.digest(p) for p in above(path, name)}

    def dependencies(self, entry):
        """{file: digest} of what the entry's unit includes, remembered while
        none of those files changes; None when the compiler cannot say."""
        folder = entry.get("directory", ".")
        scan = dependency_scan(entry)
        subject = "dependencies:" + stamps.digest([folder, entry.get("file"), scan])
        self.used.add(subject)
        known = self.store.value(subject, "files")
        if known and all(self.files.digest(p) == d for p, d in known.items()):
            return known
        done = subprocess.run(scan, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
        if done.returncode != 0:
            return None
        found = {p: self.files.digest(p) for p in parse_dependencies(done.stdout, folder)}
        self.store.remember(subject, "files", found)
        return found

    def tidy_checks(self, ours, pool):
        """clang-tidy's checks: each unit of ours in the host build, then
        each of the firmware build's others, against a copy of the build's
        database for clang."""
        checks, done = [], set()
        for name, build, extra in BUILDS:
            with open(os.path.join(build, "compile_commands.json")) as f:
                database = [for_clang(e) for e in json.load(f)]
            folder = os.path.join(self.scratch, name)
            os.mkdir(folder)
            with open(os.path.join(folder, "compile_commands.json"), "w") as f:
                json.dump(database, f)
            entries = {}
            for entry in database:
                unit = os.path.relpath(os.path.join(entry.get("directory", "."), entry["file"]))
                if unit in ours and unit not in done:
                    entries.setdefault(unit, []).append(entry)
            done |= set(entries)
            scans = {unit: pool.map(self.dependencies, unit_entries)
                     for unit, unit_entries in entries.items()}
            for unit in sorted(entries):
                found = list(scans[unit])
                key = None
                if all(f is not None for f in found):
                    key = self.key({"linter": "clang-tidy", "unit": unit, "extra": extra,
                                    "entries": entries[unit],
                                    "dependencies": {p: d for f in found for p, d in f.items()},
                                    "configuration": self.configuration(unit, ".clang-tidy"),
                                    "version": self.versions["clang-tidy"]})
                checks.append(Check("clang-tidy", f"clang-tidy, {name} build", unit,
                                    ["clang-tidy", "--quiet", header_filter(), "-p", folder,
                                     *extra, unit], key))
        return checks

    def checks(self, pool):
        code = sources()
        units = [f for f in code if f.endswith(".cpp")]
        headers = {h: self.files.digest(h) for h in code if h.endswith(".h")}
        checks = [Check("clang-format", "clang-format", f,
                        ["clang-format", "--dry-run", "--Werror", f],
                        self.key({"linter": "clang-format", "file": self.files.digest(f),
                                  "configuration": self.configuration(f, ".clang-format"),
                                  "version": self.versions["clang-format"]}))
                  for f in code]
        checks += self.tidy_checks(set(units), pool)
        checks += [Check("cppcheck", "cppcheck", u, ["cppcheck", *CPPCHECK, u],
                         self.key({"linter": "cppcheck", "unit": self.files.digest(u),
                                   "headers": headers, "options": CPPCHECK,
                                   "version": self.versions["cppcheck"]}))
                   for u in units]
        for linter, kind in (("shellcheck", "shell"), ("pyflakes3", "python")):
            checks += [Check(linter, linter.rstrip("3"), s, [linter, s],
                             self.key({"linter": linter, "script": self.files.digest(s),
                                       "configuration": self.configuration(s, ".shellcheckrc"),
                                       "version": self.versions[linter]}))
                       for s in scripts(kind)]
        return checks

    def run(self):
        with ThreadPoolExecutor(self.jobs) as pool:
            checks = self.checks(pool)
            stale = [c for c in checks if not self.store.remembers(c.stamp, c.key)]
            list(pool.map(Check.run, stale))
        for check in checks:
            self.used.add(check.stamp)
            if check.status is None:
                continue
            if check.status == 0 and check.key is not None:
                self.store.remember(check.stamp, check.key)
            else:
                self.store.forget(check.stamp)
        self.store.save(keep=self.used)
        return checks, len(checks) - len(stale)


def report(checks, remembered):
    """Prints the findings by group, or one line; the status."""
    failing = [c for c in checks if c.status not in (None, 0)]
    for group in dict.fromkeys(c.group for c in checks):
        found = [c for c in failing if c.group == group]
        if found:
            print(f"lint: {group}")
            for check in found:
                print(check.output or f"{check.subject}: {check.command[0]} exited "
                                      f"{check.status}")
    if failing:
        sys.stdout.flush()
        print("lint: findings above", file=sys.stderr)
        return 1
    counts = {}
    for check in checks:
        counts[check.linter.rstrip("3")] = counts.get(check.linter.rstrip("3"), 0) + 1
    print(f"lint: no findings in {len(checks)} checks ({remembered} remembered): "
          + ", ".join(f"{linter} {count}" for linter, count in counts.items()))
    return 0


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments not in ([], ["--format"]):
        print(f"lint: takes --format or nothing, not '{' '.join(arguments)}'", file=sys.stderr)
        return 2
    os.chdir(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    if arguments:
        code = sources()
        subprocess.run(["clang-format", "-i", *code], check=True)
        print(f"format: {len(code)} files in the project's layout")
        return 0
    for command, package in PACKAGES.items():
        if shutil.which(command) is None:
            print(f"lint: no {command}; install {package}", file=sys.stderr)
            return 1
    units = {f for f in sources() if f.endswith(".cpp")}
    for _, build, _ in BUILDS:
        database = os.path.join(build, "compile_commands.json")
        if not os.path.isfile(database):
            print(f"lint: no {database}; configure both presets first (make lint does)",
                  file=sys.stderr)
            return 1
        with open(database) as f:
            missing = missing_include_folder(json.load(f), units)
        if missing:
            print(f"lint: {database} compiles {missing[0]} with the headers of {missing[1]}, "
                  f"which are not generated yet; build {build}'s generated_headers first "
                  "(make lint does)", file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix="lint-") as scratch:
        checks, remembered = Lint(scratch, cores()).run()
    return report(checks, remembered)
