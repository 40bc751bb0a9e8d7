"""The debug session: in a pseudo-terminal as a person runs it (continue,
Ctrl-C, network, quit), and in batch mode, where the network command's
output is held to the model of the pass."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import pexpect

from firmware_tools.model import identical, pass_of, report
from firmware_tools.network import NetworkImage
from firmware_tools.manifest import Manifest
from firmware_tools.program import GLOBALS, INT8_INTEGERS
from firmware_tools.trained import program_data
from int8_reals import int8_reals

MANIFEST = Manifest.of_tests()
FIRMWARE = MANIFEST.elf("shipped")
DEBUG_FIRMWARE = MANIFEST.image("shipped").debug
SOURCE_DIR = os.environ["SOURCE_DIR"]
DEBUG = os.path.join(SOURCE_DIR, "tools", "debug-emulator")
STUB = re.compile(r"gdb stub on 127\.0\.0\.1:(\d+)")
# Colours and other terminal controls, between what a person reads.
CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def network_rows(text, shown=None):
    """{label: [values]} from the network command's output; a matrix's rows
    are joined in order under its label. A NaN or an infinity prints as
    Python formats it ("nan", "inf", "-inf"), an integer without a point.
    With shown, {label: set of "integer", "real"} as each value printed."""
    rows, label = {}, None
    for line in text.splitlines():
        m = re.match(r"^  (\S*)\s+(?:\w+ \d+:)?\s*((?:\s*(?:-?\d+\.\d{6}|-?\d+|nan|-?inf))+)\s*$",
                     line)
        if not m:
            continue
        label = m.group(1) or label
        rows.setdefault(label, []).extend(float(v) for v in m.group(2).split())
        if shown is not None:
            shown.setdefault(label, set()).update(
                "integer" if re.fullmatch(r"-?\d+", v) else "real" for v in m.group(2).split())
    return rows


def expected_rows(path):
    values = pass_of(NetworkImage(path))
    return values, {name: [float("%f" % v) for v in vector] for name, vector in values.items()}


def int8_network_session(path):
    """The network command in a batch session on an int8 image, run to the
    idle loop."""
    idle, _ = NetworkImage(path).idle_loop()
    return subprocess.run(
        [DEBUG, path, "--", "-batch", "-ex", f"break *{idle:#x}", "-ex", "continue",
         "-ex", "network", "-ex", "print syn1", "-ex", "print train_x_eg1"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


def check_int8_network(test, path, session):
    """Holds an int8 session's network command to the model: the integers as
    the board holds them (sums, a struct of one int32 each, among them),
    and each dequantised by the scheme's record as the model's scheme
    dequantises the model's."""
    test.assertEqual(session.returncode, 0, session.stderr)
    model = pass_of(NetworkImage(path), "int8")
    scheme = model["scheme"]
    said = re.search(r"int8 build: inputs at scale (\S+) from zero point (-?\d+);", session.stdout)
    test.assertIsNotNone(said, session.stdout)
    test.assertEqual((float(said.group(1)), int(said.group(2))),
                     (float("%g" % scheme.input_scale), scheme.input_zero_point))
    shown = {}
    rows = network_rows(session.stdout, shown)
    reals = {f"{name}.real": scheme.record().real_values(name, model[name])
             for name in INT8_INTEGERS}
    test.assertEqual(set(rows), set(GLOBALS) | set(reals))
    # The integers as integers (32, not 32.000000), the floats with decimals.
    test.assertEqual({name: shown[name] for name in GLOBALS},
                     {name: {"integer" if name in INT8_INTEGERS else "real"} for name in GLOBALS})
    # gdb's own print shows an int8 array as its numbers, not as a string.
    for number, name in enumerate(("syn1", "train_x_eg1"), 1):
        test.assertIn(f"${number} = {{{', '.join(str(int(v)) for v in model[name])}}}",
                      session.stdout)
    expected = {**{name: model[name] for name in GLOBALS}, **reals}
    for name, values in expected.items():
        printed = [float("%f" % v) for v in values]
        # A NaN matches a NaN (an all-zero data set scales to NaN).
        test.assertTrue(len(rows[name]) == len(printed) and all(
            a == e or (a != a and e != e) for a, e in zip(rows[name], printed)),
            f"{name}: {rows[name]} != {printed}")


