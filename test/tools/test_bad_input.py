"""Every command's answer to bad input, without booting anything: one line
naming the problem and exit 2 for what the user named or set (an argument, a
path, a file's content), exit 1 for what fails around it (a full disk, a
tree that does not configure); no traceback, no file half-written, no folder
made. Crafted ELF files stand in for images: each is refused before QEMU
would start."""

import glob
import itertools
import json
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

from firmware_tools import arguments, output
from firmware_tools.make_environment import own_make
from firmware_tools.program import PRECISIONS

SOURCE_DIR = os.environ["SOURCE_DIR"]
TOOLS = os.path.join(SOURCE_DIR, "tools")
MAIN = os.path.join(SOURCE_DIR, "src", "app", "main.cpp")
# Every command that boots an image, with what it needs besides the image.
BOOTING = {"run-emulator": [], "debug-emulator": [], "draw-network": ["--output", "OUT"],
           "bench": ["--picolibc"]}


def command(name, *args, env=None, limits=(), cwd=None, environment=None):
    """Runs tools/NAME as a user would; limits: [(resource, soft and hard
    limit)] set in the child first. env adds to this process's environment;
    environment, if given, is the child's whole environment."""
    def child():
        for kind, limit in limits:
            resource.setrlimit(kind, (limit, limit))

    return subprocess.run([os.path.join(TOOLS, name), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, cwd=cwd,
                          env=environment or dict(os.environ, **(env or {})), preexec_fn=child)


def booting(tool, image, tmp, *more):
    """The command line of a booting tool on an image, its outputs in tmp:
    more options first, as debug-emulator takes what follows the image for
    gdb."""
    return [*more, *[a.replace("OUT", os.path.join(tmp, "net")) for a in BOOTING[tool]], image]


class OneLine(unittest.TestCase):
    def assert_refused(self, run, status, message):
        """Exactly one line on stderr, nothing on stdout, and the status."""
        self.assertEqual((run.returncode, run.stderr, run.stdout), (status, message + "\n", ""))


# --- crafted images ----------------------------------------------------------

HEADER = struct.Struct("<16sHHIIIIIHHHHHH")
SECTION = struct.Struct("<IIIIIIIIII")
SHT_PROGBITS, SHT_STRTAB = 1, 3
SHF_ALLOC_EXEC = 0x6
CODE = bytes(16)


def crafted():
    """(bytes, layout) of a minimal 32-bit little-endian ARM ELF: the header,
    16 bytes of .text at 0x08000000, the section names, then the table of
    three section headers (null, .text, .shstrtab). layout gives the
    offsets the cases patch."""
    names = b"\0.text\0.shstrtab\0"
    text_at = HEADER.size
    names_at = text_at + len(CODE)
    table_at = names_at + len(names)
    sections = [SECTION.pack(*[0] * 10),
                SECTION.pack(1, SHT_PROGBITS, SHF_ALLOC_EXEC, 0x08000000, text_at, len(CODE),
                             0, 0, 2, 0),
                SECTION.pack(7, SHT_STRTAB, 0, 0, names_at, len(names), 0, 0, 1, 0)]
    ident = b"\x7fELF\x01\x01\x01" + bytes(9)
    header = HEADER.pack(ident, 2, 40, 1, 0x08000001, 0, table_at, 0x05000000, HEADER.size,
                         0, 0, SECTION.size, len(sections), 2)
    data = header + CODE + names + b"".join(sections)
    return data, {"size": len(data), "table": table_at, "text": text_at}


def patched(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


class CraftedImages(OneLine):
    """Each malformed image is one line and exit 2 from every command that
    boots one, with nothing slurped: the children run under a 1 GiB address
    space limit, and one image is a sparse 3 GB file."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base, at = crafted()
        size, table = at["size"], at["table"]
        # e_shnum and e_shstrndx sit in the header's last two half-words;
        # a section header's sh_size is its sixth word.
        shnum_at, shstrndx_at = HEADER.size - 4, HEADER.size - 2
        text_size_at = table + SECTION.size + 20
        cut = size - 10
        cases = {
            "truncated": (base[:cut], "{} is cut short: its table of 3 section headers ends "
                          f"at byte {size:,}, past its {cut:,} bytes"),
            "bad e_shstrndx": (patched(base, shstrndx_at, "<H", 7),
                               "{}: its section names are in section 7, of 3 sections"),
            "e_shnum 0xFFFF": (patched(base, shnum_at, "<H", 0xFFFF),
                               "{} is cut short: its table of 65,535 section headers ends at "
                               f"byte {table + 0xFFFF * SECTION.size:,}, past its {size:,} bytes"),
            "section size 0xFFFFFFF0": (
                patched(base, text_size_at, "<I", 0xFFFFFFF0),
                f"{{}} is cut short: section 1 (.text, 4,294,967,280 bytes at offset "
                f"{at['text']}) ends at byte {at['text'] + 0xFFFFFFF0:,}, past its {size:,} bytes"),
        }
        cls.cases = {}
        for what, (data, message) in cases.items():
            path = os.path.join(cls.tmp.name, what.replace(" ", "_") + ".elf")
            with open(path, "wb") as f:
                f.write(data)
            cls.cases[what] = (path, message.format(path))
        huge = os.path.join(cls.tmp.name, "huge.elf")
        with open(huge, "wb") as f:
            f.write(base)
            f.truncate(3 * 2**30)
        cls.cases["a sparse 3 GB file"] = (
            huge, f"{huge} is 3,221,225,472 bytes; no image for this chip is larger than 64 MiB")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_crafted_image_is_refused_only_for_what_it_lacks(self):
        # Unpatched, it passes every check of its structure: what the
        # commands miss in it is the program.
        base, _ = crafted()
        lacks = {"run-emulator": "has no symbol main", "debug-emulator": "has no symbol main",
                 "draw-network": "has no debug information for train_x_eg1",
                 "bench": "has no debug information for train_x_eg1"}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "crafted.elf")
            with open(path, "wb") as f:
                f.write(base)
            for tool, message in lacks.items():
                with self.subTest(tool=tool):
                    run = command(tool, *booting(tool, path, tmp))
                    self.assert_refused(run, 2, f"{tool}: {path} {message}")

    def test_each_booting_command_refuses_each_in_one_line(self):
        # With OpenBLAS where there is one, at each thread count of
        # UnderAMemoryLimit.
        environments = ([with_openblas(n) for n in UnderAMemoryLimit.THREADS] if OPENBLAS
                        else [None])
        for what, (path, message) in self.cases.items():
            for tool, environment in itertools.product(BOOTING, environments):
                threads = (environment or os.environ).get("OPENBLAS_NUM_THREADS")
                with self.subTest(what, tool=tool, threads=threads), \
                        tempfile.TemporaryDirectory() as tmp:
                    run = command(tool, *booting(tool, path, tmp), environment=environment,
                                  limits=[(resource.RLIMIT_AS, 2**30)])
                    self.assert_refused(run, 2, f"{tool}: {message}")
                    self.assertEqual(os.listdir(tmp), [], "wrote something all the same")


# --- what fails around a command: memory, Ctrl-C, the system -------------------------

FIXTURES = os.path.join(SOURCE_DIR, "test", "tools", "fixtures")
TORCH_MODEL = os.path.join(FIXTURES, "torch_linear_sigmoid.onnx")
TORCH_DATA = os.path.join(FIXTURES, "torch_linear_sigmoid.csv")
# Debian's OpenBLAS, as a fresh Debian installs it with python3-numpy (through
# python3-sklearn's python3-pythran and libopenblas-dev), wherever the
# machine's alternatives point libblas.so.3.
OPENBLAS = sorted(glob.glob("/usr/lib/*/openblas-pthread/libblas.so.3"))


def with_openblas(threads):
    """An environment in which numpy loads Debian's OpenBLAS, with threads
    in OPENBLAS_NUM_THREADS (None: none set, a thread for every core)."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(OPENBLAS[0]))
    env.pop("OPENBLAS_NUM_THREADS", None)
    if threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(threads)
    return env


def in_a_terminal(args, env=None, cwd=None):
    """A command started in a pseudo-terminal, as a person starts it."""
    import pexpect

    return pexpect.spawn(args[0], args[1:], encoding="utf-8", timeout=30, cwd=cwd,
                         env=dict(env or os.environ, TERM="dumb"))


def interrupted(session, after):
    """Waits for the text after, presses Ctrl-C, and returns (what the
    command said then, without the terminal's echo of the key; its exit
    status)."""
    import pexpect

    try:
        session.expect_exact(after)
        session.sendintr()
        session.expect(pexpect.EOF)
    finally:
        session.close(force=True)
    return session.before.replace("^C", "").strip(), session.exitstatus


def shadowing(folder, package, body):
    """Puts a package of that name in folder, whose import runs body; folder
    then goes first on PYTHONPATH."""
    os.makedirs(os.path.join(folder, package))
    with open(os.path.join(folder, package, "__init__.py"), "w") as f:
        f.write(textwrap.dedent(body))
    return dict(os.environ, PYTHONPATH=f"{folder}:{os.environ.get('PYTHONPATH', '')}")


def as_a_command(folder, name, main):
    """The command line of a command named name, started as tools/ starts
    each, whose module (in folder) has main as its main()."""
    with open(os.path.join(folder, f"{name.replace('-', '_')}.py"), "w") as f:
        f.write(textwrap.dedent(main))
    start = (f"import sys; sys.path[:0] = [{TOOLS!r}, {folder!r}]; "
             "from firmware_tools.arguments import command; "
             f"command({name!r}, {name.replace('-', '_')!r})")
    return [sys.executable, "-c", start]


@unittest.skipUnless(OPENBLAS, "no OpenBLAS (Debian's libopenblas0-pthread)")
class UnderAMemoryLimit(OneLine):
    """Under a 1 GiB address space with OpenBLAS, whose threads each reserve
    a buffer and retry for ever when they get none, every command still
    ends on its own answer, however many threads the environment asks for."""

    THREADS = (None, 2, 64)

    def limited(self, tool, args, env, limit=2**30):
        """tools/TOOL run as a user runs it under ulimit -v, in env alone."""
        try:
            return subprocess.run([os.path.join(TOOLS, tool), *args], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60, env=env,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                        (limit, limit)))
        except subprocess.TimeoutExpired:
            self.fail(f"{tool} never ended")

    def test_numpy_loads_openblas_here(self):
        # Else the cases below would prove nothing of OpenBLAS.
        run = subprocess.run([sys.executable, "-c", "import numpy, threadpoolctl; print("
                              "[i['internal_api'] for i in threadpoolctl.threadpool_info()])"],
                             env=with_openblas(None), capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout, "['openblas']\n", run.stderr)

    def test_each_command_ends_on_its_own_answer(self):
        with tempfile.TemporaryDirectory() as tmp:
            cut = os.path.join(tmp, "truncated.elf")
            with open(cut, "wb") as f:
                f.write(crafted()[0][:-10])
            cases = [
                ("bench", ["--picolibc", cut], 2, f"bench: {cut} is cut short"),
                ("import-network", [cut], 2, f"import-network: {cut} is no ONNX model"),
                ("import-network", [TORCH_MODEL, "--data", TORCH_DATA], 0, ""),
                ("train-network", ["--hidden", "3", "--model", f"{tmp}/m.onnx", "--test-data",
                                   f"{tmp}/t.csv", "--train-data", f"{tmp}/r.csv"], 0, ""),
            ]
            for threads in self.THREADS:
                for tool, args, status, said in cases:
                    with self.subTest(tool=tool, args=args, threads=threads):
                        run = self.limited(tool, args, with_openblas(threads))
                        self.assertEqual(run.returncode, status, run.stderr)
                        if status:
                            self.assertTrue(run.stderr.startswith(said), run.stderr)
                            self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                        else:
                            self.assertNotIn("Traceback", run.stderr)

    def test_memory_running_out_is_one_line_and_exit_1(self):
        # Here numpy's shared objects fail to map at 40 MiB, onnx's at 80,
        # and Python's own objects run out at 120: wherever it runs out, one
        # line, naming what could not load or the limit. (Near 60 MiB the
        # interpreter itself may fail inside an import, past any command's
        # help.)
        with tempfile.TemporaryDirectory() as tmp:
            model = os.path.join(tmp, "model.onnx")
            shutil.copy(TORCH_MODEL, model)
            for mib in (40, 80, 120):
                with self.subTest(mib=mib):
                    run = self.limited("import-network", [model], with_openblas(None),
                                       mib * 2**20)
                    self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
                    self.assertRegex(
                        run.stderr,
                        r"^import-network: (out of memory \(the address space is limited to "
                        rf"{mib} MiB\)|cannot load (numpy|onnx) \(Debian's python3-(numpy|onnx)\)"
                        r": [^\n]*failed to map segment from shared object)\n$")


class CannotLoad(OneLine):
    def test_a_package_that_does_not_load_is_named_with_its_debian_package(self):
        # As a half-installed numpy fails: one of its own modules missing.
        with tempfile.TemporaryDirectory() as tmp:
            env = shadowing(tmp, "numpy", "import numpy._multiarray_umath\n")
            run = command("import-network", TORCH_MODEL, env=env)
            self.assert_refused(run, 1, "import-network: cannot load numpy (Debian's "
                                        "python3-numpy): No module named 'numpy._multiarray_umath'")

    def test_a_command_loads_no_package_it_does_not_use(self):
        # bench refuses an image before it measures a trained program, the
        # only part of it that needs numpy and onnx.
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "x.elf")
            with open(image, "wb") as f:
                f.write(b"not an image\n")
            env = shadowing(tmp, "numpy", "raise ImportError('numpy was loaded')\n")
            shadowing(tmp, "onnx", "raise ImportError('onnx was loaded')\n")
            for tool, args, message in (
                    ("bench", ["--picolibc", image], f"{image} is not a 32-bit ARM ELF image"),
                    ("run-emulator", [image], f"{image} is not a 32-bit ARM ELF image"),
                    ("draw-network", [image, "--output", f"{tmp}/net"],
                     f"{image} is not a 32-bit ARM ELF image"),
                    ("image-of", ["--build", tmp, "shipped", "double"],
                     f"no manifest at {tmp}/manifest.json")):
                with self.subTest(tool=tool):
                    self.assert_refused(command(tool, *args, env=env), 2, f"{tool}: {message}")
            # calibrate-program, which every int8 build runs where only
            # numpy is installed, loads no onnx.
            only_onnx = os.path.join(tmp, "only-onnx")
            self.assert_refused(command("calibrate-program", image, f"{tmp}/s.h",
                                        env=shadowing(only_onnx, "onnx",
                                                      "raise ImportError('onnx was loaded')\n")),
                                2, f"calibrate-program: {image} is not a 32-bit ARM ELF image")
            # Nor does generate-program for a network of sizes and a seed.
            sizes = os.path.join(tmp, "sizes.json")
            with open(sizes, "w") as f:
                f.write('{"features": 2, "hidden": 3, "examples": 3, "seed": 1}\n')
            out = os.path.join(tmp, "program")
            os.mkdir(out)
            run = command("generate-program", sizes, out, env=env)
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            self.assertEqual(os.listdir(out), ["main.cpp"])

    def test_a_module_of_the_tools_that_does_not_load_is_their_fault_and_shown(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = subprocess.run(as_a_command(tmp, "broken", "import firmware_tools.no_such\n"),
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertIn("Traceback", run.stderr)
            self.assertTrue(run.stderr.endswith(
                "ModuleNotFoundError: No module named 'firmware_tools.no_such'\n"), run.stderr)


def unwritable_folder(test):
    """A folder this process may not make a file in, and the system's words
    for it: a read-only folder of its own, or /sys where root passes over
    modes."""
    if os.geteuid() != 0:
        tmp = tempfile.TemporaryDirectory()
        test.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o555)
        test.addCleanup(os.chmod, tmp.name, 0o755)
        folder = tmp.name
    else:
        folder = "/sys"
    try:
        os.close(os.open(os.path.join(folder, "probe"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except OSError as e:
        return folder, e.strerror
    os.remove(os.path.join(folder, "probe"))
    test.skipTest(f"{folder} can be written here")


class SystemRefusals(OneLine):
    """A folder the system will not let a command write: one line naming the
    file, exit 1."""

    def test_each_writing_command_names_the_file_it_could_not_write(self):
        folder, why = unwritable_folder(self)
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("resize-network", ["--features", "2", "--hidden", "3", "--examples", "3", MAIN,
                                    f"{folder}/main.cpp"], f"{folder}/main.cpp"),
                ("train-network", ["--hidden", "3", "--model", f"{folder}/m.onnx", "--test-data",
                                   f"{tmp}/t.csv", "--train-data", f"{tmp}/r.csv"],
                 f"{folder}/m.onnx"),
            ]
            for tool, args, path in cases:
                with self.subTest(tool=tool):
                    run = command(tool, *args)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertTrue(run.stderr.endswith(f"{tool}: could not write {path}: "
                                                        f"{why}\n"), run.stderr)
                    self.assertNotIn("Traceback", run.stderr)
                    self.assertEqual(os.listdir(tmp), [])

    def test_any_other_file_the_system_refuses_is_one_line_naming_it(self):
        folder, why = unwritable_folder(self)
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(folder, "out\nput")
            run = subprocess.run(as_a_command(tmp, "writer", f"""\
                def main():
                    open({target!r}, "w")
                """), capture_output=True, text=True, timeout=60)
            self.assert_refused(run, 1, f"writer: {folder}/out\\nput: {why}")


    def test_an_output_refusal_that_reaches_the_entry_keeps_its_status(self):
        # A missing folder is the user's (2), a write that fails the system's (1).
        folder, why = unwritable_folder(self)
        with tempfile.TemporaryDirectory() as tmp:
            for target, status, message in (
                    (f"{tmp}/no/such/out", 2, f"no folder {tmp}/no/such for {tmp}/no/such/out"),
                    (f"{folder}/out", 1, f"could not write {folder}/out: {why}")):
                with self.subTest(target=target):
                    run = subprocess.run(as_a_command(tmp, "writer", f"""\
                        from firmware_tools import output

                        def main():
                            output.write({target!r}, "text")
                        """), capture_output=True, text=True, timeout=60)
                    self.assert_refused(run, status, f"writer: {message}")


class CtrlC(OneLine):
    """Ctrl-C, pressed in a terminal: one line, "interrupted", exit 1, and
    nothing half-written, whenever it comes."""

    def test_during_the_imports_of_each_command(self):
        # Each waits in the first package beyond Python that it loads.
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "x.elf")
            with open(image, "wb") as f:
                f.write(crafted()[0])
            cases = [("run-emulator", [image], "elftools"),
                     ("debug-emulator", [image], "elftools"),
                     ("draw-network", [image, "--output", f"{tmp}/net"], "elftools"),
                     ("bench", ["--picolibc", image], "elftools"),
                     ("import-network", [TORCH_MODEL], "numpy"),
                     ("prepare-model", ["--build", f"{tmp}/build"], "numpy"),
                     ("generate-program", [f"{tmp}/trained.json", tmp], "numpy"),
                     ("train-network", ["--hidden", "3", *[f"{tmp}/{n}" for n in ("m", "t", "r")]],
                      "numpy")]
            # A trained network's description: generate-program's numpy.
            with open(os.path.join(tmp, "trained.json"), "w") as f:
                f.write('{"name": "m"}\n')
            for tool, args, package in cases:
                with self.subTest(tool=tool), tempfile.TemporaryDirectory() as shadow:
                    env = shadowing(shadow, package, f"""\
                        print("loading {package}", flush=True)
                        import time
                        time.sleep(60)
                        """)
                    env.update(MODEL=TORCH_MODEL, DATA=TORCH_DATA)
                    said, status = interrupted(
                        in_a_terminal([os.path.join(TOOLS, tool), *args], env=env),
                        f"loading {package}")
                    self.assertEqual((said, status), (f"{tool}: interrupted", 1))
            self.assertEqual(sorted(os.listdir(tmp)), ["trained.json", "x.elf"])

    def test_during_a_write_leaves_the_old_file_and_no_temporary_one(self):
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as code:
            out = os.path.join(tmp, "net.dot")
            for old in ("the old file\n", None):
                with self.subTest(old=old):
                    if old is not None:
                        with open(out, "w") as f:
                            f.write(old)
                    said, status = interrupted(in_a_terminal(as_a_command(code, "writer", f"""\
                        import os, time
                        from firmware_tools import output

                        def main():
                            with output.replacing({out!r}) as (folder, name):
                                with open(os.path.join(folder, name), "w") as f:
                                    f.write("half of the new")
                                    f.flush()
                                    print("halfway", flush=True)
                                    time.sleep(60)
                                    f.write(" file\\n")
                        """)), "halfway")
                    self.assertEqual((said, status), ("writer: interrupted", 1))
                    self.assertEqual(os.listdir(tmp), [] if old is None else ["net.dot"])
                    if old is not None:
                        with open(out) as f:
                            self.assertEqual(f.read(), old)
                        os.remove(out)


# --- arguments ------------------------------------------------------------------

class TimeLimits(OneLine):
    REFUSED = ["0", "-1", "-0.5", "inf", "-inf", "nan", "1e309", "1e18", "86400.5", "1_0",
               " 5", "abc", ""]

    def test_every_booting_command_refuses_what_is_no_time_limit(self):
        for tool in BOOTING:
            for text in self.REFUSED:
                with self.subTest(tool=tool, timeout=text), tempfile.TemporaryDirectory() as tmp:
                    run = command(tool, *booting(tool, "/nonexistent.elf", tmp,
                                                 f"--timeout={text}"))
                    self.assert_refused(run, 2, f"{tool}: argument --timeout: takes seconds "
                                                f"above 0 and at most 86,400, not {text!r}")

    def test_a_day_and_anything_above_zero_up_to_it_is_a_time_limit(self):
        for text, value in (("86400", 86400.0), ("0.001", 0.001), ("20", 20.0),
                            ("1e-3", 0.001), (".5", 0.5)):
            self.assertEqual(arguments.seconds(text), value)


class Arguments(OneLine):
    def test_a_wrong_argument_is_one_line_naming_it(self):
        cases = [
            ("run-emulator", ["--bogus", "x.elf"], "run-emulator: unrecognized arguments: --bogus"),
            ("bench", [], "bench: takes --manifest MANIFEST, or --picolibc IMAGE"),
            ("bench", ["--picolibc", "x.elf", "--fit"],
             "bench: --fit links in the build of --manifest MANIFEST"),
            # A bench of trained programs alone measures nothing else: an
            # option of the rest is refused, not ignored.
            ("bench", ["--manifest", "m.json", "--trained-only"],
             "bench: --trained-only measures the programs of --trained PROGRAM"),
            ("bench", ["--manifest", "m.json", "--trained", "p", "--trained-only", "--fit"],
             "bench: --trained-only measures the trained programs alone, so --fit has "
             "nothing to work on"),
            ("bench", ["--manifest", "m.json", "--trained", "p", "--trained-only", "--figures",
                       "f.json"],
             "bench: --trained-only measures the trained programs alone, so --figures has "
             "nothing to work on"),
            ("bench", ["--manifest", "m.json", "--trained", "p", "--trained-only", "--plot",
                       "b.png"],
             "bench: --trained-only measures the trained programs alone, so --plot has "
             "nothing to work on"),
            ("bench", ["--picolibc", "x.elf", "--manifest", "m.json", "--trained", "p",
                       "--trained-only"],
             "bench: --trained-only measures the trained programs alone, so --picolibc has "
             "nothing to work on"),
            ("bench", ["--manifest", "m.json", "--started-at", "1767225600"],
             "bench: --started-at times a run of --trained-only"),
            ("bench", ["--manifest", "m.json", "--trained", "p", "--trained-only",
                       "--started-at", "%s.%N"],
             "bench: argument --started-at: takes seconds since 1970 (date +%s.%N), not "
             "'%s.%N'"),
            ("prepare-model", ["--some-precisions", "--precision", "int8"],
             "prepare-model: --some-precisions checks every precision; --precision names one"),
            ("image-of", [], "image-of: takes PROGRAM [PRECISION], or --group GROUP"),
            ("image-of", ["--group", "bench", "shipped"],
             "image-of: takes PROGRAM [PRECISION], or --group GROUP"),
            ("bench", ["--picolibc", "x.elf", "--jobs", "0"],
             "bench: argument --jobs: takes a whole number from 1 to 4,096, not 0"),
            ("bench", ["--picolibc", "x.elf", "--jobs", "4097"],
             "bench: argument --jobs: takes a whole number from 1 to 4,096, not 4097"),
            ("draw-network", ["x.elf", "--max-nodes", "0"],
             "draw-network: argument --max-nodes: takes a whole number from 1 to 10,000, not 0"),
            ("draw-network", ["x.elf", "--max-nodes=-3"],
             "draw-network: argument --max-nodes: takes a whole number from 1 to 10,000, not -3"),
            ("draw-network", ["x.elf", "--max-edges", "0"],
             "draw-network: argument --max-edges: takes a whole number from 1 to 10,000, not 0"),
            ("draw-network", ["x.elf", "--max-edges", "2.5"],
             "draw-network: argument --max-edges: takes a whole number, not '2.5'"),
            ("resize-network", ["--features", "0", "--hidden", "3", "--examples", "2", MAIN,
                                "out.cpp"],
             "resize-network: argument --features: takes a whole number from 1 to "
             "1,000,000,000, not 0"),
            ("resize-network", ["--features", "1_0", "--hidden", "3", "--examples", "2", MAIN,
                                "out.cpp"],
             "resize-network: argument --features: takes a whole number, not '1_0'"),
            # The drawings are the output's name plus .dot, .svg and .png:
            # an empty name, or a folder's, would make hidden files.
            ("draw-network", ["x.elf", "--output", ""],
             "draw-network: --output names no file: ''; give the drawings' path without .dot, "
             ".svg or .png, such as build/network"),
            ("draw-network", ["x.elf", "--output=./"],
             "draw-network: --output names no file: './'; give the drawings' path without "
             ".dot, .svg or .png, such as build/network"),
            ("draw-network", ["x.elf", "--output", "."],
             "draw-network: --output names a folder: '.'; give the drawings' path without "
             ".dot, .svg or .png, such as './network'"),
            ("draw-network", ["x.elf", "--output", "/"],
             "draw-network: --output names no file: '/'; give the drawings' path without "
             ".dot, .svg or .png, such as build/network"),
            ("draw-network", ["x.elf", "--output", "/tmp/.."],
             "draw-network: --output names a folder: '/tmp/..'; give the drawings' path without "
             ".dot, .svg or .png, such as '/tmp/../network'"),
            ("mutation-run", ["mutants.jsonl", "--jobs", "-1"],
             "mutation-run: argument --jobs: takes a whole number from 1 to 1,024, not -1"),
            ("prepare-model", ["--precision", "half"],
             "prepare-model: argument --precision: invalid choice: 'half' (choose from "
             "'double', 'float', 'int8')"),
            # '' is no build folder, least of all the current one.
            ("prepare-model", ["--build", ""],
             "prepare-model: --build is empty; it names a firmware build folder under "
             f"{SOURCE_DIR}/build"),
            ("prepare-model", ["--build", "."],
             f"prepare-model: --build . is not under {SOURCE_DIR}/build, where a firmware "
             "build lies"),
        ]
        for tool, args, message in cases:
            with self.subTest(tool=tool, args=args), tempfile.TemporaryDirectory() as tmp:
                self.assert_refused(command(tool, *args, cwd=tmp), 2, message)
                self.assertEqual(os.listdir(tmp), [])


class FilesNamed(OneLine):
    """A file a command reads whole (a build's manifest, the mutants file)
    is a regular file of a bounded size: a device, a pipe no one writes to,
    a folder or a huge file is one line, at once. The child's address space
    is bounded too, so that a reader without a bound fails fast."""

    MEMORY = [(resource.RLIMIT_AS, 2 * 2**30)]

    def test_a_file_that_is_no_file_or_too_large_is_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            huge = os.path.join(tmp, "huge")
            with open(huge, "wb") as f:
                f.truncate(16 * 2**20 + 1)
            # A build folder whose manifest is a pipe, or a folder.
            piped, nested = os.path.join(tmp, "piped"), os.path.join(tmp, "nested")
            os.mkdir(piped)
            os.mkfifo(os.path.join(piped, "manifest.json"))
            os.makedirs(os.path.join(nested, "manifest.json"))
            readers = {
                "image-of": lambda path: ["--build", path, "shipped", "double"],
                "bench": lambda path: ["--picolibc", "x.elf", "--manifest", path],
                "mutation-run": lambda path: [path],
            }
            cases = [
                # (the path given, what the one line says, the readers that take it)
                ("/dev/zero", "/dev/zero is not a regular file", readers),
                (fifo, f"{fifo} is not a regular file", readers),
                (huge, f"{huge} is larger than 16 MiB; it is no manifest", ("image-of", "bench")),
                (huge, f"{huge} is larger than 16 MiB; it is no mutants file", ("mutation-run",)),
                (tmp, f"{tmp} is a folder, not a mutants file", ("mutation-run",)),
                (piped, f"{piped}/manifest.json is not a regular file", ("image-of",)),
                (nested, f"{nested}/manifest.json is a folder, not a manifest", ("image-of",)),
            ]
            for path, message, tools in cases:
                for tool in tools:
                    with self.subTest(tool=tool, path=path):
                        self.assert_refused(command(tool, *readers[tool](path),
                                                    limits=self.MEMORY), 2, f"{tool}: {message}")


# --- outputs ------------------------------------------------------------------------

class Folders(OneLine):
    """An output's folder must exist; no command makes one for it."""

    def test_an_output_in_a_missing_folder_is_refused_before_anything_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "no", "such")
            root = "/no-such-folder-of-draw-network"
            data = os.path.join(tmp, "data.json")
            cases = [
                ("draw-network", ["x.elf", "--output", f"{missing}/net"],
                 f"draw-network: no folder {missing} for {missing}/net.dot"),
                ("draw-network", ["x.elf", "--output", f"{root}/net"],
                 f"draw-network: no folder {root} for {root}/net.dot"),
                ("bench", ["--picolibc", "x.elf", "--json", f"{missing}/b.json"],
                 f"bench: no folder {missing} for {missing}/b.json"),
                ("bench", ["--picolibc", "x.elf", "--plot", f"{missing}/b.png"],
                 f"bench: no folder {missing} for {missing}/b.png"),
                ("bench", ["--picolibc", "x.elf", "--plot", f"{tmp}/b.gp"],
                 f"bench: --plot names the picture, not its .gp file: {tmp}/b.gp"),
                ("bench", ["--picolibc", "x.elf", "--manifest", f"{tmp}/none.json"],
                 f"bench: no manifest at {tmp}/none.json"),
                ("bench", ["--picolibc", "x.elf", "--manifest", data],
                 f"bench: {data} is not a manifest (not JSON: Expecting value: "
                 "line 1 column 1 (char 0))"),
                ("resize-network", ["--features", "2", "--hidden", "3", "--examples", "3", MAIN,
                                    f"{missing}/main.cpp"],
                 f"resize-network: no folder {missing} for {missing}/main.cpp"),
                ("mutation-run", [os.path.join(TOOLS, "mutants.jsonl"), "--out", f"{missing}"],
                 f"mutation-run: will not create {missing}: a folder mutation-run makes lies "
                 f"under {SOURCE_DIR}/build"),
            ]
            with open(data, "w") as f:
                f.write("not json\n")
            for tool, args, message in cases:
                with self.subTest(tool=tool, args=args):
                    self.assert_refused(command(tool, *args), 2, message)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "no")))
            self.assertFalse(os.path.exists(root))


