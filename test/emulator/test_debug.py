"""make debug's session, driven in batch mode: gdb stops at main, and the
network command prints the state the pass left behind."""

import os
import re
import subprocess
import unittest

from data_set import RAW, SCALED
from emulator import idle_loop

FIRMWARE = os.environ["FIRMWARE"]
DEBUG = os.path.join(os.environ["TOOLS"], "debug-emulator")


def network_rows(text):
    """{label: [values]} from the network command's output; a matrix's rows
    are joined in order under its label."""
    rows, label = {}, None
    for line in text.splitlines():
        m = re.match(r"^  (\S*)\s+(?:\w+ \d+:)?\s*((?:\s*-?\d+\.\d{6})+)$", line)
        if not m:
            continue
        label = m.group(1) or label
        rows.setdefault(label, []).extend(float(v) for v in m.group(2).split())
    return rows


class DebugSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        idle, _ = idle_loop(FIRMWARE)
        run = subprocess.run(
            [DEBUG, FIRMWARE, "--", "-batch",
             "-ex", "info symbol $pc",
             "-ex", f"break *{idle:#x}", "-ex", "continue", "-ex", "network"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        cls.session = run
        cls.rows = network_rows(run.stdout)

    def test_session_starts_at_main(self):
        self.assertEqual(self.session.returncode, 0, self.session.stderr)
        # info symbol, run before anything else, names where the session stopped.
        first_stop = re.search(r"^(\w+) in section \.text$", self.session.stdout, re.M)
        self.assertIsNotNone(first_stop, self.session.stdout)
        self.assertEqual(first_stop.group(1), "main")

    def test_network_command_prints_the_pass(self):
        rows = self.rows
        for name, expected in {**RAW, **SCALED}.items():
            self.assertEqual(rows[name], expected, name)
        self.assertEqual(len(rows["syn0"]), 6)
        self.assertEqual(rows["syn1"], rows["syn0"][:3])
        self.assertEqual(len(rows["z1_eg1"]), 3)
        self.assertEqual(len(rows["a1_eg1"]), 3)

    def test_network_command_agrees_with_the_report(self):
        report = re.search(r"z2_eg1 :  (\S+) \\n\\ryhat_eg1 :  (\S+)\\n\\r", self.session.stderr)
        self.assertIsNotNone(report, self.session.stderr)
        self.assertEqual("%f" % self.rows["z2_eg1"][0], report.group(1))
        self.assertEqual("%f" % self.rows["yhat_eg1"][0], report.group(2))


if __name__ == "__main__":
    unittest.main()
