"""The commands that boot an image, on images that go wrong: a core that
locks up (an initial stack pointer where no memory is), one whose reset
vector is Default_Handler, and one that prints for ever before main. Each stops at
once with one line and exit 1; run-emulator shows at most the first MiB of
output; draw-network leaves no drawing half-written when it is killed or
the disk is full; and what the resizer assumes of RAM is what the images
say."""

import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

from firmware_tools.network import NetworkImage
from firmware_tools.program import GLOBALS, element_bytes, memory_map
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
SOURCE_DIR = os.environ["SOURCE_DIR"]
TOOLS = os.path.join(SOURCE_DIR, "tools")
FIRMWARE = MANIFEST.elf("shipped")
RESIZED = MANIFEST.elf("resized_network")
BAD_STACK_POINTER = MANIFEST.elf("bad_stack_pointer")
RESET_TO_DEFAULT_HANDLER = MANIFEST.elf("reset_to_default_handler")
RUNAWAY_PRINTER = MANIFEST.elf("runaway_printer")

# QEMU's own words when the core locks up, from its log: the HardFault whose
# entry could not stack, then Default_Handler's first push.
LOCKUP = "the core locked up: can't escalate 3 to HardFault (current priority -1)"
FROM_RESET = "the core ran into Default_Handler with no exception taken before reaching"
# Each line the printer sends.
LINE = b"0123456789abcd\n\r"
MIB = 1024 * 1024


def command(name, *args, timeout=120, **popen):
    started = time.monotonic()
    run = subprocess.run([os.path.join(TOOLS, name), *args], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=timeout, **popen)
    return run, time.monotonic() - started


class StopsAtOnce(unittest.TestCase):
    # Far below the default time limit of 20 s that a tool would wait out.
    QUICK = 10

    def test_a_lockup_is_named_as_one_by_every_booting_command(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("run-emulator", [BAD_STACK_POINTER], LOCKUP),
                ("draw-network", [BAD_STACK_POINTER, "--output", f"{tmp}/net"], LOCKUP),
                ("debug-emulator", [BAD_STACK_POINTER, "--", "-batch"], LOCKUP),
                ("bench", ["--picolibc", BAD_STACK_POINTER], f"{BAD_STACK_POINTER}: {LOCKUP}"),
            ]
            for tool, args, message in cases:
                with self.subTest(tool=tool):
                    run, seconds = command(tool, *args)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    # The bench says first what it is about to measure.
                    lines = run.stderr.splitlines()
                    self.assertEqual(lines[-1], f"{tool}: {message}", run.stderr)
                    self.assertEqual(len(lines), 2 if tool == "bench" else 1, run.stderr)
                    self.assertLess(seconds, self.QUICK)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_reset_into_default_handler_stops_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("run-emulator", [RESET_TO_DEFAULT_HANDLER], "main's idle loop"),
                ("draw-network", [RESET_TO_DEFAULT_HANDLER, "--output", f"{tmp}/net"],
                 "main's idle loop"),
                ("debug-emulator", [RESET_TO_DEFAULT_HANDLER, "--", "-batch"], "main"),
            ]
            for tool, args, goal in cases:
                with self.subTest(tool=tool):
                    run, seconds = command(tool, *args)
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (1, "", f"{tool}: {FROM_RESET} {goal}\n"))
                    self.assertLess(seconds, self.QUICK)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_time_limit_ends_a_boot_that_never_gets_there(self):
        for tool, args, goal in (("draw-network", ["--output", "net"], "main's idle loop"),
                                 ("debug-emulator", [], "main")):
            with self.subTest(tool=tool), tempfile.TemporaryDirectory() as tmp:
                run, seconds = command(tool, "--timeout", "1", *args, RUNAWAY_PRINTER, cwd=tmp)
                self.assertEqual((run.returncode, run.stderr),
                                 (1, f"{tool}: the core did not reach {goal} within 1 s\n"))
                self.assertLess(seconds, self.QUICK)
                self.assertEqual(os.listdir(tmp), [])


