"""The benchmark in three precisions: what a network takes in each
precision's layout and how large one fits, the linker settling the fit,
each precision's errors against the double build, the verdicts near the
limit, the manifest's precisions, and the steps found through overloads.
Expected figures are worked by hand from src/app/main.cpp's globals and
precision.h's types."""

import json
import math
import os
import tempfile
import unittest

from firmware_tools.benchmark import card, cost, measure, plot, report, sweep, targets
from firmware_tools.image import Function, FunctionIndex
from firmware_tools.network import Shape

# Bytes per element of each global, as precision.h types them.
DOUBLE = {name: 8 for name in cost.program_elements(1, 1, 1)}
FLOAT = {name: 4 for name in cost.program_elements(1, 1, 1)}
INT8 = {"raw_x": 4, "raw_y": 4, "train_x": 4, "train_y": 4, "train_x_eg1": 1,
        "train_y_eg1": 4, "syn0": 1, "syn1": 1, "z1_eg1": 4, "a1_eg1": 1, "z2_eg1": 4,
        "yhat_eg1": 4}
SIZES = {"double": DOUBLE, "float": FLOAT, "int8": INT8}
BUDGET = 131072 - 1024 - 512  # 128 KiB less the stack and heap reserves


def row(precision, features, hidden, examples, padding=48, **more):
    """A measured row in a precision, its globals taking what the layout
    says plus padding bytes of other static RAM."""
    sizes = SIZES[precision]
    network = cost.program_bytes(features, hidden, examples, sizes)
    macs = features * hidden + hidden
    r = {"label": f"{precision}-{features}-{hidden}", "precision": precision,
         "network": f"{features}-{hidden}-1", "features": features, "hidden": hidden,
         "outputs": 1, "examples": examples, "macs": macs, "parameters": macs,
         "element_bytes": sizes, "network_bytes": network, "static_ram": network + padding,
         "flash": 10_000 + features * examples * sizes["raw_x"] + examples * sizes["raw_y"],
         "stack_reserve": 1024, "heap_reserve": 512, "instructions": 100 * macs,
         "steps": {}}
    r.update(more)
    return r


