"""The model card: the shipped network's layers, the largest differences, and
each precision's errors against the double build in the card's and the
sweep's columns."""

import math
import unittest

from bench_rows import measurement, sweep_row
from firmware_tools import program
from firmware_tools.benchmark.reporting import card, report
from firmware_tools.benchmark import results

# An int8 scheme of powers of two, whose dequantised levels are worked by hand.
SCHEME = program.Int8Scheme(input_scale=1 / 128, input_zero_point=-128,
                            hidden_weight_scales=(1 / 8,), output_weight_scale=1 / 8,
                            hidden_table_scale=1 / 16, output_table_scale=1 / 16)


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


class AgainstDouble(unittest.TestCase):
    DOUBLE_VALUES = {"train_x_eg1": [0.25, 1.0], "syn0": [0.3, 0.7], "z1_eg1": [0.775],
                     "a1_eg1": [0.5, 0.0], "yhat_eg1": [0.6]}

    def test_int8_dequantized_against_double(self):
        # Levels at SCHEME's scales: (-95 + 128) / 128 for 0.25, 128 / 128
        # for 1.0; weights 2 and 6 eighths; a sum of 794 / 1024; the table's
        # levels 0 and -128 for 0.5 and 0.
        int8 = {"train_x_eg1": [-95, 0], "syn0": [2, 6], "z1_eg1": [794],
                "a1_eg1": [0, -128], "yhat_eg1": [0.59375]}
        kinds = {"train_x_eg1": "signed", "syn0": "signed", "z1_eg1": "signed",
                 "a1_eg1": "signed", "yhat_eg1": "float"}
        errors = card.errors_vs_reference(int8, kinds, self.DOUBLE_VALUES, SCHEME)
        expected = {
            "train_x_eg1": (1 / 128, 1 / 32),
            "syn0": (0.75 - 0.7, (0.3 - 0.25) / 0.3),
            "z1_eg1": (794 / 1024 - 0.775, (794 / 1024 - 0.775) / 0.775),
            "a1_eg1": (0.0, 0.0),
            "yhat_eg1": (0.00625, 0.00625 / 0.6),
        }
        self.assertEqual(set(errors), set(expected))
        for name, (absolute, rel) in expected.items():
            with self.subTest(name=name):
                self.assertAlmostEqual(errors[name].absolute, absolute, places=15)
                self.assertAlmostEqual(errors[name].relative, rel, places=12)
        # Without the scheme the levels stand for nothing.
        with self.assertRaises(ValueError):
            card.errors_vs_reference(int8, kinds, self.DOUBLE_VALUES)

    def test_float_against_double_takes_the_largest_element(self):
        values = {"syn0": [0.30000001192092896, 0.699999988079071], "a1_eg1": [0.5, 0.0]}
        errors = card.errors_vs_reference(values, {}, self.DOUBLE_VALUES)
        self.assertAlmostEqual(errors["syn0"].absolute, 0.7 - 0.699999988079071)
        self.assertAlmostEqual(errors["syn0"].relative, (0.7 - 0.699999988079071) / 0.7)
        self.assertEqual(errors["a1_eg1"], results.Errors(absolute=0.0, relative=0.0))

    def test_zero_nan_and_length(self):
        cases = [
            ([0.0], [0.0], 0.0, 0.0),
            ([1e-9], [0.0], 1e-9, math.inf),   # anything against a zero reference
            ([math.nan], [math.nan], 0.0, 0.0),
            ([math.nan], [1.0], math.inf, math.inf),
            ([math.inf], [math.inf], 0.0, 0.0),
            # Against a negative reference the error is still a size: 0.5
            # from -1 both ways, a half of |-1|.
            ([-0.5], [-1.0], 0.5, 0.5),
            ([-1.5], [-1.0], 0.5, 0.5),
        ]
        for target, reference, absolute, rel in cases:
            with self.subTest(target=target, reference=reference):
                e = card.errors_vs_reference({"z": target}, {}, {"z": reference})["z"]
                self.assertEqual((e.absolute, e.relative), (absolute, rel))
        self.assertIsNone(card.errors_vs_reference({"z": [1.0]}, {}, {"z": [1.0, 2.0]})["z"])

    def test_the_card_and_the_sweep_show_each_error_in_its_column(self):
        # int8 against double, by hand at SCHEME's scales: 33/128 - 0.25 =
        # 1/128 (0.00781), of 0.25 a 1/32 (0.0312); -794/1024 against -0.775
        # is 0.4/1024 (0.000391) off, of 0.775 a 0.000504; 0.59375 against
        # 0.6 is 0.00625 off, of 0.6 a 0.0104.
        int8 = {"train_x_eg1": [-95, 0], "z1_eg1": [-794], "yhat_eg1": [0.59375]}
        kinds = {"train_x_eg1": "signed", "z1_eg1": "signed", "yhat_eg1": "float"}
        doubles = {"train_x_eg1": [0.25, 1.0], "z1_eg1": [-0.775], "yhat_eg1": [0.6]}
        shown = {"train_x_eg1": ["0.00781", "0.0312"], "z1_eg1": ["0.000391", "0.000504"],
                 "yhat_eg1": ["0.00625", "0.0104"]}
        measured = measurement(
            "int8", network="2-3-1", features=2, hidden=3, outputs=1, examples=3, macs=9,
            parameters=9, weight_bytes=9, activation_bytes=26, flash=12000, static_ram=300,
            stack_peak=400, instructions=5000, ulps={name: 0 for name in int8},
            matches_model=True, output="", values=int8, element_kinds=kinds, int8_scheme=SCHEME)
        lines = report.card(card.model_card(measured, doubles))
        rows = {line.split()[0]: line.split()[1:] for line in lines
                if line.startswith("    ") and line.split()[0] in shown}
        self.assertEqual(rows, shown, "\n".join(lines))
        self.assertIn("largest |diff|  largest rel", "\n".join(lines))
        # The sweep's table: each global's absolute difference, then
        # yhat_eg1's relative one.
        errors = card.errors_vs_reference(int8, kinds, doubles, SCHEME)
        table = report.errors_by_size([sweep_row("int8", network="2-3-1", examples=3,
                                                 vs_double=errors)])
        self.assertEqual(table[1].split(), ["network", "precision", "examples", "train_x_eg1",
                                            "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1",
                                            "headline", "rel", "of"])
        self.assertEqual(table[2].split(), ["2-3-1", "int8", "3", "0.00781", "0.000391", "-",
                                            "-", "0.00625", "0.0104", "yhat_eg1"])

    def test_an_integer_global_without_a_scale_is_refused(self):
        for name, scheme in (("raw_x", SCHEME), ("syn1", None)):
            with self.subTest(name=name), self.assertRaises(ValueError):
                program.dequantized(name, [1], "signed", scheme)
        self.assertEqual(program.dequantized("syn1", [9], "signed", SCHEME), [9 / 8])
        # z2's accumulator at 1/256 of a hidden level times syn1's scale.
        self.assertEqual(program.dequantized("z2_eg1", [-2048], "signed", SCHEME), [-1.0])


if __name__ == "__main__":
    unittest.main()
