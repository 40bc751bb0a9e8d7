"""When a value on the target agrees with the model's: exact before exp,
within its rounding after, NaNs by their sign, in each precision's units."""

import math
import struct
import unittest
from fractions import Fraction

from firmware_tools.model import add, agrees, divide, exp, identical, rounded, sigmoid, ulps_apart
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS

from float_reference import NEGATIVE_NAN, f32


def float_steps(x, n):
    """The float n steps above x (below for negative n), for positive x."""
    (i,) = struct.unpack("<I", struct.pack("<f", x))
    return struct.unpack("<f", struct.pack("<I", i + n))[0]


def double_steps(x, n):
    (i,) = struct.unpack("<Q", struct.pack("<d", x))
    return struct.unpack("<d", struct.pack("<Q", i + n))[0]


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

    def test_nan_agrees_with_a_nan_of_its_sign_and_infinities_only_with_themselves(self):
        # The int8 pass's a1 is an integer; its floats are the scaling and yhat.
        # A NaN read back from a float is another object with another payload.
        quiet_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
        for precision, names in ((DOUBLE, ("train_x", "a1_eg1", "yhat_eg1")),
                                 (FLOAT, ("train_x", "a1_eg1", "yhat_eg1")),
                                 (INT8, ("train_x", "train_y_eg1", "yhat_eg1"))):
            for name in names:
                self.assertTrue(agrees(name, float("nan"), math.nan, precision), (name, precision))
                self.assertTrue(agrees(name, quiet_payload, math.nan, precision), (name, precision))
                self.assertTrue(agrees(name, -math.nan, NEGATIVE_NAN, precision), (name, precision))
                self.assertFalse(agrees(name, NEGATIVE_NAN, math.nan, precision), (name, precision))
                self.assertFalse(agrees(name, math.nan, NEGATIVE_NAN, precision), (name, precision))
                self.assertFalse(agrees(name, math.nan, 1.0, precision), (name, precision))
                self.assertFalse(agrees(name, 1.0, math.nan, precision), (name, precision))
                self.assertTrue(agrees(name, -math.inf, -math.inf, precision), (name, precision))
                self.assertFalse(agrees(name, math.inf, -math.inf, precision), (name, precision))
        self.assertEqual(ulps_apart(math.nan, NEGATIVE_NAN, FLOAT), math.inf)
        self.assertEqual(ulps_apart(NEGATIVE_NAN, math.nan), math.inf)
        self.assertEqual(ulps_apart(float("nan"), math.nan, FLOAT), 0)
        self.assertEqual(ulps_apart(NEGATIVE_NAN, -math.nan), 0)

    def test_before_exp_a_zero_agrees_only_with_a_zero_of_its_sign(self):
        for precision in PRECISIONS:
            for name in ("train_x", "train_y", "train_y_eg1"):
                self.assertTrue(agrees(name, -0.0, -0.0, precision), (name, precision))
                self.assertFalse(agrees(name, -0.0, 0.0, precision), (name, precision))
                self.assertFalse(agrees(name, 0.0, -0.0, precision), (name, precision))
        for precision in (DOUBLE, FLOAT):
            self.assertFalse(agrees("z1_eg1", 0.0, -0.0, precision), precision)

    def test_identical_values_and_lists(self):
        cases = [
            (1.5, 1.5, True), (0.0, -0.0, False), (math.inf, math.inf, True),
            (math.nan, float("nan"), True), (math.nan, NEGATIVE_NAN, False),
            (math.nan, 0.0, False), (3, 3, True), (3, 3.0, True), (3, 4, False),
            ([1.0, math.nan], [1.0, float("nan")], True),
            ([1.0, math.nan], [1.0, NEGATIVE_NAN], False),
            ([1.0], [1.0, 2.0], False), ([], [], True), ([0.5], 0.5, False),
        ]
        for a, b, verdict in cases:
            self.assertEqual(identical(a, b), verdict, (a, b))
            self.assertEqual(identical(b, a), verdict, (b, a))

    def test_float_values_in_float_ulps(self):
        f98, f95 = f32(Fraction(98, 100)), f32(Fraction(95, 100))
        cases = [
            ("train_x", 0.625, 0.625, True),
            ("z1_eg1", float_steps(f95, 1), f95, False),
            ("a1_eg1", float_steps(f98, 2), f98, True),
            ("a1_eg1", float_steps(f98, 3), f98, False),
            ("a1_eg1", float_steps(f98, -3), f98, False),
            # In [2^-25, 2^-24] four ulps (worked out below); above, two.
            ("a1_eg1", float_steps(2**-24, -4), 2**-24, True),
            ("a1_eg1", float_steps(2**-24, -5), 2**-24, False),
            ("a1_eg1", float_steps(2**-22, -3), 2**-22, False),
            # Below the smallest normal (exp overflowing on one side only).
            ("a1_eg1", 0.0, f32(Fraction(1, 2**128)), True),
            ("a1_eg1", 0.0, 2**-120, False),
            ("z2_eg1", f32(2.5 * (1 + 9e-6)), 2.5, True),
            ("z2_eg1", f32(2.5 * (1 + 1.2e-5)), 2.5, False),
            ("yhat_eg1", f32(0.8 * (1 - 9e-6)), f32(0.8), True),
            ("yhat_eg1", f32(0.8 * (1 - 1.2e-5)), f32(0.8), False),
        ]
        for name, actual, expected, verdict in cases:
            self.assertEqual(agrees(name, actual, expected, FLOAT), verdict, (name, actual, expected))
        self.assertEqual(ulps_apart(1.0, 1 + 2**-23, FLOAT), 1)
        with self.assertRaises(ValueError):
            ulps_apart(0.1, 0.2, FLOAT)  # not floats

    def test_doubles_in_the_tie_binade_and_below_the_normals(self):
        cases = [
            ("a1_eg1", double_steps(2**-53, -4), 2**-53, True),
            ("a1_eg1", double_steps(2**-53, -5), 2**-53, False),
            ("a1_eg1", 0.0, 5e-309, True),
            ("a1_eg1", 0.0, 1e-300, False),
            ("z2_eg1", 0.0, 2**-110, True),
        ]
        for name, actual, expected, verdict in cases:
            self.assertEqual(agrees(name, actual, expected), verdict, (name, actual, expected))

    def test_int8_integers_exact_and_floats_bit_for_bit(self):
        cases = [("syn0", 3, 3, True), ("z1_eg1", 478, 477, False), ("train_x_eg1", -127, -127, True),
                 ("a1_eg1", 33, 34, False),
                 ("train_x", 0.625, 0.625, True), ("train_y", float_steps(0.45, 1), f32(0.45), False),
                 # The prediction is a level's exact value: no exp runs in the pass.
                 ("yhat_eg1", 0.625, 0.625, True),
                 ("yhat_eg1", float_steps(0.625, 1), 0.625, False)]
        for name, actual, expected, verdict in cases:
            self.assertEqual(agrees(name, actual, expected, INT8), verdict, (name, actual, expected))

    def test_the_bound_covers_exp_one_ulp_off(self):
        # The activation the target gets when its exp(-x) is the model's
        # neighbour: it must agree with the model's activation, for each
        # precision, over x in every regime (exp(-x) below 1, below 2^p, in
        # [2^p, 2^(p+1)), above).
        def neighbours(e, steps):
            return [steps(e, d) for d in (-1, 1)] if e > 0 else [steps(e, 1)]

        for precision, steps, ties in ((FLOAT, float_steps, (-17.4, -16.6)),
                                       (DOUBLE, double_steps, (-37.5, -36.7))):
            worst = 0
            grid = [i / 64 for i in range(-64 * 40, 64 * 40)]
            grid += [ties[0] + i * (ties[1] - ties[0]) / 4000 for i in range(4000)]
            for x in grid:
                x = rounded(x, precision)
                a = sigmoid(x, precision)
                for e in neighbours(exp(-x, precision), steps):
                    target = divide(1.0, add(e, 1.0, precision), precision)
                    self.assertTrue(agrees("a1_eg1", target, a, precision), (precision, x, e))
                    worst = max(worst, ulps_apart(target, a, precision))
            self.assertEqual(worst, 4, precision)  # reached, so no smaller bound holds

    def test_four_ulps_by_hand(self):
        # exp(-x) = 2^24 or its neighbour 2^24 + 2: adding 1 ties both ways,
        # to 2^24 and 2^24 + 4, and 1 / (2^24 + 4) = 2^-24 (1 - 2^-22 + ...)
        # rounds to 2^-24 - 4 * 2^-48, four floats below 2^-24.
        a = divide(1.0, add(2.0**24, 1.0, FLOAT), FLOAT)
        neighbour = divide(1.0, add(2.0**24 + 2, 1.0, FLOAT), FLOAT)
        self.assertEqual((a, neighbour), (2**-24, 2**-24 - 4 * 2**-48))
        self.assertTrue(agrees("a1_eg1", neighbour, a, FLOAT))


if __name__ == "__main__":
    unittest.main()
