"""The debug session: in a pseudo-terminal as a person runs it (continue,
Ctrl-C, network, quit), and in batch mode, where the network command's
output is held to the model of the pass."""

import os
import re
import signal
import subprocess
import time
import unittest

from emulator import idle_loop
from network_image import NetworkImage
from network_model import pass_of, report
from terminal import CONTROL, Terminal

FIRMWARE = os.environ["FIRMWARE"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
DEBUG = os.path.join(SOURCE_DIR, "tools", "debug-emulator")
DEBUG_IMAGE = os.path.join(SOURCE_DIR, "build", "firmware-debug", "firmware.elf")
STUB = re.compile(rb"gdb stub on 127\.0\.0\.1:(\d+)")


def network_rows(text):
    """{label: [values]} from the network command's output; a matrix's rows
    are joined in order under its label."""
    rows, label = {}, None
    for line in text.splitlines():
        m = re.match(r"^  (\S*)\s+(?:\w+ \d+:)?\s*((?:\s*-?\d+\.\d{6})+)\s*$", line)
        if not m:
            continue
        label = m.group(1) or label
        rows.setdefault(label, []).extend(float(v) for v in m.group(2).split())
    return rows


def expected_rows(path=FIRMWARE):
    image = NetworkImage(path)
    values = pass_of(image)
    return values, {name: [float("%f" % v) for v in vector] for name, vector in values.items()}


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


class InATerminal(unittest.TestCase):
    """The README's flow, typed into a pseudo-terminal."""

    def start(self, argv, build_time=0):
        """Starts a session and waits for gdb's first prompt, at main; first,
        build_time seconds for make to build the image."""
        session = Terminal(argv)
        self.addCleanup(session.close)
        session.read_until(b"debug-emulator: gdb stub", timeout=20 + build_time)
        session.read_until(b"(gdb) ")
        port = int(STUB.search(session.seen).group(1))
        self.assertTrue(qemu_on_port(port), "no QEMU behind the session")
        return session, port

    def test_make_debug_continue_ctrl_c_network_quit(self):
        # make itself, as a person types it: it builds the debug image, and a
        # Ctrl-C meant for gdb must not end make's run. The make running this
        # test keeps its jobs to itself.
        env = {k: v for k, v in os.environ.items() if not k.startswith("MAKE")}
        session, port = self.start(["env", "-i", *(f"{k}={v}" for k, v in env.items()),
                                    "make", "-C", SOURCE_DIR, "debug"], build_time=240)
        # Stopped at main, showing its source line, not "No such file".
        stop_at_main = r"Breakpoint 1, main \(\) at src/app/main\.cpp:(\d+)\r?\n\1\t\s*[{\w]"
        self.assertRegex(session.text, stop_at_main, "gdb did not stop at main with its source")
        # The pass takes the emulated core a few milliseconds; a person takes
        # longer than that to reach for Ctrl-C, and continues again when the
        # core was not yet idling.
        for _ in range(5):
            mark = len(session.seen)
            session.type(b"continue\n")
            session.read_until(b"Continuing.")
            time.sleep(1)
            session.type(b"\x03")
            session.read_until(b"SIGINT")
            stop = session.read_until(b"(gdb) ")[mark:]
            if re.search(rb"idle_wakeups|wfi", CONTROL.sub(b"", stop)):
                break
        else:
            self.fail("Ctrl-C never found the core in the idle loop")
        mark = len(session.seen)
        session.type(b"network\n")
        session.read_until(b"yhat_eg1")
        session.read_until(b"(gdb) ")
        rows = network_rows(CONTROL.sub(b"", session.seen[mark:]).decode(errors="replace"))
        session.type(b"quit\n")
        session.read_until(b"(y or n)")
        session.type(b"y\n")
        status = session.exit_status()
        screen = session.text
        self.assertEqual(status, 0, screen[-1500:])
        values, expected = expected_rows(DEBUG_IMAGE)  # built by make debug
        self.assertEqual(rows, expected, screen[-1500:])
        self.assertIn(f"USART2 sent {report(values)!r}", screen)
        for trouble in ("Traceback", "KeyboardInterrupt", "Interrupt\r\n", "Error"):
            self.assertNotIn(trouble, screen)
        self.assertEqual(qemu_on_port(port), [], "QEMU outlived the session")

    def test_hangup_ends_the_session_and_its_qemu(self):
        for hangup in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=hangup.name):
                session, port = self.start([DEBUG, FIRMWARE])
                os.kill(session.pid, hangup)
                status = session.exit_status()
                self.assertNotEqual(status, 0)
                self.assertNotIn(b"Traceback", session.seen)
                self.assertEqual(qemu_on_port(port), [], "QEMU outlived the session")


class InBatchMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        idle, _ = idle_loop(FIRMWARE)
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
        _, expected = expected_rows()
        self.assertEqual(self.rows, expected)

    def test_wrong_image_is_one_line(self):
        run = subprocess.run([DEBUG, "/nonexistent.elf"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, "debug-emulator: no image at /nonexistent.elf\n")


if __name__ == "__main__":
    unittest.main()