class Layout(unittest.TestCase):
    def test_bytes_of_the_shipped_program_in_each_precision(self):
        # 2-3-1 on 3 examples: 38 values. int8: the data set 6 + 3 + 6 + 3
        # floats and train_y_eg1, yhat_eg1 (20 floats, 80 B); train_x_eg1 2,
        # syn0 6, syn1 3, a1_eg1 3 int8 (14 B); z1_eg1 3 and z2_eg1 1 int32
        # (16 B).
        for sizes, expected in [(DOUBLE, 304), (FLOAT, 152), (INT8, 80 + 14 + 16)]:
            with self.subTest(expected=expected):
                self.assertEqual(cost.program_bytes(2, 3, 3, sizes), expected)
        self.assertEqual(cost.initialised_bytes(2, 3, INT8), 36)  # raw_x and raw_y floats

    def test_bytes_per_hidden_node(self):
        # A row of syn0, a weight of syn1, a sum and an activation.
        for sizes, features, expected in [(DOUBLE, 64, 8 * 64 + 8 + 8 + 8),
                                          (FLOAT, 64, 4 * 64 + 4 + 4 + 4),
                                          (INT8, 64, 64 + 1 + 4 + 1), (INT8, 2, 8)]:
            with self.subTest(features=features, expected=expected):
                self.assertEqual(cost.bytes_per_hidden_node(features, sizes), expected)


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
                self.assertEqual(cost.largest_hidden(64, 3, BUDGET, 48, element_bytes=sizes),
                                 expected)
        # Without element sizes every element is a double, as before.
        self.assertEqual(cost.largest_hidden(64, 3, BUDGET, 48), 234)

    def test_int8_at_the_edge_of_a_node(self):
        # 2-H-1 on 3 examples in int8: 6 + 3 + 6 + 3 + 1 + 1 floats (80 B),
        # train_x_eg1 2 B, z2_eg1 4 B: 86 B besides, 8 a node.
        base = 86
        for ram, expected in [(base + 8 * 5, 5), (base + 8 * 5 - 1, 4), (base - 1, 0)]:
            with self.subTest(ram=ram):
                self.assertEqual(cost.largest_hidden(2, 3, ram, 0, element_bytes=INT8), expected)

    def test_fit_rows_per_precision(self):
        rows = [row("double", 64, 128, 3), row("float", 64, 128, 3),
                row("int8", 64, 128, 3, padding=42), row("int8", 2, 3, 3, padding=50)]
        fits = {(f["precision"], f["features"]): f for f in sweep.fit_rows(rows)}
        self.assertEqual(sorted(fits), [("double", 64), ("float", 64), ("int8", 2),
                                        ("int8", 64)])
        self.assertEqual(fits[("double", 64)]["largest_hidden"], 234)
        self.assertEqual(fits[("float", 64)]["largest_hidden"], 476)
        # int8's images need 42 to 50 B besides their globals: the formula
        # takes 50, and with 42 no node more fits at 64 features (70 B a
        # node: 127850 // 70 and 127858 // 70 are both 1826), where one
        # does at 2 (8 B a node: 129400 // 8 = 16175, 129408 // 8 = 16176).
        int8_64 = fits[("int8", 64)]
        self.assertEqual(int8_64["largest_hidden"], 1826)
        self.assertEqual(int8_64["largest_hidden_at_most"], 1826)
        int8_2 = fits[("int8", 2)]
        self.assertEqual(int8_2["largest_hidden"], 16175)
        self.assertEqual(int8_2["largest_hidden_at_most"], 16176)
        self.assertEqual(int8_64["macs"], 65 * int8_64["largest_hidden"])
        self.assertEqual(int8_64["weight_bytes"], 65 * int8_64["largest_hidden"])
        self.assertEqual(fits[("float", 64)]["weight_bytes"], 4 * 65 * 476)
        self.assertEqual(int8_64["static_ram"],
                         50 + 1636 + 70 * int8_64["largest_hidden"])
        # The largest by MACs in each precision.
        best = sweep.largest_fits(sweep.fit_rows(rows))
        self.assertEqual({p: f["features"] for p, f in best.items()},
                         {"double": 64, "float": 64, "int8": 64})

    def test_the_linker_settles_the_fit(self):
        fit = sweep.fit_rows([row("int8", 2, 3, 3, padding=42),
                              row("int8", 2, 5, 3, padding=50)])[0]
        least, most = fit["largest_hidden"], fit["largest_hidden_at_most"]
        self.assertEqual(most, least + 1)
        cases = [
            # (the largest hidden layer that links, settled, links_at, links_above)
            (most, most, True, False),        # the formula was a node short
            (least, least, True, False),      # as the formula said
            (most + 1, most + 1, True, None),  # beyond what was built: no word above
            (0, least, False, False),          # nothing links
        ]
        for edge, settled_hidden, at, above in cases:
            with self.subTest(edge=edge):
                def links(h, edge=edge):
                    return h <= edge if least <= h <= most + 1 else None
                settled = sweep.settle_fit(fit, links)
                self.assertEqual(settled["largest_hidden"], settled_hidden)
                self.assertEqual(settled["formula_hidden"], least)
                self.assertEqual(settled["links_at"], at)
                self.assertEqual(settled["links_above"], above)
                self.assertEqual(settled["macs"], 3 * settled_hidden)
                self.assertEqual(settled["static_ram"], 50 + 86 + 8 * settled_hidden)

    def test_a_fit_is_linked_in_its_precision(self):
        self.assertEqual(sweep.network_entry(64, 234, 3, "float"), "64-234-1x3@float")
        self.assertEqual(sweep.network_entry(64, 234, 3), "64-234-1x3")
        self.assertEqual(sweep.probe_name(64, 234, 3, "int8"), "network_64_234_1_x3_int8")
        self.assertEqual(sweep.probe_name(64, 234, 3, "double"), "network_64_234_1_x3")

    def test_layout_checked_with_each_rows_element_sizes(self):
        rows = [row("int8", 4, 8, 3), row("float", 4, 8, 3),
                row("int8", 8, 8, 3, network_bytes=cost.program_bytes(8, 8, 3, FLOAT))]
        self.assertEqual(sweep.layout_mismatches(rows), ["int8-8-8"])


