"""The model's IEEE-754 arithmetic: rounded products and sums in index order,
what Python raises on or signs differently, single precision and the FPU's
flush-to-zero. Expected values are worked by hand or from exact fractions."""

import math
import unittest
from fractions import Fraction

from firmware_tools.model import (add, divide, exp, flushed, forward_pass_float, greater,
                                  multiply, normalized, printed, report, rounded, shipped_pass,
                                  sigmoid, ulps_apart, weighted_sum)
from firmware_tools.program import FLOAT

from float_reference import bits, POSITIVE_NAN, NEGATIVE_NAN, f32, sigmoid_f32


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


class NoTraps(unittest.TestCase):
    def test_operations_that_python_raises_on_or_signs_differently(self):
        cases = [
            (multiply(math.inf, 0.0), POSITIVE_NAN),  # x86 Python: sign set
            (add(math.inf, -math.inf), POSITIVE_NAN),
            (divide(0.0, 0.0), POSITIVE_NAN),
            (divide(math.inf, -math.inf), POSITIVE_NAN),
            # libgcc's invalid operations keep an operand's sign: the
            # infinite factor's, the first addend's, the dividend's.
            (multiply(-math.inf, 0.0), bits(NEGATIVE_NAN)),
            (multiply(0.0, -math.inf), bits(NEGATIVE_NAN)),
            (multiply(-0.0, math.inf), POSITIVE_NAN),
            (add(-math.inf, math.inf), bits(NEGATIVE_NAN)),
            (divide(-0.0, 0.0), bits(NEGATIVE_NAN)),
            (divide(0.0, -0.0), POSITIVE_NAN),
            (divide(-math.inf, math.inf), bits(NEGATIVE_NAN)),
            # The FPU's default NaN has its sign clear, whatever the operands.
            (multiply(-math.inf, 0.0, FLOAT), POSITIVE_NAN),
            (add(-math.inf, math.inf, FLOAT), POSITIVE_NAN),
            (divide(-0.0, 0.0, FLOAT), POSITIVE_NAN),
            (divide(-math.inf, math.inf, FLOAT), POSITIVE_NAN),
            (divide(-1.0, -0.0), bits(math.inf)),
            (divide(3.0, -0.0), bits(-math.inf)),
            (multiply(NEGATIVE_NAN, 2.0), bits(NEGATIVE_NAN)),  # a NaN passes as it is
            (add(1.0, NEGATIVE_NAN), bits(NEGATIVE_NAN)),
            # Of two NaNs the first passes (the target's choice is its
            # library's or FPU's register order: see model._nan_from).
            (add(NEGATIVE_NAN, math.nan), bits(NEGATIVE_NAN)),
            (multiply(math.nan, NEGATIVE_NAN), POSITIVE_NAN),
            (divide(NEGATIVE_NAN, 0.0), bits(NEGATIVE_NAN)),
            (exp(NEGATIVE_NAN), bits(NEGATIVE_NAN)),
            (exp(math.inf), bits(math.inf)),
            (exp(1000.0), bits(math.inf)),
            (exp(-math.inf), bits(0.0)),
            (sigmoid(math.nan), bits(NEGATIVE_NAN)),  # exp(-NaN) flips the sign
            (sigmoid(NEGATIVE_NAN), POSITIVE_NAN),
            (sigmoid(math.inf), bits(1.0)),
            (sigmoid(-math.inf), bits(0.0)),  # 1 / (inf + 1)
            (weighted_sum([math.inf, 1.0], [0.0, 1.0]), POSITIVE_NAN),
            (weighted_sum([1.0, NEGATIVE_NAN], [1.0, 1.0]), bits(NEGATIVE_NAN)),
            # -inf onto +inf: libgcc's NaN has the sign of the sum, its first operand.
            (weighted_sum([math.inf, -math.inf], [1.0, 1.0]), POSITIVE_NAN),
            (weighted_sum([-math.inf, math.inf], [1.0, 1.0]), bits(NEGATIVE_NAN)),
        ]
        for i, (value, expected) in enumerate(cases):
            self.assertEqual(bits(value), expected, i)

    def test_c_prints_nan_and_infinities_with_their_sign(self):
        cases = [(math.nan, "nan"), (NEGATIVE_NAN, "-nan"), (math.inf, "inf"),
                 (-math.inf, "-inf"), (-0.0, "-0.000000"), (0.5, "0.500000")]
        for value, expected in cases:
            self.assertEqual(printed(value), expected)
        self.assertEqual(report({"z2_eg1": [-0.0], "yhat_eg1": [NEGATIVE_NAN]}),
                         b"z2_eg1 :  -0.000000 \n\ryhat_eg1 :  -nan\n\r")
        self.assertEqual(report({"z2_eg1": [-math.inf], "yhat_eg1": [math.nan]}, FLOAT),
                         b"z2_eg1 :  -inf \n\ryhat_eg1 :  nan\n\r")


