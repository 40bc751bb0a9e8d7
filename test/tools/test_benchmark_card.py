"""The model card: the shipped network's layers, the largest differences, and
each precision's errors against the double build in the card's and the
sweep's columns."""

import math
import unittest

from bench_rows import measurement, sweep_row
from firmware_tools import program
from firmware_tools.benchmark import card, report, results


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
        # int8 levels: 32/127 for 0.25, 127/127 for 1.0; weights 3 and 7
        # tenths; a sum of 984 / 1270; activations 64 / 127 and 0.
        int8 = {"train_x_eg1": [32, 127], "syn0": [3, 7], "z1_eg1": [984],
                "a1_eg1": [64, 0], "yhat_eg1": [0.59375]}
        kinds = {"train_x_eg1": "signed", "syn0": "signed", "z1_eg1": "signed",
                 "a1_eg1": "signed", "yhat_eg1": "float"}
        errors = card.errors_vs_reference(int8, kinds, self.DOUBLE_VALUES)
        expected = {
            "train_x_eg1": (32 / 127 - 0.25, (32 / 127 - 0.25) / 0.25),
            "syn0": (0.0, 0.0),  # 3 / 10 is the double 0.3
            "z1_eg1": (0.775 - 984 / 1270, (0.775 - 984 / 1270) / 0.775),
            "a1_eg1": (64 / 127 - 0.5, (64 / 127 - 0.5) / 0.5),  # 0 against 0 adds nothing
            "yhat_eg1": (0.00625, 0.00625 / 0.6),
        }
        self.assertEqual(set(errors), set(expected))
        self.assertEqual(errors["syn0"], results.Errors(absolute=0.0, relative=0.0))
        for name, (absolute, rel) in expected.items():
            with self.subTest(name=name):
                self.assertAlmostEqual(errors[name].absolute, absolute, places=15)
                self.assertAlmostEqual(errors[name].relative, rel, places=12)
        # By hand: 32/127 - 1/4 = 1/508; 0.775 = 984.25/1270, 0.25/1270 above.
        self.assertAlmostEqual(errors["train_x_eg1"].absolute, 1 / 508, places=15)
        self.assertAlmostEqual(errors["z1_eg1"].absolute, 1 / 5080, places=15)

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
        # int8 against double, by hand: 32/127 - 0.25 = 1/508 (0.00197), of
        # 0.25 a 1/127 (0.00787); -984/1270 against -0.775 is 0.25/1270
        # (0.000197) off, of 0.775 a 0.000254; 0.59375 against 0.6 is
        # 0.00625 off, of 0.6 a 0.0104.
        int8 = {"train_x_eg1": [32, 127], "z1_eg1": [-984], "yhat_eg1": [0.59375]}
        kinds = {"train_x_eg1": "signed", "z1_eg1": "signed", "yhat_eg1": "float"}
        doubles = {"train_x_eg1": [0.25, 1.0], "z1_eg1": [-0.775], "yhat_eg1": [0.6]}
        shown = {"train_x_eg1": ["0.00197", "0.00787"], "z1_eg1": ["0.000197", "0.000254"],
                 "yhat_eg1": ["0.00625", "0.0104"]}
        measured = measurement(
            "int8", network="2-3-1", features=2, hidden=3, outputs=1, examples=3, macs=9,
            parameters=9, weight_bytes=9, activation_bytes=26, flash=12000, static_ram=300,
            stack_peak=400, instructions=5000, ulps={name: 0 for name in int8},
            matches_model=True, output="", values=int8, element_kinds=kinds)
        lines = report.card(card.model_card(measured, doubles))
        rows = {line.split()[0]: line.split()[1:] for line in lines
                if line.startswith("    ") and line.split()[0] in shown}
        self.assertEqual(rows, shown, "\n".join(lines))
        self.assertIn("largest |diff|  largest rel", "\n".join(lines))
        # The sweep's table: each global's absolute difference, then
        # yhat_eg1's relative one.
        errors = card.errors_vs_reference(int8, kinds, doubles)
        table = report.errors_by_size([sweep_row("int8", network="2-3-1", examples=3,
                                                 vs_double=errors)])
        self.assertEqual(table[1].split(), ["network", "precision", "examples", "train_x_eg1",
                                            "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1",
                                            "headline", "rel", "of"])
        self.assertEqual(table[2].split(), ["2-3-1", "int8", "3", "0.00197", "0.000197", "-",
                                            "-", "0.00625", "0.0104", "yhat_eg1"])

    def test_an_integer_global_without_a_scale_is_refused(self):
        with self.assertRaises(ValueError):
            program.dequantized("raw_x", [1], "signed")
        self.assertEqual(program.dequantized("syn1", [9], "signed"), [0.9])
        self.assertEqual(program.dequantized("z2_eg1", [-1270], "signed"), [-1.0])


if __name__ == "__main__":
    unittest.main()
