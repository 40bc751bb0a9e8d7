"""Data sets a user may write (data_sets/*.json): values that IEEE-754
arithmetic turns into NaN, infinities and signed zeros, decimals no float
holds, values past a float's range and subnormals. Each is written into a copy
of the program as a user writes it and built in every precision
(test_programs holds each run to the model of the pass). Here: how each is
spelled and converted, data written at main, and what each data set shows,
worked out by hand."""

import json
import math
import os
import re
import struct
import unittest
from fractions import Fraction

from booted import run as booted_run
from firmware_tools.board import Board
from firmware_tools.model import PASSES, agrees, forward_pass, identical, pass_of, report, rounded
from firmware_tools.network import NetworkImage
from firmware_tools.program import DOUBLE, FLOAT, GLOBALS, PRECISIONS
from firmware_tools.source import generated_data_set
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
# The build's program of each data set (test/emulator/CMakeLists.txt), as
# "name@precision": data_set_NAME from data_sets/NAME.json.
PREFIX = "data_set_"
ENTRIES = {f"{e.program[len(PREFIX):]}@{e.precision}": e for e in MANIFEST.select(group="test")
           if e.program.startswith(PREFIX)}
IMAGES = {key: e.elf for key, e in ENTRIES.items()}
FIRMWARE = MANIFEST.elf("shipped")
FIRMWARE_FLOAT = MANIFEST.elf("shipped", "float")
DATA_SETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data_sets")

# A literal as a user writes one: a decimal, or NAN and INFINITY by name.
USER_LITERAL = re.compile(r"-?(?:NAN|INFINITY|\d+(?:\.\d+)?(?:e[+-]?\d+)?)")


def written(name):
    """The data set of a description in data_sets/."""
    with open(os.path.join(DATA_SETS, name + ".json")) as f:
        return json.load(f)["data"]


def literals(name, array):
    """The literals of an initialiser in the program the build wrote."""
    with open(ENTRIES[f"{name}@double"].source) as f:
        text = f.read()
    body = re.search(rf"^data_t {array}\[\] = \{{(.*?)\}};", text, re.S | re.M).group(1)
    return re.sub(r"//[^\n]*", "", body).replace(",", " ").split()


def f32(x):
    """x (a float or a Fraction) to the nearest float, through the nearest
    double (no case here lies at a double's tie between two floats)."""
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


def float_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def double_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def booted(key):
    """(image, globals, output) of a data set's image run to its idle loop,
    as test_programs boots it."""
    name, precision = key.split("@")
    run = booted_run(PREFIX + name, precision)
    return run.image, run.globals, run.output


class OnTheEmulatedBoard(unittest.TestCase):
    def test_each_program_spells_its_data_set_as_a_user_writes_it(self):
        names = {key.split("@")[0] for key in IMAGES}
        # Every data set of the folder is built, and in every precision.
        self.assertEqual(names, {f[:-len(".json")] for f in os.listdir(DATA_SETS)})
        self.assertEqual(set(IMAGES), {f"{n}@{p}" for n in names
                                       for p in MANIFEST.precisions("shipped")})
        for name in sorted(names):
            for array in ("raw_x", "raw_y"):
                with self.subTest(data_set=name, array=array):
                    text = literals(name, array)
                    self.assertTrue(all(USER_LITERAL.fullmatch(t) for t in text), text)
                    # Python reads NAN and INFINITY as C does.
                    self.assertTrue(identical([float(t) for t in text],
                                              [float(v) for v in written(name)[array]]), text)

    def test_each_image_holds_its_data_set_as_the_build_converts_it(self):
        # Double holds each value as written; float the nearest float, as
        # GCC converts a double (bit for bit against the model's rounding).
        for key, path in sorted(IMAGES.items()):
            image = NetworkImage(path)
            name, precision = key.split("@")
            with self.subTest(data_set=name, precision=precision):
                self.assertEqual(image.precision, precision)
                data = DOUBLE if precision == "double" else FLOAT
                for array, values in zip(("raw_x", "raw_y"), image.data_set()):
                    expected = [rounded(float(v), data) for v in written(name)[array]]
                    self.assertTrue(identical(values, expected), (array, values, expected))


