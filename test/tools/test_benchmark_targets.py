"""The bench's verdicts: met and missed, the figures taken from the largest
rows, and a figure not measured."""

import unittest

from bench_rows import build, fit_row, row
from firmware_tools.benchmark import results
from firmware_tools.benchmark.reporting import targets


class ShippedInt8(unittest.TestCase):
    def test_reset_to_idle_and_text_against_floats(self):
        # text: flash less the initial values copied to RAM (.data, .tdata).
        def shipped(precision, flash, data, to_idle):
            return row(precision, 2, 3, 3, flash=flash, instructions_to_idle=to_idle,
                       sections={".isr_vector": 408, ".text": flash - 408 - data, ".data": data,
                                 ".bss": 900})

        cases = [
            # int8's text 11,288 against float's 11,400: met; 15,000 to idle met.
            (shipped("int8", 11_352, 64, 15_000), shipped("float", 11_472, 72, 10_986),
             (15_000, targets.MET), (11_288, 11_400, targets.MET)),
            # One instruction and one byte over: both missed.
            (shipped("int8", 11_465, 64, 15_001), shipped("float", 11_472, 72, 10_986),
             (15_001, targets.MISSED), (11_401, 11_400, targets.MISSED)),
        ]
        for int8, float_, to_idle, text in cases:
            with self.subTest(to_idle=to_idle):
                idle, size = targets.shipped_int8({"int8": int8, "float": float_})
                self.assertEqual((idle.figure, idle.verdict), to_idle)
                self.assertEqual((size.figure, size.target, size.verdict), text)
        # Without the images, not measured.
        self.assertEqual([f.verdict for f in targets.shipped_int8({})],
                         [targets.NOT_MEASURED] * 2)


class Verdicts(unittest.TestCase):
    def test_met_and_missed(self):
        cases = [(3.0, 3, targets.AT_MOST, targets.MET), (3.01, 3, targets.AT_MOST, targets.MISSED),
                 (6.0, 6, targets.AT_LEAST, targets.MET),
                 (5.99, 6, targets.AT_LEAST, targets.MISSED),
                 (None, 6, targets.AT_LEAST, targets.NOT_MEASURED)]
        for figure, bound, direction, expected in cases:
            with self.subTest(figure=figure, direction=direction):
                self.assertEqual(targets.verdict(figure, bound, direction), expected)

    def test_figures_from_the_largest_rows(self):
        def measured(precision, features, hidden, hidden_layer, output_node, pass_, examples=3,
                     **more):
            return row(precision, features, hidden, examples, instructions=pass_,
                       steps={"hidden layer": hidden_layer, "output node": output_node,
                              "weights": 1}, **more)

        functions = [build(results.WindowFunction, names=["__aeabi_dmul", "__muldf3"],
                           calls=8192, instructions=8192 * 44),
                     build(results.WindowFunction, names=["__aeabi_dadd", "__adddf3"],
                           calls=8192, instructions=8192 * 53)]
        rows = [
            # 64-128-1: 8,320 MACs, 8,192 of them the hidden layer's; the
            # output node's weighted sum is no layer product and is left out.
            measured("double", 64, 128, 8192 * 102, 128 * 900, 8320 * 700,
                     hidden_layer_functions=functions),
            measured("double", 4, 8, 40 * 500, 40 * 500, 40 * 5000),  # smaller: not used
            measured("float", 64, 128, 8192 * 3, 128 * 90, 8320 * 45),
            measured("int8", 64, 128, 8192 * 3 // 2, 128 * 70, 8320 * 46),
            measured("int8", 64, 128, 0, 0, 0, examples=128),  # other examples: not used
        ]
        fits = [fit_row("double", features=64, examples=3, largest_hidden=234, macs=15210,
                        links_at=True, links_above=False),
                fit_row("int8", features=64, examples=3, largest_hidden=1826, macs=118690,
                        links_at=True, links_above=False),
                # More MACs at 128 inputs; the headline is at 64.
                fit_row("int8", features=128, examples=3, largest_hidden=942, macs=121518)]
        figures = {f.key: f for f in targets.near_limit(rows, 3, fits)}
        expected = {
            # 102 per MAC of the hidden layer against 44 + 53 per call.
            "double_layer_vs_soft_float": (102 / 97, targets.MISSED),
            "float_layer_per_mac": (3.0, targets.MET),
            "int8_layer_per_mac": (1.5, targets.MET),
            "float_pass_per_mac": (45.0, targets.MET),
            "int8_pass_per_mac": (46.0, targets.MISSED),
            "int8_ram_macs_ratio": (118690 / 15210, targets.MET),
        }
        self.assertEqual(set(figures), set(expected))
        for key, (figure, verdict) in expected.items():
            with self.subTest(key=key):
                self.assertAlmostEqual(figures[key].figure, figure)
                self.assertEqual(figures[key].verdict, verdict)
        self.assertEqual(figures["float_layer_per_mac"].network, "64-128-1 x3")
        self.assertEqual(figures["double_layer_vs_soft_float"].dmul_per_call, 44)
        self.assertEqual(figures["int8_ram_macs_ratio"].int8.largest_hidden, 1826)

    def test_a_missing_figure_is_not_measured(self):
        rows = [row("double", 64, 128, 3, steps={"hidden layer": 1, "output node": 1})]
        figures = {f.key: f for f in targets.near_limit(rows, 3, [])}
        self.assertEqual(figures["double_layer_vs_soft_float"].verdict,
                         targets.NOT_MEASURED)  # no per-call counts of dmul and dadd
        self.assertEqual(figures["int8_layer_per_mac"].verdict, targets.NOT_MEASURED)
        self.assertEqual(figures["int8_ram_macs_ratio"].verdict, targets.NOT_MEASURED)


if __name__ == "__main__":
    unittest.main()
