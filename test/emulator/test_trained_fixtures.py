"""The committed fixtures on the emulated board, held to what made them:
the PyTorch exports (test/tools/fixtures/make-pytorch-fixtures.py) to
torch's own outputs, and the raw-input wine network
(make-wine-fixture.py) to the outputs its script computed, in every
precision the trained program runs them in. int8 is asked of the tool
itself: where it refuses a form the refusal is the one line it owes the
user, and where it takes one the int8 image must be built and agree with
the int8 model."""

import os
import re
import sys
import unittest

import numpy as np

from firmware_tools.model import int8 as int8_model
from firmware_tools.program import DOUBLE, FLOAT, INT8
from firmware_tools.trained import calibration, program_data

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_trained import MANIFEST, booted, loaded  # noqa: E402

FIXTURES = os.path.join(os.environ["SOURCE_DIR"], "test", "tools", "fixtures")

# name -> (the network's shape, its activations as the int8 refusal names
# them, the number of dense layers, its output: "logits", "softmax" or "logit").
TORCH = {
    "torch_digits_logits": ("64-32-16-10", "relu, none", 3, "logits"),
    "torch_binary_logit": ("30-16-1", "tanh, none", 2, "logit"),
    "torch_flatten_image": ("64-24-10", "sigmoid, softmax", 2, "softmax"),
    "torch_bias_free": ("13-8-3", "leaky_relu, none", 2, "logits"),
    "torch_batchnorm": ("4-8-3", "relu, none", 2, "logits"),
}
# Double runs the graph as torch does up to the order of a sum's terms;
# float rounds every operation to float's 24 bits, about 6e-8 of each
# value, over two or three layers. A BatchNormalization is folded into its
# layer and rounded once to float, which moves torch_batchnorm's outputs by
# up to 1.3e-6: double is held to torch's outputs of the folded network
# (torch_batchnorm-folded-outputs.txt), and both precisions to torch's own
# within float's bound.
DOUBLE_BOUND = 1e-6


def float_bound(value):
    return 1e-5 * max(1.0, abs(value))


def outputs_of(name, folded=False):
    """torch's outputs of each held-out example, as its script wrote them
    (folded: of its network with the BatchNorm1d folded, where it has one)."""
    path = os.path.join(FIXTURES, f"{name}-folded-outputs.txt")
    if not (folded and os.path.exists(path)):
        path = os.path.join(FIXTURES, f"{name}-outputs.txt")
    return np.loadtxt(path, delimiter=",", ndmin=2)


def chosen(outputs, output):
    """(each example's class, the output the program prints for it): the
    first largest of several, or a logit's sign (0 itself predicted 1)."""
    if output == "logit":
        return (outputs[:, 0] >= 0).astype(int), outputs[:, 0]
    classes = np.argmax(outputs, axis=1)
    return classes, outputs[np.arange(len(outputs)), classes]


class Int8AsTheToolSays:
    """int8 as the tool takes the network today: refused in the one line
    the README shows, with no int8 image built; or taken, with an int8
    image that follows model/int8.py on every example."""

    def check_int8(self, program, refusal):
        d = loaded(program)
        why = program_data.unheld(d, INT8)
        if why is not None:
            self.assertEqual(why, refusal)
            self.assertNotIn(INT8, MANIFEST.precisions(program))
            return None
        self.assertIn(INT8, MANIFEST.precisions(program),
                      f"int8 takes {program} now: build it in int8 too "
                      "(test/emulator/CMakeLists.txt)")
        scheme = calibration.calibrate_layers(d.network, (d.calibration or d.data).examples)
        model = int8_model.layered_pass(d.network, d.data.examples, scheme)
        _, g, _ = booted(program, INT8)
        self.assertEqual(g["yhat_all"], list(model["yhat_all"]))
        right = sum(p == t for p, t in zip(model["predictions"], d.data.targets, strict=True))
        self.assertEqual(g["correct"], [right])
        return g