class OwnSteps(unittest.TestCase):
    def test_each_step_over_its_own_count(self):
        # 64-128-1: 8,320 MACs and weights, 128 hidden nodes.
        r = row("int8", 64, 128, 3, instructions=8320 * 36 + 100,
                steps={"hidden layer": 8192 * 2, "output node": 128 * 7, "weights": 8320 * 32,
                       "activations": 128 * 125})
        split = sweep.per_mac_split(r)
        self.assertAlmostEqual(split["pass_per_mac"], 36 + 100 / 8320)
        self.assertAlmostEqual(split["layer_product_per_mac"], (16384 + 896) / 8320)
        self.assertEqual(split["weight_draw_per_weight"], 32)
        self.assertEqual(split["activations_per_hidden_node"], 125)
        self.assertEqual(split["hidden_layer_per_mac"], 2)  # over its own 8,192 MACs
        missing = sweep.per_mac_split(row("int8", 4, 8, 3, instructions=None,
                                          steps={"output node": 1}))
        self.assertEqual(set(missing.values()), {None})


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
        self.assertEqual(errors["syn0"], {"absolute": 0.0, "relative": 0.0})
        for name, (absolute, rel) in expected.items():
            with self.subTest(name=name):
                self.assertAlmostEqual(errors[name]["absolute"], absolute, places=15)
                self.assertAlmostEqual(errors[name]["relative"], rel, places=12)
        # By hand: 32/127 - 1/4 = 1/508; 0.775 = 984.25/1270, 0.25/1270 above.
        self.assertAlmostEqual(errors["train_x_eg1"]["absolute"], 1 / 508, places=15)
        self.assertAlmostEqual(errors["z1_eg1"]["absolute"], 1 / 5080, places=15)

    def test_float_against_double_takes_the_largest_element(self):
        values = {"syn0": [0.30000001192092896, 0.699999988079071], "a1_eg1": [0.5, 0.0]}
        errors = card.errors_vs_reference(values, {}, self.DOUBLE_VALUES)
        self.assertAlmostEqual(errors["syn0"]["absolute"], 0.7 - 0.699999988079071)
        self.assertAlmostEqual(errors["syn0"]["relative"], (0.7 - 0.699999988079071) / 0.7)
        self.assertEqual(errors["a1_eg1"], {"absolute": 0.0, "relative": 0.0})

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
                self.assertEqual((e["absolute"], e["relative"]), (absolute, rel))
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
        measured = {"network": "2-3-1", "features": 2, "hidden": 3, "outputs": 1,
                    "examples": 3, "precision": "int8", "macs": 9, "parameters": 9,
                    "weight_bytes": 9, "activation_bytes": 26, "flash": 12000,
                    "static_ram": 300, "stack_peak": 400, "instructions": 5000,
                    "ulps": {name: 0 for name in int8}, "matches_model": True,
                    "output": "", "values": int8, "element_kinds": kinds}
        lines = report.card(card.model_card(measured, doubles))
        rows = {line.split()[0]: line.split()[1:] for line in lines
                if line.startswith("    ") and line.split()[0] in shown}
        self.assertEqual(rows, shown, "\n".join(lines))
        self.assertIn("largest |diff|  largest rel", "\n".join(lines))
        # The sweep's table: each global's absolute difference, then
        # yhat_eg1's relative one.
        errors = card.errors_vs_reference(int8, kinds, doubles)
        table = report.errors_by_size([{"network": "2-3-1", "precision": "int8",
                                        "examples": 3, "vs_double": errors}])
        self.assertEqual(table[1].split(), ["network", "precision", "examples", "train_x_eg1",
                                            "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1",
                                            "yhat_eg1", "rel"])
        self.assertEqual(table[2].split(), ["2-3-1", "int8", "3", "0.00197", "0.000197", "-",
                                            "-", "0.00625", "0.0104"])

    def test_an_integer_global_without_a_scale_is_refused(self):
        with self.assertRaises(ValueError):
            card.dequantized("raw_x", [1], "signed")
        self.assertEqual(card.dequantized("syn1", [9], "signed"), [0.9])
        self.assertEqual(card.dequantized("z2_eg1", [-1270], "signed"), [-1.0])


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

        functions = [{"names": ["__aeabi_dmul", "__muldf3"], "calls": 8192,
                      "instructions": 8192 * 44},
                     {"names": ["__aeabi_dadd", "__adddf3"], "calls": 8192,
                      "instructions": 8192 * 53}]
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
        fits = [{"precision": "double", "features": 64, "examples": 3, "largest_hidden": 234,
                 "macs": 15210, "links_at": True, "links_above": False},
                {"precision": "int8", "features": 64, "examples": 3, "largest_hidden": 1826,
                 "macs": 118690, "links_at": True, "links_above": False},
                {"precision": "int8", "features": 2, "examples": 3, "largest_hidden": 16175,
                 "macs": 48525}]
        figures = {f["key"]: f for f in targets.near_limit(rows, 3, fits)}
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
                self.assertAlmostEqual(figures[key]["figure"], figure)
                self.assertEqual(figures[key]["verdict"], verdict)
        self.assertEqual(figures["float_layer_per_mac"]["network"], "64-128-1 x3")
        self.assertEqual(figures["double_layer_vs_soft_float"]["dmul_per_call"], 44)
        self.assertEqual(figures["int8_ram_macs_ratio"]["int8"]["largest_hidden"], 1826)

    def test_a_missing_figure_is_not_measured(self):
        rows = [row("double", 64, 128, 3, steps={"hidden layer": 1, "output node": 1})]
        figures = {f["key"]: f for f in targets.near_limit(rows, 3, [])}
        self.assertEqual(figures["double_layer_vs_soft_float"]["verdict"],
                         targets.NOT_MEASURED)  # no per-call counts of dmul and dadd
        self.assertEqual(figures["int8_layer_per_mac"]["verdict"], targets.NOT_MEASURED)
        self.assertEqual(figures["int8_ram_macs_ratio"]["verdict"], targets.NOT_MEASURED)