class NoPartialFile(OneLine):
    """A full disk (RLIMIT_FSIZE) or a kill during a write leaves the old
    file under the output's name, or none."""

    ARGS = ["--features", "2", "--hidden", "3", "--examples", "3", MAIN]

    def test_a_write_past_the_file_size_limit_leaves_the_old_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "main.cpp")
            with open(out, "w") as f:
                f.write("the old program\n")
            run = command("resize-network", *self.ARGS, out,
                          limits=[(resource.RLIMIT_FSIZE, 1024)])
            self.assert_refused(run, 1, f"resize-network: could not write {out}: "
                                        "File too large")
            with open(out) as f:
                self.assertEqual(f.read(), "the old program\n")
            self.assertEqual(os.listdir(tmp), ["main.cpp"], "a temporary file stayed behind")
            os.remove(out)
            run = command("resize-network", *self.ARGS, out,
                          limits=[(resource.RLIMIT_FSIZE, 1024)])
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertEqual(os.listdir(tmp), [], "a partial program under its name")

    def test_a_kill_during_a_write_leaves_the_old_file(self):
        # A writer that stops halfway through, as a killed command would.
        writer = textwrap.dedent("""\
            import os, sys, time
            from firmware_tools import output
            with output.replacing(sys.argv[1]) as (folder, name):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("half of the new")
                    f.flush()
                    print("halfway", flush=True)
                    time.sleep(60)
                    f.write(" file\\n")
            """)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "net.dot")
            for old in ("the old file\n", None):
                with self.subTest(old=old):
                    if old is not None:
                        with open(out, "w") as f:
                            f.write(old)
                    child = subprocess.Popen([sys.executable, "-c", writer, out],
                                             stdout=subprocess.PIPE, text=True)
                    self.assertEqual(child.stdout.readline(), "halfway\n")
                    child.send_signal(signal.SIGKILL)
                    child.wait()
                    child.stdout.close()
                    if old is None:
                        self.assertFalse(os.path.exists(out))
                    else:
                        with open(out) as f:
                            self.assertEqual(f.read(), old)
                    for name in os.listdir(tmp):
                        if name != "net.dot":
                            os.remove(os.path.join(tmp, name))
                    if os.path.exists(out):
                        os.remove(out)

    def test_a_whole_write_takes_the_name_with_the_usual_mode(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.txt")
            output.write(out, "new\n")
            with open(out) as f:
                self.assertEqual(f.read(), "new\n")
            mask = os.umask(0o022)
            os.umask(mask)
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~mask)
            self.assertEqual(os.listdir(tmp), ["out.txt"])