class WhateverDataMainFinds(unittest.TestCase):
    """The pass reads the data set where start-up leaves it: written into the
    shipped image's raw_x and raw_y as the core reaches main, another data
    set gives the model's values for that data set."""

    def test_a_data_set_written_at_main_follows_the_model(self):
        image = NetworkImage(FIRMWARE)
        shape = image.shape
        raw_x, raw_y = generated_data_set(shape.features, shape.examples, seed=5)
        raw_x[-1] = -raw_x[-1]  # and a negative value, last
        self.assertNotEqual((raw_x, raw_y), image.data_set())
        model = forward_pass(raw_x, raw_y, shape.features, shape.hidden, shape.examples)
        with Board(image, gdb=True) as board:
            board.run_to(image.address("main"))
            board.write_symbol("raw_x", struct.pack(f"<{len(raw_x)}d", *raw_x))
            board.write_symbol("raw_y", struct.pack(f"<{len(raw_y)}d", *raw_y))
            board.run_to(image.idle_loop()[0])
            target = image.read_globals(board)
            output = board.output()
        self.assertEqual(output, report(model))
        for name in GLOBALS:
            for i, (a, e) in enumerate(zip(target[name], model[name], strict=True)):
                self.assertTrue(agrees(name, a, e), f"{name}[{i}]: {a!r} != {e!r}")


    def test_the_signs_of_nans_follow_each_arithmetic(self):
        # Data sets a JSON file cannot hold (-NAN), written at main. -inf in
        # the first example: -inf * 0 is a NaN of the infinity's sign in
        # software double, the FPU's default NaN (sign clear) in float, and
        # the sigmoid flips a NaN's sign, so the two print the signs the
        # other way round. NaN and -NaN in it: GCC passes the running sum
        # first, to libgcc and to VMLA alike, and both pass on the first NaN.
        negative_infinity = [-math.inf, 5, 1, 8, 5, 8]
        nans_of_both_signs = [math.nan, 5, 1, -math.nan, 5, 8]
        plus_nan_z1 = b"z2_eg1 :  -nan \n\ryhat_eg1 :  nan\n\r"
        minus_nan_z1 = b"z2_eg1 :  nan \n\ryhat_eg1 :  -nan\n\r"
        # On an image of the shipped 2-3-1 shape whatever main.cpp holds: the
        # negatives data set's (the report depends on raw_x and the draws).
        double, single = IMAGES["negatives@double"], IMAGES["negatives@float"]
        cases = [("double", double, "d", negative_infinity, minus_nan_z1),
                 ("double", double, "d", nans_of_both_signs, plus_nan_z1),
                 ("float", single, "f", negative_infinity, plus_nan_z1),
                 ("float", single, "f", nans_of_both_signs, plus_nan_z1)]
        for precision, path, code, raw_x, printed in cases:
            with self.subTest(precision=precision, raw_x=raw_x):
                image = NetworkImage(path)
                raw_y = image.data_set()[1]
                with Board(image, gdb=True) as board:
                    board.run_to(image.address("main"))
                    board.write_symbol("raw_x", struct.pack(f"<{len(raw_x)}{code}", *raw_x))
                    board.run_to(image.idle_loop()[0])
                    target = image.read_globals(board)
                    output = board.output()
                self.assertEqual(output, printed)
                shape = image.shape
                model = PASSES[precision](raw_x, raw_y, shape.features, shape.hidden,
                                          shape.examples)
                self.assertEqual(output, report(model, precision))
                for name in GLOBALS:
                    for i, (a, e) in enumerate(zip(target[name], model[name], strict=True)):
                        self.assertTrue(agrees(name, a, e, precision),
                                        f"{name}[{i}]: {a!r} != {e!r}")


