"""The trained program (src/app/trained.cpp) on the emulated board, one
boot an image: the tests' own networks in the Gemm and the MatMul-then-Add
forms, and their networks of layers in the other accepted forms, against
numpy code written here, make train's default against scikit-learn's own
predictions, and every trained image in double and float against the host
model (model/trained.py); its arrays in flash."""

import dataclasses
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from fractions import Fraction

import numpy as np

from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.model import int8 as int8_model
from firmware_tools.model.passes import printed
from firmware_tools.model.trained import trained_agrees, trained_pass
from firmware_tools.network import NetworkImage
from firmware_tools.program import (DOUBLE, FLOAT, INT8, INT8_RECORD, int8_record_bytes,
                                    memory_map)
from firmware_tools.trained import calibration, program_data

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "trained"))
import test_networks  # noqa: E402  (the numbers the tests' own networks are written from)
from int8_reals import int8_reals  # noqa: E402
from test_debug import network_rows  # noqa: E402

DEBUG = os.path.join(os.environ["SOURCE_DIR"], "tools", "debug-emulator")

MANIFEST = Manifest.of_tests()
# The F-H-1 sigmoid networks, built in every precision; the networks of
# layers, in double and float.
PAIRS = ("trained_test_gemm", "trained_test_matmul", "trained_default", "trained_torch",
         "trained_torch_rounding", "trained_wine_raw")
LAYERED = tuple(test_networks.LAYERED)
EDGE_LAYERED = tuple(test_networks.EDGE_LAYERED)
# The PyTorch fixtures (test/tools/fixtures/make-pytorch-fixtures.py).
EXPORTED = ("trained_torch_digits_logits", "trained_torch_binary_logit",
            "trained_torch_flatten_image", "trained_torch_bias_free", "trained_torch_batchnorm")
# make train SET=digits HIDDEN=32,16 ACTIVATION=relu, trained at build time.
TRAINED = ("trained_digits",)
# Raw wine-like inputs of very different ranges, calibrated on their training split.
RAW = "trained_raw"
# A 6-5-4-1 network of sizes alone on 7 examples (the bench's 64-H-H-1 fit's form), generated.
SIZED = "trained_sized_layers"
PROGRAMS = (*PAIRS, *LAYERED, *EDGE_LAYERED, *EXPORTED, *TRAINED, RAW, SIZED)
PRECISIONS = (DOUBLE, FLOAT)
# The first example's globals an image may have, for up to 8 layers.
FIRST = ("train_x_eg1", *(f"{k}{n}_eg1" for n in range(1, 9) for k in "za"), "out_eg1",
         "yhat_eg1")
# The const arrays, which must lie in flash; the rest is RAM's.
CONST = ("raw_x", "raw_y", *(f"{k}{n}" for n in range(8) for k in ("syn", "bias")))
READ = (*FIRST, "yhat_all", "predicted_all", "correct")


def f32(x):
    """x (a Fraction) to the nearest float, through the nearest double (no
    case here lies at a double's tie between two floats)."""
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


def loaded(program):
    """The image's description, its model and data read."""
    return program_data.load(MANIFEST.image(program).description, _json(program))


def description(program):
    """(TrainedNetwork, DataSet) as the image's description names them."""
    d = loaded(program)
    return d.network, d.data


def _json(program):
    import json

    with open(MANIFEST.image(program).description) as f:
        return json.load(f)


BOOTED = {}


def boot_all(keys):
    """Boots each (program, precision) not booted yet, a core each (each
    board its own QEMU and gdb), so that a test over many images waits for
    the slowest boot rather than their sum."""
    left = [key for key in dict.fromkeys(keys) if key not in BOOTED]
    with ThreadPoolExecutor(max_workers=max(2, len(os.sched_getaffinity(0)))) as pool:
        list(pool.map(lambda key: booted(*key), left))


def booted(program, precision):
    """(image, {global: values}, the report's bytes) of one boot, once."""
    key = (program, precision)
    if key not in BOOTED:
        image = NetworkImage(MANIFEST.elf(program, precision))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0])
            values = image.read_globals(board, [n for n in READ if n in image.symbols])
            BOOTED[key] = (image, values, board.output())
    return BOOTED[key]


