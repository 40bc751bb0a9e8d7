"""mutation-run: changes the code one line at a time, rebuilds, runs the host
and emulator suites, and says whether they noticed.

    tools/mutation-run MUTANTS [--only ID ...] [--out DIR] [--jobs N]

In a tree whose build folders are not configured yet (a fresh clone), it
configures build/host, build/host-asan, build/firmware and
build/firmware-debug first. A wrong
argument or mutants file exits 2; a tree that does not configure or build,
or uncommitted changes in the files to mutate, exit 1.

MUTANTS holds one JSON object per line (blank lines and lines starting with #
are skipped):

    {"id": "U19", "file": "src/console/uart.cpp",
     "line": "usart_sr_txe) == 0", "old": "== 0", "new": "!= 0"}

"line" is text that exactly one line of the file contains: the line to
mutate. With "after", it is the first line containing "line" below the first
line containing "after", for text that recurs. Then one of: "old" and "new",
a change within that line ("old" defaults to "line"); "delete": true, the
line goes; "swap": true, the line trades places with the next one. An
optional "what" says what the mutant means.

Each mutant is applied, built (host, host-asan, firmware with its test
images, firmware-debug) and run with ctest's three presets; then the file is restored with
git checkout. Results go to DIR (default build/mutation): one log per mutant
and results.json; the table is printed as the run goes. Lint is not run: it
checks form, not behaviour.

A mutant is
  killed          some test failed,
  survived        every test passed,
  no-build        it did not compile or link,
  hung            a test ran into a time limit (ctest's, or the harness's
                  own wait for the core); it counts as killed too.
Beside the verdict stands whether the flash image (firmware.bin) is byte for
byte the unmutated one: a survivor whose image is unchanged cannot change
what the firmware does on any board, though another image built from the
same sources (a test image, a program that defines a handler) still may.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

from firmware_tools import summary as help_summary
from firmware_tools.arguments import Parser, counted
from firmware_tools.inputs import read_bounded

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILDS = [
    ["cmake", "--build", "--preset", "host"],
    ["cmake", "--build", "--preset", "host-asan"],
    ["cmake", "--build", "--preset", "firmware", "--target", "all", "test_images"],
    ["cmake", "--build", "--preset", "firmware-debug"],
]
SUITES = ("host", "host-asan", "firmware")
# The builds the suites need, configured when they are not yet.
PRESETS = (*SUITES, "firmware-debug")
# The folder each preset builds in (CMakePresets.json's binaryDir).
BUILD_ROOT = os.path.join(ROOT, "build")
IMAGE = os.path.join(ROOT, "build", "firmware", "firmware.bin")
# Hundreds of times the tree's own mutants file; a bound, so that a device
# or a huge file named for one is refused at once.
LARGEST_MUTANTS = 16 * 2**20
# The heading unittest gives each failure: FAIL: test_name (module.Class.test_name).
UNITTEST_FAILURE = re.compile(r"^(FAIL|ERROR): (\w+) \(([\w.]+)\)", re.M)
HARNESS_TIMEOUT = re.compile(r"did not finish within|timed out after|TimeoutExpired|"
                             r"did not reach main's idle loop within")


class MutantError(ValueError):
    pass


class TreeError(RuntimeError):
    """The unmutated tree does not configure or build: exit 1."""


def configure(log):
    """Configures each build folder the suites need that is not configured
    yet; the presets choose the generator."""
    for preset in PRESETS:
        if os.path.isfile(os.path.join(BUILD_ROOT, preset, "CMakeCache.txt")):
            continue
        log.write(f"# build/{preset} is not configured yet\n")
        log.flush()
        if run(["cmake", "--preset", preset], log).returncode != 0:
            raise TreeError(f"configuring build/{preset} failed; see {log.name}")


def baseline(log):
    """Configures what is missing and builds the unmutated tree."""
    configure(log)
    for build in BUILDS:
        if run(build, log).returncode != 0:
            raise TreeError(f"the unmutated tree does not build ({' '.join(build)} failed); "
                            f"see {log.name}")


def load_mutants(path):
    mutants = []
    raw = read_bounded(path, LARGEST_MUTANTS, MutantError, "a mutants file",
                       f"no mutants file at {path}",
                       f"{path} is larger than {LARGEST_MUTANTS // 2**20} MiB; it is no mutants "
                       "file")
    try:
        lines = raw.decode("utf-8").splitlines()
    except UnicodeDecodeError as e:
        raise MutantError(f"cannot read {path}: {e}") from None
    for number, text in enumerate(lines, 1):
        text = text.strip()
        if not text or text.startswith("#"):
            continue
        try:
            mutant = json.loads(text)
        except json.JSONDecodeError as e:
            raise MutantError(f"{path}:{number}: {e}") from None
        if not isinstance(mutant, dict):
            raise MutantError(f"{path}:{number}: not a JSON object")
        for key in ("id", "file", "line"):
            if key not in mutant:
                raise MutantError(f"{path}:{number}: no {key!r}")
        mutants.append(mutant)
    ids = [m["id"] for m in mutants]
    if len(ids) != len(set(ids)):
        raise MutantError(f"{path}: an id appears twice")
    return mutants


def mutated(text, mutant):
    """(line number, new file text) for one mutant of text."""
    lines = text.splitlines(keepends=True)
    hits = [i for i, line in enumerate(lines) if mutant["line"] in line]
    if "after" in mutant:
        anchors = [i for i, line in enumerate(lines) if mutant["after"] in line]
        hits = [i for i in hits if anchors and i > anchors[0]][:1]
    if len(hits) != 1:
        raise MutantError(f"{mutant['id']}: {len(hits)} lines of {mutant['file']} contain "
                          f"{mutant['line']!r}; one must")
    i = hits[0]
    if mutant.get("delete"):
        del lines[i]
    elif mutant.get("swap"):
        if i + 1 >= len(lines):
            raise MutantError(f"{mutant['id']}: no line after line {i + 1} to swap with")
        lines[i], lines[i + 1] = lines[i + 1], lines[i]
    else:
        old = mutant.get("old", mutant["line"])
        if lines[i].count(old) != 1:
            raise MutantError(f"{mutant['id']}: {old!r} is not once on line {i + 1}")
        lines[i] = lines[i].replace(old, mutant["new"])
    return i + 1, "".join(lines)


def describe(mutant):
    if mutant.get("delete"):
        return "delete the line"
    if mutant.get("swap"):
        return "swap with the next line"
    return f"{mutant.get('old', mutant['line'])!r} -> {mutant['new']!r}"


def run(args, log, timeout=None, env=None):
    started = time.monotonic()
    result = subprocess.run(args, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=timeout, env=env)
    log.write(f"$ {' '.join(args)}  [{time.monotonic() - started:.1f} s, "
              f"exit {result.returncode}]\n{result.stdout}\n")
    return result


def image_digest():
    try:
        with open(IMAGE, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def failures_of(junit_path):
    """[(test, seconds, detail)] for every failed test of one ctest run."""
    failed = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        if case.get("status") == "run":
            continue
        out = case.findtext("system-out") or ""
        failure = case.find("failure")
        message = failure.get("message", "") if failure is not None else case.get("status", "")
        seen = []
        for kind, name, where in UNITTEST_FAILURE.findall(out):
            parts = where.split(".")
            test = f"{parts[-2] if parts[-1] == name else parts[-1]}.{name} {kind}"
            if test not in seen:
                seen.append(test)
        # ctest stops a test at its TIMEOUT before unittest can sum up.
        stopped = case.get("name", "").startswith("test_") and "\nRan " not in out
        if stopped:
            seen.append("stopped by ctest's TIMEOUT")
        timed_out = ("timeout" in message.lower() or stopped
                     or bool(HARNESS_TIMEOUT.search(out)))
        detail = ", ".join(seen)
        failed.append({"test": case.get("name"), "seconds": float(case.get("time", 0)),
                       "detail": detail, "timed_out": timed_out})
    return failed


def try_mutant(mutant, out_dir, jobs, baseline):
    path = os.path.join(ROOT, mutant["file"])
    with open(path) as f:
        original = f.read()
    line, text = mutated(original, mutant)
    record = {"id": mutant["id"], "file": mutant["file"], "line": line,
              "change": describe(mutant), "what": mutant.get("what", "")}
    log_path = os.path.join(out_dir, f"{mutant['id']}.log")
    started = time.monotonic()
    with open(log_path, "w") as log:
        try:
            with open(path, "w") as f:
                f.write(text)
            subprocess.run(["git", "diff", "--", mutant["file"]], cwd=ROOT, stdout=log,
                           check=True)
            log.flush()
            for build in BUILDS:
                if run(build, log).returncode != 0:
                    record.update(verdict="no-build", failed=[], image_same=None)
                    return record
            record["image_same"] = image_digest() == baseline
            failed = []
            for suite in SUITES:
                junit = os.path.join(out_dir, f"{mutant['id']}.{suite}.xml")
                run(["ctest", "--no-tests=error", "--preset", suite, "-j", str(jobs), "--output-junit", junit], log)
                for failure in failures_of(junit):
                    failure["suite"] = suite
                    failed.append(failure)
            record["failed"] = failed
            if not failed:
                record["verdict"] = "survived"
            elif any(f["timed_out"] for f in failed):
                record["verdict"] = "hung"
            else:
                record["verdict"] = "killed"
            return record
        finally:
            subprocess.run(["git", "checkout", "--", mutant["file"]], cwd=ROOT, check=True)
            record["seconds"] = round(time.monotonic() - started, 1)
            log.write(f"\n== {record.get('verdict')} in {record['seconds']} s\n")


def summary(record):
    failed = record.get("failed") or []
    killers = "; ".join(f"{f['suite']}:{f['test']}" + (f" ({f['detail']})" if f["detail"] else "")
                        + (f" [timed out, {f['seconds']:.0f} s]" if f["timed_out"] else "")
                        for f in failed)
    same = {True: "image unchanged", False: "", None: ""}[record.get("image_same")]
    return (f"{record['id']:5} {record['file']}:{record['line']}  {record['change']}\n"
            f"      {record['verdict']} in {record['seconds']} s  {same}  {killers}")


def out_folder(path):
    """The results folder: one that exists, or one this tool may make, under
    the tree's build/."""
    if os.path.isdir(path):
        return path
    builds = os.path.realpath(BUILD_ROOT)
    if os.path.commonpath([builds, os.path.realpath(path)]) != builds:
        raise MutantError(f"will not create {path}: a folder mutation-run makes lies under "
                          f"{BUILD_ROOT}")
    if os.path.exists(path):
        raise MutantError(f"{path} is not a folder")
    return path