@unittest.skipUnless(shutil.which("gnuplot"), "no gnuplot")
class PlotPath(unittest.TestCase):
    """bench --plot's path reaches gnuplot as data: a quote in it runs
    nothing, and the picture lands under that very name."""

    def test_a_quote_in_the_path_runs_nothing(self):
        from bench_rows import sweep_row
        from firmware_tools.benchmark.reporting import plot

        rows = [sweep_row(p, network=f"{n}-{2 * n}-1", examples=3, macs=3 * n * n,
                          instructions=100 * n, instructions_to_idle=200 * n, flash=1000,
                          static_ram=300 * n)
                for n in (2, 4) for p in ("double", "int8")]
        with tempfile.TemporaryDirectory() as tmp:
            png = os.path.join(tmp, "x'; system 'touch MARKER'; print '.png")
            self.assertTrue(plot.plot(rows, 3, png))
            base = os.path.splitext(png)[0]
            self.assertEqual(sorted(os.listdir(tmp)),
                             sorted(os.path.basename(base) + e for e in (".dat", ".gp", ".png")))
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(base + ".gp") as f:
                self.assertNotIn("MARKER", f.read())


# --- resize-network -----------------------------------------------------------

def hand_counted_ram(features, hidden, examples, precision):
    """RAM of the program's globals by hand, from precision.h's types, plus
    the linker script's 1 KiB stack and 512 B heap."""
    data = {"double": 8, "float": 4, "int8": 4}[precision]
    small = {"double": 8, "float": 4, "int8": 1}[precision]
    sums = {"double": 8, "float": 4, "int8": 4}[precision]
    data_set = 2 * features * examples + 2 * examples + 1 + 1  # raw and scaled, train_y_eg1, yhat
    # int8's output level; its scheme is const, in flash.
    record = 1 if precision == "int8" else 0
    return (data_set * data + (features + features * hidden + hidden + hidden) * small
            + (hidden + 1) * sums + record + 1024 + 512)


