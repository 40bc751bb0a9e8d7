"""The bench's arithmetic from a network's shape: its work and parameters,
the bytes of each precision's layout, the marginal costs drawn from a
sweep, each step over its own count and the rows by precision. Expected
figures are counted by hand from src/app/main.cpp's globals and
precision.h's types."""

import unittest

from bench_rows import DOUBLE, FLOAT, INT8, double_row, measurement, row
from firmware_tools import program
from firmware_tools.benchmark import derived, results
from firmware_tools.benchmark.reporting import report
from firmware_tools.network import Shape


class Work(unittest.TestCase):
    def test_work_and_parameters(self):
        # (features, hidden): MACs = inputs into each hidden node plus the
        # hidden activations into the output node; one weight per MAC.
        for features, hidden, expected in [(2, 3, 9), (4, 8, 40), (32, 64, 2112), (1, 1, 2)]:
            with self.subTest(features=features, hidden=hidden):
                self.assertEqual(Shape(features, hidden, 3).macs, expected)
                self.assertEqual(Shape(features, hidden, 3).parameters, expected)
        self.assertEqual(Shape(3, 4, 3, outputs=2).macs, 12 + 8)

    def test_every_global_of_the_shipped_program_is_counted(self):
        # raw_x 6, raw_y 3, train_x 6, train_y 3, train_x_eg1 2, train_y_eg1 1,
        # syn0 6, syn1 3, z1_eg1 3, a1_eg1 3, z2_eg1 1, yhat_eg1 1.
        self.assertEqual(derived.program_values(2, 3, 3), 38)
        # Scaled inputs 2, hidden sums and activations 6, output sum and prediction 2.
        self.assertEqual(derived.activation_values(2, 3), 10)
        self.assertEqual(derived.initialised_values(2, 3), 9)


class Marginal(unittest.TestCase):
    def test_slope_of_a_line(self):
        k, b = derived.slope([(9, 692 * 9 + 5000), (40, 692 * 40 + 5000),
                              (2112, 692 * 2112 + 5000)])
        self.assertAlmostEqual(k, 692)
        self.assertAlmostEqual(b, 5000)
        k, _ = derived.slope([(0, 0), (1, 1), (2, 1), (3, 2)])  # worked by hand: 0.6
        self.assertAlmostEqual(k, 0.6)
        for points in ([(1, 1)], [(2, 1), (2, 5)]):
            with self.assertRaises(ValueError):
                derived.slope(points)

    def test_costs_per_mac_weight_and_example(self):
        # The pass grows by 700 per MAC, but only 100 of them are the layer
        # products and 500 the weight draw; the activations take 40 per
        # hidden node.
        rows = [double_row(f"n{f}", f, h, 3, 700 * (f * h + h) + 1000)
                for f, h in [(2, 3), (4, 8), (8, 16)]]
        rows.append(double_row("more", 8, 16, 13, 700 * 144 + 1000 + 10 * 2500,
                        instructions_to_idle=700 * 144 + 1000 + 2000 + 10 * 3100,
                        static_ram=rows[-1].static_ram + 10 * 144,
                        flash=rows[-1].flash + 10 * 72))
        d = derived.marginal_costs(rows, 3)
        self.assertAlmostEqual(d.pass_slope_per_mac, 700)
        self.assertAlmostEqual(d.layer_instructions_per_mac, 100)
        self.assertAlmostEqual(d.instructions_per_weight_drawn, 500)
        self.assertAlmostEqual(d.instructions_per_mac, 600)
        self.assertAlmostEqual(d.activation_instructions_per_hidden_node, 40)
        self.assertEqual(d.slope_rows, 3)
        self.assertEqual(d.per_example, [results.PerExample(
            network="8-16-1", examples=[3, 13], instructions_per_example=2500,
            to_idle_per_example=3100, static_ram_per_example=144, flash_per_example=72)])

    def test_the_report_says_per_mac_is_the_sum_of_its_parts(self):
        rows = [double_row(f"n{f}", f, h, 3, 700 * (f * h + h) + 1000)
                for f, h in [(2, 3), (4, 8), (8, 16)]]
        text = "\n".join(report.marginal(derived.marginal_costs(rows, 3), []))
        self.assertIn("per MAC = layer products + weight draw, as slopes: 600.0 = 100.0 (the "
                      "hidden layer and the output node together, per MAC)", text)
        self.assertIn("+ 500.0 (the weight draw, per weight", text)
        self.assertIn("40 instructions per hidden node", text)
        self.assertNotIn("not a fit", text)
        self.assertNotIn("no slope", text)

    def test_too_few_rows_for_a_fit_are_said_so(self):
        # Two sizes give a line through two points; one gives no slope.
        two = [double_row(f"n{f}", f, h, 3, 700 * (f * h + h)) for f, h in [(2, 3), (4, 8)]]
        text = "\n".join(report.marginal(derived.marginal_costs(two, 3), []))
        self.assertIn("only 2 rows on 3 examples: each slope is a line through two points, "
                      "not a fit", text)
        self.assertIn("per MAC = layer products + weight draw", text)
        one = "\n".join(report.marginal(derived.marginal_costs(two[:1], 3), []))
        self.assertIn("no slope: fewer than two network sizes on 3 examples", one)
        self.assertNotIn("per MAC", one)


