"""The one int8 scheme on the host: the model's own quantiser on hand-worked
cases (the multiplier and shift, the requantisation's rounding, the sigmoid
table, input quantisation), the generator's calibration on a 2-2-1 network
worked on paper, the two written apart agreeing on a table of random
networks, zero ranges and NaN and infinite calibration data, the shipped
program's pass against a model written here, the calibrator of a program
that draws its weights against the model, and the int8-against-
double figures on networks whose answers are worked by hand."""

import dataclasses
import math
import os
import random
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

import numpy as np

from firmware_tools.model import forward_pass, int8, random_digits
from firmware_tools.program import Int8LayerScales, Int8Layers, Int8Scheme, SchemeError
from firmware_tools.trained import calibration, drawn_scheme
from firmware_tools.trained.network import TrainedNetwork

sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "test", "emulator", "trained"))
import test_networks  # noqa: E402  (the tests' networks, the raw wine-like one among them)

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def f32(x):
    return float(np.float32(x))


def away(q):
    """The integer nearest to a rational, halves away from zero (Python's
    round() takes halves to even)."""
    q = Fraction(q)
    n = math.floor(abs(q) + Fraction(1, 2))
    return n if q >= 0 else -n


def network(w0, b0, w1, b1, offset=None, scale=None, divides=True):
    return TrainedNetwork(
        features=len(w0[0]), hidden=len(w0), offset=offset, scale=scale, scale_divides=divides,
        hidden_weights=tuple(map(tuple, w0)), hidden_bias=tuple(b0), output_weights=tuple(w1),
        output_bias=b1, precision_of_graph="float", name="t").rounded_to_float()


class Multiplier(unittest.TestCase):
    def test_quantize_multiplier(self):
        cases = [
            (0.5, (1 << 30, 0)),                # frexp 0.5 * 2^0
            (0.75, (0x60000000, 0)),            # 0.75 * 2^31
            (1 / 255, (1077952576, -7)),        # 128/255 * 2^31 = 1077952576.25
            (1 - 2**-40, (1 << 30, 1)),         # rounds to 2^31: halved, the shift raised
            (0.0, (0, 0)),
            (2**-40, (0, 0)),                   # a shift of -39 is below -31
            (1e10, (INT32_MAX, 30)),            # a shift of 34 is held at 30
            (3.0, (0x60000000, 2)),             # 0.75 * 2^2
            (0.5 + 2**-32, ((1 << 30) + 1, 0)),  # 2^30 + 0.5: the half away from zero
        ]
        for real, expected in cases:
            with self.subTest(real=real):
                self.assertEqual(int8.quantize_multiplier(real), expected)
                self.assertEqual(calibration.quantize_multiplier(real), expected)

    def test_multiply_by_quantized_multiplier(self):
        cases = [
            # (x, multiplier, shift, expected), each worked by hand:
            (7, 1 << 30, 0, 4),           # 3.5: the doubling high product's tie goes up
            (-7, 1 << 30, 0, -3),         # -3.5: up too (1 - 2^30 nudge, C's truncation)
            (-14, 1 << 30, -1, -4),       # -7 exactly, then -3.5 by the shift: away from 0
            (14, 1 << 30, -1, 4),
            (-13, 1 << 30, -1, -3),       # -6.5 -> -6, then -3: the shift's remainder is 0
            (INT32_MIN, INT32_MIN, 0, INT32_MAX),   # the one saturation
            (INT32_MIN, INT32_MAX, 0, INT32_MIN + 1),
            (5, 0x60000000, 1, 8),        # 5 * 1.5 = 7.5 -> 8 (left shift first)
            (INT32_MAX, 1 << 30, 2, 1 << 30),      # the left shift saturates, then * 0.5
            (INT32_MIN, 1 << 30, 2, -(1 << 30)),    # INT32_MIN * 4 saturated, then * 0.5
            (1000, 1077952576, -7, 4),    # 1000 / 255 = 3.92
            (-1000, 1077952576, -7, -4),
        ]
        for x, multiplier, shift, expected in cases:
            with self.subTest(x=x, multiplier=multiplier, shift=shift):
                self.assertEqual(int8.multiply_by_quantized_multiplier(x, multiplier, shift),
                                 expected)

    def test_rounding_divide_by_power_of_two(self):
        for x, exponent, expected in ((-7, 1, -4), (7, 1, 4), (-5, 2, -1), (-6, 2, -2),
                                      (6, 2, 2), (5, 2, 1), (-1, 31, 0), (INT32_MIN, 31, -1)):
            with self.subTest(x=x, exponent=exponent):
                self.assertEqual(int8.divide_by_power_of_two(x, exponent), expected)


class Table(unittest.TestCase):
    def test_entries(self):
        one, eight, two = f32(1 / 127), f32(8 / 127), f32(2 / 127)
        cases = [
            (one, 127, 59),      # sigmoid(1) * 256 = 187.15
            (one, -127, -59),    # sigmoid(-1) * 256 = 68.85
            (one, 0, 0),         # 128 - 128
            (two, 64, 60),       # sigmoid(1.00787) * 256 = 187.55
            (eight, 127, 127),   # sigmoid(8) * 256 = 255.91 -> 256 - 128, held at 127
            (eight, -127, -128),  # 0.086 -> 0
            (eight, -128, -128),
            (1.0, 1, 59),        # a zero range's scale 1: sigmoid(1)
        ]
        for scale, t, expected in cases:
            with self.subTest(scale=scale, t=t):
                self.assertEqual(int8.sigmoid_table(scale)[t + 128], expected)
                self.assertEqual(calibration.sigmoid_table(scale)[t + 128], expected)