class PyTorchExports(Int8AsTheToolSays, unittest.TestCase):
    def test_each_export_prints_and_holds_torchs_outputs(self):
        for name, (shape, kinds, layers, output) in TORCH.items():
            program = f"trained_{name}"
            targets = np.array(loaded(program).data.targets)
            for precision in (DOUBLE, FLOAT):
                outputs = outputs_of(name, folded=precision == DOUBLE)
                classes, expected = chosen(outputs, output)
                right = int(np.sum(classes == targets))
                with self.subTest(name=name, precision=precision):
                    _, g, report = booted(program, precision)
                    bound = (lambda v: DOUBLE_BOUND) if precision == DOUBLE else float_bound
                    unfolded = chosen(outputs_of(name), output)[1]
                    np.testing.assert_allclose(g["yhat_all"], unfolded, rtol=1e-5, atol=1e-5)
                    self.assertEqual(len(g["yhat_all"]), len(expected))
                    for m, (a, e) in enumerate(zip(g["yhat_all"], expected, strict=True)):
                        self.assertLessEqual(abs(a - e), bound(e), f"yhat_all[{m}]")
                    if output != "logit":
                        for k, (a, e) in enumerate(zip(g["out_eg1"], outputs[0], strict=True)):
                            self.assertLessEqual(abs(a - e), bound(e), f"out_eg1[{k}]")
                    self.assertEqual(g["predicted_all"], list(classes))
                    self.assertEqual(g["correct"], [right])
                    lines = report.decode().split("\n\r")
                    first = (f"class_eg1 :  {classes[0]}" if output != "logit"
                             else f"z{layers}_eg1 :  ")
                    self.assertTrue(lines[0].startswith(first), report)
                    self.assertLessEqual(abs(float(lines[1].split(":")[1]) - expected[0]),
                                         bound(expected[0]) + 5e-7, report)
                    self.assertEqual(lines[2:], [f"correct :  {right} of {len(expected)}", ""])
            with self.subTest(name=name, precision=INT8):
                self.check_int8(program, (
                    f"{os.path.join(FIXTURES, name)}.onnx: int8 runs F-H-1 networks of two "
                    f"Sigmoid layers and one output for now, not a {shape} network of {kinds}; "
                    "build it in double or float"))

    def test_the_exports_are_the_forms_they_stand_for(self):
        # What torch 1.13 wrote, node by node: each fixture tests a form.
        import onnx

        ops = {
            "torch_digits_logits": ["Sub", "Div", "Gemm", "Relu", "Gemm", "Relu", "Gemm"],
            "torch_binary_logit": ["Sub", "Div", "Gemm", "Tanh", "Gemm"],
            "torch_flatten_image": ["Constant", "Mul", "Flatten", "Gemm", "Sigmoid", "Gemm",
                                    "Softmax"],
            "torch_bias_free": ["Sub", "Div", "MatMul", "LeakyRelu", "MatMul"],
            "torch_batchnorm": ["Gemm", "BatchNormalization", "Relu", "Gemm"],
        }
        for name, expected in ops.items():
            with self.subTest(name=name):
                model = onnx.load(os.path.join(FIXTURES, f"{name}.onnx"))
                self.assertEqual([n.op_type for n in model.graph.node], expected)
                self.assertEqual(model.producer_version, "1.13.0")
        image = onnx.load(os.path.join(FIXTURES, "torch_flatten_image.onnx"))
        dims = [d.dim_value or d.dim_param for d in image.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, ["N", 8, 8])