def same_rows(rows, expected):
    """Whether two {label: [values]} hold the same labels and values, a NaN
    the same as a NaN (the command's NaNs print without a sign)."""
    return rows.keys() == expected.keys() and all(identical(rows[k], expected[k]) for k in rows)


def qemu_on_port(port):
    """Process ids of any QEMU still serving this gdb port."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(b"qemu" in a for a in argv[:1]) and f"tcp:127.0.0.1:{port}".encode() in argv:
            pids.append(int(pid))
    return pids


def gone(port, grace=5.0):
    """Whether the QEMU behind a port is gone, waiting a little for the kernel."""
    deadline = time.monotonic() + grace
    while qemu_on_port(port):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class InATerminal(unittest.TestCase):
    """The README's flow, typed into a pseudo-terminal."""

    def start(self, command, args, env=None):
        """Starts a session and waits for gdb's first prompt, at main."""
        session = pexpect.spawn(command, args, env=env, timeout=20, encoding="utf-8",
                                codec_errors="replace", dimensions=(50, 200))
        self.addCleanup(session.close, force=True)
        session.expect(STUB)
        port = int(session.match.group(1))
        session.expect_exact("(gdb) ")
        self.assertTrue(qemu_on_port(port), "no QEMU behind the session")
        return session, port

    def to_the_idle_loop(self, session):
        """continue and Ctrl-C until the core halts in the idle loop. The
        pass takes the emulated core a few milliseconds; a person takes
        longer than that to reach for Ctrl-C, and continues again when the
        core was not yet idling."""
        for _ in range(5):
            session.sendline("continue")
            session.expect_exact("Continuing.")
            time.sleep(1)
            session.sendintr()
            session.expect_exact("SIGINT")
            session.expect_exact("(gdb) ")
            if re.search(r"idle_wakeups|wfi", CONTROL.sub("", session.before)):
                return
        self.fail("Ctrl-C never found the core in the idle loop")

    def test_a_deep_int8_network_by_its_levels_and_their_real_values(self):
        # make train's digits network (Relu, Relu, Softmax) in int8: its
        # levels, then each as the real number it stands for, the model's
        # level times the scale calibrated here; gdb's pager answered as a
        # person answers it, c to print the rest.
        path = MANIFEST.elf("trained_digits", "int8")
        description = MANIFEST.image("trained_digits").description
        with open(description) as f:
            expected = int8_reals(program_data.load(description, json.load(f)))
        session, _ = self.start(DEBUG, [path])
        self.to_the_idle_loop(session)
        session.sendline("network")
        shown = ""
        while session.expect_exact(["--Type <RET> for more", "(gdb) "]) == 0:
            shown += session.before
            session.sendline("c")
        shown += session.before
        session.sendline("quit")
        session.expect(pexpect.EOF)
        screen = CONTROL.sub("", shown)
        rows = network_rows(screen)
        for name, values in expected.exact.items():
            if name != "yhat_eg1":
                self.assertEqual(rows.get(f"{name}.real"), [float("%f" % v) for v in values],
                                 name)
        for trouble in ("Traceback", "Python Exception", "Error"):
            self.assertNotIn(trouble, screen)

    def test_continue_ctrl_c_network_quit_under_a_shell(self):
        # Under a shell, as make runs it: a Ctrl-C meant for gdb must not end
        # the shell above it, which goes on to say how the session ended.
        session, port = self.start("/bin/sh", [
            "-c", '"$0" "$1"; echo "after the session: $?"', DEBUG, DEBUG_FIRMWARE])
        # Stopped at main, showing its source line, not "No such file".
        stop_at_main = r"Breakpoint 1, main \(\) at src/app/main\.cpp:(\d+)\r?\n\1\t\s*[{\w]"
        self.assertRegex(CONTROL.sub("", session.before), stop_at_main,
                         "gdb did not stop at main with its source")
        self.to_the_idle_loop(session)
        session.sendline("network")
        session.expect_exact("yhat_eg1")
        shown = session.before + "yhat_eg1"
        session.expect_exact("(gdb) ")
        rows = network_rows(CONTROL.sub("", shown + session.before))
        # quit, and nothing asked: the session is the emulator's.
        session.sendline("quit")
        index = session.expect([r"after the session: (\d+)", r"\(y or n\)", pexpect.EOF])
        screen = CONTROL.sub("", session.before)
        self.assertEqual(index, 0, f"quit did not end the session: {screen[-1500:]}")
        self.assertEqual(session.match.group(1), "0", screen[-1500:])
        values, expected = expected_rows(DEBUG_FIRMWARE)
        self.assertTrue(same_rows(rows, expected), f"{rows} != {expected}: {screen}")
        self.assertIn(f"USART2 sent {report(values)!r}", screen)
        for trouble in ("Traceback", "KeyboardInterrupt", "Interrupt\r\n", "Error"):
            self.assertNotIn(trouble, screen)
        self.assertTrue(gone(port), "QEMU outlived the session")

    def test_hangup_ends_the_session_its_qemu_and_its_files(self):
        for hangup in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=hangup.name), tempfile.TemporaryDirectory() as tmp:
                session, port = self.start(DEBUG, [FIRMWARE], env=dict(os.environ, TMPDIR=tmp))
                self.assertTrue(any(n.startswith("usart2-") for n in os.listdir(tmp)))
                session.kill(hangup)
                session.expect(pexpect.EOF)
                session.close()
                self.assertNotEqual(session.exitstatus, 0)
                self.assertNotIn("Traceback", session.before)
                self.assertTrue(gone(port), "QEMU outlived the session")
                self.assertEqual(os.listdir(tmp), [], "the session left its files behind")

    def test_killed_harness_takes_its_qemu_along(self):
        # SIGKILL leaves no chance to clean up: the kernel's death signal does.
        session, port = self.start(DEBUG, [FIRMWARE])
        session.kill(signal.SIGKILL)
        session.expect(pexpect.EOF)
        self.assertTrue(gone(port), "QEMU outlived a killed harness")


class InBatchMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        idle, _ = NetworkImage(FIRMWARE).idle_loop()
        cls.session = subprocess.run(
            [DEBUG, FIRMWARE, "--", "-batch",
             "-ex", "info symbol $pc",
             "-ex", f"break *{idle:#x}", "-ex", "continue", "-ex", "network"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        cls.rows = network_rows(cls.session.stdout)

    def test_session_starts_at_main(self):
        self.assertEqual(self.session.returncode, 0, self.session.stderr)
        # info symbol, run before anything else, names where the session stopped.
        first_stop = re.search(r"^(\w+) in section \.text$", self.session.stdout, re.M)
        self.assertIsNotNone(first_stop, self.session.stdout)
        self.assertEqual(first_stop.group(1), "main")

    def test_network_command_prints_the_pass(self):
        _, expected = expected_rows(FIRMWARE)
        self.assertTrue(same_rows(self.rows, expected), f"{self.rows} != {expected}")

    def test_network_command_on_an_int8_image_says_what_its_integers_count(self):
        # The release image, with -g; the debug build's int8 image as well.
        for path in (MANIFEST.elf("shipped", "int8"), MANIFEST.image("shipped", "int8").debug):
            with self.subTest(image=path):
                check_int8_network(self, path, int8_network_session(path))

    def test_exits_with_gdbs_status(self):
        # gdb in batch mode exits 1 when its last command fails.
        run = subprocess.run([DEBUG, FIRMWARE, "--", "-batch", "-ex", "no-such-command"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)

    def test_wrong_image_is_one_line(self):
        run = subprocess.run([DEBUG, "/nonexistent.elf"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, "debug-emulator: no image at /nonexistent.elf\n")

    def test_no_emulator_is_one_line_and_exit_1(self):
        qemu = "/nonexistent/qemu-system-arm"
        run = subprocess.run([DEBUG, FIRMWARE], env=dict(os.environ, QEMU=qemu),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertRegex(run.stderr, f"^debug-emulator: .*{qemu}")


if __name__ == "__main__":
    unittest.main()