class Layout(unittest.TestCase):
    def test_bytes_of_the_shipped_program_in_each_precision(self):
        # 2-3-1 on 3 examples: 38 values. int8: the data set 6 + 3 + 6 + 3
        # floats and train_y_eg1, yhat_eg1 (20 floats, 80 B); train_x_eg1 2,
        # syn0 6, syn1 3, a1_eg1 3 int8 (14 B); z1_eg1 3 and z2_eg1 1 int32
        # (16 B).
        for sizes, expected in [(DOUBLE, 304), (FLOAT, 152), (INT8, 80 + 14 + 16)]:
            with self.subTest(expected=expected):
                self.assertEqual(program.globals_bytes(2, 3, 3, sizes), expected)
        self.assertEqual(derived.initialised_bytes(2, 3, INT8), 36)  # raw_x and raw_y floats

    def test_bytes_per_hidden_node(self):
        # A row of syn0, a weight of syn1, a sum and an activation.
        for sizes, features, expected in [(DOUBLE, 64, 8 * 64 + 8 + 8 + 8),
                                          (FLOAT, 64, 4 * 64 + 4 + 4 + 4),
                                          (INT8, 64, 64 + 1 + 4 + 1), (INT8, 2, 8)]:
            with self.subTest(features=features, expected=expected):
                self.assertEqual(derived.bytes_per_hidden_node(features, sizes), expected)


class OwnSteps(unittest.TestCase):
    def test_each_step_over_its_own_count(self):
        # 64-128-1: 8,320 MACs and weights, 128 hidden nodes.
        r = row("int8", 64, 128, 3, instructions=8320 * 36 + 100,
                steps={"hidden layer": 8192 * 2, "output node": 128 * 7, "weights": 8320 * 32,
                       "activations": 128 * 125})
        split = derived.per_mac_split(r)
        self.assertAlmostEqual(split.pass_per_mac, 36 + 100 / 8320)
        self.assertAlmostEqual(split.layer_product_per_mac, (16384 + 896) / 8320)
        self.assertEqual(split.weight_draw_per_weight, 32)
        self.assertEqual(split.activations_per_hidden_node, 125)
        self.assertEqual(split.hidden_layer_per_mac, 2)  # over its own 8,192 MACs
        missing = derived.per_mac_split(row("int8", 4, 8, 3, instructions=None,
                                            steps={"output node": 1}))
        self.assertEqual(set(missing.to_json().values()), {None})


class RowsByPrecision(unittest.TestCase):
    def test_rows_by_precision_in_order(self):
        rows = [measurement("int8", label="a"), measurement("double", label="b"),
                measurement("float", label="c"), measurement("int8", label="d")]
        groups = derived.by_precision(rows)
        self.assertEqual(list(groups), ["double", "float", "int8"])
        self.assertEqual([r.label for r in groups["int8"]], ["a", "d"])


if __name__ == "__main__":
    unittest.main()
