"""The model's passes in each precision: the shipped network worked by hand,
the C library's generator, the scaling, data sets a user can write, and
int8's levels and sums. Expected values are worked by hand."""

import math
import os
import re
import struct
import unittest
from fractions import Fraction

from firmware_tools.model import (PicolibcRand, agrees, bracketed, forward_pass,
                                  forward_pass_float, forward_pass_int8, int8_output,
                                  normalized, pass_of, quantize, quantized_activation,
                                  random_digits, random_tenths, report, sum_as_float, weighted_sum)
from firmware_tools.program import DOUBLE, FLOAT, INT8


SOURCE_DIR = os.environ.get(
    "SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
README = os.path.join(SOURCE_DIR, "README.md")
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


def bits(x):
    """A double's bits, to tell NaNs (and zeros) apart by sign."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


POSITIVE_NAN = 0x7FF8000000000000  # ARM's default NaN, sign clear
NEGATIVE_NAN = -math.nan  # a NaN with the sign set, as a user may write -NAN


def f32(q):
    """q (a Fraction, int or float) rounded to the nearest float, ties to
    even, with integers only (normal range): apart from the model's struct."""
    q = Fraction(q)
    if q == 0:
        return 0.0
    sign, q = (-1 if q < 0 else 1), abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    while q >= Fraction(2) ** (e + 1):
        e += 1
    while q < Fraction(2) ** e:
        e -= 1
    scaled = q / Fraction(2) ** (e - 23)  # in [2^23, 2^24)
    n = scaled.numerator // scaled.denominator
    rest = scaled - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2):
        n += 1
    return sign * math.ldexp(n, e - 23)


def sigmoid_f32(t):
    """1.0f / (expf(-t) + 1.0f), expf the nearest float to e^-t."""
    e = f32(math.exp(-t))
    return f32(1 / Fraction(f32(Fraction(e) + 1)))