def numpy_pass(examples):
    """The tests' own networks in double, from test_networks' numbers:
    (z2 of the first example, every yhat). numpy's float64 rounds each
    operation as the target's double does; the sums start at the biases and
    add the products in index order."""
    x = (np.array(examples, dtype=np.float64) - np.array(test_networks.OFFSET))
    x = x / np.array(test_networks.SCALE)
    w0 = np.array(test_networks.HIDDEN_WEIGHTS)
    z1 = np.tile(np.array(test_networks.HIDDEN_BIAS), (len(x), 1))
    for i in range(test_networks.FEATURES):
        z1 = z1 + x[:, i:i + 1] * w0[:, i]
    a1 = 1.0 / (np.exp(-z1) + 1.0)
    z2 = np.full(len(x), test_networks.OUTPUT_BIAS)
    for k in range(test_networks.HIDDEN):
        z2 = z2 + a1[:, k] * test_networks.OUTPUT_WEIGHTS[k]
    return x, z1, z2, 1.0 / (np.exp(-z2) + 1.0)


def numpy_layered(name):
    """(the last layer's values of every example, the standardised inputs)
    of a layered network from test_networks' numbers, in double, the
    BatchNormalization as the operator defines it (the image runs it folded
    into its layer, rounded once to float)."""
    inner, standardisation, _, layers = test_networks.LAYERED[name]
    chosen, offset, scale, x, _ = test_networks.layered_numbers(name)
    a = np.array(x, dtype=np.float64)
    if standardisation == "sub-flatten-div":
        a = (a - offset.reshape(-1)) / scale
    standardised = a
    for (_, activation, form, _), (w, b, bn) in zip(layers, chosen):
        z = a @ w.T + (0.0 if form == "matmul" else b)
        if bn is not None:
            gamma, beta, mean, var = bn
            z = (z - mean) / np.sqrt(var + test_networks.BATCH_EPSILON) * gamma + beta
        if activation == "Relu":
            z = np.maximum(z, 0.0)
        elif activation == "LeakyRelu":
            z = np.where(z < 0, test_networks.LEAKY_ALPHA * z, z)
        elif activation == "Tanh":
            z = np.tanh(z)
        elif activation == "Sigmoid":
            z = 1.0 / (1.0 + np.exp(-z))
        elif activation == "Softmax":
            e = np.exp(z - z.max(axis=1, keepdims=True))
            z = e / e.sum(axis=1, keepdims=True)
        a = z
    return a, standardised


class OwnNetworks(unittest.TestCase):
    """Both forms of the tests' network, in double, against numpy."""

    def test_each_form_prints_and_holds_what_numpy_computes(self):
        examples = [e[:test_networks.FEATURES] for e in test_networks.EXAMPLES]
        targets = [e[test_networks.FEATURES] for e in test_networks.EXAMPLES]
        x, z1, z2, yhat = numpy_pass(examples)
        right = int(np.sum((yhat >= 0.5).astype(int) == np.array(targets)))
        for program in ("trained_test_gemm", "trained_test_matmul"):
            with self.subTest(program=program):
                _, g, report = booted(program, DOUBLE)
                self.assertEqual(g["train_x_eg1"], list(x[0]))
                self.assertEqual(g["z1_eg1"], list(z1[0]))
                np.testing.assert_allclose(g["z2_eg1"][0], z2[0], rtol=0, atol=1e-12)
                np.testing.assert_allclose(g["yhat_all"], yhat, rtol=0, atol=1e-12)
                self.assertEqual(g["correct"], [right])
                self.assertEqual(report, (f"z2_eg1 :  {z2[0]:f} \n\ryhat_eg1 :  {yhat[0]:f}\n\r"
                                          f"correct :  {right} of {len(examples)}\n\r").encode())

    def test_each_layered_form_prints_and_holds_what_numpy_computes(self):
        for program in LAYERED:
            with self.subTest(program=program):
                out, x = numpy_layered(program)
                _, _, _, _, targets = test_networks.layered_numbers(program)
                _, g, report = booted(program, DOUBLE)
                # Before any exp or tanh the image's doubles are numpy's bits.
                self.assertEqual(g["train_x_eg1"], list(x[0]))
                if out.shape[1] == 1:
                    logit = test_networks.LAYERED[program][3][-1][1] is None
                    classes = (out[:, 0] >= (0.0 if logit else 0.5)).astype(int)
                    chosen = out[:, 0]
                    last = f"z{len(test_networks.LAYERED[program][3])}_eg1"
                    first = f"{last} :  {g[last][0]:f} \n\r"
                else:
                    classes = np.argmax(out, axis=1)
                    chosen = out[np.arange(len(out)), classes]
                    first = f"class_eg1 :  {classes[0]}\n\r"
                    np.testing.assert_allclose(g["out_eg1"], out[0], rtol=1e-6, atol=1e-9)
                np.testing.assert_allclose(g["yhat_all"], chosen, rtol=1e-6, atol=1e-9)
                self.assertEqual(g["predicted_all"], list(classes))
                right = int(np.sum(classes == targets))
                self.assertEqual(g["correct"], [right])
                self.assertEqual(report, (f"{first}yhat_eg1 :  {chosen[0]:f}\n\r"
                                          f"correct :  {right} of {len(x)}\n\r").encode())

    def test_the_networks_have_what_makes_them_a_test(self):
        # Negative weights and biases, and predictions either side of 0.5.
        self.assertLess(min(min(r) for r in test_networks.HIDDEN_WEIGHTS), 0)
        self.assertLess(min(test_networks.HIDDEN_BIAS), 0)
        _, _, _, yhat = numpy_pass([e[:3] for e in test_networks.EXAMPLES])
        self.assertTrue(np.any(yhat < 0.5) and np.any(yhat > 0.5))