class OutputCap(unittest.TestCase):
    def test_a_runaway_program_shows_its_first_mib_and_says_it_cut_the_rest(self):
        # At about 150 KB a second, ten seconds send well over a MiB.
        run = subprocess.run([os.path.join(TOOLS, "run-emulator"), "--timeout", "10",
                              RUNAWAY_PRINTER], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(len(run.stdout), MIB)
        self.assertEqual(run.stdout, LINE * (MIB // len(LINE)))
        m = re.fullmatch(r"run-emulator: the output was cut after its first 1 MiB; ([\d,]+) "
                         r"bytes more came\nrun-emulator: the core did not reach main's idle "
                         r"loop within 10 s \(([\d,]+) bytes came\)\n", run.stderr.decode())
        self.assertIsNotNone(m, run.stderr)
        more, came = (int(g.replace(",", "")) for g in m.groups())
        self.assertGreater(more, 0)
        self.assertEqual(came, MIB + more)


class DrawingsWholeOrNot(unittest.TestCase):
    """draw-network's files: its .dot written whole, dot's outputs through
    names of the tool's own in the output's folder, renamed once done."""

    @staticmethod
    def stand_in_dot(folder, then):
        """A dot that records its arguments and folder, writes part of its
        output, then runs the shell line then."""
        path = os.path.join(folder, "dot")
        with open(path, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!/bin/sh
                echo "$PWD" "$@" >> "{folder}/dot.log"
                out=$2; [ "$1" = -o ] || out=$3
                printf 'part of a picture' > "$out"
                {then}
                """))
        os.chmod(path, 0o755)
        return path

    def test_dot_writes_a_name_of_the_tools_own_in_the_outputs_folder(self):
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as bin_dir:
            out = os.path.join(tmp, "a 'quoted' $(name)")
            dot = self.stand_in_dot(bin_dir, "exit 0")
            run, _ = command("draw-network", FIRMWARE, "--output", out,
                             env=dict(os.environ, DOT=dot))
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(bin_dir, "dot.log")) as f:
                calls = [line.split() for line in f.read().splitlines()]
            self.assertEqual([c[:3] for c in calls], [[tmp, "-Tsvg", "-o"], [tmp, "-Tpng", "-o"]])
            for call in calls:
                self.assertEqual(len(call), 4, call)
                self.assertRegex(call[3], r"^\.partial-\w+\.tmp$")
            self.assertEqual(sorted(os.listdir(tmp)),
                             sorted(os.path.basename(out) + e for e in (".dot", ".svg", ".png")))

    def test_a_kill_while_dot_writes_leaves_the_old_picture(self):
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as bin_dir:
            out = os.path.join(tmp, "net")
            with open(out + ".svg", "w") as f:
                f.write("the old picture")
            ready = os.path.join(bin_dir, "writing")
            dot = self.stand_in_dot(bin_dir, f'touch "{ready}"; sleep 60')
            draw = subprocess.Popen([os.path.join(TOOLS, "draw-network"), FIRMWARE, "--output",
                                     out], env=dict(os.environ, DOT=dot), start_new_session=True,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while not os.path.exists(ready) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(ready), "dot never started")
            os.killpg(draw.pid, signal.SIGKILL)
            draw.wait()
            with open(out + ".svg") as f:
                self.assertEqual(f.read(), "the old picture")
            self.assertFalse(os.path.exists(out + ".png"))
            # The source was complete before dot started.
            with open(out + ".dot") as f:
                self.assertTrue(f.read().endswith("}\n"))

    def test_a_full_disk_leaves_the_old_source(self):
        # More than QEMU and gdb write beside the board; less than the source
        # of the resized network's drawing, a test image whose size is its
        # own, whatever network main.cpp holds.
        limit = 4096
        with tempfile.TemporaryDirectory() as tmp:
            whole = os.path.join(tmp, "whole")
            run, _ = command("draw-network", RESIZED, "--output", whole)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertGreater(os.path.getsize(whole + ".dot"), limit,
                               "the drawing's source fits the limit: the test tests nothing")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "net")
            with open(out + ".dot", "w") as f:
                f.write("the old source")

            def child():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            run, _ = command("draw-network", RESIZED, "--output", out, preexec_fn=child)
            self.assertEqual((run.returncode, run.stderr),
                             (1, f"draw-network: could not write {out}.dot: File too large\n"))
            with open(out + ".dot") as f:
                self.assertEqual(f.read(), "the old source")
            self.assertEqual(os.listdir(tmp), ["net.dot"])


class BenchInputs(unittest.TestCase):
    def test_an_image_without_its_map_is_refused_before_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "firmware.elf")
            shutil.copyfile(FIRMWARE, image)
            run, seconds = command("bench", "--picolibc", image, "--json", f"{tmp}/b.json")
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (2, "", f"bench: no linker map beside {image}: "
                                     f"{tmp}/firmware.map is missing\n"))
            self.assertEqual(os.listdir(tmp), ["firmware.elf"])


class CtrlC(unittest.TestCase):
    """Ctrl-C pressed in the terminal while a command boots an image: one
    line, "interrupted", exit 1, at once, with no QEMU left running and no
    file half-written."""

    def press_ctrl_c(self, args, after, env=None):
        """Starts tools/ARGS in a pseudo-terminal, presses Ctrl-C once it has
        said after (or when after() is true); returns (its lines then, the
        terminal's echo of the key taken out; its exit status; seconds from
        the key to its end)."""
        import pexpect

        session = pexpect.spawn(os.path.join(TOOLS, args[0]), args[1:], encoding="utf-8",
                                timeout=60, env=dict(env or os.environ, TERM="dumb"))
        try:
            if callable(after):
                deadline = time.monotonic() + 60
                while not after():
                    self.assertLess(time.monotonic(), deadline, "it never got there")
                    session.expect([pexpect.TIMEOUT, pexpect.EOF], timeout=0.05)
            else:
                session.expect_exact(after)
            pressed = time.monotonic()
            session.sendintr()
            session.expect(pexpect.EOF)
            seconds = time.monotonic() - pressed
        finally:
            session.close(force=True)
        lines = session.before.replace("^C", "").strip().splitlines()
        return lines, session.exitstatus, seconds

    def qemu_running(self, image):
        """Whether any QEMU still runs image."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(words[0]).startswith(b"qemu-system") and \
                    os.fsencode(image) in words:
                return True
        return False

    def test_during_a_boot(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A copy of the printer's own, so that its QEMU is told apart.
            image = os.path.join(tmp, "printer.elf")
            shutil.copyfile(RUNAWAY_PRINTER, image)
            shutil.copyfile(os.path.splitext(RUNAWAY_PRINTER)[0] + ".map",
                            os.path.join(tmp, "printer.map"))
            # Pressed once the image's QEMU runs: the boot is under way.
            cases = [["run-emulator", image, "--timeout", "60"],
                     ["bench", "--picolibc", image, "--timeout", "60", "--json",
                      f"{tmp}/bench.json"]]
            for args in cases:
                tool = args[0]
                with self.subTest(tool=tool):
                    lines, status, seconds = self.press_ctrl_c(
                        args, lambda: self.qemu_running(image))
                    self.assertEqual((lines[-1], status), (f"{tool}: interrupted", 1), lines[-5:])
                    self.assertFalse([line for line in lines if "Traceback" in line])
                    self.assertLess(seconds, StopsAtOnce.QUICK)
                    deadline = time.monotonic() + 5
                    while self.qemu_running(image) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(self.qemu_running(image), "its QEMU goes on")
                    self.assertEqual(sorted(os.listdir(tmp)), ["printer.elf", "printer.map"])

    def test_while_dot_writes_leaves_the_old_picture_and_no_temporary_file(self):
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as bin_dir:
            out = os.path.join(tmp, "net")
            with open(out + ".svg", "w") as f:
                f.write("the old picture")
            ready = os.path.join(bin_dir, "writing")
            dot = DrawingsWholeOrNot.stand_in_dot(bin_dir, f'touch "{ready}"; sleep 60')
            lines, status, _ = self.press_ctrl_c(["draw-network", FIRMWARE, "--output", out],
                                                 lambda: os.path.exists(ready),
                                                 env=dict(os.environ, DOT=dot))
            self.assertEqual((lines, status), (["draw-network: interrupted"], 1))
            with open(out + ".svg") as f:
                self.assertEqual(f.read(), "the old picture")
            self.assertEqual(sorted(os.listdir(tmp)), ["net.dot", "net.svg"])


class WhatTheResizerAssumes(unittest.TestCase):
    """resize-network's RAM check against what the built images say."""

    def test_element_sizes_are_the_images_own(self):
        images = {"double": FIRMWARE, "float": MANIFEST.elf("shipped", "float"),
                  "int8": MANIFEST.elf("shipped", "int8")}
        for precision, path in images.items():
            image = NetworkImage(path)
            with self.subTest(precision=precision):
                self.assertEqual(image.precision, precision)
                self.assertEqual({name: image.variable(name)[2] for name in GLOBALS},
                                 element_bytes(precision))

    def test_ram_and_reserves_are_the_linker_scripts(self):
        image = NetworkImage(FIRMWARE)
        chip = memory_map()
        self.assertEqual(chip.ram.length, image.address("__ram_end") - chip.ram.origin)
        self.assertEqual(chip.stack_reserve,
                         image.address("__stack") - image.address("__stack_limit"))
        self.assertEqual(chip.heap_reserve,
                         image.address("__heap_end") - image.address("__heap_start"))


if __name__ == "__main__":
    unittest.main()
