"""The board tools without a board: make flash, make flash-dfu and make monitor
each say in one line what is missing or wrong and exit 1 or 2, and the
monitor, given a serial line (a pseudo-terminal standing in for the board),
shows what the board sends and quits on Ctrl-A Ctrl-X as a person would use
it.

No name or setting a user gives is ever code. tools/flash runs the real
OpenOCD, whose Tcl would evaluate it, with a script of this test's own in
place of the probe and the chip: it records each step OpenOCD is asked to
take, so the test sees which file would be written. tools/flash-dfu runs a
stand-in dfu-util that records what it is asked to write."""

import json
import os
import pty
import shutil
import struct
import subprocess
import tempfile
import unittest

import pexpect

TOOLS = os.path.join(os.environ["SOURCE_DIR"], "tools")

# The STM32F411's memory, from its datasheet.
FLASH_START, FLASH_SIZE = 0x08000000, 512 * 1024
RAM_START, RAM_SIZE = 0x20000000, 128 * 1024


def run_tool(name, *args, cwd=None, **env):
    return subprocess.run([os.path.join(TOOLS, name), *args], env=dict(os.environ, **env),
                          cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)


def raw_image(stack_pointer=RAM_START + 0x400, reset=FLASH_START + 0x2e5, size=0x200):
    """A raw image whose vector table starts with these two words."""
    head = struct.pack("<II", stack_pointer, reset)
    return head + bytes(max(0, size - len(head)))


class OneLine(unittest.TestCase):
    def assert_one_line(self, run, prefix, status):
        self.assertEqual(run.returncode, status, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)


class WithoutABoard(OneLine):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "firmware.elf")
        with open(cls.image, "wb") as f:
            f.write(b"\x7fELF")
        cls.raw = os.path.join(cls.tmp.name, "firmware.bin")
        with open(cls.raw, "wb") as f:
            f.write(raw_image())
        cls.fifo = os.path.join(cls.tmp.name, "fifo")
        os.mkfifo(cls.fifo)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_tool_names_what_is_missing(self):
        cases = [
            # A serial number no probe has, so that a board that happens to
            # be connected is never written to.
            ("flash", [self.image], {"STLINK_SERIAL": "NOSUCHPROBE0000"},
             "flash: no ST-LINK probe found", 1),
            ("flash", ["/nonexistent/firmware.elf"], {},
             "flash: no image at /nonexistent/firmware.elf", 2),
            ("flash", [], {}, "usage: flash IMAGE", 2),
            ("flash", [self.image], {"OPENOCD": "/nonexistent/openocd"},
             "flash: OPENOCD names no command: /nonexistent/openocd", 2),
            # A vendor:product that no DFU device has.
            ("flash-dfu", [self.raw], {"DFU_DEVICE": "ffff:fffe"},
             "flash-dfu: no board in DFU mode (ffff:fffe)", 1),
            ("flash-dfu", ["/nonexistent/firmware.bin"], {},
             "flash-dfu: no image at /nonexistent/firmware.bin", 2),
            ("flash-dfu", [], {}, "usage: flash-dfu IMAGE.bin", 2),
            ("monitor", [], {"SERIAL": "/dev/nonexistent-tty"},
             "monitor: no serial device at /dev/nonexistent-tty", 2),
            # A SERIAL that names anything but a serial line, before picocom.
            ("monitor", [], {"SERIAL": self.tmp.name},
             f"monitor: {self.tmp.name} is a folder, not a serial device", 2),
            ("monitor", [], {"SERIAL": self.image},
             f"monitor: {self.image} is not a serial device (a character device)", 2),
            ("monitor", [], {"SERIAL": self.fifo},
             f"monitor: {self.fifo} is not a serial device (a character device)", 2),
            ("monitor", [], {"SERIAL": "/dev/null"},
             "monitor: /dev/null is a character device but no serial line", 2),
            # Shown on one line, with no escape reaching the terminal.
            ("monitor", [], {"SERIAL": "/dev/no\nsuch\x1b[31m"},
             "monitor: no serial device at /dev/no?such?[31m;", 2),
        ]
        for tool, args, env, prefix, status in cases:
            with self.subTest(tool=tool, args=args, env=env):
                self.assert_one_line(run_tool(tool, *args, **env), prefix, status)