class InputQuantisation(unittest.TestCase):
    def test_levels(self):
        cases = [
            # (x, scale, zero point, level)
            (0.25, 0.5, 0, 1),      # 0.5 -> 1, away from zero
            (-0.25, 0.5, 0, -1),
            (-1.25, 0.5, 0, -3),    # -2.5 -> -3
            (0.75, 0.5, 0, 2),
            (0.25, 0.5, -128, -127),
            (f32(0.25), f32(0.1), 0, 3),  # 2.49999996 exactly, but 2.5 as a float quotient
            (100.0, 0.5, 0, 127),
            (-100.0, 0.5, 3, -128),
            (3e38, f32(1e-3), 0, 127),    # the float quotient is infinite
            (math.nan, 0.5, -43, -43),
            (math.inf, 0.5, -43, 127),
            (-math.inf, 0.5, -43, -128),
        ]
        for x, scale, zero_point, expected in cases:
            with self.subTest(x=x, scale=scale, zero_point=zero_point):
                self.assertEqual(int8.quantize_input(x, scale, zero_point), expected)


# The 2-2-1 network worked on paper. Standardised ((x - (1, 0)) / (2, 1)), the
# three examples are (1, -1), (-1, 0.5), (0, 2): range [-1, 2], s = 3/255,
# zp = round(-128 + 85) = -43. Hidden row 0 (0.5, -0.2): s_w = 0.5/127, levels
# 127 and -50.8 -> -51; row 1 all zero: scale 1, levels 0. z1 of node 1 is its
# bias, -1, the largest |z1| (node 0's are .9, -.4, -.2): s_t1 = 1/127.
# Biases: 0.2 / (s * s_w) = 0.2 * 21590 = 4318, folded 4318 + 43 * 76 = 7586;
# -1 / (1/85) = -85, nothing to fold. Output (1.5, -0.6): levels 127, -51;
# its bias 9 makes every z2 above 8, so s_t2 = 8/127; bias 9 * 256 * 127 /
# 1.5 = 195072, folded + 128 * 76 = 204800. Multipliers: (1/21590) / (1/127)
# = 1/170 = 0.7529 * 2^-7, 1/85 * 127 = 1.4941 = 0.7471 * 2^1, (1.5/127/256)
# / (8/127) = 0.75 * 2^-10.
PAPER = dict(w0=((0.5, -0.2), (0.0, 0.0)), b0=(0.2, -1.0), w1=(1.5, -0.6), b1=9.0,
             offset=(1.0, 0.0), scale=(2.0, 1.0))
PAPER_EXAMPLES = [(3.0, -1.0), (-1.0, 0.5), (1.0, 2.0)]


def q31(real, shift):
    """real * 2^(31 - shift), to the nearest, for a real known by hand to
    lie in [2^(shift-1), 2^shift)."""
    return away(Fraction(real) * 2**(31 - shift))