class WhatTheDataSetsShow(unittest.TestCase):
    """What each data set is for, worked out by hand from IEEE-754 and the
    core's flush-to-zero, against the images and what the board computed."""

    def test_zeros_scale_to_nan_and_zero_targets_leave_the_report(self):
        zeros = pass_of(NetworkImage(IMAGES["zeros@double"]))
        self.assertTrue(all(v != v for v in zeros["train_x"] + zeros["yhat_eg1"]))
        shipped_features = pass_of(NetworkImage(IMAGES["zero_targets@double"]))
        self.assertTrue(all(v != v for v in shipped_features["train_y"]))
        self.assertEqual(report(shipped_features),
                         b"z2_eg1 :  0.532129 \n\ryhat_eg1 :  0.629980\n\r")

    def test_signed_zeros_and_a_nan_feature(self):
        values = pass_of(NetworkImage(IMAGES["nan_and_signed_zeros@double"]))
        train_x, train_y = values["train_x"], values["train_y"]
        # 7, unique and last, is the largest feature; NaN stays NaN.
        self.assertEqual(train_x[1:], [2 / 7, 1 / 7, 3 / 7, 0.5 / 7, 1.0])
        self.assertNotEqual(train_x[0], train_x[0])
        # -0 comes first and +0 is not greater, so the targets divide by -0:
        # 0 / -0 is NaN both times, -1 / -0 is +infinity.
        self.assertTrue(train_y[0] != train_y[0] and train_y[1] != train_y[1])
        self.assertEqual(train_y[2], float("inf"))

    def test_literals_as_the_compiler_converts_them(self):
        # Float bits by hand: 0.1f = 13421773 * 2^-27 (0x3DCCCCCD); 1e-40 *
        # 2^149 = 71362.4, so 1e-40 is the subnormal 71362 * 2^-149; 1e39 is
        # past the largest float (3.4e38); 1e-50, 1e-310 and 1e-320 are below
        # half the smallest subnormal (1.4e-45 / 2). In double 1e-320 is the
        # subnormal 2024 * 2^-1074 (1e-320 / 4.94e-324 = 2024.02).
        cases = [
            ("decimals@float", "raw_x", 4, float_bits, 0x3DCCCCCD),
            ("decimals@int8", "raw_x", 4, float_bits, 0x3DCCCCCD),
            ("subnormal_floats@float", "raw_x", 0, float_bits, 71362),
            ("subnormal_floats@int8", "raw_x", 2, float_bits, 0x80000000 | 71362),
            ("beyond_float_range@float", "raw_x", 0, float_bits, 0x7F800000),
            ("beyond_float_range@int8", "raw_x", 4, float_bits, 0xFF800000),
            ("beyond_float_range@float", "raw_y", 1, float_bits, 0x00000000),
            ("beyond_float_range@float", "raw_y", 2, float_bits, 0x80000000),
            ("subnormal_doubles@float", "raw_x", 2, float_bits, 0x80000000),
            ("subnormal_doubles@float", "raw_x", 5, float_bits, 0x00000000),
            ("subnormal_doubles@double", "raw_x", 5, double_bits, 2024),
            ("beyond_float_range@double", "raw_y", 1, double_bits, double_bits(1e-50)),
        ]
        for key, array, index, bits, expected in cases:
            with self.subTest(key=key, array=array, index=index):
                image = NetworkImage(IMAGES[key])
                values = dict(zip(("raw_x", "raw_y"), image.data_set()))[array]
                self.assertEqual(bits(values[index]), expected)

    def test_the_fpu_flushes_what_software_double_keeps(self):
        # Float: 1e-40 / 8 and -1e-40 / 8 take the operand as a zero of its
        # sign; every target is below the normals, so the first is the
        # largest and each quotient 0 / 0, the default NaN. The first
        # example's features are then +0 and 0, z1 is +0 and a1 0.5 each.
        default_nan = double_bits(struct.unpack("<f", struct.pack("<I", 0x7FC00000))[0])
        for precision in ("float", "int8"):
            _, target, _ = booted(f"subnormal_floats@{precision}")
            self.assertEqual([double_bits(v) for v in target["train_x"]],
                             [double_bits(v) for v in (0.0, 0.625, -0.0, 0.0, 1.0, 0.25)])
            self.assertEqual([double_bits(v) for v in target["train_y"]], [default_nan] * 3)
        _, target, output = booted("subnormal_floats@float")
        self.assertEqual([double_bits(v) for v in target["z1_eg1"]], [0] * 3)
        self.assertEqual(target["a1_eg1"], [0.5] * 3)
        # z2 = 0.5 * (0.3f + 0.3f + 0.2f) = 0.4000000134, 1 / (e^-0.4 + 1) = 0.598688.
        self.assertEqual(output, b"z2_eg1 :  0.400000 \n\ryhat_eg1 :  0.598688\n\r")
        # In double the same values are normal: 3e-40 is the largest target.
        _, target, _ = booted("subnormal_floats@double")
        self.assertEqual(target["train_y"][2], 1.0)
        self.assertEqual(target["train_x"][0], 1e-40 / 8)
        # Subnormal doubles scale as any others: 8e-310 is the largest.
        _, target, _ = booted("subnormal_doubles@double")
        self.assertEqual(target["train_x"][3], 1.0)
        self.assertTrue(0.1249 < target["train_x"][0] < 0.1251, target["train_x"])
        self.assertEqual(target["train_y"][2], 1.0)

    def test_a_nan_last_and_the_int8_sum_printed_at_its_scale(self):
        # 1.27 is the largest feature; the NaN after it never becomes it.
        for precision in PRECISIONS:
            _, target, _ = booted(f"decimals@{precision}")
            self.assertEqual(target["train_x"][2], 1.0, precision)
            self.assertTrue(math.isnan(target["train_x"][5]), precision)
        # int8, by hand: the finite scaled values span lo = -1.09f / 1.27f
        # (-0.858268) to 1, so s_x = f32((1 - lo) / 255) and zp_x =
        # round(-128 - lo / s_x) = round(-10.22) = -10. The first example
        # (lo, -0.16f / 1.27f) is at -117.78 and -17.29 steps: levels -128
        # and -27. The rows' levels (127, 127), (28, 127), (0, 127) with
        # biases 10 * (254, 155, 127): z1 = [2540 - 155 * 127, 1550 - 128 *
        # 28 - 27 * 127, 1270 - 27 * 127].
        _, target, output = booted("decimals@int8")
        lo = Fraction(f32(Fraction(f32(-1.09)) / Fraction(f32(1.27))))
        s_x = f32((1 - lo) / 255)
        self.assertEqual(round(-128 - lo / Fraction(s_x)), -10)
        self.assertEqual(target["train_x_eg1"], [-128, -27])
        self.assertEqual(target["z1_eg1"], [-17145, -5463, -2159])
        # The hidden levels (-19, -18, -6) come from the table: z2 = 128 *
        # (127 + 127 + 85) - 19 * 127 - 18 * 127 - 6 * 85, printed as the
        # float (float) 38183 * f32(f32(0.3 / 127) / 256).
        self.assertEqual(target["a1_eg1"], [-19, -18, -6])
        self.assertEqual(target["z2_eg1"], [43392 - 2413 - 2286 - 510])
        printed = f32(Fraction(38183) * Fraction(f32(Fraction(f32(0.3 / 127)) / 256)))
        self.assertTrue(output.startswith(b"z2_eg1 :  %f \n\r" % printed), output)
        self.assertEqual("%f" % printed, "0.352328")

    def test_the_int8_sum_is_printed_through_a_float_product(self):
        # The output row is the decimals' (the same draws): its largest |w|
        # is 0.3, so the sum's scale is f32(f32(0.3 / 127) / 256). The
        # program prints (float)z2 times it, rounded to a float: 48348 of
        # it is 0.44612447..., 0.446124; the exact product, as a double
        # product would print it, is 0.44612500... and prints 0.446125.
        image, target, output = booted("int8_output_rounding@int8")
        model = pass_of(image, "int8")
        self.assertEqual(target["z2_eg1"], model["z2_eg1"])
        self.assertEqual(target["z2_eg1"], [48348])
        scale = Fraction(f32(Fraction(f32(0.3 / 127)) / 256))
        self.assertEqual("%f" % f32(48348 * scale), "0.446124")
        self.assertEqual("%f" % float(48348 * scale), "0.446125")
        self.assertTrue(output.startswith(b"z2_eg1 :  0.446124 \n\r"), output)
        self.assertEqual(output, report(model, "int8"))

    def test_past_a_floats_range(self):
        # Float: inf is the largest feature: inf / inf and -inf / inf are
        # NaN, the finite ones 0. Double: 1e39 is, and -1e39 / 1e39 = -1.
        _, target, output = booted("beyond_float_range@float")
        self.assertTrue(math.isnan(target["train_x"][0]) and math.isnan(target["train_x"][4]))
        self.assertEqual([target["train_x"][i] for i in (1, 2, 3, 5)], [0.0] * 4)
        self.assertEqual(output, b"z2_eg1 :  -nan \n\ryhat_eg1 :  nan\n\r")
        _, target, _ = booted("beyond_float_range@double")
        self.assertEqual((target["train_x"][0], target["train_x"][4]), (1.0, -1.0))
        self.assertEqual(target["train_y"][1], 1e-50 / 200)


if __name__ == "__main__":
    unittest.main()
