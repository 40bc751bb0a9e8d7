"""The benchmark in three precisions: what a network takes in each
precision's layout and how large one fits, the fit drawn through two linked
networks and settled by the linker, each precision's errors against the
double build, the verdicts near the limit, and the steps found through
overloads.
Expected figures are worked by hand from src/app/main.cpp's globals and
precision.h's types."""

import io
import json
import math
import os
import tempfile
import unittest

from bench_rows import build, fit_row, measurement, sweep_row
from firmware_tools import program
from firmware_tools.benchmark import card, derived, fit, measure, plot, report, results, targets
from firmware_tools.elf.image import Function, FunctionIndex

# Bytes per element of each global, as precision.h types them.
DOUBLE = dict.fromkeys(program.GLOBALS, 8)
FLOAT = dict.fromkeys(program.GLOBALS, 4)
INT8 = {"raw_x": 4, "raw_y": 4, "train_x": 4, "train_y": 4, "train_x_eg1": 1,
        "train_y_eg1": 4, "syn0": 1, "syn1": 1, "z1_eg1": 4, "a1_eg1": 1, "z2_eg1": 4,
        "yhat_eg1": 4}
SIZES = {"double": DOUBLE, "float": FLOAT, "int8": INT8}
BUDGET = 131072 - 1024 - 512  # 128 KiB less the stack and heap reserves


def row(precision, features, hidden, examples, padding=48, **more):
    """A measured row in a precision, its globals taking what the layout
    says plus padding bytes of other static RAM."""
    sizes = SIZES[precision]
    network = program.globals_bytes(features, hidden, examples, sizes)
    macs = features * hidden + hidden
    fields = {"label": f"{precision}-{features}-{hidden}",
              "network": f"{features}-{hidden}-1", "features": features, "hidden": hidden,
              "outputs": 1, "examples": examples, "macs": macs, "parameters": macs,
              "element_bytes": sizes, "network_bytes": network,
              "static_ram": network + padding,
              "flash": 10_000 + features * examples * sizes["raw_x"] + examples * sizes["raw_y"],
              "stack_reserve": 1024, "heap_reserve": 512, "instructions": 100 * macs,
              "steps": {}}
    fields.update(more)
    return measurement(precision, **fields)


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


class Fit(unittest.TestCase):
    def test_largest_hidden_layer_in_each_precision(self):
        # 64-H-1 on 3 examples, 48 B of other static RAM.
        # double: 64 * 3 * 2 + 3 * 2 + 64 + 1 + 2 = 457 values (3,656 B) besides
        #   the hidden layer, 536 B a node: (129536 - 48 - 3656) // 536 = 234.
        # float: 1,828 B besides, 268 a node: (129536 - 48 - 1828) // 268 = 476.
        # int8: the data set and train_y_eg1, yhat_eg1 in float, (384 + 6 + 2)
        #   * 4 = 1,568 B, train_x_eg1 64 B, z2_eg1 4 B: 1,636 B besides, 70 a
        #   node: (129536 - 48 - 1636) // 70 = 1826.
        for sizes, expected in [(DOUBLE, 234), (FLOAT, 476), (INT8, 1826)]:
            with self.subTest(expected=expected):
                self.assertEqual(derived.largest_hidden(64, 3, BUDGET, 48, element_bytes=sizes),
                                 expected)
        # Without element sizes every element is a double, as before.
        self.assertEqual(derived.largest_hidden(64, 3, BUDGET, 48), 234)

    def test_int8_at_the_edge_of_a_node(self):
        # 2-H-1 on 3 examples in int8: 6 + 3 + 6 + 3 + 1 + 1 floats (80 B),
        # train_x_eg1 2 B, z2_eg1 4 B: 86 B besides, 8 a node.
        base = 86
        for ram, expected in [(base + 8 * 5, 5), (base + 8 * 5 - 1, 4), (base - 1, 0)]:
            with self.subTest(ram=ram):
                self.assertEqual(derived.largest_hidden(2, 3, ram, 0, element_bytes=INT8), expected)

    def test_layout_checked_with_each_rows_element_sizes(self):
        rows = [row("int8", 4, 8, 3), row("float", 4, 8, 3),
                row("int8", 8, 8, 3, network_bytes=program.globals_bytes(8, 8, 3, FLOAT))]
        self.assertEqual(derived.layout_mismatches(rows), ["int8-8-8"])