class ManifestPrecisions(unittest.TestCase):
    class Opened:
        def __init__(self, shape, precision):
            self.path, self.shape, self.precision = "n.elf", shape, precision

    def test_entries_carry_their_precision(self):
        with tempfile.TemporaryDirectory() as folder:
            manifest = os.path.join(folder, "bench_networks.json")
            with open(manifest, "w") as f:
                json.dump({"shipped": "/b/firmware.elf", "networks": [
                    {"name": "firmware_int8", "image": "/b/firmware_int8.elf", "features": 2,
                     "hidden": 3, "examples": 3, "precision": "int8", "shipped": True,
                     "seed": None},
                    {"name": "network_4_8_1_x3", "image": "/b/network_4_8_1_x3.elf",
                     "features": 4, "hidden": 8, "examples": 3, "seed": 7}]}, f)
            entries, shipped = sweep.manifest_entries(manifest)
        self.assertEqual(shipped, "/b/firmware.elf")
        self.assertEqual([(e["label"], e["shape"], e["precision"], e["shipped"])
                          for e in entries],
                         [("firmware_int8", Shape(2, 3, 3), "int8", True),
                          ("network_4_8_1_x3", Shape(4, 8, 3), "double", False)])

    def test_an_image_in_another_precision_is_refused(self):
        shape = Shape(4, 8, 3)
        sweep.check_listed("n", self.Opened(shape, "float"), shape, "float")
        sweep.check_listed("n", self.Opened(shape, "float"), shape)  # no precision listed
        with self.assertRaises(sweep.SweepError):
            sweep.check_listed("n", self.Opened(shape, "int8"), shape, "float")

    def test_rows_by_precision_in_order(self):
        rows = [{"label": "a", "precision": "int8"}, {"label": "b"},
                {"label": "c", "precision": "float"}, {"label": "d", "precision": "int8"}]
        groups = sweep.by_precision(rows)
        self.assertEqual(list(groups), ["double", "float", "int8"])
        self.assertEqual([r["label"] for r in groups["int8"]], ["a", "d"])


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