class SinglePrecision(unittest.TestCase):
    def test_rounding_to_float(self):
        largest = f32((2 - Fraction(1, 2**23)) * 2**127)
        cases = [
            (1 + 2**-24, 1.0),  # a tie, to even
            (1 + 3 * 2**-24, 1 + 2**-22),  # a tie, to even upwards
            (0.1, f32(Fraction(1, 10))),
            (largest * (1 + 2**-30), largest),  # above the largest, nearer it
            (2.0**128 - 2.0**103, math.inf),  # halfway to 2^128: a tie to infinity
            (-1e39, -math.inf),
            (-0.0, -0.0),
        ]
        for value, expected in cases:
            self.assertEqual(bits(rounded(value, FLOAT)), bits(expected), value)
        self.assertEqual(bits(rounded(NEGATIVE_NAN, FLOAT)) >> 63, 1)

    def test_each_product_and_each_sum_rounded(self):
        up = 1 + 2**-23  # the float after 1
        cases = [
            # (1 + 2^-23)^2 = 1 + 2^-22 + 2^-46 rounds to 1 + 2^-22: the sum is 0.
            ([up, 1.0], [up, -(1 + 2**-22)], 0.0),
            # 1 + 2^-24 ties to 1, twice: in double it would be 1 + 2^-23.
            ([1.0, 2**-24, 2**-24], [1.0, 1.0, 1.0], 1.0),
            # 2^-24, then (1 + 2^-23)^2 = 1 + 2^-22 + 2^-46 rounded to
            # 1 + 2^-22: the sum 1 + 2^-22 + 2^-24 ties to even, 1 + 2^-22.
            # Unrounded, the 2^-46 would tip it to 1 + 3 * 2^-23.
            ([2**-24, up], [1.0, up], 1 + 2**-22),
            ([math.inf, 1.0], [0.0, 1.0], math.nan),
        ]
        for inputs, weights, expected in cases:
            self.assertEqual(bits(weighted_sum(inputs, weights, FLOAT)), bits(expected), inputs)
        self.assertEqual(divide(1.0, 3.0, FLOAT), f32(Fraction(1, 3)))

    def test_the_data_set_is_the_float_builds_literals(self):
        # 0.1 and 90.1 are no floats: the float and int8 builds hold 0.1f and 90.1f.
        for forward in (forward_pass_float, shipped_pass):
            values = forward([0.1, 5, 1, 8, 5, 8], [200, 90.1, 190], 2, 3, 3)
            self.assertEqual(values["raw_x"][0], f32(Fraction(1, 10)))
            self.assertEqual(values["raw_y"][1], f32(Fraction(901, 10)))
            self.assertEqual(values["train_x"][0], f32(Fraction(f32(Fraction(1, 10))) / 8))

    def test_float_sigmoid_saturates_where_float_does(self):
        # e^100 is past the largest float, e^-100 (3.7e-44) does not move 1.0f.
        self.assertEqual(sigmoid(-100.0, FLOAT), 0.0)
        self.assertGreater(sigmoid(-100.0), 0.0)
        self.assertEqual(sigmoid(100.0, FLOAT), 1.0)
        self.assertEqual(exp(89.0, FLOAT), math.inf)
        self.assertEqual(sigmoid(0.0, FLOAT), 0.5)
        for t in (0.375, -2.5, 7.25, -16.6355323791503906):
            self.assertEqual(sigmoid(t, FLOAT), sigmoid_f32(t), t)