def float_steps(x, n):
    """The float n steps above x (below for negative n), for positive x."""
    (i,) = struct.unpack("<I", struct.pack("<f", x))
    return struct.unpack("<f", struct.pack("<I", i + n))[0]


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

    def test_float_pass_of_the_shipped_network(self):
        values = forward_pass_float(SHIPPED_RAW_X, SHIPPED_RAW_Y, features=2, hidden=3, examples=3)
        tenths = [f32(Fraction(d, 10)) for d in (3, 3, 2, 9, 0, 8)]
        self.assertEqual(values["syn0"], tenths)
        self.assertEqual(values["train_y"], [1.0, f32(Fraction(90, 200)), f32(Fraction(190, 200))])
        # By hand, w = the float tenths (0.3f = 10066330 * 2^-25, 0.2f =
        # 13421773 * 2^-26, 0.9f = 15099494 * 2^-24):
        # z1[0] = 0.25 * 0.3f + 0.3f = 12582912.5 * 2^-25, a tie: 0.375 (even);
        # z1[1] = 0.25 * 0.2f + 0.9f = 15938354.8125 * 2^-24 -> 15938355 * 2^-24;
        # z1[2] = 0.25 * 0 + 0.8f = 0.8f.
        self.assertEqual(values["z1_eg1"], [0.375, 15938355 / 2**24, f32(Fraction(8, 10))])
        a1 = [sigmoid_f32(z) for z in values["z1_eg1"]]
        self.assertEqual(values["a1_eg1"], a1)
        z2 = 0.0
        for a, w in zip(a1, tenths[:3]):
            z2 = f32(f32(Fraction(a) * Fraction(w)) + Fraction(z2))
        self.assertEqual(values["z2_eg1"], [z2])
        self.assertEqual(struct.pack(">f", z2).hex(), "3f0839a3")
        self.assertEqual(values["yhat_eg1"], [sigmoid_f32(z2)])
        self.assertEqual(report(values, FLOAT), b"z2_eg1 :  0.532129 \n\ryhat_eg1 :  0.629980\n\r")

    def test_int8_pass_of_the_shipped_network(self):
        values = forward_pass_int8(SHIPPED_RAW_X, SHIPPED_RAW_Y, features=2, hidden=3, examples=3)
        # x: 0.25 * 127 = 31.75 -> 32, 1.0 * 127 -> 127; weights the digits.
        self.assertEqual(values["train_x_eg1"], [32, 127])
        self.assertEqual(values["syn0"], [3, 3, 2, 9, 0, 8])
        self.assertEqual(values["syn1"], [3, 3, 2])
        # z1 = [3*32 + 3*127, 2*32 + 9*127, 0*32 + 8*127]
        self.assertEqual(values["z1_eg1"], [477, 1207, 1016])
        # 477/1270 = 0.375591: e^-0.375591 = 0.686884, 1/1.686884 = 0.592809,
        #   * 127 = 75.287 -> 75;
        # 1207/1270 = 0.950394: e^-0.950394 = 0.386589, 1/1.386589 = 0.721194,
        #   * 127 = 91.592 -> 92;
        # 1016/1270 = 0.8: e^-0.8 = 0.449329, 1/1.449329 = 0.689974,
        #   * 127 = 87.627 -> 88. None is near a .5, so none is ambiguous.
        self.assertEqual(values["a1_eg1"], [75, 92, 88])
        self.assertEqual([(a.low, a.high) for a in values["a1_eg1"]], [(75, 75), (92, 92), (88, 88)])
        # z2 = 75*3 + 92*3 + 88*2 = 225 + 276 + 176, exact.
        self.assertEqual(values["z2_eg1"], [677])
        self.assertEqual((values["z2_eg1"][0].low, values["z2_eg1"][0].high), (677, 677))
        # 677/1270 = 0.533071: e^-0.533071 = 0.586800, 1/1.586800 = 0.630199.
        self.assertEqual(values["yhat_eg1"], [sigmoid_f32(f32(Fraction(677, 1270)))])
        self.assertEqual(report(values, INT8), b"z2_eg1 :  0.533071 \n\ryhat_eg1 :  0.630199\n\r")
        for name, actual, verdict in [("a1_eg1", [75, 92, 88], True), ("a1_eg1", [76, 92, 88], False),
                                      ("z1_eg1", [477, 1208, 1016], False),
                                      ("z2_eg1", [678], False), ("z2_eg1", [677], True)]:
            self.assertEqual(all(agrees(name, a, e, INT8) for a, e in zip(actual, values[name])),
                             verdict, (name, actual))

    def test_pass_of_an_image_in_each_precision(self):
        class Image:
            class shape:
                features, hidden, examples = 2, 3, 3

            @staticmethod
            def data_set():
                return SHIPPED_RAW_X, SHIPPED_RAW_Y

        self.assertEqual(pass_of(Image()), forward_pass(SHIPPED_RAW_X, SHIPPED_RAW_Y, 2, 3, 3))
        for precision, forward in ((DOUBLE, forward_pass), (FLOAT, forward_pass_float),
                                   (INT8, forward_pass_int8)):
            self.assertEqual(pass_of(Image(), precision),
                             forward(SHIPPED_RAW_X, SHIPPED_RAW_Y, 2, 3, 3), precision)
        # Three passes, told apart by their z2.
        self.assertEqual(len({pass_of(Image(), p)["z2_eg1"][0] for p in (DOUBLE, FLOAT, INT8)}), 3)
        with self.assertRaises(ValueError):
            pass_of(Image(), "half")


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

    def test_digits_and_tenths_in_each_precision(self):
        # The first six draws after srand(1) leave 3, 3, 2, 9, 0, 8 modulo 10.
        self.assertEqual(random_digits(6), [3, 3, 2, 9, 0, 8])
        self.assertEqual(random_tenths(6, precision=FLOAT),
                         [f32(Fraction(d, 10)) for d in (3, 3, 2, 9, 0, 8)])
        self.assertNotEqual(random_tenths(1, precision=FLOAT), random_tenths(1))


