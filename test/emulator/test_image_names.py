"""An image's name is data to each tool that hands it on. gdb gets the
absolute path after its end-of-options marker, so a file whose name reads
as one of gdb's options is loaded as a file, both by debug-emulator's gdb
and by the gdb session run-emulator drives; and flash-dfu writes the raw
image the build writes beside the firmware, byte for byte."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from firmware_tools.elf.image import Image
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
FIRMWARE = MANIFEST.elf("shipped")
TOOLS = os.path.join(os.environ["SOURCE_DIR"], "tools")
# gdb would run the shell command, were the name read as its option.
OPTION_NAME = "--init-eval-command=shell touch MARKER"

# gdb as this test needs it: the tool's own batch session (which takes the
# core to main) goes to the real gdb; the person's gdb records its arguments
# and quits.
STAND_IN_GDB = """#!/usr/bin/python3
import json, os, sys
if "-batch" in sys.argv and "-x" in sys.argv and "BOARD_REQUESTS_FD" in os.environ:
    os.execvp("gdb-multiarch", ["gdb-multiarch", *sys.argv[1:]])
with open(os.environ["GDB_TEST_RECORD"], "w") as f:
    json.dump(sys.argv[1:], f)
"""

# dfu-util as this test needs it: lists one board in DFU mode and records
# the bytes it is asked to write.
STAND_IN_DFU_UTIL = """#!/usr/bin/python3
import os, shutil, sys
args = sys.argv[1:]
if "-l" in args:
    print("Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, alt=0")
if "-D" in args:
    shutil.copyfile(args[args.index("-D") + 1], os.environ["DFU_TEST_RECORD"])
"""


class Names(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.image = os.path.join(self.dir, OPTION_NAME)
        shutil.copyfile(FIRMWARE, self.image)

    def stand_in(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def run_tool(self, name, *args, **env):
        return subprocess.run([os.path.join(TOOLS, name), *args], cwd=self.dir,
                              env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def assert_no_marker(self):
        self.assertFalse(os.path.exists(os.path.join(self.dir, "MARKER")), "gdb ran the name")

    def test_debug_emulator_gdb_loads_an_option_like_name(self):
        run = self.run_tool("debug-emulator", "--", OPTION_NAME, "--", "-batch",
                            "-ex", "info files")
        self.assert_no_marker()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f'Symbols from "{self.image}".', run.stdout)

    def test_debug_emulator_gives_gdb_the_absolute_path_last_after_the_marker(self):
        record = os.path.join(self.dir, "gdb-arguments")
        gdb = self.stand_in("gdb", STAND_IN_GDB)
        run = self.run_tool("debug-emulator", "--", OPTION_NAME, "--", "-batch",
                            GDB=gdb, GDB_TEST_RECORD=record)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(record) as f:
            arguments = json.load(f)
        self.assertEqual(arguments[-3:], ["-batch", "--", self.image])
        self.assertEqual(arguments.count(OPTION_NAME), 0)

    def test_run_emulator_gdb_session_loads_an_option_like_name(self):
        run = self.run_tool("run-emulator", "--", OPTION_NAME)
        self.assert_no_marker()
        self.assertEqual(run.returncode, 0, run.stderr)
        # The same report as the image under its own name.
        plain = self.run_tool("run-emulator", FIRMWARE)
        self.assertEqual(run.stdout, plain.stdout)
        self.assertNotEqual(run.stdout, "")


class FlashDfuTakesMakesImage(unittest.TestCase):
    def test_writes_the_raw_image_make_writes_beside_the_firmware(self):
        raw = MANIFEST.image("shipped").bin
        with open(raw, "rb") as f:
            content = f.read()
        # A vector table, as the linker placed it: the initial stack pointer,
        # then the reset handler's Thumb address.
        image = Image(FIRMWARE)
        self.assertEqual(struct.unpack("<II", content[:8]),
                         (image.address("__stack"), image.address("Reset_Handler") | 1))
        with tempfile.TemporaryDirectory() as tmp:
            dfu_util = os.path.join(tmp, "dfu-util")
            with open(dfu_util, "w") as f:
                f.write(STAND_IN_DFU_UTIL)
            os.chmod(dfu_util, 0o755)
            record = os.path.join(tmp, "written")
            run = subprocess.run(
                [os.path.join(TOOLS, "flash-dfu"), raw], stdin=subprocess.DEVNULL,
                env=dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"],
                         DFU_TEST_RECORD=record),
                capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout,
                             f"flash-dfu: {raw} written at 0x08000000; the board starts it\n")
            with open(record, "rb") as f:
                self.assertEqual(f.read(), content)


if __name__ == "__main__":
    unittest.main()