# In place of the probe and the chip, for the real OpenOCD: each command that
# would reach them is recorded, one argument a line after the count, and the
# script records its own name as OpenOCD sourced it.
BOARD_CFG = r"""
proc record {args} {
    set f [open [env FLASH_TEST_RECORD] a]
    puts $f [llength $args]
    foreach a $args { puts $f $a }
    close $f
}
record sourced [info script]
proc init {} { record init }
proc reset {args} { record reset {*}$args }
proc flash {args} { record flash {*}$args }
proc verify_image {args} { record verify_image {*}$args }
proc poll {args} { record poll {*}$args }
proc adapter {args} { record adapter {*}$args }
"""
# The same, for a chip that does not read back what was written.
BAD_FLASH_CFG = BOARD_CFG + r"""
proc verify_image {args} { record verify_image {*}$args; error "checksum mismatch" }
"""

# Names that OpenOCD's Tcl would run, or read as other words, were any of
# them evaluated.
TCL_NAMES = [
    "x} [exec touch MARKER] {y",
    "decoy.elf} verify {exit",
    "a\"b;exec touch MARKER;\\",
    "$env(HOME)[exec touch MARKER]",
    "{*}{unbalanced {",
    "-erase unlock",
]


def read_record(path):
    """[[command, arguments...]] as the board script recorded them."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        lines = f.read().split("\n")
    calls = []
    while len(lines) > 1:
        count = int(lines.pop(0))
        calls.append(lines[:count])
        del lines[:count]
    return calls


@unittest.skipUnless(shutil.which("openocd"), "needs openocd")
class FlashThroughOpenOCD(OneLine):
    """tools/flash with the real OpenOCD and a board script of this test."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.record = os.path.join(self.dir, "record")
        self.board = self.write("board.cfg", BOARD_CFG)
        self.chip = self.write("chip.cfg", "")
        # What a second evaluation of "decoy.elf} verify {exit" would write.
        self.write("decoy.elf", "\x7fELF")

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def flash(self, image, **env):
        env = dict({"OPENOCD_INTERFACE": self.board, "OPENOCD_TARGET": self.chip,
                    "FLASH_TEST_RECORD": self.record}, **env)
        return run_tool("flash", image, cwd=self.dir, **env)

    def fresh(self):
        """No record and no marker, for the next run."""
        for name in ("record", "MARKER"):
            if os.path.exists(os.path.join(self.dir, name)):
                os.remove(os.path.join(self.dir, name))

    def assert_no_marker(self):
        self.assertFalse(os.path.exists(os.path.join(self.dir, "MARKER")), "Tcl ran a name")

    def assert_flashed(self, run, name):
        """OpenOCD wrote, verified and started the file, and no other."""
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, f"flash: {name} written, verified and started\n")
        calls = read_record(self.record)
        path = os.path.join(self.dir, name)
        written = [c[3:] for c in calls if c[:3] == ["flash", "write_image", "erase"]]
        verified = [c[1:] for c in calls if c[0] == "verify_image"]
        self.assertEqual((written, verified), ([[path]], [[path]]), calls)
        self.assertLess(calls.index(["flash", "write_image", "erase", path]),
                        calls.index(["verify_image", path]))
        self.assertLess(calls.index(["verify_image", path]), calls.index(["reset", "run"]))
        return calls

    def test_an_image_name_is_never_evaluated(self):
        for name in TCL_NAMES:
            with self.subTest(name=name):
                self.fresh()
                name += ".elf"
                self.write(name, "\x7fELF")
                run = self.flash(name)
                self.assert_no_marker()
                self.assert_flashed(run, name)

    def test_an_absolute_image_is_named_as_given(self):
        path = self.write("firmware.elf", "\x7fELF")
        run = self.flash(path)
        self.assertEqual(run.stdout, f"flash: {path} written, verified and started\n")
        self.assertIn(["verify_image", path], read_record(self.record))

    def test_script_names_are_never_evaluated(self):
        for name in TCL_NAMES:
            with self.subTest(name=name):
                self.fresh()
                board = self.write(name + " board.cfg", BOARD_CFG)
                chip = self.write(name + " chip.cfg", "record sourced [info script]\n")
                run = self.flash("decoy.elf", OPENOCD_INTERFACE=board, OPENOCD_TARGET=chip)
                self.assert_no_marker()
                calls = self.assert_flashed(run, "decoy.elf")
                self.assertEqual([c[1] for c in calls if c[0] == "sourced"], [board, chip])

    def test_a_script_openocd_cannot_find_is_the_settings_fault(self):
        name = "x} [exec touch MARKER] {y.cfg"
        for setting in ("OPENOCD_INTERFACE", "OPENOCD_TARGET"):
            with self.subTest(setting=setting):
                self.fresh()
                self.assert_one_line(self.flash("decoy.elf", **{setting: name}),
                                     f"flash: OpenOCD finds no script {setting}={name}", 2)
                self.assert_no_marker()

    def test_a_probe_is_picked_by_letters_and_digits(self):
        self.assert_flashed(self.flash("decoy.elf", STLINK_SERIAL="0670FF48A1B2"), "decoy.elf")
        self.assertIn(["adapter", "serial", "0670FF48A1B2"], read_record(self.record))

    def test_any_other_serial_number_is_refused(self):
        for serial in ["x; exec touch MARKER", "x] [exec touch MARKER", "no-such-probe",
                       "A" * 65, "0670 FF48", "ÄB12"]:
            with self.subTest(serial=serial):
                self.fresh()
                run = self.flash("decoy.elf", STLINK_SERIAL=serial)
                self.assert_no_marker()
                self.assert_one_line(run, "flash: STLINK_SERIAL is 1 to 64 letters and digits", 2)
                self.assertEqual(read_record(self.record), [], "OpenOCD ran")
        self.fresh()
        self.assert_flashed(self.flash("decoy.elf", STLINK_SERIAL="A" * 64), "decoy.elf")

    def test_a_flash_that_does_not_read_back_names_the_image(self):
        name = "decoy.elf} verify {exit.elf"
        self.write(name, "\x7fELF")
        run = self.flash(name, OPENOCD_INTERFACE=self.write("bad.cfg", BAD_FLASH_CFG))
        self.assert_one_line(run, f"flash: the flash does not read back as {name}\n", 1)
        self.assertNotIn(["reset", "run"], read_record(self.record))