class DataSetsAUserCanWrite(unittest.TestCase):
    """The double pass over data sets that IEEE-754 turns into NaN, infinities
    and signed zeros, worked by hand. A NaN keeps its sign through products,
    sums and exp; -x flips it; an invalid operation (0/0, inf/inf, inf*0)
    gives the default NaN, sign clear. So a positive NaN z1 becomes a negative
    NaN activation (1 / (exp(-z1) + 1)), a negative NaN z2, a positive NaN
    prediction."""

    NAN_REPORT = b"z2_eg1 :  -nan \n\ryhat_eg1 :  nan\n\r"

    def test_all_zeros(self):
        values = forward_pass([0] * 6, [0] * 3, features=2, hidden=3, examples=3)
        # The largest is 0, so every element is 0/0.
        self.assertEqual([bits(v) for v in values["train_x"] + values["train_y"]],
                         [POSITIVE_NAN] * 9)
        self.assertEqual([bits(v) for v in values["z1_eg1"]], [POSITIVE_NAN] * 3)
        self.assertTrue(all(v != v and math.copysign(1, v) < 0 for v in values["a1_eg1"]))
        self.assertEqual(report(values), self.NAN_REPORT)

    def test_zero_targets_leave_the_report(self):
        values = forward_pass(SHIPPED_RAW_X, [0, 0, 0], features=2, hidden=3, examples=3)
        self.assertEqual([bits(v) for v in values["train_y"] + values["train_y_eg1"]],
                         [POSITIVE_NAN] * 4)
        self.assertEqual(report(values), documented_report())

    def test_all_negative_features(self):
        values = forward_pass([-2, -5, -1, -8, -5, -8], SHIPPED_RAW_Y, 2, 3, 3)
        # The largest is -1, not a 0 the search might start from.
        self.assertEqual(values["train_x"], [2.0, 5.0, 1.0, 8.0, 5.0, 8.0])
        # z1 = [2*0.3 + 8*0.3, 2*0.2 + 8*0.9, 2*0 + 8*0.8] = [3, 7.6, 6.4];
        # a1 = [0.952574, 0.999500, 0.998341]; z2 = 0.3*0.952574 +
        # 0.3*0.999500 + 0.2*0.998341 = 0.785290; e^-0.785290 = 0.455992,
        # 1/1.455992 = 0.686817..0.686819.
        for value, expected in zip(values["z1_eg1"], [3.0, 7.6, 6.4]):
            self.assertAlmostEqual(value, expected, places=14)
        self.assertEqual(report(values), b"z2_eg1 :  0.785290 \n\ryhat_eg1 :  0.686819\n\r")

    def test_a_nan_feature_never_becomes_the_largest(self):
        # Apart from the first example, a NaN changes nothing printed: 8 stays
        # the largest.
        values = forward_pass([2, math.nan, 1, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
        self.assertEqual(values["train_x"][2:], [0.125, 1.0, 0.625, 1.0])
        self.assertEqual(report(values), documented_report())
        # In the first example it makes every z1 NaN of its own sign; a NaN
        # written with its sign set comes out of the report with the signs
        # swapped.
        cases = [(math.nan, self.NAN_REPORT),
                 (NEGATIVE_NAN, b"z2_eg1 :  nan \n\ryhat_eg1 :  -nan\n\r")]
        for nan, expected in cases:
            values = forward_pass([nan, 5, 1, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
            self.assertEqual(values["train_x"][1:], [0.625, 0.125, 1.0, 0.625, 1.0])
            self.assertEqual(report(values), expected, nan)

    def test_infinite_features(self):
        # +inf is the largest: inf/inf is the default NaN, the rest 0, so
        # z1 = 0, a1 = 0.5, z2 = 0.5 * (0.3 + 0.3 + 0.2) = 0.4, and
        # 1 / (e^-0.4 + 1) = 1 / 1.670320 = 0.598688.
        values = forward_pass([2, 5, math.inf, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
        self.assertEqual(bits(values["train_x"][2]), POSITIVE_NAN)
        self.assertEqual(values["a1_eg1"], [0.5, 0.5, 0.5])
        self.assertEqual(report(values), b"z2_eg1 :  0.400000 \n\ryhat_eg1 :  0.598688\n\r")
        # -inf in the first example: z1 = [-inf*0.3 + 0.3, -inf*0.2 + 0.9,
        # -inf*0 + 0.8] = [-inf, -inf, NaN]; a1 = [1/(inf + 1), the same,
        # sigmoid(NaN)] = [0, 0, NaN of the other sign]. libgcc's -inf*0 is
        # a NaN of the infinity's sign, the FPU's the default NaN, sign clear,
        # so the two report with the signs the other way round.
        minus_nan_z1 = b"z2_eg1 :  nan \n\ryhat_eg1 :  -nan\n\r"
        for forward, precision, z1_nan, lines in [
                (forward_pass, DOUBLE, bits(NEGATIVE_NAN), minus_nan_z1),
                (forward_pass_float, FLOAT, POSITIVE_NAN, self.NAN_REPORT)]:
            values = forward([-math.inf, 5, 1, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
            self.assertEqual(values["z1_eg1"][:2], [-math.inf, -math.inf], precision)
            self.assertEqual(bits(values["z1_eg1"][2]), z1_nan, precision)
            self.assertEqual(values["a1_eg1"][:2], [0.0, 0.0], precision)
            self.assertEqual(report(values, precision), lines, precision)

    def test_two_nans_of_either_sign_meet_in_a_sum(self):
        # z1 = x0 * w0 + 0, then x1 * w1 + that, with x = [NaN, -NaN]: GCC
        # passes the running sum first, to libgcc and to VMLA, and both pass on
        # their first NaN operand: z1 is +NaN. The sigmoid flips its sign, the
        # output sum keeps it, and the prediction flips it again.
        for forward, precision in ((forward_pass, DOUBLE), (forward_pass_float, FLOAT)):
            values = forward([math.nan, 5, 1, NEGATIVE_NAN, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
            self.assertEqual([bits(v) for v in values["z1_eg1"]], [POSITIVE_NAN] * 3, precision)
            self.assertEqual(report(values, precision), self.NAN_REPORT, precision)
        self.assertEqual(bits(weighted_sum([NEGATIVE_NAN, math.nan], [1.0, 1.0])),
                         bits(NEGATIVE_NAN))


class Scaling(unittest.TestCase):
    """The largest element is found by a strict > from -inf: +0 > -0 is
    false, so of two zeros the first stays; NaN > x is false."""

    # (raw, scaled in double, scaled in float if otherwise). An invalid
    # quotient (0/0, inf/inf) is the FPU's default NaN, sign clear, but in
    # software double (libgcc) a NaN of the dividend's sign.
    CASES = [
        ([1, 2, 3, 9], [1 / 9, 2 / 9, 3 / 9, 1.0], None),  # unique and last
        ([-5, -3, -1], [5.0, 3.0, 1.0], None),
        ([7, 3, 7], [1.0, 3 / 7, 1.0], None),
        # By -0: 0/-0 is NaN.
        ([-0.0, 0.0], [NEGATIVE_NAN, math.nan], [math.nan, math.nan]),
        # -1/-0 = +inf.
        ([-0.0, 0.0, -1.0], [NEGATIVE_NAN, math.nan, math.inf], [math.nan, math.nan, math.inf]),
        # -1/+0 = -inf.
        ([0.0, -0.0, -1.0], [math.nan, NEGATIVE_NAN, -math.inf], [math.nan, math.nan, -math.inf]),
        ([-math.inf, -8], [math.inf, 1.0], None),
        # Nothing is greater than the -inf the search starts from: -inf/-inf.
        ([-math.inf, -math.inf], [NEGATIVE_NAN, NEGATIVE_NAN], [math.nan, math.nan]),
        ([math.nan, math.nan], [math.nan, math.nan], None),  # NaN / -inf
        # A NaN last, after the largest: were NaN > x ever true, or the test
        # written !(x <= largest), it would become the largest there.
        ([4.0, 1.0, math.nan], [1.0, 0.25, math.nan], None),
        ([-2.0, math.nan], [1.0, math.nan], None),
    ]

    def test_by_the_largest_found_as_the_target_finds_it(self):
        for raw, expected, _ in self.CASES:
            scaled = normalized(raw)
            self.assertEqual([bits(v) for v in scaled], [bits(v) for v in expected], (raw, scaled))

    def test_in_float_each_quotient_rounded_to_float(self):
        self.assertEqual(normalized([1.0, 2.0, 3.0, 9.0], FLOAT),
                         [f32(Fraction(1, 9)), f32(Fraction(2, 9)), f32(Fraction(1, 3)), 1.0])
        self.assertNotEqual(normalized([1.0, 9.0], FLOAT)[0], 1 / 9)
        for raw, in_double, in_float in self.CASES[3:]:
            scaled = normalized(raw, FLOAT)
            expected = in_double if in_float is None else in_float
            self.assertEqual([bits(v) for v in scaled], [bits(v) for v in expected], (raw, scaled))


class Int8(unittest.TestCase):
    def test_sums_dequantize_by_one_float_division_of_the_sum_as_a_float(self):
        # (float) z / 1270.0f: two floats, one correctly rounded quotient.
        cases = [
            (0, 0.0),
            (188, f32(Fraction(188, 1270))),
            (-188, -f32(Fraction(188, 1270))),
            (41, f32(Fraction(41, 1270))),
            # 16777217 is no float: (float) rounds it to 16777216 (ties to even) first.
            (16777217, f32(Fraction(16777216, 1270))),
        ]
        for z, expected in cases:
            self.assertEqual(bits(sum_as_float(z)), bits(expected), z)
        # What the cases tell apart: a sum not rounded to float first, and a
        # multiplication by a rounded 1/1270.
        self.assertNotEqual(f32(Fraction(16777217, 1270)), f32(Fraction(16777216, 1270)))
        self.assertNotEqual(f32(Fraction(41) * Fraction(f32(Fraction(1, 1270)))),
                            f32(Fraction(41, 1270)))

    def test_the_report_prints_z2_as_the_firmware_does(self):
        # (double) ((float) 188 / 1270.0f): 188 / 1270 = 0.1480314960..., the
        # nearest float 0.1480315029..., which prints 0.148032; a double
        # division would print 0.148031.
        values = {"z2_eg1": [188], "yhat_eg1": [f32(0.5)]}
        self.assertEqual(report(values, INT8), b"z2_eg1 :  0.148032 \n\ryhat_eg1 :  0.500000\n\r")
        self.assertEqual("%f" % (188 / 1270), "0.148031")

    def test_quantize(self):
        cases = [
            (math.nan, 0), (127.0, 127), (126.5, 127), (-0.5, -1), (0.5, 1),
            (f32(Fraction(1, 2) - Fraction(1, 2**25)), 0),  # 0.49999997f: no + 0.5f in float
            (2.5, 3), (-2.5, -3),  # halves away from zero, not to even
            (126.49999237060547, 126), (-126.5, -127), (200.0, 127), (-200.0, -127),
            (127.5, 127), (-127.25, -127),
            (math.inf, 127), (-math.inf, -127), (-0.0, 0), (31.75, 32), (-31.25, -31),
        ]
        for value, expected in cases:
            self.assertEqual(quantize(value), expected, value)

    def test_an_activation_is_ambiguous_only_within_expf_reach_of_a_half(self):
        # fl(a * 127) for the floats a around 75.5 / 127: the target's a may
        # be up to 2 floats either side (the bound for an activation above
        # 2^-23), so its int8 may be any of what those quantize to.
        middle = f32(Fraction(755, 1270))
        ambiguous = plain = 0
        for step in range(-12, 13):
            a = float_steps(middle, step)
            reachable = {quantize(f32(Fraction(float_steps(a, d)) * 127)) for d in range(-2, 3)}
            q = quantized_activation(a)
            self.assertEqual(q, quantize(f32(Fraction(a) * 127)), step)
            self.assertEqual((q.low, q.high), (min(reachable), max(reachable)), step)
            ambiguous += q.low != q.high
            plain += q.low == q.high
        self.assertEqual(set((quantized_activation(float_steps(middle, s)).low,
                              quantized_activation(float_steps(middle, s)).high)
                             for s in range(-12, 13)), {(75, 75), (75, 76), (76, 76)})
        self.assertTrue(ambiguous and plain)

    def test_an_ambiguous_activation_widens_the_output(self):
        # The first activation may be 75 or 76: z2 = 677 may be up to
        # 3 * 1 more, and yhat anything from sigmoid(677/1270) to
        # sigmoid(680/1270), give or take expf's ulps.
        z2, yhat = int8_output([bracketed(75, 75, 76), 92, 88], [3, 3, 2])
        self.assertEqual((z2, z2.low, z2.high), (677, 677, 680))
        for actual, verdict in [(677, True), (680, True), (681, False), (676, False)]:
            self.assertEqual(agrees("z2_eg1", actual, z2, INT8), verdict, actual)
        low = sigmoid_f32(f32(Fraction(677, 1270)))
        high = sigmoid_f32(f32(Fraction(680, 1270)))
        self.assertEqual(yhat, low)
        for actual, verdict in [(low, True), (high, True), (float_steps(high, 2), True),
                                (float_steps(high, 3), False), (float_steps(low, -3), False)]:
            self.assertEqual(agrees("yhat_eg1", actual, yhat, INT8), verdict, actual)
        # Without an ambiguous activation the output is exact, yhat within expf's ulps.
        z2, yhat = int8_output([75, 92, 88], [3, 3, 2])
        self.assertEqual((z2.low, z2.high), (677, 677))
        self.assertFalse(agrees("yhat_eg1", float_steps(low, 3), yhat, INT8))

    def test_zeros_and_nan_quantize_to_zero(self):
        # train_x all NaN (0/0) quantizes to 0: z1 = 0, a1 = 0.5 * 127 = 63.5
        # -> 64 (a .5 reached exactly, so the bracket is 63 to 64), and z2 =
        # 64 * (3 + 3 + 2) = 512.
        values = forward_pass_int8([0] * 6, [0] * 3, 2, 3, 3)
        self.assertEqual(values["train_x_eg1"], [0, 0])
        self.assertEqual(values["z1_eg1"], [0, 0, 0])
        self.assertEqual(values["a1_eg1"], [64, 64, 64])
        self.assertEqual((values["a1_eg1"][0].low, values["a1_eg1"][0].high), (63, 64))
        self.assertEqual((values["z2_eg1"][0], values["z2_eg1"][0].low), (512, 8 * 63))
        values = forward_pass_int8([-math.inf, 5, 1, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
        self.assertEqual(values["train_x_eg1"], [-127, 127])


if __name__ == "__main__":
    unittest.main()