# Where a network's RAM ends as the linker lays it out: the 1 KiB stack at
# the bottom, then the globals (fixed bytes and per_node bytes a hidden node)
# padded to 8, then the 512 B heap.
RAM_START, RAM_END = 0x20000000, 0x20020000


def heap_end(fixed, per_node, hidden):
    return RAM_START + 1024 + -(-(fixed + per_node * hidden) // 8) * 8 + 512


class ModelLinker:
    """The fit's link() against the layout above: {(precision, features):
    (fixed, per_node)}; a network links when its heap ends within RAM."""

    def __init__(self, layouts):
        self.layouts, self.calls = layouts, []

    def __call__(self, wanted):
        self.calls.append(sorted(wanted))
        result = {}
        for precision, features, hidden, examples in wanted:
            fixed, per_node = self.layouts[precision, features]
            end = heap_end(fixed, per_node, hidden)
            result[precision, features, hidden, examples] = None if end > RAM_END else \
                results.LinkedImage(
                    image=f"fit_{features}_{hidden}_x{examples}", ram_end_used=end,
                    ram_end=RAM_END, ram_for_globals=BUDGET,
                    static_ram=end - RAM_START - 1024 - 512, flash=10_000,
                    weight_bytes=features * hidden + hidden, element_bytes=INT8)
        return result


class LinkedFit(unittest.TestCase):
    # 64-H-1 on 3 examples, 48 B of other static RAM.
    # double: 3,656 B besides the hidden layer, 536 B a node; 16 nodes end at
    #   1024 + 3704 + 8576 + 512 = 13,816 B, 48 at 30,968: (30968 - 13816) / 32
    #   = 536, the line starts at 13816 - 16 * 536 = 5,240, and (131072 -
    #   5240) // 536 = 234; 234 nodes end at 130,664, 235 at 131,200.
    # int8: 1,636 B besides, 70 a node; 1684 + 1120 = 2,804 pads to 2,808,
    #   1684 + 3360 = 5,044 to 5,048: 16 nodes end at 4,344, 48 at 6,584;
    #   (6584 - 4344) / 32 = 70, from 3,224: (131072 - 3224) // 70 = 1826.
    # int8 at 16 inputs, 22 B a node, 1,625 B besides: 1625 + 352 = 1,977
    #   pads by 7 to 1,984, so the line starts 7 B high, at 1536 + 1632 =
    #   3,168: (131072 - 3168) // 22 = 5813, where 1625 + 22 * 5814 =
    #   129,533 still fits the 129,536 B between stack and heap.
    LAYOUTS = {("double", 64): (3656 + 48, 536), ("int8", 64): (1636 + 48, 70),
               ("int8", 16): (1625, 22)}

    def test_the_edge_from_two_linked_networks(self):
        cases = [(("double", 64), 536, 234), (("int8", 64), 70, 1826),
                 (("int8", 16), 22, 5813)]
        for key, per_node, hidden in cases:
            with self.subTest(layout=key):
                fixed, _ = self.LAYOUTS[key]
                first, second = ((h, heap_end(fixed, per_node, h)) for h in fit.PROBES)
                self.assertEqual(fit.edge(first, second, RAM_END), (per_node, hidden))
        # Padding between globals 4 B less at the second network: the slope,
        # 2236 / 32 = 69.9, is still 70 B a node.
        self.assertEqual(fit.edge((16, RAM_START + 4344), (48, RAM_START + 6584 - 4), RAM_END),
                         (70, 1826))
        self.assertEqual(heap_end(3704, 536, 16) - RAM_START, 13816)
        self.assertEqual(heap_end(1684, 70, 48) - RAM_START, 6584)
        with self.assertRaises(ValueError):
            fit.edge((16, RAM_START + 5000), (48, RAM_START + 5000), RAM_END)

    def test_the_next_network_to_link(self):
        cases = [
            # (the largest that links, the one tried, what is tried next)
            (234, 234, None),   # it links and one node more does not: settled
            (235, 234, 235),    # one node more links too
            (233, 234, 233),    # it does not link
            (0, 1, None),       # not even one node
        ]
        for largest, tried, following in cases:
            with self.subTest(largest=largest, tried=tried):
                self.assertEqual(fit.next_to_link(tried, lambda h: h <= largest), following)

    def test_each_edge_is_linked_and_one_node_more_refused(self):
        linker = ModelLinker(self.LAYOUTS)
        fits = {(f.precision, f.features): f
                for f in fit.find(["double", "int8"], 3, linker, widths=(64,),
                                  progress=io.StringIO())
                if (f.precision, f.features) in self.LAYOUTS}
        self.assertEqual(sorted(fits), [("double", 64), ("int8", 64)])
        for key, hidden in ((("double", 64), 234), (("int8", 64), 1826)):
            with self.subTest(layout=key):
                f = fits[key]
                self.assertEqual((f.largest_hidden, f.formula_hidden), (hidden, hidden))
                self.assertEqual((f.links_at, f.links_above), (True, False))
                self.assertEqual(f.macs, 65 * hidden)
                self.assertEqual(f.bytes_per_hidden_node, self.LAYOUTS[key][1])
        # The probes of both, then each edge and one node more: two builds.
        self.assertEqual(linker.calls, [
            [("double", 64, 16, 3), ("double", 64, 48, 3), ("int8", 64, 16, 3),
             ("int8", 64, 48, 3)],
            [("double", 64, 234, 3), ("double", 64, 235, 3), ("int8", 64, 1826, 3),
             ("int8", 64, 1827, 3)]])

    def test_a_formula_a_node_short_is_settled_by_the_linker(self):
        linker = ModelLinker(self.LAYOUTS)
        [f] = fit.find(["int8"], 3, linker, widths=(16,), progress=io.StringIO())
        self.assertEqual((f.formula_hidden, f.largest_hidden), (5813, 5814))
        self.assertEqual((f.links_at, f.links_above), (True, False))
        self.assertEqual(linker.calls[1:], [[("int8", 16, 5813, 3), ("int8", 16, 5814, 3)],
                                            [("int8", 16, 5815, 3)]])

    def test_the_headline_is_at_64_inputs(self):
        fits = [fit_row("int8", features=128, macs=121518),
                fit_row("int8", features=64, macs=118690),
                fit_row("double", features=64, macs=15210)]
        self.assertEqual({p: f.macs for p, f in fit.headline(fits).items()},
                         {"int8": 118690, "double": 15210})

    def test_the_networks_file_is_rewritten_only_when_it_changes(self):
        # A new file configures the build again.
        with tempfile.TemporaryDirectory() as folder:
            networks = [{"name": "fit_64_16_x3", "features": 64, "hidden": 16, "examples": 3,
                         "precisions": ["int8"]}]
            fit.write_networks(folder, networks)
            path = os.path.join(folder, fit.FILE)
            os.utime(path, ns=(1, 1))
            fit.write_networks(folder, networks)
            self.assertEqual(os.stat(path).st_mtime_ns, 1)
            with open(path) as f:
                self.assertEqual(json.load(f), {"networks": networks})
            fit.write_networks(folder, networks + networks)
            self.assertNotEqual(os.stat(path).st_mtime_ns, 1)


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
                                            "yhat_eg1", "rel"])
        self.assertEqual(table[2].split(), ["2-3-1", "int8", "3", "0.00197", "0.000197", "-",
                                            "-", "0.00625", "0.0104"])

    def test_an_integer_global_without_a_scale_is_refused(self):
        with self.assertRaises(ValueError):
            program.dequantized("raw_x", [1], "signed")
        self.assertEqual(program.dequantized("syn1", [9], "signed"), [0.9])
        self.assertEqual(program.dequantized("z2_eg1", [-1270], "signed"), [-1.0])


