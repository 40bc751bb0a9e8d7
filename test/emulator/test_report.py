"""The firmware on the emulated board: its two report lines and what it leaves
in memory after the forward pass."""

import math
import os
import time
import unittest

from emulator import REPORT, Board, doubles, idle_loop

FIRMWARE = os.environ["FIRMWARE"]

GLOBALS = ["raw_x", "raw_y", "train_x", "train_y", "train_x_eg1", "train_y_eg1",
           "syn0", "syn1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1"]
TENTHS = [k / 10 for k in range(10)]


def within_ulps(a, b, ulps=1):
    return abs(a - b) <= ulps * math.ulp(max(abs(a), abs(b)))


def sigmoid(x):
    return 1.0 / (math.exp(-x) + 1.0)


class AfterTheForwardPass(unittest.TestCase):
    """One boot: the bytes on the line, then the halted core's globals."""

    @classmethod
    def setUpClass(cls):
        with Board(FIRMWARE, gdb=True, halted=True) as board:
            # The generator's first six draws after srand(1), taken on the
            # target itself once the C run time is up. main re-seeds it
            # before it draws the weights.
            draws = board.gdb(["break main", "continue", "call (void) srand(1)"] +
                              ["printf \"draw %d\\n\", rand()"] * 6)
            board.wait_for(REPORT.search, timeout=20)
            time.sleep(0.3)  # time enough to reach the idle loop
            raw, registers = board.read_state(GLOBALS, ["pc"])
            cls.output = board.output()
        cls.pc = registers["pc"]
        cls.g = {name: doubles(value) for name, value in raw.items()}
        cls.draws = [int(line.split()[1]) for line in draws.splitlines()
                     if line.startswith("draw ")]

    def test_output_is_exactly_the_two_report_lines(self):
        z2, yhat = self.g["z2_eg1"][0], self.g["yhat_eg1"][0]
        expected = b"z2_eg1 :  %s \n\ryhat_eg1 :  %s\n\r" % (
            b"%f" % z2, b"%f" % yhat)
        self.assertEqual(self.output, expected)
        self.assertTrue(REPORT.fullmatch(self.output))

    def test_core_rests_in_the_idle_loop(self):
        first, last = idle_loop(FIRMWARE)
        self.assertTrue(first <= self.pc <= last,
                        f"pc {self.pc:#x} outside the idle loop {first:#x}..{last:#x}")

    def test_data_set_is_scaled_by_each_matrix_maximum(self):
        g = self.g
        self.assertEqual(g["raw_x"], [2, 5, 1, 8, 5, 8])
        self.assertEqual(g["raw_y"], [200, 90, 190])
        self.assertEqual(g["train_x"], [0.25, 0.625, 0.125, 1.0, 0.625, 1.0])
        self.assertEqual(g["train_y"], [1.0, 0.45, 0.95])
        self.assertEqual(g["train_x_eg1"], [0.25, 1.0])
        self.assertEqual(g["train_y_eg1"], [1.0])

    def test_weights_are_the_generators_first_six_draws(self):
        syn0, syn1 = self.g["syn0"], self.g["syn1"]
        self.assertEqual(len(self.draws), 6)
        self.assertEqual(syn0, [(d % 10) / 10.0 for d in self.draws])
        self.assertTrue(all(w in TENTHS for w in syn0), syn0)
        self.assertGreater(len(set(syn0)), 1, f"one value repeated: {syn0}")
        self.assertEqual(syn1, syn0[:3])

    def test_pass_follows_from_the_images_own_weights(self):
        g = self.g
        x, syn0, syn1 = g["train_x_eg1"], g["syn0"], g["syn1"]
        # Products rounded, then summed in index order onto zero.
        z1 = []
        for k in range(3):
            acc = 0.0
            for i in range(2):
                acc = x[i] * syn0[k * 2 + i] + acc
            z1.append(acc)
        self.assertEqual(g["z1_eg1"], z1)

        # exp may differ from the host's by one unit in the last place.
        for z, a in zip(g["z1_eg1"], g["a1_eg1"]):
            self.assertTrue(within_ulps(a, sigmoid(z)), (z, a, sigmoid(z)))

        z2 = 0.0
        for k in range(3):
            z2 = g["a1_eg1"][k] * syn1[k] + z2
        self.assertEqual(g["z2_eg1"], [z2])
        self.assertTrue(within_ulps(g["yhat_eg1"][0], sigmoid(z2)))

        printed = REPORT.fullmatch(self.output)
        self.assertEqual(printed.group(1), b"%f" % z2)
        self.assertEqual(printed.group(2), b"%f" % sigmoid(z2))


if __name__ == "__main__":
    unittest.main()
