"""make picture's command, tools/draw-network, on the float and int8 builds
of the shipped network, whatever its size: every number of the drawing's
labels is what the model of that precision's pass computes, an int8 build's
integers as the real numbers the model's scheme makes of the model's
levels. Every node up to the drawing's limit of a layer is drawn, each
hidden one with its weight to the output and at least one weight into it
(which of those a large layer keeps, test/tools/test_picture.py holds)."""

import math
import os
import re
import subprocess
import tempfile
import unittest

from firmware_tools.model import pass_of
from firmware_tools.network import NetworkImage
from firmware_tools.manifest import Manifest
from firmware_tools.program import INT8_INTEGERS

MANIFEST = Manifest.of_tests()
SOURCE_DIR = os.environ["SOURCE_DIR"]
DRAW = os.path.join(SOURCE_DIR, "tools", "draw-network")
IMAGES = {"float": MANIFEST.elf("shipped", "float"), "int8": MANIFEST.elf("shipped", "int8")}

# The drawing's limits, as the test asks for them: nodes of a layer, and
# input-to-hidden edges.
MAX_NODES, MAX_EDGES = 16, 24

# After the first exp the target's float may lie a few ulps from the model's;
# a relative 1e-5 covers that (model.AFTER_ACTIVATION_RELATIVE).
AFTER_EXP = 1e-5

LABEL = re.compile(r'^  (\w+) \[label="((?:[^"\\]|\\.)*)"', re.M)
# A number as "%f" prints it: decimals, or nan and inf (an all-zero data set
# scales to NaN).
NUMBER = re.compile(r"-?(?:\d+\.(\d+)|nan|inf)")


def ends(value):
    """(least, greatest) the model allows for a value: the value itself."""
    return value, value


def expected_labels(image, precision):
    """{node: [(least, greatest) of each number in its label]} from the
    model of the pass, with the picture's node names."""
    model = pass_of(image, precision)
    shape = image.shape
    if precision == "int8":
        record = model["scheme"].record()
        model = {**model, **{name: record.real_values(name, model[name])
                             for name in INT8_INTEGERS}}

    def of(name, i=0):
        return ends(model[name][i])

    labels = {}
    for i in range(shape.features):
        labels[f"x{i}"] = [ends(model["raw_x"][i * shape.examples]), of("train_x_eg1", i)]
        for k in range(shape.hidden):
            labels[f"w_x{i}_h{k}"] = [of("syn0", k * shape.features + i)]
    for k in range(shape.hidden):
        labels[f"h{k}"] = [of("z1_eg1", k), of("a1_eg1", k)]
        labels[f"w_h{k}_y"] = [of("syn1", k)]
    labels["y"] = [of("z2_eg1"), of("yhat_eg1"), of("train_y_eg1"), ends(model["raw_y"][0])]
    return labels


class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="picture-")
        cls.drawn = {}
        for precision, path in IMAGES.items():
            output = os.path.join(cls.tmp.name, precision)
            run = subprocess.run([DRAW, path, "--output", output, "--max-nodes",
                                  str(MAX_NODES), "--max-edges", str(MAX_EDGES)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=120)
            source = None
            if os.path.exists(output + ".dot"):
                with open(output + ".dot") as f:
                    source = f.read()
            cls.drawn[precision] = run, source

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_label_is_the_models_value(self):
        for precision, (run, source) in self.drawn.items():
            with self.subTest(precision=precision):
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIsNotNone(source, "no .dot written")
                image = NetworkImage(IMAGES[precision])
                self.assertEqual(image.precision, precision)
                # {node: [(number, its decimals)]} as the labels print them.
                shown = {node: [(float(m.group(0)), len(m.group(1) or ""))
                                for m in NUMBER.finditer(label)]
                         for node, label in LABEL.findall(source)}
                expected = expected_labels(image, precision)
                shape = image.shape
                inputs = [f"x{i}" for i in range(min(shape.features, MAX_NODES))]
                hidden = [f"h{k}" for k in range(min(shape.hidden, MAX_NODES))]
                drawn = {*inputs, *hidden, "y", *(f"w_{h}_y" for h in hidden)}
                self.assertLessEqual(drawn, set(shown))
                for h in hidden:
                    self.assertTrue(any(f"w_{x}_{h}" in shown for x in inputs),
                                    f"no weight into {h}")
                labelled = {node for node, label in shown.items() if label}
                self.assertLessEqual(labelled, set(expected), "a label of no node")
                for node in sorted(labelled):
                    numbers = expected[node]
                    self.assertEqual(len(shown[node]), len(numbers), (node, shown[node]))
                    for (value, decimals), (low, high) in zip(shown[node], numbers):
                        if not (math.isfinite(low) and math.isfinite(high)):
                            self.assertTrue(value == low or (value != value and low != low),
                                            f"{node}: {value} is not {low}")
                            continue
                        # Printed to its decimals, from a target value within
                        # exp's reach of the model's.
                        slack = 0.5 * 10.0 ** -decimals + AFTER_EXP * max(abs(low), abs(high))
                        self.assertTrue(math.isfinite(value) and
                                        low - slack <= value <= high + slack,
                                        f"{node}: {value} is not {low}..{high}")


class OtherLayers(unittest.TestCase):
    def test_a_network_of_other_layers_is_refused_in_one_line(self):
        cases = (("layers_softmax", "3 layers of 6, 5, 3 nodes"),
                 ("layers_logistic", "1 layer of 1 node"))
        for program, layers in cases:
            with self.subTest(program=program), tempfile.TemporaryDirectory() as tmp:
                path = MANIFEST.elf(program)
                run = subprocess.run([DRAW, path, "--output", os.path.join(tmp, "n")],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=120)
                self.assertEqual((run.returncode, run.stdout, os.listdir(tmp)), (2, "", []))
                self.assertEqual(run.stderr, f"draw-network: {path} holds a network of {layers}; "
                                 "the picture draws a hidden layer and one output node alone, "
                                 "for now\n")


if __name__ == "__main__":
    unittest.main()