class RawInputWine(Int8AsTheToolSays, unittest.TestCase):
    """wine_raw: features from 0.13 to 1,680 straight into a Gemm that holds
    their standardisation."""

    PROGRAM = "trained_wine_raw"

    def expected(self):
        with open(os.path.join(FIXTURES, "wine_raw-yhat.txt")) as f:
            yhat = np.array([float(line) for line in f])
        targets = np.array(loaded(self.PROGRAM).data.targets)
        return yhat, int(np.sum((yhat >= 0.5).astype(int) == targets))

    def test_the_inputs_are_raw(self):
        # The test stands for inputs of far apart ranges, and no Sub or Div.
        d = loaded(self.PROGRAM)
        x = np.array(d.data.examples)
        self.assertLess(x.min(), 0.2)
        self.assertGreater(x.max(), 1000)
        self.assertIsNone(d.network.offset)
        self.assertIsNone(d.network.scale)

    def test_double_and_float_count_what_the_script_computed(self):
        yhat, right = self.expected()
        for precision, bound in ((DOUBLE, DOUBLE_BOUND), (FLOAT, 1e-5)):
            with self.subTest(precision=precision):
                _, g, report = booted(self.PROGRAM, precision)
                np.testing.assert_allclose(g["yhat_all"], yhat, rtol=0, atol=bound)
                self.assertEqual(g["correct"], [right])
                self.assertTrue(report.endswith(f"correct :  {right} of {len(yhat)}\n\r"
                                                .encode()), report)

    def test_int8_runs_it_as_its_model_does(self):
        self.assertIsNotNone(self.check_int8(self.PROGRAM, None))

    def test_int8_counts_within_one_of_float(self):
        _, f, _ = booted(self.PROGRAM, FLOAT)
        _, i, _ = booted(self.PROGRAM, INT8)
        self.assertLessEqual(abs(i["correct"][0] - f["correct"][0]), 1,
                             f"int8 {i['correct'][0]} right, float {f['correct'][0]}")


class MakeTrainsDigits(Int8AsTheToolSays, unittest.TestCase):
    """make train SET=digits HIDDEN=32,16 ACTIVATION=relu, trained at build
    time with train-network's settings and retrained here: the double
    image's outputs are scikit-learn's predict_proba."""

    PROGRAM = "trained_digits"

    def test_double_image_predicts_what_scikit_learn_does(self):
        from firmware_tools.trained import train

        _, x, y, _ = train.shipped("digits")
        x_train, x_test, y_train, y_test = train.split(x, y, train.DEFAULT_SEED, "")
        offset, scale = train.standardisation(x_train, "")
        with train.blas_on_one_thread():
            classifier, _ = train.fit((x_train - offset) / scale, y_train, (32, 16),
                                      train.DEFAULT_SEED, "relu")
            proba = classifier.predict_proba((x_test - offset) / scale)
        _, g, report = booted(self.PROGRAM, DOUBLE)
        classes = np.argmax(proba, axis=1)
        self.assertEqual(g["predicted_all"], list(classes))
        np.testing.assert_allclose(g["yhat_all"], proba[np.arange(len(proba)), classes],
                                   rtol=0, atol=1e-6)
        np.testing.assert_allclose(g["out_eg1"], proba[0], rtol=0, atol=1e-6)
        right = int(np.sum(classes == y_test))
        self.assertEqual(g["correct"], [right])
        self.assertEqual(report.decode().split("\n\r")[::2],
                         [f"class_eg1 :  {classes[0]}", f"correct :  {right} of {len(y_test)}"])

    def test_the_readmes_own_digit_is_the_digit_it_says(self):
        # The README's hand-drawn digit: its 8 x 8 grid is the CSV line it
        # echoes, and the network reads it as the class that line ends in.
        with open(os.path.join(os.environ["SOURCE_DIR"], "README.md")) as f:
            text = f.read()
        line = next(l for l in text.splitlines() if l.startswith("echo ")
                    and l.endswith("> my-digit.csv"))
        values = [int(v) for v in line.split()[1].split(",")]
        grid = re.search(r"```\n((?: *\d+(?: +\d+){7}\n){8})```", text).group(1)
        self.assertEqual([int(v) for v in grid.split()], values[:64])
        self.assertEqual(len(values), 65)
        network = loaded(self.PROGRAM).network
        self.assertEqual(list(network.predictions([values[:64]])), [values[64]])

    def test_int8_as_the_tool_takes_it(self):
        self.check_int8(self.PROGRAM, (
            f"{loaded(self.PROGRAM).model_path}: int8 runs F-H-1 networks of two Sigmoid "
            "layers and one output for now, not a 64-32-16-10 network of relu, softmax; build "
            "it in double or float"))


if __name__ == "__main__":
    unittest.main()