class ResizeInput(OneLine):
    """resize-network takes JSON numbers and NaN, Infinity and -Infinity
    only, and sizes that fit the chip's RAM."""

    def resize(self, tmp, data=None, size=(2, 3, 3), source=MAIN):
        out = os.path.join(tmp, "main.cpp")
        args = ["--features", str(size[0]), "--hidden", str(size[1]), "--examples", str(size[2])]
        if data is not None:
            path = os.path.join(tmp, "data.json")
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            args += ["--data", path]
        return command("resize-network", *args, source, out), out

    def test_anything_but_a_number_is_named_by_its_index(self):
        def data_set(x, y="[7, 8, 9]"):
            return f'{{"raw_x": {x}, "raw_y": {y}}}'

        six = "[1, 2, 3, 4, 5, 6]"
        cases = [
            ("a string", data_set('[1, "1_000", 3, 4, 5, 6]'),
             'raw_x[1] is a string, "1_000", not a number'),
            ("a boolean", data_set("[1, 2, 3, 4, 5, 6]", "[7, true, 9]"),
             "raw_y[1] is a boolean, true, not a number"),
            ("null", data_set("[1, 2, 3, 4, 5, null]"), "raw_x[5] is null, not a number"),
            ("a list", data_set("[[1], 2, 3, 4, 5, 6]"), "raw_x[0] is a list, [1.0], not a number"),
            ("beyond a double", data_set(six, "[7, 8, 1e400]"),
             "raw_y[2] is 1e400, beyond a double's range"),
            ("below a double", data_set("[1, 2, -1e309, 4, 5, 6]"),
             "raw_x[2] is -1e309, beyond a double's range"),
            ("a 400-digit integer", data_set(f"[1, 2, 3, {'9' * 400}, 5, 6]"),
             f"raw_x[3] is {'9' * 20}... (400 characters), beyond a double's range"),
            ("deep nesting", '{"raw_x": ' + "[" * 100000 + "]" * 100000 + "}",
             "nests too deeply to be a data set"),
            ("binary", bytes(range(256)), "is not UTF-8 text"),
            ("no JSON", "raw_x = 1", "is not JSON: Expecting value: line 1 column 1 (char 0)"),
            ("a list on top", six, 'holds no data set: {"raw_x": [...], "raw_y": [...]}'),
            ("no raw_y", '{"raw_x": [1, 2, 3, 4, 5, 6]}', "has no raw_y"),
            ("raw_x not a list", data_set("1"), "raw_x is not a list of numbers"),
            ("values miscounted", data_set("[1, 2, 3, 4, 5, 6, 7]", "[7, 8]"),
             "raw_x has 7 values and raw_y 2, where 2 features x 3 examples need 6 and 3"),
        ]
        for what, data, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                run, out = self.resize(tmp, data)
                path = os.path.join(tmp, "data.json")
                glue = " " if message.startswith(("is ", "nests", "holds", "has ")) else ": "
                self.assert_refused(run, 2, f"resize-network: {path}{glue}{message}")
                self.assertFalse(os.path.exists(out))

    def test_numbers_keep_their_value_and_sign(self):
        with tempfile.TemporaryDirectory() as tmp:
            run, out = self.resize(tmp, '{"raw_x": [-0, 0, -0.0, 1e308, 12, 0.1], '
                                        '"raw_y": [-3, 2, 1E2]}')
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with open(out) as f:
                text = f.read()
        literals = {}
        for name in ("raw_x", "raw_y"):
            body = re.search(rf"^data_t {name}\[\] = \{{(.*?)\}};", text, re.S | re.M).group(1)
            literals[name] = [float(v.rstrip("f")) for v in body.replace(",", " ").split()]
        self.assertEqual(literals, {"raw_x": [0.0, 0.0, 0.0, 1e308, 12.0, 0.1],
                                    "raw_y": [-3.0, 2.0, 100.0]})
        # -0 in JSON is an integer literal: its sign is kept all the same.
        self.assertEqual([math.copysign(1, v) for v in literals["raw_x"][:3]], [-1, 1, -1])

    def test_a_wrong_source_is_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "binary.cpp")
            with open(binary, "wb") as f:
                f.write(bytes(range(256)))
            # Nothing ever writes to it: reading it would wait for ever.
            fifo = os.path.join(tmp, "fifo.cpp")
            os.mkfifo(fifo)
            plain = os.path.join(tmp, "plain.cpp")
            with open(plain, "w") as f:
                f.write("int main() {}\n")
            cases = [
                (os.path.join(tmp, "none.cpp"), f"no source at {tmp}/none.cpp"),
                (tmp, f"{tmp} is a folder, not a source"),
                (fifo, f"{fifo} is not a regular file"),
                (binary, f"{binary} is not UTF-8 text"),
                (plain, "expected one NUM_OF_FEATURES in the source, found 0"),
            ]
            for source, message in cases:
                with self.subTest(source=source):
                    run, out = self.resize(tmp, source=source)
                    self.assert_refused(run, 2, f"resize-network: {message}")
                    self.assertFalse(os.path.exists(out))

    def test_a_size_that_fits_no_precision_is_refused_and_nothing_written(self):
        for size in ((100000, 100000, 3), (2, 50000, 3), (10**9, 10**9, 10**9)):
            with self.subTest(size=size), tempfile.TemporaryDirectory() as tmp:
                least = min(hand_counted_ram(*size, p) for p in PRECISIONS)
                run, out = self.resize(tmp, size=size)
                self.assert_refused(run, 2, f"resize-network: a {size[0]}-{size[1]}-1 network "
                                            f"on {size[2]} examples fits no precision's 128 KiB "
                                            "of RAM: its globals and the stack and heap "
                                            f"reserves take {least:,} bytes even in the smallest")
                self.assertFalse(os.path.exists(out))

    def test_a_size_that_fits_some_precisions_names_the_others(self):
        ram = 128 * 1024
        # The largest hidden layer whose globals fit RAM in double, on 2
        # features and 3 examples: 40 bytes a node over 1,720 fixed. On 8
        # features an int8 node takes 14 bytes, a float one 44: past float's
        # edge int8 still fits.
        edge = max(h for h in range(3000, 3400) if hand_counted_ram(2, h, 3, "double") <= ram)
        fits_int8_only = max(h for h in range(2000, 20000)
                             if hand_counted_ram(8, h, 3, "int8") <= ram)
        self.assertGreater(hand_counted_ram(8, fits_int8_only, 3, "float"), ram)
        cases = [(2, edge, ""), (2, edge + 1, "double"), (8, fits_int8_only, "double or float"),
                 (8, fits_int8_only + 1, "double, float or int8")]
        for features, hidden, over in cases:
            with self.subTest(features=features, hidden=hidden), \
                    tempfile.TemporaryDirectory() as tmp:
                run, out = self.resize(tmp, size=(features, hidden, 3))
                if over.endswith("int8"):
                    # Over in every precision: refused, by the smallest's count.
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(f"{hand_counted_ram(8, hidden, 3, 'int8'):,} bytes even in "
                                  "the smallest", run.stderr)
                    continue
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(os.path.exists(out))
                warning = (f"resize-network: warning: a {features}-{hidden}-1 network on 3 "
                           f"examples does not fit the RAM in {over}, and will not link there; "
                           "make test, which builds every precision, needs a size that fits all "
                           "three\n")
                self.assertEqual(run.stderr, warning if over else "")