# dfu-util as this test needs it: lists one board in DFU mode, and records
# each run's arguments and the bytes of the file it was asked to write.
STAND_IN_DFU_UTIL = r"""#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
record = os.environ["DFU_TEST_RECORD"]
entry = {"args": args}
if "-D" in args:
    with open(args[args.index("-D") + 1], "rb") as f:
        entry["written"] = f.read().hex()
with open(record, "a") as f:
    f.write(json.dumps(entry) + "\n")
if "-l" in args:
    print('Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path="1-1", alt=0, '
          'name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg", serial="3276"')
"""


class FlashDfuWritesOnlyARawImage(OneLine):
    """tools/flash-dfu with a stand-in dfu-util first on the PATH."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        dfu_util = os.path.join(bin_dir, "dfu-util")
        with open(dfu_util, "w") as f:
            f.write(STAND_IN_DFU_UTIL)
        os.chmod(dfu_util, 0o755)
        self.record = os.path.join(self.dir, "record")
        self.env = {"PATH": bin_dir + os.pathsep + os.environ["PATH"],
                    "DFU_TEST_RECORD": self.record}

    def flash(self, name, content, **env):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)
        return run_tool("flash-dfu", name, cwd=self.dir, **self.env, **env)

    def downloads(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            runs = [json.loads(line) for line in f]
        return [r for r in runs if "-D" in r["args"]]

    def test_refuses_what_is_no_raw_image_for_the_chip(self):
        elf = bytes.fromhex("7f454c46010101") + bytes(45)
        cases = [
            ("firmware.elf", elf, "is an ELF file"),
            ("empty.bin", b"", "is empty"),
            ("short.bin", raw_image()[:6], "is 6 bytes, too short for a vector table"),
            ("big.bin", raw_image(size=FLASH_SIZE + 1),
             f"is {FLASH_SIZE + 1} bytes, more than the flash's {FLASH_SIZE}"),
            ("text.bin", b"hello, board\n", "initial stack pointer 0x6c6c6568"),
            ("unaligned.bin", raw_image(stack_pointer=RAM_START + 0x402),
             "initial stack pointer 0x20000402"),
            ("below.bin", raw_image(stack_pointer=RAM_START - 4),
             "initial stack pointer 0x1ffffffc"),
            ("above.bin", raw_image(stack_pointer=RAM_START + RAM_SIZE + 4),
             "initial stack pointer 0x20020004"),
            ("arm.bin", raw_image(reset=FLASH_START + 0x2e4), "reset address 0x080002e4"),
            ("ram.bin", raw_image(reset=RAM_START + 0x101), "reset address 0x20000101"),
            ("past.bin", raw_image(reset=FLASH_START + FLASH_SIZE + 1),
             "reset address 0x08080001"),
            ("zeros.bin", bytes(1024), "initial stack pointer 0x00000000"),
        ]
        for name, content, problem in cases:
            with self.subTest(name=name):
                run = self.flash(name, content)
                self.assert_one_line(run, f"flash-dfu: {name} ", 2)
                self.assertIn(problem, run.stderr)
                self.assertEqual(self.downloads(), [], "dfu-util was asked to write it")

    def test_writes_a_raw_image_at_the_start_of_flash(self):
        cases = [
            ("firmware.bin", raw_image()),
            ("top of ram.bin", raw_image(stack_pointer=RAM_START + RAM_SIZE)),
            ("bottom.bin", raw_image(stack_pointer=RAM_START, reset=FLASH_START + 1)),
            ("last.bin", raw_image(reset=FLASH_START + FLASH_SIZE - 1)),
            ("full.bin", raw_image(size=FLASH_SIZE)),
            ("-D --help.bin", raw_image(size=8)),
        ]
        for name, content in cases:
            with self.subTest(name=name):
                if os.path.exists(self.record):
                    os.remove(self.record)
                run = self.flash(name, content)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout,
                                 f"flash-dfu: {name} written at 0x08000000; the board starts it\n")
                [download] = self.downloads()
                self.assertEqual(download["args"][:6],
                                 ["-d", "0483:df11", "-a", "0", "-s", "0x08000000:leave"])
                self.assertEqual(bytes.fromhex(download["written"]), content)

    def test_dfu_device_is_vendor_and_product(self):
        self.assertEqual(self.flash("a.bin", raw_image(), DFU_DEVICE="0483:DF11").returncode, 0)
        for device in ["0483", "0483:df11,0483:df12", "x]", "0483:df1*", "-l"]:
            with self.subTest(device=device):
                self.assert_one_line(self.flash("a.bin", raw_image(), DFU_DEVICE=device),
                                     "flash-dfu: DFU_DEVICE is vendor:product", 2)


class MonitorSession(unittest.TestCase):
    def serial_line(self):
        """The board's end and the serial device's path, a pseudo-terminal."""
        board, line = pty.openpty()
        self.addCleanup(os.close, board)
        self.addCleanup(os.close, line)
        return board, os.ttyname(line)

    def use(self, board, serial, cwd=None):
        """What a person does: read a line the board sends, then quit."""
        monitor = pexpect.spawn(os.path.join(TOOLS, "monitor"), timeout=20, cwd=cwd,
                                env=dict(os.environ, SERIAL=serial))
        self.addCleanup(monitor.close, force=True)
        # The firmware's line: 16 MHz / 0x683 is 9,598 baud, a terminal's 9,600.
        monitor.expect(rb"baudrate is *: *(\d+)\r?\n")
        self.assertEqual(monitor.match.group(1), b"9600")
        monitor.expect_exact(b"Terminal ready")
        os.write(board, b"z2_eg1 :  0.532129 \n\r")
        monitor.expect_exact(b"z2_eg1 :  0.532129")
        monitor.send(b"\x01\x18")  # Ctrl-A Ctrl-X
        monitor.expect_exact(b"Thanks for using picocom")
        monitor.expect(pexpect.EOF)
        monitor.close()
        self.assertEqual(monitor.exitstatus, 0)

    def test_shows_what_the_board_sends_and_quits_on_ctrl_a_ctrl_x(self):
        self.use(*self.serial_line())

    def test_a_device_is_named_from_where_the_user_stands(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        board, device = self.serial_line()
        # A name picocom would take for one of its options, were it no path.
        os.symlink(device, os.path.join(tmp.name, "--logfile=MARKER"))
        self.use(board, "--logfile=MARKER", cwd=tmp.name)
        self.assertEqual(os.listdir(tmp.name), ["--logfile=MARKER"])


if __name__ == "__main__":
    unittest.main()
