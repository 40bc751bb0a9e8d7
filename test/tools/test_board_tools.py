"""The board tools without a board: make flash, make flash-dfu and make monitor
each say in one line what is missing and exit non-zero, and the monitor,
given a serial line (a pseudo-terminal standing in for the board), shows what
the board sends and quits on Ctrl-A Ctrl-X as a person would use it."""

import os
import pty
import subprocess
import tempfile
import unittest

import pexpect

TOOLS = os.path.join(os.environ["SOURCE_DIR"], "tools")


def run_tool(name, *args, **env):
    return subprocess.run([os.path.join(TOOLS, name), *args], env=dict(os.environ, **env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


class WithoutABoard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "firmware.elf")
        with open(cls.image, "wb") as f:
            f.write(b"\x7fELF")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_one_line(self, run, prefix, status=1):
        self.assertEqual(run.returncode, status, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)

    def test_each_tool_names_what_is_missing(self):
        cases = [
            # A serial number no probe has, so that a board that happens to
            # be connected is never written to.
            ("flash", [self.image], {"STLINK_SERIAL": "no-such-probe-0000"},
             "flash: no ST-LINK probe found"),
            ("flash", ["/nonexistent/firmware.elf"], {},
             "flash: no image at /nonexistent/firmware.elf"),
            # A vendor:product that no DFU device has.
            ("flash-dfu", [self.image], {"DFU_DEVICE": "ffff:fffe"},
             "flash-dfu: no board in DFU mode (ffff:fffe)"),
            ("flash-dfu", ["/nonexistent/firmware.bin"], {},
             "flash-dfu: no image at /nonexistent/firmware.bin"),
            ("monitor", [], {"SERIAL": "/dev/nonexistent-tty"},
             "monitor: no serial device at /dev/nonexistent-tty"),
        ]
        for tool, args, env, prefix in cases:
            with self.subTest(tool=tool, args=args):
                self.assert_one_line(run_tool(tool, *args, **env), prefix)


class MonitorSession(unittest.TestCase):
    def test_shows_what_the_board_sends_and_quits_on_ctrl_a_ctrl_x(self):
        board, line = pty.openpty()  # the board's end, and the serial device
        try:
            monitor = pexpect.spawn(os.path.join(TOOLS, "monitor"), timeout=20,
                                    env=dict(os.environ, SERIAL=os.ttyname(line)))
            self.addCleanup(monitor.close, force=True)
            monitor.expect_exact(b"Terminal ready")
            os.write(board, b"z2_eg1 :  0.532129 \n\r")
            monitor.expect_exact(b"z2_eg1 :  0.532129")
            monitor.send(b"\x01\x18")  # Ctrl-A Ctrl-X
            monitor.expect_exact(b"Thanks for using picocom")
            monitor.expect(pexpect.EOF)
            monitor.close()
            self.assertEqual(monitor.exitstatus, 0)
        finally:
            os.close(board)
            os.close(line)


if __name__ == "__main__":
    unittest.main()