class UlpsInTheirOwnType(unittest.TestCase):
    def test_steps_of_each_type(self):
        one_float_up = 1.0000001192092896  # 1 + 2^-23
        cases = [
            (1.0, 1.0 + 2 ** -52, "float", 8, 1),
            (1.0, one_float_up, "float", 4, 1),
            # 1.0 is the float 0x3F800000 steps above zero, either way.
            (-1.0, one_float_up, "float", 4, 2 * 0x3F800000 + 1),
            (0.0, -0.0, "float", 4, 0),
            (5, 3, "signed", 1, 2),
            (-7, 120, "signed", 4, 127),
            (math.nan, math.nan, "float", 4, 0),
            (math.nan, -math.nan, "float", 4, math.inf),  # NaNs of two signs
            (-math.nan, -math.nan, "float", 8, 0),
            (math.nan, 1.0, "float", 8, math.inf),
        ]
        for a, b, kind, size, expected in cases:
            with self.subTest(a=a, b=b, kind=kind, size=size):
                self.assertEqual(measure.ulps_in_type(a, b, kind, size), expected)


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


class RowsByPrecision(unittest.TestCase):
    def test_rows_by_precision_in_order(self):
        rows = [measurement("int8", label="a"), measurement("double", label="b"),
                measurement("float", label="c"), measurement("int8", label="d")]
        groups = derived.by_precision(rows)
        self.assertEqual(list(groups), ["double", "float", "int8"])
        self.assertEqual([r.label for r in groups["int8"]], ["a", "d"])


