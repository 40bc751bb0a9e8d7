"""The same program in every precision on the emulated board: the shipped
network and the resized one, built in double, in float on the FPU and in
int8, each with its two report lines and every global of the pass held to
the host model of the pass in that precision."""

import unittest

from firmware_tools.board import Board
from firmware_tools.model import agrees, identical, pass_of, report, rounded
from firmware_tools.network import NetworkImage
from firmware_tools.program import GLOBALS
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
IMAGES = {
    ("shipped", "double"): MANIFEST.elf("shipped"),
    ("shipped", "float"): MANIFEST.elf("shipped", "float"),
    ("shipped", "int8"): MANIFEST.elf("shipped", "int8"),
    ("resized", "double"): MANIFEST.elf("resized_network"),
    ("resized", "float"): MANIFEST.elf("resized_network", "float"),
    ("resized", "int8"): MANIFEST.elf("resized_network", "int8"),
}

# The element type of each global in each build, as the program declares
# them: (kind, bytes).
DOUBLE, FLOAT, INT8, INT32 = ("float", 8), ("float", 4), ("signed", 1), ("signed", 4)
TYPES = {
    "double": dict.fromkeys(GLOBALS, DOUBLE),
    "float": dict.fromkeys(GLOBALS, FLOAT),
    "int8": {**dict.fromkeys(("raw_x", "raw_y", "train_x", "train_y", "train_y_eg1",
                              "yhat_eg1"), FLOAT),
             **dict.fromkeys(("train_x_eg1", "syn0", "syn1", "a1_eg1"), INT8),
             **dict.fromkeys(("z1_eg1", "z2_eg1"), INT32)},
}


class EveryPrecision(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = {}
        for key, path in IMAGES.items():
            image = NetworkImage(path)
            with Board(image, gdb=True) as board:
                board.run_to(image.idle_loop()[0])
                cls.runs[key] = image, image.read_globals(board), board.output()

    def test_each_build_declares_its_precisions_types(self):
        for (network, precision), (image, _, _) in self.runs.items():
            with self.subTest(network=network, precision=precision):
                self.assertEqual(image.precision, precision)
                self.assertEqual({name: image.variable(name)[1:] for name in GLOBALS},
                                 TYPES[precision])

    def test_every_precision_has_the_same_network_and_data_set(self):
        for network in ("shipped", "resized"):
            double = self.runs[network, "double"][0]
            for precision in ("float", "int8"):
                image = self.runs[network, precision][0]
                with self.subTest(network=network, precision=precision):
                    self.assertEqual(image.shape, double.shape)
                    # The same literals: in float, the nearest float to each
                    # of the double build's values.
                    for values, doubles in zip(image.data_set(), double.data_set()):
                        expected = [rounded(v, "float") for v in doubles]
                        self.assertTrue(identical(values, expected), (values, expected))

    def test_report_and_every_global_follow_the_model_in_its_precision(self):
        for (network, precision), (image, target, output) in self.runs.items():
            with self.subTest(network=network, precision=precision):
                model = pass_of(image, precision)
                self.assertEqual(output, report(model, precision))
                for name in GLOBALS:
                    self.assertEqual(len(target[name]), len(model[name]), name)
                    for i, (a, e) in enumerate(zip(target[name], model[name])):
                        self.assertTrue(agrees(name, a, e, precision),
                                        f"{name}[{i}]: {a!r} != {e!r}")

    def test_int8_weights_are_the_tenths_of_the_double_build_times_ten(self):
        for network in ("shipped", "resized"):
            doubles, int8 = self.runs[network, "double"][1], self.runs[network, "int8"][1]
            with self.subTest(network=network):
                for name in ("syn0", "syn1"):
                    self.assertEqual([w / 10 for w in int8[name]], doubles[name])


class LayerProductsOnTheCore(unittest.TestCase):
    """The float and int8 layer products, tuned for the core, run only on the
    target: a probe image holds them to the plain loops of kernel_templates.h
    at every input length from 0 to 140, 0 to 17 nodes and four weight
    offsets, and checks that a float sum's NaN wins over a product's."""

    def test_every_shape_sums_as_the_plain_loops_do(self):
        image = NetworkImage(MANIFEST.elf("layer_product_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            cases, mismatches, first, flips = (board.evaluate(name) for name in (
                "probe_cases", "probe_mismatches", "probe_first_mismatch",
                "probe_nan_sign_flips"))
        self.assertEqual(cases, 141 * 18 * 4)
        self.assertEqual(mismatches, 0, f"first at {first // 1000} inputs, "
                         f"{first // 10 % 100} nodes, offset {first % 10}")
        self.assertEqual(flips, 0, "a float sum's NaN lost to a product's")


if __name__ == "__main__":
    unittest.main()