class Calibration(unittest.TestCase):
    def test_the_network_on_paper(self):
        p = calibration.calibrate(network(**PAPER), PAPER_EXAMPLES)
        s_x, s_w0, s_t1 = f32(3 / 255), f32(0.5 / 127), f32(1 / 127)
        s_w1, s_t2 = f32(1.5 / 127), f32(8 / 127)
        self.assertEqual((p.input_scale, p.input_zero_point), (s_x, -43))
        h, o = p.hidden, p.output
        self.assertEqual(h.weights, ((127, -51), (0, 0)))
        self.assertEqual(h.weight_scales, (s_w0, 1.0))
        self.assertEqual(h.folded_biases, (7586, -85))
        self.assertEqual(h.table_scale, s_t1)
        self.assertEqual(h.largest_magnitude, 1.0)
        m0 = Fraction(s_x) * Fraction(s_w0) / Fraction(s_t1)
        m1 = Fraction(s_x) / Fraction(s_t1)
        self.assertEqual(h.requantization, ((q31(m0, -7), -7), (q31(m1, 1), 1)))
        # Close to the multipliers worked with the unrounded scales.
        self.assertAlmostEqual(h.requantization[0][0] / 2**31, 128 / 170, delta=1e-6)
        self.assertAlmostEqual(h.requantization[1][0] / 2**31, 127 / 170, delta=1e-6)
        self.assertEqual(o.weights, ((127, -51),))
        self.assertEqual(o.weight_scales, (s_w1,))
        self.assertEqual(o.folded_biases, (204800,))
        self.assertEqual(o.table_scale, s_t2)
        m2 = Fraction(s_w1) / 256 / Fraction(s_t2)
        self.assertEqual(o.requantization, ((q31(m2, -10), -10),))
        self.assertAlmostEqual(o.requantization[0][0] / 2**31, 0.75, delta=1e-6)
        self.assertEqual([h.table[t + 128] for t in (-127, 0, 127)], [-59, 0, 59])
        self.assertEqual([o.table[t + 128] for t in (-128, 0, 127)], [-128, 0, 127])
        self.assertEqual(p.output_sum_scale, f32(Fraction(s_w1) / 256))

    def test_zero_ranges(self):
        zero = network(((0.0, 0.0),), (0.0,), (0.0,), 0.0)
        for name, p in (("calibrate", calibration.calibrate(zero, [(0.0, 0.0), (-0.0, 0.0)])),
                        ("model", None)):
            if p is None:
                s = int8.trained_scheme(zero, [(0.0, 0.0), (-0.0, 0.0)], per_feature=False)
                got = (s.input_scale, s.input_zero_point, s.hidden.weight_scales,
                       s.hidden.table_scale, s.output.table_scale, s.hidden.biases)
            else:
                got = (p.input_scale, p.input_zero_point, p.hidden.weight_scales,
                       p.hidden.table_scale, p.output.table_scale, p.hidden.folded_biases)
            with self.subTest(name):
                # The range [0, 0] gets scale 1 and zp round(-128 - 0); the
                # zero row scale 1; the zero |z| a table at scale 1.
                self.assertEqual(got, (1.0, -128, (1.0,), 1.0, 1.0, (0,)))

    def test_a_range_below_the_normal_floats(self):
        # [0, 1e-37] / 255 is a subnormal float, which the FPU would flush to
        # 0: scale 1, as for a zero range.
        n = network(((1.0,),), (0.0,), (1.0,), 0.0)
        p, s = calibration.calibrate(n, [(1e-37,)]), int8.trained_scheme(n, [(1e-37,)], per_feature=False)
        self.assertEqual((p.input_scale, p.input_zero_point), (1.0, -128))
        self.assertEqual((s.input_scale, s.input_zero_point), (1.0, -128))

    def test_nan_and_infinite_features_are_left_out(self):
        n = network(**PAPER)
        with_bad = [*PAPER_EXAMPLES, (math.nan, 0.0), (1.0, math.inf), (-math.inf, 0.0)]
        plain, bad = calibration.calibrate(n, PAPER_EXAMPLES), calibration.calibrate(n, with_bad)
        self.assertEqual((bad.input_scale, bad.input_zero_point), (f32(3 / 255), -43))
        # Their hidden sums are NaN or infinite and left out too.
        self.assertEqual(bad.hidden, plain.hidden)
        model = int8.trained_scheme(n, with_bad, per_feature=False)
        self.assertEqual((model.input_scale, model.input_zero_point, model.hidden.table_scale),
                         (bad.input_scale, bad.input_zero_point, bad.hidden.table_scale))

    def test_refuses_examples_of_another_width(self):
        with self.assertRaises(ValueError):
            calibration.calibrate(network(**PAPER), [(1.0, 2.0, 3.0)])


def random_network(rng):
    f, h = rng.randint(1, 6), rng.randint(1, 9)
    w0 = [[rng.gauss(0, rng.choice((0.1, 1, 5))) for _ in range(f)] for _ in range(h)]
    if rng.random() < 0.3:
        w0[rng.randrange(h)] = [0.0] * f
    forms = rng.choice(("none", "divide", "multiply", "offset"))
    offset = tuple(rng.gauss(0, 3) for _ in range(f)) if forms != "none" else None
    scale = tuple(rng.uniform(0.2, 4) for _ in range(f)) if forms in ("divide", "multiply") \
        else None
    return network(w0, [rng.gauss(0, 2) for _ in range(h)], [rng.gauss(0, 3) for _ in range(h)],
                   rng.gauss(0, 2), offset, scale, forms == "divide")


class Agreement(unittest.TestCase):
    def test_the_per_feature_calibration_and_the_model_agree_on_random_networks(self):
        # What the trained images hold: each feature at its own scale and
        # centre, absorbed into the first layer, by the generator and by
        # the model's own quantiser.
        rng = random.Random(24)
        for case in range(60):
            n = random_network(rng)
            examples = [[rng.gauss(0, rng.choice((0.5, 3, 40))) * rng.choice((1, 100))
                         for _ in range(n.features)] for _ in range(rng.randint(1, 12))]
            if case % 7 == 0:
                examples.append([math.nan] * n.features)
            with self.subTest(case=case, shape=n.shape):
                p = calibration.calibrate_layers(n.layered(), examples)
                s = int8.trained_scheme(n, examples)
                self.assertEqual((p.input_scales, p.input_centres),
                                 (s.input_scales, s.input_centres))
                self.assertEqual(calibration.folded_for(p, n),
                                 tuple(map(tuple, int8.folded_of(n, s))))
                for mine, theirs in zip(p.layers, (s.hidden, s.output), strict=True):
                    self.assertEqual(mine.weights, theirs.levels)
                    self.assertEqual(mine.weight_scales, theirs.weight_scales)
                    self.assertEqual(mine.folded_biases, theirs.biases)
                    self.assertEqual(mine.requantization, theirs.multipliers)
                    self.assertEqual(mine.table_scale, theirs.table_scale)
                    self.assertEqual(mine.table, theirs.table)

    def test_calibrate_and_the_model_agree_on_random_networks(self):
        rng = random.Random(18)
        for case in range(60):
            n = random_network(rng)
            examples = [[rng.gauss(0, rng.choice((0.5, 3, 40))) for _ in range(n.features)]
                        for _ in range(rng.randint(1, 12))]
            if case % 7 == 0:
                examples.append([math.nan] * n.features)
            with self.subTest(case=case, shape=n.shape):
                p, s = (calibration.calibrate(n, examples),
                        int8.trained_scheme(n, examples, per_feature=False))
                self.assertEqual((p.input_scale, p.input_zero_point),
                                 (s.input_scale, s.input_zero_point))
                for mine, theirs in ((p.hidden, s.hidden), (p.output, s.output)):
                    self.assertEqual(mine.weights, theirs.levels)
                    self.assertEqual(mine.weight_scales, theirs.weight_scales)
                    self.assertEqual(mine.folded_biases, theirs.biases)
                    self.assertEqual(mine.requantization, theirs.multipliers)
                    self.assertEqual(mine.table_scale, theirs.table_scale)
                    self.assertEqual(mine.table, theirs.table)


