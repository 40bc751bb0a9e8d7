"""The model of the pass that the emulator tests hold the image to.

Pinned here, once, to what does not move when a user resizes the network: its
own copy of the shipped 2-3-1 data set, the README's two documented lines, and
a case worked out by hand."""

import math
import os
import re
import unittest

from firmware_tools.model import (PicolibcRand, agrees, divide, forward_pass, normalized, random_tenths,
                           report, sigmoid, ulps_apart, weighted_sum)

README = os.path.join(os.environ["SOURCE_DIR"], "README.md")

# The shipped data set: two features and one target for each of three examples.
SHIPPED_RAW_X = [2, 5, 1,
                 8, 5, 8]
SHIPPED_RAW_Y = [200, 90, 190]


def documented_report():
    """The two report lines as the README shows them, with the line ends the
    README describes (LF then CR) in place of its own."""
    with open(README) as f:
        text = f.read()
    lines = re.search(r"^```\n(z2_eg1 :  .*)\n(yhat_eg1 :  .*)\n```$", text, re.M)
    if lines is None:
        raise AssertionError("the README shows no report lines")
    return (lines.group(1) + "\n\r" + lines.group(2) + "\n\r").encode()


class ShippedNetwork(unittest.TestCase):
    def test_model_prints_the_readmes_two_lines(self):
        values = forward_pass(SHIPPED_RAW_X, SHIPPED_RAW_Y, features=2, hidden=3, examples=3)
        self.assertEqual(report(values), documented_report())

    def test_scaling_and_weights_of_the_shipped_network(self):
        values = forward_pass(SHIPPED_RAW_X, SHIPPED_RAW_Y, features=2, hidden=3, examples=3)
        self.assertEqual(values["train_x"], [0.25, 0.625, 0.125, 1.0, 0.625, 1.0])
        self.assertEqual(values["train_y"], [1.0, 0.45, 0.95])
        self.assertEqual(values["train_x_eg1"], [0.25, 1.0])
        self.assertEqual(values["train_y_eg1"], [1.0])
        self.assertEqual(values["syn1"], values["syn0"][:3])


class Generator(unittest.TestCase):
    def test_picolibc_lcg_from_seed_one(self):
        # Worked by hand from state 1: 1 * 6364136223846793005 + 1, bits 62..32.
        state = 6364136223846793006
        self.assertEqual(PicolibcRand(1).rand(), (state >> 32) & 0x7FFFFFFF)
        self.assertEqual(PicolibcRand(1).rand(), 1481765933)

    def test_state_wraps_at_64_bits_and_results_fit_rand_max(self):
        generator = PicolibcRand(2**64 - 1)
        draws = [generator.rand() for _ in range(1000)]
        self.assertLess(generator.state, 2**64)
        self.assertTrue(all(0 <= d <= 0x7FFFFFFF for d in draws))

    def test_tenths_restart_with_the_seed(self):
        self.assertEqual(random_tenths(6), [0.3, 0.3, 0.2, 0.9, 0.0, 0.8])
        self.assertEqual(random_tenths(3), random_tenths(6)[:3])


class Arithmetic(unittest.TestCase):
    def test_hand_worked_pass(self):
        # Draws leaving 8, 7, 9, 0, 3, 1 modulo 10 give syn0 {{0.8, 0.7},
        # {0.9, 0.0}, {0.3, 0.1}} and syn1 {0.8, 0.7, 0.9} (worked by hand).
        x = [0.25, 1.0]
        syn0 = [0.8, 0.7, 0.9, 0.0, 0.3, 0.1]
        syn1 = [0.8, 0.7, 0.9]
        z1 = [weighted_sum(x, syn0[2 * k:2 * k + 2]) for k in range(3)]
        for value, expected in zip(z1, [0.9, 0.225, 0.175]):
            self.assertAlmostEqual(value, expected, places=15)
        a1 = [sigmoid(z) for z in z1]
        for value, expected in zip(a1, [0.71095, 0.55601, 0.54364]):
            self.assertAlmostEqual(value, expected, places=5)
        z2 = weighted_sum(a1, syn1)
        self.assertEqual("%f" % z2, "1.447244")
        self.assertEqual("%f" % sigmoid(z2), "0.809574")

    def test_sums_in_index_order_of_rounded_products(self):
        self.assertEqual(weighted_sum([1.0, 1e16, -1e16], [1, 1, 1]), 0.0)
        self.assertEqual(weighted_sum([], []), 0.0)

    def test_scaling_follows_ieee_where_python_would_raise(self):
        cases = [
            ([2, 5, 1, 8, 5, 8], [0.25, 0.625, 0.125, 1.0, 0.625, 1.0]),
            ([-1e9, -2e9, -4e9], [1.0, 2.0, 4.0]),
            ([0.0, -1.0, 0.0], [math.nan, -math.inf, math.nan]),
            ([math.nan, 4, 2], [math.nan, 1.0, 0.5]),
        ]
        for raw, expected in cases:
            scaled = normalized(raw)
            self.assertEqual(len(scaled), len(expected))
            for s, e in zip(scaled, expected):
                self.assertEqual(ulps_apart(s, e), 0, (raw, scaled))

    def test_sigmoid_saturates_without_raising(self):
        self.assertEqual(sigmoid(0.0), 0.5)
        self.assertEqual(sigmoid(1000.0), 1.0)
        self.assertEqual(sigmoid(-1000.0), 0.0)
        self.assertEqual(divide(1.0, -0.0), -math.inf)

    def test_ulps_between_neighbours_and_across_zero(self):
        self.assertEqual(ulps_apart(1.0, math.nextafter(1.0, 2.0)), 1)
        self.assertEqual(ulps_apart(-0.0, 0.0), 0)
        self.assertEqual(ulps_apart(-5e-324, 5e-324), 2)
        self.assertEqual(ulps_apart(math.nan, 1.0), math.inf)


class Agreement(unittest.TestCase):
    def test_exact_before_exp_and_within_its_rounding_after(self):
        def up(x, n):
            for _ in range(n):
                x = math.nextafter(x, math.inf)
            return x

        cases = [
            ("train_x", 0.625, 0.625, True),
            ("z1_eg1", up(0.95, 1), 0.95, False),  # sums of products: bit for bit
            ("a1_eg1", up(0.98, 2), 0.98, True),  # exp(-x) + 1 rounded the other way
            ("a1_eg1", up(0.98, 3), 0.98, False),
            ("z2_eg1", 2.5 * (1 + 5e-13), 2.5, True),
            ("yhat_eg1", 0.8 * (1 + 1e-9), 0.8, False),
            ("yhat_eg1", math.nan, math.nan, True),
        ]
        for name, actual, expected, verdict in cases:
            self.assertEqual(agrees(name, actual, expected), verdict, (name, actual, expected))


if __name__ == "__main__":
    unittest.main()