def main(argv=None):
    parser = Parser(prog="mutation-run", description=help_summary(__doc__))
    parser.add_argument("mutants")
    parser.add_argument("--only", nargs="*", default=None, help="ids to run")
    parser.add_argument("--out", default=os.path.join(BUILD_ROOT, "mutation"),
                        help="the results folder (created only under the tree's build/)")
    parser.add_argument("--jobs", type=counted(1, 1024), default=4,
                        help="ctest's parallel tests")
    args = parser.parse_args(argv)

    try:
        out = out_folder(args.out)
        mutants = load_mutants(args.mutants)
        if args.only is not None:
            unknown = set(args.only) - {m["id"] for m in mutants}
            if unknown:
                raise MutantError(f"no such mutants: {', '.join(sorted(unknown))}")
            mutants = [m for m in mutants if m["id"] in args.only]
        for mutant in mutants:
            try:
                with open(os.path.join(ROOT, mutant["file"]), encoding="utf-8") as f:
                    mutated(f.read(), mutant)
            except (OSError, UnicodeDecodeError) as e:
                raise MutantError(f"{mutant['id']}: cannot read {mutant['file']}: {e}") from None
    except MutantError as e:
        print(f"mutation-run: {e}", file=sys.stderr)
        return 2
    files = sorted({m["file"] for m in mutants})
    try:
        dirty = subprocess.run(["git", "status", "--porcelain", "--", *files], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        # Each mutant is undone with git checkout: without git, nothing is tried.
        print(f"mutation-run: {ROOT} is not a git checkout (or git is missing)", file=sys.stderr)
        return 1
    if dirty:
        changed = ", ".join(line[3:] for line in dirty.splitlines())
        print(f"mutation-run: uncommitted changes in the files to mutate: {changed}",
              file=sys.stderr)
        return 1

    os.makedirs(out, exist_ok=True)
    try:
        with open(os.path.join(out, "baseline.log"), "w") as log:
            baseline(log)
    except TreeError as e:
        print(f"mutation-run: {e}", file=sys.stderr)
        return 1
    digest = image_digest()

    results_path = os.path.join(out, "results.json")
    results = {}
    if os.path.exists(results_path):
        with open(results_path) as f:
            results = {r["id"]: r for r in json.load(f)}
    try:
        for mutant in mutants:
            record = try_mutant(mutant, out, args.jobs, digest)
            results[record["id"]] = record
            print(summary(record), flush=True)
            with open(results_path, "w") as f:
                json.dump(list(results.values()), f, indent=1)
    finally:
        # Leave the build matching the unmutated tree.
        with open(os.path.join(out, "baseline.log"), "a") as log:
            for build in BUILDS:
                run(build, log)

    counts = {}
    for record in results.values():
        counts[record["verdict"]] = counts.get(record["verdict"], 0) + 1
    print(", ".join(f"{n} {verdict}" for verdict, n in sorted(counts.items())))
    return 0
