"""make picture's command, tools/draw-network, on the float and int8 builds
of the shipped network, whatever its size: every number of the drawing's
labels is what the model of that precision's pass computes, an int8 build's
integers as the real numbers the model's scheme makes of the model's
levels. Every node up to the drawing's limit of a layer is drawn, each
hidden one with its weight to the output and at least one weight into it
(which of those a large layer keeps, test/tools/test_picture.py holds)."""

import json
import math
import os
import re
import subprocess
import tempfile
import unittest

from firmware_tools.model import pass_of
from firmware_tools.network import NetworkImage
from firmware_tools.manifest import Manifest
from firmware_tools.model.trained import trained_pass
from firmware_tools.program import INT8_INTEGERS
from firmware_tools.trained import program_data
from firmware_tools.trained.network import NONE
from int8_reals import f32, int8_reals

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


def described(program):
    """The TrainedDescription an image was built from: its network and data."""
    path = MANIFEST.image(program).description
    with open(path) as f:
        return program_data.load(path, json.load(f))


class OtherLayers(unittest.TestCase):
    """A trained network of other layers, drawn column by column: every
    number of a node's label is what model/trained.py computes of the
    network the image was built from; a digits network's first example is
    drawn as its 8 x 8 image, its pixels those of the data's first line."""

    PROGRAMS = ("trained_digits", "layers_image", "layers_logistic", "layers_softmax",
                "trained_torch_binary_logit")

    def drawing(self, program, precision="double"):
        with tempfile.TemporaryDirectory() as tmp:
            output = os.path.join(tmp, "n")
            run = subprocess.run([DRAW, MANIFEST.elf(program, precision), "--output", output],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["n.dot", "n.png", "n.svg"])
            with open(output + ".dot") as f:
                return f.read()

    def expected_labels(self, program, precision):
        """{node: [(least, greatest) of each number of its label]}."""
        d = described(program)
        network = d.network
        model = trained_pass(network, d.data.examples[:1], precision).first
        widths, last = network.widths, len(network.layers)
        labels = {f"x{i}": [ends(d.data.examples[0][i]), ends(model["train_x_eg1"][i])]
                  for i in range(widths[0])}
        for n, layer in enumerate(network.layers, start=1):
            for k in range(widths[n]):
                node = (f"h{n}_{k}" if n < last else "y" if widths[n] == 1 else f"y{k}")
                numbers = [ends(layer.bias[k]), ends(model[f"z{n}_eg1"][k])]
                if n < last and layer.activation != NONE:
                    numbers.append(ends(model[f"a{n}_eg1"][k]))
                elif n == last and widths[n] > 1 and layer.activation != NONE:
                    numbers.append(ends(model["out_eg1"][k]))
                elif n == last and widths[n] == 1:
                    numbers.append(ends(model["yhat_eg1"][0]))
                labels[node] = numbers
        return d, labels

    def test_every_node_shows_the_models_values(self):
        for program in self.PROGRAMS:
            for precision in ("double", "float"):
                with self.subTest(program=program, precision=precision):
                    source = self.drawing(program, precision)
                    d, expected = self.expected_labels(program, precision)
                    shown = {node: [float(m.group(0)) for m in NUMBER.finditer(label)]
                             for node, label in LABEL.findall(source)}
                    drawn = [n for n in expected if n in shown]
                    widths = d.network.widths
                    self.assertEqual(len(drawn), sum(min(w, MAX_NODES) for w in widths))
                    for node in drawn:
                        self.assertEqual(len(shown[node]), len(expected[node]), node)
                        for value, (low, high) in zip(shown[node], expected[node]):
                            slack = 0.5e-6 + AFTER_EXP * max(abs(low), abs(high))
                            self.assertTrue(low - slack <= value <= high + slack,
                                            f"{node}: {value} is not {low}")
                    kinds = ", ".join(program_data.KINDS[layer.activation].replace("_", " ")
                                      for layer in d.network.layers)
                    self.assertIn(f"a {'-'.join(map(str, widths))} network of {kinds} in "
                                  f"{precision}", source)
                    right = d.network.correct(d.data.examples, d.data.targets)
                    self.assertIn(f"correct {right} of {len(d.data.examples)}", source)

    def test_an_int8_image_of_any_depth_is_drawn_by_its_real_values(self):
        # Relu, Relu, Softmax (make train's digits); Relu, Tanh, Softmax;
        # LeakyRelu, Sigmoid, none; Tanh, none; and the F-H-1 form of two
        # Sigmoids, drawn as the shipped network is: every input, sum,
        # activation and weight drawn is the model's level times the scale
        # calibrated here (int8_reals), every bias within its rounding of
        # the trained network's, each printed to its decimals.
        for program in ("trained_digits", "layers_softmax", "layers_image",
                        "trained_torch_binary_logit", "trained_test_gemm"):
            with self.subTest(program=program):
                source = self.drawing(program, "int8")
                d = described(program)
                reals = int8_reals(d)
                exact, widths = reals.exact, reals.widths
                last = len(widths) - 1
                pair = d.network.sigmoid_pair() is not None

                def name(column, k):
                    if column == 0:
                        return f"x{k}"
                    if column < last:
                        return f"h{k}" if pair else f"h{column}_{k}"
                    return "y" if widths[last] == 1 else f"y{k}"

                place = {name(c, k): (c, k) for c, w in enumerate(widths) for k in range(w)}
                # The data set is float in int8.
                expected = {name(0, i): [ends(f32(d.data.examples[0][i])),
                                         ends(exact["train_x_eg1"][i])] for i in range(widths[0])}
                for n, layer in enumerate(d.network.layers, start=1):
                    for k in range(widths[n]):
                        numbers = [reals.trained[f"bias{n - 1}"][k], ends(exact[f"z{n}_eg1"][k])]
                        if n < last and layer.activation != NONE:
                            numbers.append(ends(exact[f"a{n}_eg1"][k]))
                        elif n == last and widths[n] > 1 and layer.activation != NONE:
                            numbers.append(ends(exact["out_eg1"][k]))
                        elif n == last:
                            numbers.append(ends(exact["yhat_eg1"][0]))
                        if pair and n == last:
                            numbers.append(ends(d.data.targets[0]))
                        expected[name(n, k)] = numbers
                shown = {node: [(float(m.group(0)), len(m.group(1) or ""))
                                for m in NUMBER.finditer(label)]
                         for node, label in LABEL.findall(source)}
                edges = 0
                for node, numbers in shown.items():
                    edge = re.fullmatch(r"w_(x\d+|h[\d_]+)_(y\d*|h[\d_]+)", node)
                    if edge:
                        (n, i), (_, k) = place[edge.group(1)], place[edge.group(2)]
                        expected[node] = [ends(exact[f"syn{n}"][k * widths[n] + i])]
                        edges += 1
                    elif node not in expected:
                        continue
                    self.assertEqual(len(numbers), len(expected[node]), (node, numbers))
                    for (value, decimals), (low, high) in zip(numbers, expected[node]):
                        slack = 0.5 * 10.0 ** -decimals + 1e-9
                        self.assertTrue(low - slack <= value <= high + slack,
                                        f"{node}: {value} is not {low}..{high}")
                self.assertEqual(len([n for n in place if n in shown]),
                                 sum(min(w, MAX_NODES) for w in widths))
                self.assertGreaterEqual(edges, len(widths) - 1)
                self.assertIn(" in int8 after the pass", source)

    def test_an_int8_image_without_its_scales_is_refused_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "stripped.elf")
            subprocess.run(["arm-none-eabi-objcopy", "--strip-symbol=layer1_scales",
                            MANIFEST.elf("layers_softmax", "int8"), image], check=True)
            run = subprocess.run([DRAW, image, "--output", os.path.join(tmp, "n")],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
            self.assertEqual(run.stderr, f"draw-network: {image} is a trained int8 image "
                             "without layer1_scales, which says what its levels stand for: "
                             "build it again with this tree\n")
            self.assertEqual(sorted(os.listdir(tmp)), ["stripped.elf"])

    def test_a_digit_is_drawn_as_its_image(self):
        # The first held-out digit's 64 pixels, row by row, from the CSV.
        d = described("trained_digits")
        pixels = d.data.examples[0]
        source = self.drawing("trained_digits")
        cells = re.findall(r'BGCOLOR="#([0-9a-f]{2})\1\1"', source)
        self.assertEqual([round((255 - int(c, 16)) * 16 / 255) for c in cells],
                         [int(p) for p in pixels])
        self.assertIn(f"target {d.data.targets[0]}", source)
        self.assertNotIn("BGCOLOR", self.drawing("layers_image"))


if __name__ == "__main__":
    unittest.main()