def double_sums(rows, columns):
    return [[sum(x * w for x, w in zip(column, row)) for row in rows] for column in columns]


class Shipped(unittest.TestCase):
    """The shipped 2-3-1 data set under the scheme, against a model of the
    scheme's recipe written here in exact arithmetic."""

    RAW_X, RAW_Y = [2, 5, 1, 8, 5, 8], [200, 90, 190]

    def test_the_shipped_pass(self):
        values = int8.shipped_pass(self.RAW_X, self.RAW_Y, 2, 3, 3)
        scheme = values["scheme"]
        # srand(1)'s first six digits are 3 3 2 9 0 8 (passes.random_digits,
        # held to picolibc elsewhere): rows (.3, .3), (.2, .9), (0, .8);
        # syn1 repeats .3 .3 .2. train_x is raw_x / 8.
        self.assertEqual(values["syn0"], [127, 127, 28, 127, 0, 127])  # 2/9 * 127 = 28.2
        self.assertEqual(values["syn1"], [127, 127, 85])               # 2/3 * 127 = 84.7
        # Data in [0, 1]: s = 1/255, zp = -128; (.25, 1) -> 63.75 and 255.
        self.assertEqual((scheme.input_scale, scheme.input_zero_point), (f32(1 / 255), -128))
        self.assertEqual(values["train_x_eg1"], [-64, 127])
        # Folded biases 128 * row sums, then the products.
        self.assertEqual(values["z1_eg1"], [128 * 254 - 64 * 127 + 127 * 127,
                                            128 * 155 - 64 * 28 + 127 * 127,
                                            128 * 127 + 127 * 127])
        columns = [(0.25, 1.0), (0.625, 0.625), (0.125, 1.0)]
        rows = [(0.3, 0.3), (0.2, 0.9), (0.0, 0.8)]
        z1 = double_sums(rows, columns)
        s_t1 = f32(max(abs(z) for zs in z1 for z in zs) / 127)   # 0.95 / 127
        self.assertEqual(scheme.hidden.table_scale, s_t1)
        s_w = [f32(0.3 / 127), f32(0.9 / 127), f32(0.8 / 127)]

        def level(acc, real_scale, table_scale):
            t = max(-128, min(127, away(acc * real_scale / Fraction(table_scale))))
            return max(-128, min(127, away(256 / (1 + math.exp(-t * table_scale))) - 128))

        a1 = [level(acc, Fraction(f32(1 / 255)) * Fraction(s), s_t1)
              for acc, s in zip(values["z1_eg1"], s_w)]
        self.assertEqual(values["a1_eg1"], a1)
        self.assertEqual(values["z2_eg1"],
                         [128 * 339 + sum(a * w for a, w in zip(a1, (127, 127, 85)))])
        a1_double = [[1 / (1 + math.exp(-z)) for z in zs] for zs in z1]
        s_t2 = f32(max(abs(sum(a * w for a, w in zip(a, (0.3, 0.3, 0.2)))) for a in a1_double)
                   / 127)
        self.assertEqual(scheme.output.table_scale, s_t2)
        out = level(values["z2_eg1"][0], Fraction(f32(0.3 / 127)) / 256, s_t2)
        self.assertEqual(values["yhat_eg1"], [(out + 128) / 256])
        self.assertFalse(scheme.uncertain())
        printed_z2 = f32(f32(values["z2_eg1"][0]) * f32(Fraction(f32(0.3 / 127)) / 256))
        self.assertEqual(int8.shipped_report(values),
                         b"z2_eg1 :  %f \n\ryhat_eg1 :  %f\n\r" % (printed_z2, (out + 128) / 256))

    def test_shapes_against_a_model_of_the_scheme(self):
        # The scheme's recipe in exact arithmetic: the double draws' tenths,
        # per-row scales, the calibration over every example (not only the
        # first), the folded biases and each level through the rationals.
        rng = random.Random(5)
        for features, hidden, examples in ((2, 3, 3), (3, 4, 5), (4, 6, 2), (1, 5, 4), (5, 2, 6)):
            raw_x = [rng.choice((0, 1, 2, 3, 5, 8, 13)) for _ in range(features * examples)]
            raw_y = [rng.randint(1, 9) for _ in range(examples)]
            with self.subTest(shape=(features, hidden, examples), raw_x=raw_x):
                values = int8.shipped_pass(raw_x, raw_y, features, hidden, examples)
                scheme = values["scheme"]
                digits = random_digits(hidden * features)
                rows = [[d / 10 for d in digits[k * features:(k + 1) * features]]
                        for k in range(hidden)]
                out_row = [d / 10 for d in random_digits(hidden)]
                largest = max(raw_x)
                columns = [[f32(raw_x[f * examples + e] / largest) if largest else math.nan
                            for f in range(features)] for e in range(examples)]
                s_x = f32((max(v for c in columns for v in c) - 0.0) / 255) or 1.0
                self.assertEqual((scheme.input_scale, scheme.input_zero_point), (s_x, -128))
                s_w = [f32(max(r) / 127) or 1.0 for r in rows]
                levels = [[away(Fraction(w) / Fraction(s)) for w in r]
                          for r, s in zip(rows, s_w)]
                self.assertEqual(values["syn0"], [q for r in levels for q in r])
                z1 = double_sums(rows, columns)
                s_t1 = f32(min(max(abs(z) for zs in z1 for z in zs), 8) / 127) or 1.0
                z2 = [sum(w / (1 + math.exp(-z)) for z, w in zip(zs, out_row)) for zs in z1]
                s_t2 = f32(min(max(abs(z) for z in z2), 8) / 127) or 1.0
                self.assertEqual((scheme.hidden.table_scale, scheme.output.table_scale),
                                 (s_t1, s_t2))
                x = [away(f32(Fraction(v) / Fraction(s_x))) - 128 for v in columns[0]]
                self.assertEqual(values["train_x_eg1"], x)
                acc = [128 * sum(r) + sum(a * b for a, b in zip(x, r)) for r in levels]
                self.assertEqual(values["z1_eg1"], acc)

    def test_printed_z2_is_one_float_multiplication(self):
        # An output row whose largest weight is 381 has s_w = 3, so the sum
        # scale is 3/256; 2^24 + 1 is the float 2^24, times 3/256 196608,
        # where the exact 196608.0117 would round up to 196608.015625.
        scheme = int8.trained_scheme(network(((1.0,),), (0.0,), (381.0,), 0.0), [(1.0,)])
        self.assertEqual(scheme.output_sum_scale, 3 / 256)
        self.assertEqual(scheme.printed_z2(2**24 + 1), 196608.0)
        self.assertEqual(scheme.printed_z2(-7), -7 * 3 / 256)

    def test_dequantised_globals_near_the_double_pass(self):
        values = int8.shipped_pass(self.RAW_X, self.RAW_Y, 2, 3, 3)
        double = forward_pass(self.RAW_X, self.RAW_Y, 2, 3, 3)
        record = values["scheme"].record()
        self.assertIsInstance(record, Int8Scheme)
        s_x = record.input_scale
        bounds = {
            "train_x_eg1": s_x / 2,
            "syn0": max(record.hidden_weight_scales) / 2,
            "syn1": record.output_weight_scale / 2,
            # Two inputs, each off by s_x / 2 at a weight up to .9, each weight
            # off by s_w / 2 at an input up to 1.
            "z1_eg1": 2 * (s_x / 2 * 0.9 + max(record.hidden_weight_scales) / 2 + s_x / 2),
        }
        for name, bound in bounds.items():
            with self.subTest(name):
                real = record.real_values(name, values[name])
                self.assertEqual(len(real), len(double[name]))
                for r, d in zip(real, double[name]):
                    self.assertLessEqual(abs(r - d), bound)
        # A level of the table's output is its 1/256ths above -128.
        self.assertEqual(record.real_values("a1_eg1", [-128, 0, 127]), [0.0, 0.5, 255 / 256])
        with self.assertRaises(ValueError):
            record.real_values("raw_x", [1])


