"""Every program the build makes, in every precision, on the emulated board:
the shipped network, the resized one and each data set a user may write
(data_sets/), each booted once. Its two report lines and every global of
the pass are held to the host model of the pass in that precision, which
follows IEEE-754 as the target does (flush-to-zero on the FPU included)."""

import math
import os
import unittest
from fractions import Fraction

import numpy

from booted import run_all
from firmware_tools.model import agrees, identical, pass_of, report, rounded, weighted_sum
from firmware_tools.program import (DOUBLE, ELEMENT_TYPES, FLOAT, GLOBALS, INT8, PRECISIONS,
                                    SHIPPED)

HERE = os.path.dirname(os.path.abspath(__file__))


RUNS = {}


def setUpModule():
    RUNS.update(run_all())


def programs():
    return sorted({program for program, _ in RUNS})


class EveryProgramInEveryPrecision(unittest.TestCase):
    def test_the_table_holds_every_program_in_every_precision(self):
        # Named from the folders, not from the manifest the table is read from.
        described = {"resized_network"} | {
            "data_set_" + f[:-len(".json")] for f in os.listdir(os.path.join(HERE, "data_sets"))}
        self.assertEqual(set(RUNS), {(program, precision)
                                     for program in described | {SHIPPED}
                                     for precision in PRECISIONS})

    def test_report_and_every_global_follow_the_model_in_its_precision(self):
        for (program, precision), run in sorted(RUNS.items()):
            with self.subTest(program=program, precision=precision):
                model = pass_of(run.image, precision)
                self.assertEqual(run.output, report(model, precision))
                for name in GLOBALS:
                    self.assertEqual(len(run.globals[name]), len(model[name]), name)
                    for i, (a, e) in enumerate(zip(run.globals[name], model[name])):
                        self.assertTrue(agrees(name, a, e, precision),
                                        f"{name}[{i}]: {a!r} != {e!r}")

    def test_each_build_declares_its_precisions_types(self):
        for (program, precision), run in sorted(RUNS.items()):
            with self.subTest(program=program, precision=precision):
                self.assertEqual(run.image.precision, precision)
                self.assertEqual({name: run.image.variable(name)[1:] for name in GLOBALS},
                                 ELEMENT_TYPES[precision])

    def test_every_precision_has_the_same_network_and_data_set(self):
        for program in programs():
            double = RUNS[program, DOUBLE].image
            for precision in (FLOAT, INT8):
                image = RUNS[program, precision].image
                with self.subTest(program=program, precision=precision):
                    self.assertEqual(image.shape, double.shape)
                    # The same literals: in float, the nearest float to each
                    # of the double build's values.
                    for values, doubles in zip(image.data_set(), double.data_set()):
                        expected = [rounded(v, FLOAT) for v in doubles]
                        self.assertTrue(identical(values, expected), (values, expected))

    def test_int8_weights_are_the_double_builds_quantised_per_row(self):
        # Each row of the double build's weights (syn1 one row) at the scale
        # f32(largest |w| / 127), 1 for a row of zeros, rounded half away.
        def levels(row):
            s = float(numpy.float32(max(abs(w) for w in row) / 127)) or 1.0
            return [int(math.copysign(math.floor(abs(Fraction(w) / Fraction(s)) + Fraction(1, 2)),
                                      w)) for w in row]

        for program in programs():
            doubles, int8 = RUNS[program, DOUBLE].globals, RUNS[program, INT8].globals
            f = RUNS[program, DOUBLE].image.shape.features
            with self.subTest(program=program):
                rows = [doubles["syn0"][i:i + f] for i in range(0, len(doubles["syn0"]), f)]
                self.assertEqual(int8["syn0"], [q for row in rows for q in levels(row)])
                self.assertEqual(int8["syn1"], levels(doubles["syn1"]))

    def test_each_double_step_follows_exactly_from_the_images_own_values(self):
        # Sums of rounded products, in index order, onto zero: from the
        # target's own inputs to each step they must match bit for bit (NaNs
        # by their sign), in IEEE-754's arithmetic as the target has it.
        for program in programs():
            run = RUNS[program, DOUBLE]
            g, f, h = run.globals, run.image.shape.features, run.image.shape.hidden
            with self.subTest(program=program):
                x = g["train_x_eg1"]
                for k in range(h):
                    z1 = weighted_sum(x, g["syn0"][k * f:(k + 1) * f])
                    self.assertTrue(identical(g["z1_eg1"][k], z1),
                                    f"z1_eg1[{k}]: {g['z1_eg1'][k]!r} != {z1!r}")
                z2 = weighted_sum(g["a1_eg1"], g["syn1"])
                self.assertTrue(identical(g["z2_eg1"], [z2]),
                                f"z2_eg1: {g['z2_eg1']!r} != {z2!r}")
                self.assertEqual(run.output,
                                 report({"z2_eg1": g["z2_eg1"], "yhat_eg1": g["yhat_eg1"]}))


if __name__ == "__main__":
    unittest.main()