class StepsThroughOverloads(unittest.TestCase):
    def test_every_overload_stands_under_its_plain_name(self):
        functions = FunctionIndex([
            Function(0x100, 0x110, ["_Z7sigmoidd"]), Function(0x200, 0x210, ["_Z7sigmoidf"]),
            Function(0x300, 0x310, ["_Z7sigmoidl"]), Function(0x400, 0x410, ["main"])])
        names = {"_Z7sigmoidd": "sigmoid(double)", "_Z7sigmoidf": "sigmoid(float)",
                 "_Z7sigmoidl": "sigmoid(long)", "main": "main"}
        by_name = measure.starts_by_name(functions, names)
        self.assertEqual(by_name, {"sigmoid": [0x100, 0x200, 0x300], "main": [0x400]})

    def test_a_step_begins_with_the_first_overload_to_run(self):
        first = {0x200: 50, 0x300: 40, 0x400: 7}
        steps = [("activations", [0x100, 0x200, 0x300]), ("main", [0x400]),
                 ("never", [0x500])]
        self.assertEqual(measure.step_starts(first, steps), {"activations": 40, "main": 7})


class PlotBlocks(unittest.TestCase):
    def test_one_block_per_precision_and_examples(self):
        rows = [row("double", 4, 8, 3, instructions_to_idle=1),
                row("int8", 8, 16, 3, instructions_to_idle=1),
                row("int8", 4, 8, 3, instructions_to_idle=1),
                row("double", 4, 8, 10, instructions_to_idle=1)]
        data, index = plot.data_blocks(rows, 3)
        self.assertEqual(index, [(0, "double", True), (1, "int8", True), (2, "double", False)])
        blocks = data.split("\n\n\n")
        self.assertEqual(len(blocks), 3)
        # int8's block in order of MACs: 4-8-1 (40) before 8-16-1 (144).
        self.assertEqual([line.split()[0] for line in blocks[1].splitlines()], ["40", "144"])
        gp = plot.script(3, index)
        self.assertIn("index 1 using 1:2 with linespoints", gp)
        self.assertIn("title 'pass, int8'", gp)
        self.assertIn("title 'static RAM, double, more examples'", gp)


if __name__ == "__main__":
    unittest.main()
