"""make flash without a probe: one line that says why, and exit status 1.

The probe is asked for by a serial number no probe has, so the test never
writes to a board that happens to be connected."""

import os
import subprocess
import unittest

FIRMWARE = os.environ["FIRMWARE"]
FLASH = os.path.join(os.environ["TOOLS"], "flash")


class FlashWithoutProbe(unittest.TestCase):
    def run_flash(self, image):
        env = dict(os.environ, STLINK_SERIAL="no-such-probe-0000")
        return subprocess.run([FLASH, image], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_missing_probe_fails_with_one_line(self):
        run = self.run_flash(FIRMWARE)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertRegex(run.stderr, r"^flash: no ST-LINK probe found")

    def test_missing_image_fails_with_one_line(self):
        run = self.run_flash("/nonexistent/firmware.elf")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "flash: no image at /nonexistent/firmware.elf; "
                                     "build it with make firmware\n")


if __name__ == "__main__":
    unittest.main()