class AgainstTheModel(unittest.TestCase):
    """Every trained image in double and float against model/trained.py."""

    def test_every_image_follows_the_model(self):
        described = {program: description(program) for program in PROGRAMS}
        images = [(p, precision) for p in PROGRAMS for precision in PRECISIONS]
        # The model's passes (pure Python, a process each) while the boards boot.
        with ProcessPoolExecutor(max_workers=max(2, len(os.sched_getaffinity(0)))) as pool:
            passes = {(program, precision): pool.submit(trained_pass, described[program][0],
                                                        described[program][1].examples,
                                                        precision)
                      for program, precision in images}
            boot_all(images)
            models = {key: future.result() for key, future in passes.items()}
        for program in PROGRAMS:
            network, data = described[program]
            for precision in PRECISIONS:
                with self.subTest(program=program, precision=precision):
                    _, g, report = booted(program, precision)
                    model = models[program, precision]
                    held = [n for n in FIRST if n in g]
                    self.assertEqual(held, list(model.first), "the first example's globals")
                    for name in held:
                        expected, bounds = model.first[name], model.bounds[name]
                        self.assertEqual(len(g[name]), len(expected), name)
                        for i, (a, e, bound) in enumerate(zip(g[name], expected, bounds)):
                            self.assertTrue(trained_agrees(a, e, precision, bound),
                                            f"{name}[{i}]: {a!r} != {e!r} (bound {bound})")
                    for m, (a, c, possible) in enumerate(zip(g["yhat_all"], g["predicted_all"],
                                                             model.possible, strict=True)):
                        self.assertIn(c, possible, f"predicted_all[{m}]")
                        e, bound = possible[c]
                        self.assertTrue(trained_agrees(a, e, precision, bound),
                                        f"yhat_all[{m}]: {a!r} != {e!r}")
                    least, most = model.counts(data.targets)
                    self.assertTrue(least <= g["correct"][0] <= most,
                                    f"{g['correct'][0]} right, the model {least} to {most}")
                    self.assertEqual(report, model.report(g["correct"][0], len(data.examples)))

    def test_a_deeper_network_is_held_to_a_bound_it_needs(self):
        # After the first exp the bounds are not 0, and not so wide that a
        # value a whole percent away would pass.
        network, data = description("layers_image")
        model = trained_pass(network, data.examples, FLOAT)
        self.assertEqual(model.bounds["z1_eg1"], [0.0] * 5)
        for name in ("a2_eg1", "z3_eg1"):
            for value, bound in zip(model.first[name], model.bounds[name]):
                self.assertTrue(0 < bound < 0.01 * abs(value) + 1e-6, (name, value, bound))