class DrawnCalibrator(unittest.TestCase):
    """tools/calibrate-program's scheme of a program that draws its weights
    at boot, against the model's of the same data set (model/int8.py,
    written apart): the input quantisation, each layer's scales, folded
    biases, multipliers and table, and every row's level of each draw the
    model's level of that weight."""

    def test_the_calibrator_is_the_models_scheme(self):
        nan, inf = math.nan, math.inf
        rng = random.Random(9)
        cases = [(2, 3, 3, [2, 5, 1, 8, 5, 8]), (2, 3, 3, [0.0] * 6),
                 (2, 3, 3, [nan, 5, 1, 8, -0.0, 8]), (2, 3, 3, [inf, 5, 1, 8, 5, 8]),
                 (3, 2, 2, [1e-40, 3, 1e39, -2, 0.1, 7]),
                 # Subnormal floats all: flushed, each 0 / 0.
                 (2, 3, 2, [1e-40, 2e-40, 3e-40, 4e-40]),
                 (5, 7, 4, [rng.uniform(-9, 9) for _ in range(20)])]
        for features, hidden, examples, raw_x in cases:
            with self.subTest(shape=(features, hidden, examples), raw_x=raw_x):
                p = drawn_scheme.scheme(raw_x, features, hidden, examples)
                model = int8.shipped_pass(raw_x, [1.0] * examples, features, hidden,
                                          examples)["scheme"]
                self.assertEqual((p.input_scale, p.input_zero_point),
                                 (model.input_scale, model.input_zero_point))
                for mine, theirs in ((p.hidden, model.hidden), (p.output, model.output)):
                    self.assertEqual(mine.weight_scales, theirs.weight_scales)
                    self.assertEqual(mine.folded_biases, theirs.biases)
                    self.assertEqual(mine.requantization, theirs.multipliers)
                    self.assertEqual((mine.table_scale, mine.table),
                                     (theirs.table_scale, theirs.table))
                    draws = (random_digits(hidden * features) if mine is p.hidden
                             else random_digits(hidden))
                    width = len(draws) // len(mine.weight_scales)
                    for k, (scale, row) in enumerate(zip(mine.weight_scales, theirs.levels)):
                        of_draw = drawn_scheme.level_of_draw(scale)
                        self.assertEqual([of_draw[d] for d in draws[k * width:(k + 1) * width]],
                                         list(row))

    def test_what_it_cannot_read_is_one_line_and_exit_2(self):
        command = os.path.join(os.environ["SOURCE_DIR"], "tools", "calibrate-program")
        with tempfile.TemporaryDirectory() as tmp:
            text = os.path.join(tmp, "main.cpp.obj")
            with open(text, "w") as f:
                f.write("int main() {}\n")
            header = os.path.join(tmp, "int8_scheme.h")
            cases = [([os.path.join(tmp, "none.obj"), header],
                      f"calibrate-program: no image at {tmp}/none.obj\n"),
                     ([text, header], f"calibrate-program: {text} is not a 32-bit ARM ELF "
                                      "image\n"),
                     ([text], None)]
            for args, message in cases:
                with self.subTest(args=args):
                    run = subprocess.run([command, *args], capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertTrue(run.stderr.startswith("calibrate-program: "), run.stderr)
                    if message:
                        self.assertEqual(run.stderr, message)
                    self.assertFalse(os.path.exists(header))

    def test_the_header_names_every_member(self):
        p = drawn_scheme.scheme([2, 5, 1, 8, 5, 8], 2, 3, 3)
        text = drawn_scheme.header(p, 2, 3, 3, "the 2-3-1 program")
        for member in ("input", "hidden_weight_scales", "output_weight_scale",
                       "hidden_table_scale", "output_table_scale", "output_sum_scale",
                       "hidden_requantization", "output_requantization", "hidden_table",
                       "output_table"):
            self.assertEqual(text.count(f"    .{member} = "), 1, member)
        # The shipped rows' tables: draws 3, 3 / 2, 9 / 0, 8 and 3, 3, 2.
        self.assertIn("{0, 42, 85, 127, 127, 127, 127, 127, 127, 127},\n"
                      "    {0, 14, 28, 42, 56, 71, 85, 99, 113, 127},", text)
        self.assertIn("NUM_OF_FEATURES == 2 && NUM_OF_HID_NODES == 3", text)


class AgainstDouble(unittest.TestCase):
    def test_figures_on_hand_worked_networks(self):
        # A zero output row leaves z2 its bias b on every example. b = -0.004:
        # double's yhat 0.499, predicting 0; int8's bias level round(-1.024)
        # = -1, its multiplier (1/256) / (0.004/127) = 124 (a left shift):
        # index -124, sigmoid(-0.0039) * 256 = 127.75 -> level 0: yhat 0.5,
        # predicting 1. b = 3: bias level 768, index 127, sigmoid(3) * 256 =
        # 243.86 -> level 116: yhat 0.953125 against 0.952574.
        examples, targets = [(-1.0,), (0.0,), (2.0,)], [0, 0, 0]
        cases = [(-0.004, 3, 0, 3, 0.5 - 1 / (1 + math.exp(0.004))),
                 (3.0, 3, 3, 0, 0.953125 - 1 / (1 + math.exp(-3)))]
        for bias, int8_wrong, double_wrong, differing, largest in cases:
            with self.subTest(bias=bias):
                n = network(((1.0,),), (0.0,), (0.0,), bias)
                got = int8.int8_against_double(n, examples, targets, examples, per_feature=False)
                self.assertEqual((got.examples, got.int8_correct, got.double_correct,
                                  got.differing), (3, 3 - int8_wrong, 3 - double_wrong, differing))
                self.assertAlmostEqual(got.largest_yhat_difference, largest, delta=1e-7)

    def test_trained_pass_folds_the_standardisation_into_float_multipliers(self):
        # x * 0.1f, calibrated on 0 and 50 (standardised in float: 5 and 0):
        # s = 5/255 as a float, 0.0196078438, zp -128. Folded, a = 0.1f / s
        # = 5.09999990 as a float, b = -0 * a; 25 * a = 127.4999976 rounds
        # in float to 127.5, which rounds away to 128: level 0. (Standardised
        # first, 2.5 / s = 127.4999924 in float, level -1: the fold rounds
        # apart, and the image does as the model does.)
        n = network(((1.0,),), (0.0,), (1.0,), 0.0, None, (0.1,), False)
        got = int8.trained_pass(n, [(25.0,)], [(50.0,), (0.0,)], per_feature=False)
        self.assertEqual(got["scheme"].input_scale, f32(5 / 255))
        self.assertEqual(int8.folded_input(n, got["scheme"].input_scale),
                         ([f32(5.0999999)], [-0.0]))
        self.assertEqual(got["train_x_eg1"], [0])

    def test_the_fold_is_the_generators(self):
        # The model's own fold (exact operations rounded to double, then to
        # float) against the generator's (numpy doubles), on both forms, a
        # network without an offset or a scale, and a zero scale.
        cases = [network(((1.0, 2.0),), (0.0,), (1.0,), 0.0, (0.3, -7.25), (0.1, 3.0), False),
                 network(((1.0, 2.0),), (0.0,), (1.0,), 0.0, (0.3, -7.25), (0.1, 3.0), True),
                 network(((1.0,),), (0.0,), (1.0,), 0.0, None, None, True),
                 network(((1.0,),), (0.0,), (1.0,), 0.0, (2.0,), (0.0,), True)]
        for n in cases:
            for scale in (f32(5 / 255), f32(0.0123)):
                with self.subTest(divides=n.scale_divides, offset=n.offset, scale=scale):
                    model = int8.folded_input(n, scale)
                    generated = calibration.folded_inputs(n, scale)
                    self.assertEqual([list(v) for v in generated], [list(v) for v in model])
        # By hand, (x - m) / s at S = 0.5: a = 1 / (0.1f * 0.5) = 19.9999997
        # in double, 20 as a float; b = -0.3f * 20 = -(6 + 2^-22), a tie
        # between floats that goes to the even 6. Then 1 / 1.5 as a float,
        # and 7.25 times it (exact in double) rounded to a float.
        self.assertEqual(int8.folded_input(cases[1], 0.5),
                         ([20.0, f32(1 / 1.5)], [-6.0, f32(7.25 * f32(1 / 1.5))]))

    def test_trained_pass_under_the_generators_parameters(self):
        # The paper network again, under calibrate()'s parameters with the
        # output bias level lowered by 204800 - 128 * 76 (the bias folded
        # away): z2 = 128 * 76 + a1 . (127, -51), no longer beyond the table.
        n = network(**PAPER)
        p = calibration.calibrate(n, PAPER_EXAMPLES)
        unbiased = dataclasses.replace(p, output=dataclasses.replace(
            p.output, folded_biases=(128 * 76,)))
        got = int8.trained_pass(n, PAPER_EXAMPLES, None, int8.scheme_from(unbiased))
        own = int8.trained_pass(n, PAPER_EXAMPLES, PAPER_EXAMPLES, per_feature=False)
        self.assertEqual(got["z1_eg1"], own["z1_eg1"])
        a1 = got["a1_eg1"]
        self.assertEqual(got["z2_eg1"], 128 * 76 + 127 * a1[0] - 51 * a1[1])
        self.assertNotEqual(got["levels"], own["levels"])

    def test_trained_pass_output_levels(self):
        # The paper network's bias of 9 puts every z2 beyond the table's 8:
        # every output level is the table's top, 127 (yhat 255/256).
        got = int8.trained_pass(network(**PAPER), PAPER_EXAMPLES, PAPER_EXAMPLES,
                                per_feature=False)
        self.assertEqual(got["levels"], [127, 127, 127])
        self.assertEqual(got["predictions"], [1, 1, 1])
        self.assertEqual(got["yhat_all"], [255 / 256] * 3)
        # First example (1, -1) standardised: 85 - 43 = 42 and -85 - 43 = -128.
        self.assertEqual(got["train_x_eg1"], [42, -128])
        self.assertEqual(got["z1_eg1"], [7586 + 42 * 127 + 128 * 51, -85])


class LayersRealValues(unittest.TestCase):
    """What a trained int8 image's levels stand for, by each layer's
    scales (program.Int8Layers), on a 2-2-1 network worked on paper:
    inputs at scales 1/2 and 1/4 about centres 1 and -2, the first layer's
    weight levels of w S_i at 1/8 and 1/16 (its sums at those scales: its
    inputs' own are 1), activations at 1/4 from -128; the second layer's
    weights at 1/2, its sums at 1/4 * 1/2, its output at 1/128."""

    LAYERS = Int8Layers(
        input_scales=(0.5, 0.25), input_centres=(1.0, -2.0), input_zero_point=0,
        layers=(Int8LayerScales(weight_scales=(0.125, 0.0625), sum_scales=(0.125, 0.0625),
                                activation_scale=0.25, activation_zero_point=-128,
                                weights=(4, -8, 2, 6)),
                Int8LayerScales(weight_scales=(0.5,), sum_scales=(0.125,),
                                activation_scale=1 / 128, activation_zero_point=0,
                                weights=(3, -1))))

    def test_each_global_by_hand(self):
        cases = [
            # x_i = c_i + S_i q_i.
            ("train_x_eg1", [2, -4], [2.0, -3.0]),
            # w = q s_k / S_i in the first layer: 4/8 / (1/2), -8/8 / (1/4), ...
            ("syn0", [4, -8, 2, 6], [1.0, -4.0, 0.25, 1.5]),
            # t_k folded - sum w c: 10/8 - (1 * 1 - 4 * -2); -6/16 - (1/4 - 3).
            ("bias0", [10, -6], [-7.75, 2.375]),
            # (10 + 2 * 4 - 4 * -8) / 8, (-6 + 2 * 2 - 4 * 6) / 16: the biases
            # above plus the weights times the inputs above.
            ("z1_eg1", [50, -26], [6.25, -1.625]),
            ("a1_eg1", [-128, 0], [0.0, 32.0]),
            ("syn1", [3, -1], [1.5, -0.5]),
            # t (folded + zp (3 - 1)) = (5 - 256) / 8, its inputs' zero point
            # -128 taken back out of the fold.
            ("bias1", [5], [-31.375]),
            # (5 - 128 * 3 + 0 * -1) / 8 = -31.375 + 1.5 * 0 - 0.5 * 32.
            ("z2_eg1", [-379], [-47.375]),
            ("out_eg1", [64, -128], None),
            ("out_eg1", [64], [0.5]),
        ]
        for name, levels, real in cases:
            with self.subTest(name=name, levels=levels):
                if real is None:
                    with self.assertRaises(SchemeError):
                        self.LAYERS.real_values(name, levels)
                else:
                    self.assertEqual(self.LAYERS.real_values(name, levels), real)

    def test_a_global_of_no_layer_is_refused(self):
        for name in ("raw_x", "syn2", "bias2", "z0_eg1", "z3_eg1", "a0_eg1", "a3_eg1",
                     "synapse", "z1_eg2"):
            with self.subTest(name=name), self.assertRaises(SchemeError):
                self.LAYERS.real_values(name, [1])


if __name__ == "__main__":
    unittest.main()


def raw_wine_like(tmp):
    """test_networks' raw wine-like network, read as the importer reads it:
    (LayeredNetwork, train, test, test targets)."""
    import onnx

    from firmware_tools.trained import onnx_import

    model, train, _, test, targets = test_networks.raw_wine_like()
    path = os.path.join(tmp, "raw.onnx")
    onnx.save(model, path)
    return onnx_import.load(path), train, test, targets


class ConstantFeatures(unittest.TestCase):
    def test_a_feature_constant_over_the_calibration_leaves_the_others_their_levels(self):
        # Worked by hand: feature 0 is 0 in every example, feature 1 spans
        # [0, 1], so S_1 = 1/255. A scale of 1 for the constant one would
        # fold the row into [0.5, 0.5/255], whose scale (0.5/127) takes
        # feature 1's weight to level round(127/255) = 0 and leaves the pass
        # blind to it (as a digit's blank corner pixels did); at the widest
        # range's scale both weights are 0.5/255, level 127, and the pass
        # on a constant feature is the same, as its level is 0 in every
        # calibrated example. A set constant in every feature keeps scale 1.
        cases = (
            ("one feature constant", [[0.0, 0.0], [0.0, 1.0], [0.0, 0.5]],
             (f32(1 / 255), f32(1 / 255)), (0.0, 0.5), (127, 127)),
            ("every feature constant", [[0.0, 3.0], [0.0, 3.0]],
             (1.0, 1.0), (0.0, 3.0), (127, 127)),
        )
        n = network([[0.5, 0.5]], [0.0], [1.0], 0.0, divides=True)
        for name, examples, scales, centres, levels in cases:
            with self.subTest(name):
                p = calibration.calibrate_layers(n.layered(), examples)
                s = int8.trained_scheme(n, examples)
                self.assertEqual((p.input_scales, p.input_centres), (scales, centres))
                self.assertEqual((s.input_scales, s.input_centres), (scales, centres))
                self.assertEqual(p.layers[0].weights, (levels,))
                self.assertEqual(s.hidden.levels, (levels,))


    def test_the_exported_digits_keep_their_classes_in_int8(self):
        # torch_flatten_image takes 8 x 8 digits whose corner pixels are 0
        # in all 36 held-out examples; calibrated on them, int8 predicts
        # within a class or two of torch's own outputs (all 36 right),
        # where a scale of 1 for the blank pixels left it 2 of 36.
        from firmware_tools.trained import csv_data, onnx_import

        fixtures = os.path.join(os.environ["SOURCE_DIR"], "test", "tools", "fixtures")
        network = onnx_import.load(os.path.join(fixtures, "torch_flatten_image.onnx"))
        data = csv_data.read(os.path.join(fixtures, "torch_flatten_image.csv"),
                             network.features, network.outputs)
        with open(os.path.join(fixtures, "torch_flatten_image-outputs.txt")) as f:
            torch_outputs = [list(map(float, line.split(","))) for line in f if line.strip()]
        torch_right = sum(max(range(len(o)), key=o.__getitem__) == t
                          for o, t in zip(torch_outputs, data.targets, strict=True))
        result = int8.layered_pass(network, data.examples,
                                   calibration.calibrate_layers(network, data.examples))
        int8_right = sum(int(p) == t for p, t in zip(result["predictions"], data.targets,
                                                     strict=True))
        self.assertEqual(torch_right, 36)
        self.assertGreaterEqual(int8_right, torch_right - 2, (int8_right, torch_right))


class RawInputs(unittest.TestCase):
    def test_each_feature_keeps_its_8_bits_where_one_scale_loses_them(self):
        from firmware_tools.model.trained import trained_pass

        with tempfile.TemporaryDirectory() as tmp:
            network, train, test, targets = raw_wine_like(tmp)

        def right(predictions):
            return sum(int(p) == t for p, t in zip(predictions, targets, strict=True))

        float_right = right(trained_pass(network, test, "float").classes)
        per_feature = int8.layered_pass(network, test,
                                        calibration.calibrate_layers(network, train))
        per_tensor = int8.layered_pass(
            network, test, calibration.calibrate_layers(network, train, per_feature=False))
        counts = (float_right, right(per_feature["predictions"]),
                  right(per_tensor["predictions"]))
        # One scale over 0 to about 1,700 leaves the features of spreads
        # below 1 a level or two; each feature's own keeps 256.
        # The classes lie apart: float predicts most of the 33 (29 here).
        self.assertGreaterEqual(float_right, 27, counts)
        self.assertLessEqual(abs(counts[1] - float_right), 1, counts)
        self.assertGreater(float_right - counts[2], 1, counts)
