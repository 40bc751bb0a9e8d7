"""The deployed network's requantisation and set-up on the core, where
std::int32_t is long and the 64-bit products, shifts and the C library's
frexp, round and exp are the target's own: a probe image holds them to
hand-worked results and to a plain reference of its own."""

import unittest

from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()

# The probe's cases: 19 worked by hand, 4000 random, 6 multipliers and 4
# table entries.
CASES = 19 + 4000 + 6 + 4


class RequantizeOnTheCore(unittest.TestCase):
    def test_requantize_and_its_set_up_agree_with_the_hand_and_the_reference(self):
        image = NetworkImage(MANIFEST.elf("requantize_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            cases, hand, random, setup, first_sum, first_multiplier, first_shift = (
                board.evaluate(name) for name in (
                    "probe_cases", "probe_hand_mismatches", "probe_random_mismatches",
                    "probe_setup_mismatches", "probe_first_sum", "probe_first_multiplier",
                    "probe_first_shift"))
        self.assertEqual(cases, CASES, "the probe stopped short")
        self.assertEqual(hand, 0, "a hand-worked case")
        self.assertEqual(random, 0, f"first at sum {first_sum}, multiplier "
                         f"{first_multiplier}, shift {first_shift}")
        self.assertEqual(setup, 0, "a multiplier or a table entry")


if __name__ == "__main__":
    unittest.main()