class FlushToZero(unittest.TestCase):
    """The float pass's FPU runs with flush-to-zero: an operand below 2^-126
    is a zero of its sign, and so is a result tiny before rounding (ARM
    decides tininess before rounding). Each case as the emulated core gives
    it with FPSCR.FZ set. Software double keeps gradual underflow, and a
    literal is converted by the compiler, not flushed."""

    SUBNORMAL = 2.0**-127  # a float below the normals
    SMALLEST_NORMAL = 2.0**-126

    def test_operands_and_results_below_the_normals_are_zeros_of_their_sign(self):
        tiny, normal = self.SUBNORMAL, self.SMALLEST_NORMAL
        cases = [
            (multiply(tiny, 1.0, FLOAT), 0.0),
            (multiply(-tiny, 1.0, FLOAT), -0.0),
            (multiply(tiny, 4.0, FLOAT), 0.0),  # 2^-125 unflushed
            (add(tiny, normal, FLOAT), normal),
            (multiply(normal, 0.5, FLOAT), 0.0),  # the result 2^-127
            # (1 - 2^-24) * 2^-126 rounds up to 2^-126, but is tiny before rounding.
            (multiply(1 - 2**-24, normal, FLOAT), 0.0),
            (multiply(-(1 - 2**-24), normal, FLOAT), -0.0),
            (add(tiny, 1.0, FLOAT), 1.0),
            (add(normal - 2**-149, normal - 2**-149, FLOAT), 0.0),  # 2^-125 unflushed
            (add(1.5 * normal, -normal, FLOAT), 0.0),  # normals whose sum is 2^-127
            (add(-1.5 * normal, normal, FLOAT), -0.0),
            (divide(1.0, tiny, FLOAT), math.inf),  # by a flushed zero
            (divide(-1.0, -tiny, FLOAT), math.inf),
            (divide(1.0, -tiny, FLOAT), -math.inf),
            (divide(-tiny, 1.0, FLOAT), -0.0),
            (divide(2.0**-120, 2.0**10, FLOAT), 0.0),
            (exp(-100.0, FLOAT), 0.0),  # e^-100 = 3.7e-44, below the normals
        ]
        for i, (value, expected) in enumerate(cases):
            self.assertEqual(bits(value), bits(expected), i)
        # 0 / 0 once both are flushed: the default NaN.
        self.assertEqual(bits(divide(tiny, -tiny, FLOAT)), POSITIVE_NAN)
        self.assertEqual(bits(divide(2**-149, 2**-149, FLOAT)), POSITIVE_NAN)
        self.assertEqual(bits(multiply(normal, 1.0, FLOAT)), bits(normal))

    def test_comparisons_take_subnormals_as_zeros(self):
        tiny = self.SUBNORMAL
        cases = [
            (tiny, 2.0**-149, False), (tiny, 0.0, False), (0.0, -tiny, False),
            (self.SMALLEST_NORMAL, tiny, True), (tiny, -math.inf, True), (-tiny, -1.0, True),
            (math.nan, -math.inf, False),
        ]
        for a, b, verdict in cases:
            self.assertEqual(greater(a, b, FLOAT), verdict, (a, b))
        self.assertTrue(greater(tiny, 2.0**-149))
        self.assertTrue(greater(2.0**-1074, 0.0))

    def test_software_double_keeps_its_subnormals(self):
        self.assertEqual(multiply(2.0**-1070, 0.5), 2.0**-1071)
        self.assertEqual(multiply(self.SUBNORMAL, 1.0), self.SUBNORMAL)
        self.assertEqual(divide(1e-310, 8e-310), float(Fraction(1e-310) / Fraction(8e-310)))
        self.assertEqual(add(2.0**-1074, 2.0**-1074), 2.0**-1073)
        self.assertEqual(flushed(2.0**-1074), 2.0**-1074)

    def test_literals_are_rounded_not_flushed(self):
        # 1e-40 * 2^149 = 71362.38: the subnormal 71362 * 2^-149 is kept.
        cases = [(1e-40, 71362 * 2.0**-149), (-1e-40, -71362 * 2.0**-149), (1e-50, 0.0),
                 (-1e-50, -0.0), (1e-310, 0.0), (2.0**-150, 0.0),  # a tie, to even: 0
                 (0.75 * 2.0**-149, 2.0**-149), (1e39, math.inf), (-1e39, -math.inf)]
        for value, expected in cases:
            self.assertEqual(bits(rounded(value, FLOAT)), bits(expected), value)
        self.assertEqual(flushed(71362 * 2.0**-149, FLOAT), 0.0)

    def test_scaling_by_a_subnormal_largest_and_past_subnormal_features(self):
        f = [rounded(v, FLOAT) for v in (1e-40, 5, -1e-40, 0, 8, 2)]
        # 8 is the largest; 1e-40 / 8 and -1e-40 / 8 take the operand as zeros.
        self.assertEqual([bits(v) for v in normalized(f, FLOAT)],
                         [bits(v) for v in (0.0, 0.625, -0.0, 0.0, 1.0, 0.25)])
        # Every target below the normals: 1e-40 > -inf makes it the largest,
        # and neither -1e-40 nor 3e-40 compares greater; each quotient is 0 / 0.
        targets = [rounded(v, FLOAT) for v in (1e-40, -1e-40, 3e-40)]
        self.assertEqual([bits(v) for v in normalized(targets, FLOAT)], [POSITIVE_NAN] * 3)
        # In double all three are normal: 3e-40 is the largest.
        self.assertEqual(normalized([1e-40, -1e-40, 3e-40])[2], 1.0)
        doubles = [1e-310, 5e-310, -1e-310, 8e-310, 2.5e-310, 1e-320]
        self.assertEqual(normalized(doubles),
                         [float(Fraction(v) / Fraction(8e-310)) for v in doubles])

    def test_float_and_int8_passes_over_subnormal_features(self):
        raw_x, raw_y = [1e-40, 5, -1e-40, 0, 8, 2], [200, 1e-40, 190]
        for forward in (forward_pass_float, shipped_pass):
            values = forward(raw_x, raw_y, 2, 3, 3)
            self.assertEqual(bits(values["raw_x"][0]), bits(71362 * 2.0**-149), forward)
            self.assertEqual([bits(v) for v in values["train_y"]],
                             [bits(v) for v in (1.0, 0.0, f32(Fraction(190, 200)))], forward)
        # Unflushed, train_x[0] (1e-40 / 8) and so z1 would be subnormals.
        values = forward_pass_float(raw_x, raw_y, 2, 3, 3)
        self.assertEqual([bits(v) for v in values["z1_eg1"]], [bits(0.0)] * 3)
        self.assertEqual(values["a1_eg1"], [0.5] * 3)
        # z2 = 0.5 * 0.3f + 0.5 * 0.3f + 0.5 * 0.2f, each rounded to float.
        self.assertEqual(report(values, FLOAT), b"z2_eg1 :  0.400000 \n\ryhat_eg1 :  0.598688\n\r")
        # In int8 the first example's features are (0, 0), the flushed
        # train_x[0] among them: on the range [0, 1] both are the zero point.
        self.assertEqual(shipped_pass(raw_x, raw_y, 2, 3, 3)["train_x_eg1"], [-128, -128])


if __name__ == "__main__":
    unittest.main()