class Int8AgainstTheModel(unittest.TestCase):
    """Every trained image in int8 against model/int8.py's own quantiser
    and pass, bit for bit: the levels the generator wrote, the first
    example's globals, every example's prediction and the report."""

    def test_every_int8_image_follows_the_model(self):
        for program in PAIRS:
            d = loaded(program)
            calibration = (d.calibration or d.data).examples
            with self.subTest(program=program):
                image, g, report = booted(program, INT8)
                model = int8_model.trained_pass(d.network.sigmoid_pair(), d.data.examples,
                                                calibration)
                for name in ("syn0", "syn1", "bias0"):
                    self.assertEqual(image.initial(name), list(model[name]), name)
                self.assertEqual(image.initial("bias1"), [model["bias1"]])
                for name in ("train_x_eg1", "z1_eg1", "a1_eg1"):
                    self.assertEqual(g[name], list(model[name]), name)
                self.assertEqual(g["z2_eg1"], [model["z2_eg1"]])
                self.assertEqual(g["yhat_all"], model["yhat_all"])
                right = sum(p == t for p, t in zip(model["predictions"], d.data.targets))
                self.assertEqual(g["correct"], [right])
                # The scheme as the image's record gives it, for gdb and the
                # picture: read from the file, and by the picture's way, on
                # a board (the record is not in the core's memory).
                self.assertEqual(image.int8_scheme(), model["scheme"].record())
                with Board(image, gdb=True) as board:
                    self.assertEqual(image.read_int8_scheme(board), model["scheme"].record())
                z2 = model["scheme"].printed_z2(model["z2_eg1"])
                self.assertEqual(report, (f"z2_eg1 :  {printed(z2)} \n\r"
                                          f"yhat_eg1 :  {printed(model['yhat_eg1'])}\n\r"
                                          f"correct :  {right} of {len(d.data.examples)}\n\r"
                                          ).encode())


    def test_the_int8_sum_is_printed_through_a_float_product(self):
        # The PyTorch fixture on examples whose first one's output sum is
        # 27876 (the model's). Its scale is the output row's over 256, as a
        # float: (float)27876 times it, rounded to a float, prints 0.664313;
        # the exact product, as a double product would print it, 0.664314.
        d = loaded("trained_torch_rounding")
        model = int8_model.trained_pass(d.network.sigmoid_pair(), d.data.examples,
                                        d.data.examples)
        image, g, report = booted("trained_torch_rounding", INT8)
        self.assertEqual(g["z2_eg1"], [model["z2_eg1"]])
        self.assertEqual(g["z2_eg1"], [27876])
        scale = Fraction(f32(Fraction(image.int8_scheme().output_weight_scale) / 256))
        self.assertEqual("%f" % f32(27876 * scale), "0.664313")
        self.assertEqual("%f" % float(27876 * scale), "0.664314")
        self.assertTrue(report.startswith(b"z2_eg1 :  0.664313 \n\r"), report)

    def test_an_int8_images_inputs_read_back_within_half_a_step_of_floats(self):
        # Dequantised through the image's own scales, each input level
        # stands for the float build's standardised input, to half its
        # feature's scale.
        for program in PAIRS:
            with self.subTest(program=program):
                image, g, _ = booted(program, INT8)
                _, floats, _ = booted(program, FLOAT)
                scales = image.int8_scheme().input_scales
                real = image.real_values({"train_x_eg1": g["train_x_eg1"]})["train_x_eg1"]
                for level, r, f, s in zip(g["train_x_eg1"], real, floats["train_x_eg1"], scales,
                                          strict=True):
                    if -128 < level < 127:
                        self.assertLessEqual(abs(r - f), s / 2 * 1.0001)


class LayeredInt8AgainstTheModel(unittest.TestCase):
    """Every trained image in int8, of every layer kind, against
    model/int8.py's pass of the generator's per-layer parameters, level for
    level; and that pass against numpy's double network, within what 8 bits
    a layer lose."""

    def test_every_int8_image_follows_the_layered_model(self):
        boot_all((p, INT8) for p in PROGRAMS)
        for program in PROGRAMS:
            d = loaded(program)
            scheme = calibration.calibrate_layers(d.network, (d.calibration or d.data).examples)
            model = int8_model.layered_pass(d.network, d.data.examples, scheme)
            with self.subTest(program=program):
                image, g, report = booted(program, INT8)
                held = [n for n in FIRST if n in g]
                self.assertEqual(held, [n for n in FIRST if n in model], "the first globals")
                for name in held:
                    self.assertEqual(g[name], model[name], name)
                self.assertEqual(g["yhat_all"], model["yhat_all"])
                self.assertEqual(g["predicted_all"], model["predictions"])
                self.assertEqual(report, int8_model.layered_report(model, d.data.targets))

    def test_the_layered_model_is_the_two_sigmoid_model_on_their_form(self):
        # The F-H-1 networks through the per-layer scheme and pass give
        # what the model's own quantiser and pass of that form give.
        for program in PAIRS:
            d = loaded(program)
            examples = (d.calibration or d.data).examples
            with self.subTest(program=program):
                pair = int8_model.trained_pass(d.network.sigmoid_pair(), d.data.examples,
                                               examples)
                layered = int8_model.layered_pass(
                    d.network, d.data.examples, calibration.calibrate_layers(d.network, examples))
                for name in ("train_x_eg1", "z1_eg1", "a1_eg1"):
                    self.assertEqual(layered[name], list(pair[name]), name)
                self.assertEqual(layered["z2_eg1"], [pair["z2_eg1"]])
                self.assertEqual(layered["yhat_all"], pair["yhat_all"])

    def test_the_layered_model_is_near_the_double_network(self):
        # Each output within a few of its levels of numpy's double value
        # (the sums' and tables' roundings of every layer add up): 6 steps
        # of the output's scale, and at most 2 of 24 predictions apart.
        for program in LAYERED:
            d = loaded(program)
            scheme = calibration.calibrate_layers(d.network, d.data.examples)
            model = int8_model.layered_pass(d.network, d.data.examples, scheme)
            expected, _ = numpy_layered(program)
            step = scheme.output_quantization()[0]
            with self.subTest(program=program):
                if d.network.outputs == 1:
                    near = [abs(a - e) <= 6 * step for a, e in zip(model["yhat_all"],
                                                                  expected[:, 0])]
                    classes = [int(e >= (0.5 if d.network.layers[-1].activation == "sigmoid"
                                         else 0.0)) for e in expected[:, 0]]
                else:
                    classes = [int(np.argmax(row)) for row in expected]
                    near = [abs(a - row[c]) <= 6 * step
                            for a, row, c in zip(model["yhat_all"], expected,
                                                 model["predictions"])]
                self.assertGreaterEqual(sum(near), len(near) - 1, near)
                apart = sum(p != c for p, c in zip(model["predictions"], classes))
                self.assertLessEqual(apart, 2)


