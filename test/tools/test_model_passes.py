"""The model's passes in each precision: the shipped network worked by hand,
the C library's generator, the scaling, data sets a user can write, and
int8's zero, NaN and infinite data sets. Expected values are worked by hand."""

import ast
import math
import os
import re
import struct
import unittest
from fractions import Fraction

from firmware_tools.model import (PicolibcRand, forward_pass, forward_pass_float,
                                  normalized, pass_of, random_digits, random_tenths, report,
                                  shipped_pass, weighted_sum)
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS

from float_reference import bits, POSITIVE_NAN, NEGATIVE_NAN, f32, sigmoid_f32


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

    def test_pass_of_an_image_in_each_precision(self):
        class Image:
            class shape:
                features, hidden, examples = 2, 3, 3

            @staticmethod
            def data_set():
                return SHIPPED_RAW_X, SHIPPED_RAW_Y

        self.assertEqual(pass_of(Image()), forward_pass(SHIPPED_RAW_X, SHIPPED_RAW_Y, 2, 3, 3))
        for precision, forward in ((DOUBLE, forward_pass), (FLOAT, forward_pass_float),
                                   (INT8, shipped_pass)):
            self.assertEqual(pass_of(Image(), precision),
                             forward(SHIPPED_RAW_X, SHIPPED_RAW_Y, 2, 3, 3), precision)
        # Three passes, told apart by their z2.
        self.assertEqual(len({pass_of(Image(), p)["z2_eg1"][0] for p in PRECISIONS}), len(PRECISIONS))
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
    """The data sets whose scaling gives no finite value, or an infinite
    one, under the int8 scheme; the draws are 3 3 2 9 0 8 (rows (.3, .3),
    (.2, .9), (0, .8); syn1 .3 .3 .2), so the levels are (127, 127), (28,
    127), (0, 127) and syn1 (127, 127, 85)."""

    def test_zeros_scale_to_nan_and_give_every_sigmoid_at_its_middle(self):
        # train_x all 0/0 = NaN: no finite value, so s_x = 1, zp_x = -128, and
        # every input level is the zero point. The folded biases 128 * (254,
        # 155, 127) cancel the products: z1 = 0. The double network's z are
        # NaNs too, so both table scales are 1; index 0 is sigmoid(0): level 0.
        # z2 = 128 * (127 + 127 + 85) = 43392, at 0.3/127/256: index
        # round(0.4004) = 0, level 0, yhat 128/256.
        values = shipped_pass([0] * 6, [0] * 3, 2, 3, 3)
        scheme = values["scheme"]
        self.assertEqual((scheme.input_scale, scheme.input_zero_point), (1.0, -128))
        self.assertEqual((scheme.hidden.table_scale, scheme.output.table_scale), (1.0, 1.0))
        self.assertEqual(values["train_x_eg1"], [-128, -128])
        self.assertEqual(values["z1_eg1"], [0, 0, 0])
        self.assertEqual(values["a1_eg1"], [0, 0, 0])
        self.assertEqual(values["z2_eg1"], [43392])
        self.assertEqual(values["yhat_eg1"], [0.5])
        # 43392 * f32(f32(0.3 / 127) / 256) = 0.400394, near 0.5 * (.3 + .3 + .2).
        self.assertEqual(report(values, INT8), b"z2_eg1 :  0.400394 \n\ryhat_eg1 :  0.500000\n\r")

    def test_an_infinite_feature_takes_the_lowest_level_and_calibrates_nothing(self):
        # raw_x / 8: feature 0 is (-inf, .625, .125), feature 1 (1, .625, 1);
        # the finite range is [0, 1]: s_x = 1/255, zp_x = -128, and the first
        # example's (-inf, 1) are the levels -128 and 127.
        values = shipped_pass([-math.inf, 5, 1, 8, 5, 8], SHIPPED_RAW_Y, 2, 3, 3)
        scheme = values["scheme"]
        self.assertEqual((scheme.input_scale, scheme.input_zero_point),
                         (f32(Fraction(1, 255)), -128))
        self.assertEqual(values["train_x_eg1"], [-128, 127])
        # The -inf is at the zero point, so each sum is its row's at (0, 1):
        # 128 * 127 + 127 * 127, the second level of every row being 127.
        self.assertEqual(values["z1_eg1"], [128 * 127 + 127 * 127] * 3)
        # The first example's double sums are -inf or NaN (0 * -inf), left
        # out: the largest |z1| is the third example's .125 * .2 + 1 * .9.
        self.assertEqual(scheme.hidden.table_scale, f32((0.125 * 0.2 + 1.0 * 0.9) / 127))


class NoImportCircle(unittest.TestCase):
    def test_no_module_of_the_model_imports_itself_back(self):
        # A circle loads only in the order the package's own list happens to
        # give (an import sort breaks it): each module's imports of the
        # others, as the source says them, lead back to none of them.
        folder = os.path.join(SOURCE_DIR, "tools", "firmware_tools", "model")
        imports = {}
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".py") or name == "__init__.py":
                continue
            with open(os.path.join(folder, name)) as f:
                tree = ast.parse(f.read())
            found = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.module:
                    found.add(node.module)
                elif isinstance(node, ast.Import):
                    found.update(a.name for a in node.names)
            imports[name[:-3]] = {m.rsplit(".", 1)[1] for m in found
                                  if m.startswith("firmware_tools.model.")}
        self.assertIn("passes", imports["int8"])

        def reaches(start, seen):
            for module in imports.get(start, ()):
                if module not in seen:
                    seen.add(module)
                    reaches(module, seen)
            return seen
        for module in imports:
            with self.subTest(module=module):
                self.assertNotIn(module, reaches(module, set()))

if __name__ == "__main__":
    unittest.main()
