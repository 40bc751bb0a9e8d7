"""The benchmark's arithmetic: what a network of a given shape costs, how
large a hidden layer fits, the marginal costs drawn from a sweep and how the
report states them. The expected figures are counted by hand from
src/app/main.cpp's globals."""

import dataclasses
import unittest

from bench_rows import measurement
from firmware_tools.benchmark import card, derived, report, results
from firmware_tools.network import Shape
from firmware_tools.program import GLOBALS

# Every global a double.
DOUBLES = dict.fromkeys(GLOBALS, 8)


def row(label, features, hidden, examples, instructions, **more):
    """A double sweep row as measure.measure() makes one, with what the tests
    need."""
    macs = features * hidden + hidden
    values = 2 * features * examples + 2 * examples + features + 1 + macs + 2 * hidden + 2
    fields = {"label": label, "network": f"{features}-{hidden}-1", "features": features,
              "hidden": hidden, "outputs": 1, "examples": examples, "macs": macs,
              "parameters": macs, "instructions": instructions,
              "instructions_to_idle": instructions + 2000, "network_bytes": 8 * values,
              "element_bytes": DOUBLES, "static_ram": 8 * values + 48,
              "flash": 12_000 + 8 * (features + 1) * examples,
              "stack_reserve": 1024, "heap_reserve": 512,
              "steps": {"weights": 500 * macs, "hidden layer": 90 * macs,
                        "output node": 10 * macs, "activations": 40 * hidden}}
    fields.update(more)
    return measurement("double", **fields)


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


class Fit(unittest.TestCase):
    # A 1-H-1 network on one example holds 8 + 4 H doubles: 64 B, and 32 B
    # more for each hidden node.
    def test_largest_hidden_layer_at_the_edge(self):
        cases = [(64 + 5 * 32, 0, 5), (64 + 5 * 32 - 1, 0, 4), (64 + 5 * 32 + 16, 16, 5),
                 (64 + 5 * 32 + 16, 17, 4), (63, 0, 0), (0, 0, 0)]
        for ram, fixed, expected in cases:
            with self.subTest(ram=ram, fixed=fixed):
                self.assertEqual(derived.largest_hidden(1, 1, ram, fixed), expected)

    def test_fit_of_the_shipped_input_width(self):
        # 2-H-1 on 3 examples: 23 doubles besides the hidden layer, 5 per
        # node; 128 KiB less the 1 KiB stack and 512 B heap, less 48 B of
        # other data: (129536 - 48 - 184) // 40.
        self.assertEqual(derived.largest_hidden(2, 3, 131072 - 1024 - 512, 48), 3232)

    def test_the_sweeps_largest_fixed_part(self):
        rows = [row("a", 2, 3, 3, 0), row("b", 2, 6, 3, 0), row("c", 4, 8, 10, 0)]
        rows[1] = dataclasses.replace(rows[1], static_ram=rows[1].network_bytes + 56)  # 8 B more
        self.assertEqual(derived.fixed_ram(rows), 56)

    def test_a_row_whose_globals_break_the_layout_is_named(self):
        rows = [row("good", 2, 3, 3, 0), row("odd", 4, 8, 3, 0, network_bytes=8)]
        self.assertEqual(derived.layout_mismatches(rows), ["odd"])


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
        rows = [row(f"n{f}", f, h, 3, 700 * (f * h + h) + 1000)
                for f, h in [(2, 3), (4, 8), (8, 16)]]
        rows.append(row("more", 8, 16, 13, 700 * 144 + 1000 + 10 * 2500,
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
        rows = [row(f"n{f}", f, h, 3, 700 * (f * h + h) + 1000)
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
        two = [row(f"n{f}", f, h, 3, 700 * (f * h + h)) for f, h in [(2, 3), (4, 8)]]
        text = "\n".join(report.marginal(derived.marginal_costs(two, 3), []))
        self.assertIn("only 2 rows on 3 examples: each slope is a line through two points, "
                      "not a fit", text)
        self.assertIn("per MAC = layer products + weight draw", text)
        one = "\n".join(report.marginal(derived.marginal_costs(two[:1], 3), []))
        self.assertIn("no slope: fewer than two network sizes on 3 examples", one)
        self.assertNotIn("per MAC", one)


class ModelCard(unittest.TestCase):
    def test_layers_of_the_shipped_network(self):
        layers = card.layers(2, 3)
        self.assertEqual([(layer.layer, layer.nodes, layer.weights_shape, layer.macs)
                          for layer in layers],
                         [("input", 2, None, None), ("hidden", 3, [3, 2], 6),
                          ("output", 1, [1, 3], 3)])

    def test_largest_difference_first_in_the_pass_among_equals(self):
        ulps = {"train_x": 0, "a1_eg1": 1, "z2_eg1": 4, "yhat_eg1": 4, "syn0": None}
        self.assertEqual(card.largest_difference(ulps), ("z2_eg1", 4))
        self.assertEqual(card.largest_difference({"train_x": 0}), ("train_x", 0))


if __name__ == "__main__":
    unittest.main()