class RawInputs(unittest.TestCase):
    def test_each_feature_at_its_own_scale_keeps_int8_near_float(self):
        # The raw wine-like inputs, 0.12 to 315 in spread: int8's count within
        # one of float's, where one scale for every input loses it (the
        # model's pass of that scheme, which the image would follow).
        d = loaded(RAW)
        _, floats, _ = booted(RAW, FLOAT)
        _, int8s, _ = booted(RAW, INT8)
        calibration_examples = d.calibration.examples
        per_tensor = int8_model.layered_pass(
            d.network, d.data.examples,
            calibration.calibrate_layers(d.network, calibration_examples, per_feature=False))
        one_scale = sum(p == t for p, t in zip(per_tensor["predictions"], d.data.targets))
        counts = (floats["correct"][0], int8s["correct"][0], one_scale)
        self.assertLessEqual(abs(counts[1] - counts[0]), 1, counts)
        self.assertGreater(counts[0] - counts[2], 1, counts)


class NetworkCommand(unittest.TestCase):
    """gdb's network command on a trained image prints its pass as the
    models compute it, to printf's six decimals."""

    def rows(self, path):
        idle, _ = NetworkImage(path).idle_loop()
        session = subprocess.run(
            [DEBUG, path, "--", "-batch", "-ex", f"break *{idle:#x}", "-ex", "continue",
             "-ex", "network"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=120)
        self.assertEqual(session.returncode, 0, session.stderr)
        return session.stdout, network_rows(session.stdout)

    def test_the_command_prints_a_trained_pass(self):
        network, data = description("trained_test_gemm")
        model = trained_pass(network, data.examples, DOUBLE)
        _, rows = self.rows(MANIFEST.elf("trained_test_gemm"))
        for name in ("train_x_eg1", "z1_eg1", "a1_eg1"):
            self.assertEqual(rows[name], [float("%f" % v) for v in model.first[name]], name)
        self.assertEqual(rows["yhat_all"], [float("%f" % v) for v in model.yhat_all])
        self.assertEqual(rows["bias0"], list(test_networks.HIDDEN_BIAS))
        self.assertEqual(rows["correct"], [float(model.counts(data.targets)[0])])

    def test_the_command_prints_every_layer_of_a_deeper_network(self):
        for program in ("layers_image", "layers_softmax"):
            with self.subTest(program=program):
                network, data = description(program)
                model = trained_pass(network, data.examples, DOUBLE)
                _, rows = self.rows(MANIFEST.elf(program))
                for name, values in model.first.items():
                    self.assertEqual(rows[name], [float("%f" % v) for v in values], name)
                for n, layer in enumerate(network.layers):
                    self.assertEqual(rows[f"bias{n}"], [float("%f" % b) for b in layer.bias], n)
                self.assertEqual(rows["predicted_all"], [float(c) for c in model.classes])

    def test_on_int8_the_levels_and_the_scheme(self):
        d = loaded("trained_test_gemm")
        model = int8_model.trained_pass(d.network.sigmoid_pair(), d.data.examples,
                                        d.data.examples)
        text, rows = self.rows(MANIFEST.elf("trained_test_gemm", INT8))
        for name in ("train_x_eg1", "z1_eg1", "a1_eg1", "syn0", "bias0"):
            self.assertEqual(rows[name], [float(v) for v in model[name]], name)
        self.assertIsNotNone(model["scheme"].input_scales)
        self.assertIn("int8 build: each input at its own scale and centre (input_scales, "
                      "input_centres", text)

    def test_on_a_deep_int8_image_the_levels_and_their_real_values(self):
        # Relu, Relu, Softmax (make train's digits), Relu, Tanh, Softmax, and
        # the F-H-1 form of two Sigmoids: each level as the board holds it,
        # then, in the rows named .real, the real number it stands for, by
        # the scales calibrated here.
        for program in ("trained_digits", "layers_softmax", "trained_test_gemm"):
            with self.subTest(program=program):
                expected = int8_reals(loaded(program))
                image, g, _ = booted(program, INT8)
                _, rows = self.rows(image.path)
                for name in expected.exact:
                    held = g[name] if name in g else image.initial(name)
                    self.assertEqual(rows[name], [float("%f" % v) for v in held], name)
                for name, values in expected.exact.items():
                    if name != "yhat_eg1":
                        self.assertEqual(rows[f"{name}.real"], [float("%f" % v) for v in values],
                                         name)
                for name, bounds in expected.trained.items():
                    shown = rows[f"{name}.real"]
                    self.assertEqual(len(shown), len(bounds), name)
                    # Within the rounding's reach, and printf's half of 1e-6.
                    outside = [(j, v) for j, (v, (low, high)) in enumerate(zip(shown, bounds))
                               if not low - 5e-7 <= v <= high + 5e-7]
                    self.assertEqual(outside, [], name)

    def test_an_int8_image_without_its_scales_is_one_line_of_gdbs(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = without_scales(MANIFEST.elf("layers_softmax", INT8), tmp)
            idle, _ = NetworkImage(path).idle_loop()
            session = subprocess.run(
                [DEBUG, path, "--", "-batch", "-ex", f"break *{idle:#x}", "-ex", "continue",
                 "-ex", "network"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                timeout=120)
        said = session.stdout + session.stderr
        self.assertEqual(session.returncode, 1, said)
        self.assertIn(f"\nnetwork: {path} is a trained int8 image without layer1_scales, ",
                      said)
        for trouble in ("Traceback", "Python Exception", "Error occurred in Python"):
            self.assertNotIn(trouble, said)


def without_scales(path, folder):
    """A copy of a trained int8 image in folder without its second layer's
    scales (as an image built before they were written would be)."""
    stripped = os.path.join(folder, "stripped.elf")
    subprocess.run(["arm-none-eabi-objcopy", "--strip-symbol=layer1_scales", path, stripped],
                   check=True)
    return stripped


class Int8RealValues(unittest.TestCase):
    """A trained int8 image's levels as the tools show them, by the scales
    its file holds of each layer: every first example's level and weight
    the model's level times the scale calibrated here (int8_reals), every
    weight and bias within its rounding of the trained network's, and
    every sum its bias plus its weighted inputs, as a drawing of the
    network reads."""

    PROGRAMS = (*LAYERED, *EXPORTED, *TRAINED, "trained_test_gemm")

    def reals(self, program):
        """(int8_reals of the image, {global: real values} as the image's
        own scales give them, from the board's and the file's levels)."""
        image, g, _ = booted(program, INT8)
        expected = int8_reals(loaded(program))
        levels = {name: image.initial(name) for name in expected.trained}
        levels.update({name: g[name] for name in expected.exact if name in g})
        return expected, image.real_values(levels)

    def test_each_level_is_the_models_level_times_its_calibrated_scale(self):
        for program in self.PROGRAMS:
            with self.subTest(program=program):
                expected, shown = self.reals(program)
                for name, values in expected.exact.items():
                    self.assertEqual(shown[name], values, name)

    def test_each_weight_and_bias_lies_within_its_rounding_of_the_trained_networks(self):
        for program in self.PROGRAMS:
            with self.subTest(program=program):
                expected, shown = self.reals(program)
                for name, bounds in expected.trained.items():
                    outside = [(j, v, b) for j, (v, b) in enumerate(zip(shown[name], bounds,
                                                                       strict=True))
                               if not b[0] <= v <= b[1]]
                    self.assertEqual(outside, [], name)

    def test_each_sum_is_its_bias_and_its_weighted_inputs(self):
        # z = bias + sum of weight times input, in the real numbers shown:
        # the first layer's inputs the features' values, each later one's
        # the activations before it.
        for program in self.PROGRAMS:
            with self.subTest(program=program):
                expected, shown = self.reals(program)
                widths = expected.widths
                inputs = shown["train_x_eg1"]
                for n in range(len(widths) - 1):
                    for k in range(widths[n + 1]):
                        row = shown[f"syn{n}"][k * widths[n]:(k + 1) * widths[n]]
                        terms = [shown[f"bias{n}"][k], *(w * x for w, x in zip(row, inputs))]
                        self.assertAlmostEqual(shown[f"z{n + 1}_eg1"][k], math.fsum(terms),
                                               delta=1e-5 * sum(map(abs, terms)) + 1e-9,
                                               msg=f"z{n + 1}_eg1[{k}]")
                    inputs = shown.get(f"a{n + 1}_eg1")


class AgainstScikitLearn(unittest.TestCase):
    """make train's default, retrained here with train-network's settings:
    the double image's yhat is scikit-learn's predict_proba."""

    def test_double_image_predicts_what_scikit_learn_does(self):
        from firmware_tools.trained import train

        _, x, y, _ = train.breast_cancer()
        x_train, x_test, y_train, y_test = train.split(x, y, train.DEFAULT_SEED, "")
        offset, scale = train.standardisation(x_train, "")
        classifier, _ = train.fit((x_train - offset) / scale, y_train, train.DEFAULT_HIDDEN,
                                  train.DEFAULT_SEED)
        expected = classifier.predict_proba((x_test - offset) / scale)[:, 1]
        _, g, _ = booted("trained_default", DOUBLE)
        np.testing.assert_allclose(g["yhat_all"], expected, rtol=0, atol=1e-6)
        score = classifier.score((x_test - offset) / scale, y_test)
        self.assertEqual(g["correct"], [round(score * len(y_test))])


class EdgesOfTheCount(unittest.TestCase):
    """A prediction is 1 where yhat >= 0.5 and 0 for a NaN yhat, in the
    image and in the host models, on test_networks' EDGES: z2 exactly 0,
    so yhat exactly 0.5 (int8: output level 0) except where float
    overflows to a NaN. The counts follow from the examples' targets
    alone."""

    EXAMPLES = [e[:2] for e in test_networks.EDGE_EXAMPLES]
    TARGETS = [e[2] for e in test_networks.EDGE_EXAMPLES]
    OVERFLOWING = [abs(e[0]) > 1e38 for e in test_networks.EDGE_EXAMPLES]

    def expected(self, precision):
        """(every yhat, the count): 0.5 and predicted 1, but NaN and
        predicted 0 where float overflows."""
        nan = [precision == FLOAT and o for o in self.OVERFLOWING]
        yhat = [float("nan") if n else 0.5 for n in nan]
        right = sum((0 if n else 1) == t for n, t in zip(nan, self.TARGETS, strict=True))
        return yhat, right

    def test_the_edges_are_what_make_the_test(self):
        # Both targets among the 0.5s and among the NaNs, and counts that
        # a prediction of 0 at 0.5, or of 1 for a NaN, would change.
        double_count, float_count = self.expected(DOUBLE)[1], self.expected(FLOAT)[1]
        self.assertEqual((double_count, float_count), (4, 5))
        self.assertNotEqual(double_count, self.TARGETS.count(0))
        self.assertEqual({t for t, o in zip(self.TARGETS, self.OVERFLOWING) if o}, {0, 1})

    def test_the_image_counts_a_half_as_1_and_a_nan_as_0(self):
        for precision in PRECISIONS:
            with self.subTest(precision=precision):
                _, g, report = booted("trained_edges", precision)
                yhat, right = self.expected(precision)
                self.assertEqual([repr(v) for v in g["yhat_all"]], [repr(v) for v in yhat])
                self.assertEqual(g["correct"], [right])
                self.assertTrue(report.endswith(f"correct :  {right} of 7\n\r".encode()),
                                report)

    def test_the_host_models_count_the_same(self):
        network = test_networks.edges()
        # The double network of the tools (import-network, train-network).
        self.assertEqual(list(network.predict_proba(self.EXAMPLES)), [0.5] * 7)
        self.assertEqual(list(network.predictions(self.EXAMPLES)), [1] * 7)
        self.assertEqual(network.correct(self.EXAMPLES, self.TARGETS), self.expected(DOUBLE)[1])
        nan = dataclasses.replace(network, hidden_bias=(float("nan"), 0.0))
        self.assertEqual(list(nan.predictions(self.EXAMPLES)), [0] * 7)
        # The float pass of model/trained.py: a NaN counts as 0 for sure.
        model = trained_pass(network, self.EXAMPLES, FLOAT)
        yhat, right = self.expected(FLOAT)
        self.assertEqual([repr(v) for v in model.yhat_all], [repr(v) for v in yhat])
        least, most = model.counts(self.TARGETS)
        self.assertTrue(least <= right <= most)
        overflowing = [(e, t) for e, t, o in zip(self.EXAMPLES, self.TARGETS, self.OVERFLOWING)
                       if o]
        nans = trained_pass(network, [e for e, _ in overflowing], FLOAT)
        targets = [t for _, t in overflowing]
        self.assertEqual(nans.counts(targets), (targets.count(0), targets.count(0)))
        # int8: output level 0, predicted 1.
        int8 = int8_model.trained_pass(network, self.EXAMPLES, self.EXAMPLES)
        self.assertEqual(int8["levels"], [0] * 7)
        self.assertEqual(int8["predictions"], [1] * 7)


class EdgesOfAClass(unittest.TestCase):
    """The first index of the largest output wins a tie; a NaN output gives
    class K, counted wrong; a logit of exactly 0 is predicted 1: by hand,
    from test_networks' EDGE_LAYERED."""

    def test_ties_nans_and_a_logit_of_0(self):
        nan = float("nan")
        # In double the sums start at the bias, so 0.5 + 6e38 - 6e38 is 0 (the
        # half lost to rounding), and the other logit +-1.2e39.
        cases = [  # (program, precision, predicted_all, yhat_all, correct, first line)
            ("layers_class_edges", DOUBLE, [0, 0, 1, 1, 0], [4.5, 0.5, 1.5, 1.2e39, 0.0], 5,
             "class_eg1 :  0\n\r"),
            ("layers_class_edges", FLOAT, [0, 0, 1, 2, 2], [4.5, 0.5, 1.5, nan, nan], 3,
             "class_eg1 :  0\n\r"),
            ("layers_logit_edge", DOUBLE, [1, 0, 1], [0.0, -1.0, 1.0], 2,
             "z1_eg1 :  0.000000 \n\r"),
            ("layers_logit_edge", FLOAT, [1, 0, 1], [0.0, -1.0, 1.0], 2,
             "z1_eg1 :  0.000000 \n\r"),
        ]
        for program, precision, classes, yhat, right, first in cases:
            with self.subTest(program=program, precision=precision):
                _, g, report = booted(program, precision)
                self.assertEqual(g["predicted_all"], classes)
                self.assertEqual([repr(v) for v in g["yhat_all"]],
                                 [repr(float(np.float32(v)) if precision == FLOAT else v)
                                  for v in yhat])
                self.assertEqual(g["correct"], [right])
                self.assertEqual(report, (f"{first}yhat_eg1 :  {yhat[0]:f}\n\r"
                                          f"correct :  {right} of {len(classes)}\n\r").encode())


class InRam(unittest.TestCase):
    def test_ram_holds_the_first_examples_values_and_two_buffers_of_the_widest_layer(self):
        memory = memory_map()
        for program in (*LAYERED, *EDGE_LAYERED, "trained_test_gemm"):
            for precision in PRECISIONS:
                with self.subTest(program=program, precision=precision):
                    image, _, _ = booted(program, precision)
                    network, data = description(program)
                    element = 8 if precision == DOUBLE else 4
                    in_ram = {name: s.size for name, s in image.symbols.items()
                              if memory.ram.origin <= s.address < memory.ram.end and s.size}
                    model = trained_pass(network, data.examples[:1], precision)
                    for name, values in model.first.items():
                        self.assertEqual(in_ram[name], len(values) * element, name)
                    # The pass's own: the two buffers, and nothing a layer.
                    own = {n: size for n, size in in_ram.items() if "example_pass" in n}
                    self.assertEqual(list(own.values()), [2 * max(network.widths) * element],
                                     own)


class InFlash(unittest.TestCase):
    def test_the_network_and_data_lie_in_flash_and_the_rest_in_its_allowance(self):
        memory = memory_map()
        images = [(program, precision) for program in PROGRAMS
                  for precision in ((*PRECISIONS, INT8) if program in PAIRS else PRECISIONS)]
        for program, precision in images:
            with self.subTest(program=program, precision=precision):
                # Where the linker put each array: the ELF file says it, unbooted.
                image = NetworkImage(MANIFEST.elf(program, precision))
                network, data = description(program)
                held = [n for n in CONST if n in image.symbols]
                self.assertEqual(len(held), 2 + 2 * len(network.layers))
                for name in held:
                    address = image.symbols[name].address
                    self.assertTrue(memory.flash.origin <= address < memory.flash.end, name)
                arrays, ram = program_data.layered_flash_and_ram(
                    network.widths, len(data.examples), precision)
                self.assertLessEqual(image.flash_bytes - arrays, program_data.CODE_FLASH)
                self.assertLessEqual(image.static_ram_bytes - ram, program_data.PROGRAM_RAM)
                if precision == INT8:
                    # The record as the count has it is the linked one's sizeof.
                    self.assertEqual(int8_record_bytes(network.sigmoid_pair().hidden),
                                     image.symbols[INT8_RECORD].size)


if __name__ == "__main__":
    unittest.main()