# --- the tree around the tools ---------------------------------------------------------

def stand_in(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(script))
    os.chmod(path, 0o755)


class FreshTree(OneLine):
    """make and mutation-run in a tree whose build folders were never
    configured, with a stand-in cmake that logs what it is asked."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bin = os.path.join(self.tmp.name, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.tmp.name, "cmake.log")
        self.env = {"PATH": f"{self.bin}:{os.environ['PATH']}", "CMAKE_LOG": self.log}

    def cmake(self, configures=True, builds=True, writes_generator=True):
        """A cmake that logs its arguments; a configure (cmake --preset P
        [-B FOLDER]) writes FOLDER/CMakeCache.txt and, with
        writes_generator, build.ninja."""
        generator = 'touch "$folder/build.ninja"' if writes_generator else ":"
        stand_in(self.bin, "cmake", f"""\
            echo "$*" >> "$CMAKE_LOG"
            if [ "$1" = --build ]; then exit {0 if builds else 1}; fi
            folder="build/$2"; [ "$3" = -B ] && folder="$4"
            mkdir -p "$folder" && touch "$folder/CMakeCache.txt"
            {generator}
            exit {0 if configures else 1}
            """)
        stand_in(self.bin, "ninja", "exit 0\n")

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_make_stops_when_configure_leaves_no_build_file(self):
        self.cmake(writes_generator=False)
        run = subprocess.run(["make", "-s", "-f", os.path.join(SOURCE_DIR, "Makefile"), "firmware",
                              "INSTALL=true"], cwd=self.tmp.name, capture_output=True, text=True,
                             env=own_make(**self.env), timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stderr.splitlines()[0], "make: configuring build/firmware left no "
                                                     "build.ninja (is the disk full?)")
        self.assertEqual(self.calls(), ["--preset firmware -B build/firmware"],
                         "it went on to build")

    def test_make_lint_writes_the_generated_headers_before_it_lints(self):
        self.cmake()
        stand_in(self.bin, "python", 'echo "python $*" >> "$CMAKE_LOG"\n')
        run = subprocess.run(["make", "-s", "-f", os.path.join(SOURCE_DIR, "Makefile"), "lint",
                              "INSTALL=true", "JOBS=3", f"PYTHON={self.bin}/python"],
                             cwd=self.tmp.name, capture_output=True, text=True,
                             env=own_make(**self.env), timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.calls(), ["--preset host -B build/host",
                                        "--preset firmware -B build/firmware",
                                        "--build build/firmware -j 3 --target generated_headers",
                                        "python tools/lint"])

    def clone(self, git=True):
        """A tree of its own: the tools, a committed source and one mutant of
        it, and no build folder; with git False, no git checkout at all."""
        root = os.path.join(self.tmp.name, "clone")
        shutil.copytree(TOOLS, os.path.join(root, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.makedirs(os.path.join(root, "src"))
        with open(os.path.join(root, "src", "a.cpp"), "w") as f:
            f.write("int a = 1;\n")
        mutants = os.path.join(root, "mutants.jsonl")
        with open(mutants, "w") as f:
            f.write(json.dumps({"id": "M1", "file": "src/a.cpp", "line": "a = 1", "new": "a = 2"})
                    + "\n")
        if not git:
            return root, mutants
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", root]
        subprocess.run([*git, "init", "-q"], check=True)
        subprocess.run([*git, "add", "."], check=True)
        subprocess.run([*git, "commit", "-q", "-m", "tree"], check=True)
        return root, mutants

    def mutation_run(self, root, mutants):
        return command(os.path.join(root, "tools", "mutation-run"), mutants, env=self.env,
                       cwd=root)

    def test_mutation_run_configures_a_fresh_tree_before_it_builds(self):
        root, mutants = self.clone()
        self.cmake(builds=False)
        log = os.path.join(root, "build", "mutation", "baseline.log")
        self.assert_refused(self.mutation_run(root, mutants), 1,
                            "mutation-run: the unmutated tree does not build (cmake --build "
                            f"--preset host failed); see {log}")
        self.assertEqual(self.calls(), ["--preset host", "--preset host-asan",
                                        "--preset firmware", "--preset firmware-debug",
                                        "--build --preset host"])

    def test_mutation_run_needs_a_git_checkout_to_undo_its_mutants(self):
        root, mutants = self.clone(git=False)
        self.cmake()
        self.assert_refused(self.mutation_run(root, mutants), 1,
                            f"mutation-run: {root} is not a git checkout (or git is missing)")
        self.assertFalse(os.path.exists(self.log), "it went on to configure")

    def test_mutation_run_says_when_the_tree_does_not_configure(self):
        root, mutants = self.clone()
        self.cmake(configures=False)
        log = os.path.join(root, "build", "mutation", "baseline.log")
        self.assert_refused(self.mutation_run(root, mutants), 1,
                            f"mutation-run: configuring build/host failed; see {log}")
        self.assertEqual(self.calls(), ["--preset host"])


if __name__ == "__main__":
    unittest.main()
