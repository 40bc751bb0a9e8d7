"""tools/generate-program on a trained network's description: the sources
it writes (trained_network.h and .cpp) for a network the test builds, and
each description, graph or data set it refuses in one line with exit 2,
writing nothing."""

import dataclasses
import json
import os
import re
import subprocess
import tempfile
import unittest
import unittest.mock

from firmware_tools import program
from firmware_tools.program import INT8
from firmware_tools.trained import csv_data, onnx_export, program_data
from firmware_tools.trained.network import DOUBLE, FLOAT, TrainedNetwork

SOURCE_DIR = os.environ["SOURCE_DIR"]
GENERATE = os.path.join(SOURCE_DIR, "tools", "generate-program")
PREPARE = os.path.join(SOURCE_DIR, "tools", "prepare-model")
# IEEE-754 single's largest finite value, (2 - 2^-23) * 2^127, and its
# smallest normal one.
FLT_MAX = 3.4028234663852886e38
FLT_MIN = 2.0 ** -126
KERNELS = os.path.join(SOURCE_DIR, "src", "kernels")
APP = os.path.join(SOURCE_DIR, "src", "app")
# The host's compiler, which make test installs (g++).
HOST_CXX = os.environ.get("CXX", "g++")

# A 2-3-1 network whose constants are short binary fractions, so each is
# written as a literal that is easy to check by hand.
NETWORK = TrainedNetwork(
    features=2, hidden=3, offset=(0.5, -1.0), scale=(2.0, 4.0), scale_divides=True,
    hidden_weights=((1.5, -0.25), (0.0, 2.0), (-3.0, 0.125)), hidden_bias=(0.5, -0.5, 1.0),
    output_weights=(1.0, -2.0, 0.75), output_bias=-0.125, precision_of_graph=FLOAT,
    name="small.onnx")
DATA = csv_data.DataSet(names=("a", "b", "t"), examples=((1.0, 2.0), (-0.5, 0.25), (3.0, -4.0)),
                        targets=(1, 0, 1))


def softmax_model(path):
    """A 2-3-3 network, Relu then Softmax, written with onnx.helper."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    f32 = np.float32
    constants = [numpy_helper.from_array(f32([[1.5, -0.25], [0.0, 2.0], [-3.0, 0.125]]), "w0"),
                 numpy_helper.from_array(f32([0.5, -0.5, 1.0]), "b0"),
                 numpy_helper.from_array(f32([[1, 0, -1], [0.5, 0.5, 0], [-2, 1, 0.25]]), "w1"),
                 numpy_helper.from_array(f32([0, 0.25, -0.25]), "b1")]
    nodes = [helper.make_node("Gemm", ["x", "w0", "b0"], ["z1"], transB=1),
             helper.make_node("Relu", ["z1"], ["a1"]),
             helper.make_node("Gemm", ["a1", "w1", "b1"], ["z2"], transB=1),
             helper.make_node("Softmax", ["z2"], ["y"], axis=1)]
    graph = helper.make_graph(
        nodes, "softmax", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, ["N", 3])], constants)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def generated(folder, out, description):
    """generate-program run on description, written as JSON into folder,
    with its sources written into out."""
    path = os.path.join(folder, "description.json")
    with open(path, "w") as f:
        json.dump(description, f)
    return subprocess.run([GENERATE, path, out], capture_output=True, text=True, timeout=60)


class LayeredDescriptions(unittest.TestCase):
    """A network of layers other than the F-H-1 form: its list of layers in
    every precision."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        softmax_model(os.path.join(self.dir, "classes.onnx"))
        csv_data.write(os.path.join(self.dir, "classes.csv"), ["a", "b", "class"],
                       [(1.0, 2.0), (-0.5, 0.25), (3.0, -4.0), (0.0, 1.0)], [2, 0, 1, 2])
        self.description = {"name": "classes", "model": "classes.onnx", "data": "classes.csv"}

    def generate(self, description):
        return generated(self.dir, self.out, description)

    def test_the_layers_are_a_list_in_double_and_float(self):
        run = self.generate({**self.description, "precisions": ["double", "float"]})
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            data = f.read()
        for line in ("#define NUM_OF_LAYERS 2", "#define NUM_OF_OUTPUTS 3",
                     "#define WIDEST_LAYER 3", "#define LAST_SUMS_EG1 z2_eg1",
                     "extern const weight_t syn1[9];", "extern const sum_t bias1[3];",
                     "extern sum_t z2_eg1[3];", "extern activation_t out_eg1[3];",
                     "extern activation_t a1_eg1[3];", "output_edge = 0.0;"):
            self.assertIn(line, header)
        self.assertNotIn("a2_eg1", header)
        double = data[data.index("NN_PRECISION_DOUBLE"):data.index("NN_PRECISION_FLOAT")]
        self.assertIn("{.weights = syn1, .biases = bias1, .inputs = 3, .nodes = 3,\n"
                      "     .activation = activation_kind::softmax, .alpha = 0x0.0p+0,\n"
                      "     .first_sums = z2_eg1, .first_activations = out_eg1},", double)
        self.assertIn(".activation = activation_kind::relu", double)
        self.assertIn("raw_y[4] = {\n    2, 0, 1, 2,\n}", data)
        self.assertNotIn("NN_PRECISION_INT8", data)

    def test_int8_takes_the_network_as_its_list_of_layers(self):
        run = self.generate(self.description)
        self.assertEqual(run.returncode, 0, run.stderr)
        path = os.path.join(self.dir, "description.json")
        with open(path) as f:
            loaded = program_data.load(path, json.load(f))
        self.assertEqual(program_data.buildable(loaded), (DOUBLE, FLOAT, INT8))
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            data = f.read()
        int8 = data[data.index("NN_PRECISION_INT8"):]
        # The Relu layer's levels clamped at its zero point, the Softmax's
        # logits requantised then its exp table; no record of the F-H-1 form.
        self.assertIn(".activation = activation_kind::relu", int8)
        self.assertIn(".activation = activation_kind::softmax", int8)
        self.assertIn("exp_table1[exp_table_entries] = {32768, ", int8)
        self.assertIn(".table = nullptr, .exp_table = exp_table1", int8)
        self.assertNotIn("int8_parameters", int8)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            self.assertNotIn("int8_parameters", f.read())


class EveryLayerCounts(unittest.TestCase):
    def test_the_fit_counts_the_weights_of_every_layer(self):
        from firmware_tools.trained.network import NONE, RELU, Layer, LayeredNetwork

        def net(widths):
            pairs = list(zip(widths, widths[1:]))
            layers = tuple(Layer(((0.25,) * i,) * n, (0.0,) * n,
                                 NONE if k == len(pairs) - 1 else RELU)
                           for k, (i, n) in enumerate(pairs))
            return LayeredNetwork(features=widths[0], offset=None, scale=None,
                                  scale_divides=True, layers=layers, precision_of_graph=FLOAT,
                                  name="deep.onnx")

        data = csv_data.DataSet(None, ((0.5,) * 10,) * 4, (0, 1, 0, 1))
        # 10 x 250 + 250 x 300 + 300 x 2 weights: 625 KB of doubles, more than
        # the flash left; 312 KB of floats. Without its second layer it fits.
        weights = 10 * 250 + 250 * 300 + 300 * 2
        deep = program_data.TrainedDescription("deep", net((10, 250, 300, 2)), data, None)
        shallow = program_data.TrainedDescription("shallow", net((10, 250, 2)), data, None)
        flash_left, _ = program_data.room()
        self.assertGreater(weights * 8, flash_left)
        self.assertLess(weights * 4, flash_left)
        said = program_data.misfit(deep, DOUBLE)
        self.assertTrue(said.startswith("the weights of a 10-250-300-2 network do not fit in "
                                        "double: they take "), said)
        self.assertIsNone(program_data.misfit(deep, FLOAT))
        self.assertIsNone(program_data.misfit(shallow, DOUBLE))
        flash, _ = program_data.layered_flash_and_ram((10, 250, 300, 2), 0, DOUBLE)
        self.assertGreaterEqual(flash, weights * 8 + (250 + 300 + 2) * 8)


class TrainedDescriptions(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        onnx_export.write(os.path.join(self.dir, "small.onnx"), NETWORK)
        csv_data.write(os.path.join(self.dir, "data.csv"), ["a", "b", "t"],
                       [(1.0, 2.0), (-0.5, 0.25), (3.0, -4.0)], [1, 0, 1])

    def generate(self, description):
        return generated(self.dir, self.out, description)

    def test_the_sources_hold_the_network_and_data_as_written(self):
        run = self.generate({"name": "small", "model": "small.onnx", "data": "data.csv",
                             "calibration": None})
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            data = f.read()
        for line in ("#define NUM_OF_FEATURES 2", "#define NUM_OF_HID_NODES 3",
                     "#define NUM_OF_EXAMPLES 3",
                     "scaling_form feature_scaling = scaling_form::divide"):
            self.assertIn(line, header)
        double = data[data.index("NN_PRECISION_DOUBLE"):data.index("NN_PRECISION_FLOAT")]
        # raw_x feature-major: feature 0 of the three examples, then feature 1.
        self.assertIn("raw_x[6] = {\n    0x1.0000000000000p+0, -0x1.0000000000000p-1, "
                      "0x1.8000000000000p+1, 0x1.0000000000000p+1,\n    "
                      "0x1.0000000000000p-2, -0x1.0000000000000p+2,\n}", double)
        # syn0 row by row, as H rows of F.
        self.assertIn("syn0[6] = {\n    0x1.8000000000000p+0, -0x1.0000000000000p-2, "
                      "0x0.0p+0, 0x1.0000000000000p+1,\n    -0x1.8000000000000p+1, "
                      "0x1.0000000000000p-3,\n}", double)
        self.assertIn("bias1 = -0x1.0000000000000p-3;", double)
        self.assertIn("raw_y[3] = {\n    1, 0, 1,\n}", data)

    def test_the_records_bytes_are_the_compilers(self):
        # sizeof at H hidden nodes: the input's scale and zero point, H weight
        # scales and H multipliers with their shifts, the output row's scale
        # and multiplier, two table scales and the printing scale, two tables.
        for hidden in (1, 3, 64):
            self.assertEqual(program.int8_record_bytes(hidden),
                             8 + 4 * hidden + 4 + 4 + 4 + 4 + 8 * hidden + 8 + 2 * 256)
        # Without the compiler, one line to say so.
        program._int8_record_layout.cache_clear()
        self.addCleanup(program._int8_record_layout.cache_clear)
        with unittest.mock.patch.object(program, "TARGET_CXX", "no-such-g++"):
            with self.assertRaisesRegex(program.LayoutError,
                                        "^no-such-g\\+\\+ cannot lay the int8 record out: "):
                program.int8_record_bytes(3)

    def test_the_int8_record_is_written_by_member_name(self):
        # The data compiles against deployed_kernels.h as it is, and fails to
        # against a copy with two of the record's floats swapped: the
        # compiler refuses the misplaced member, never swaps two scales.
        run = self.generate({"name": "small", "model": "small.onnx", "data": "data.csv",
                             "calibration": None})
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(KERNELS, "deployed_kernels.h")) as f:
            original = f.read()
        swapped, swaps = re.subn(r"(\n *float hidden_table_scale;[^\n]*)"
                                 r"(\n *float output_table_scale;[^\n]*)", r"\2\1", original)
        self.assertEqual(swaps, 1)
        copy = os.path.join(self.dir, "swapped")
        os.mkdir(copy)
        with open(os.path.join(copy, "deployed_kernels.h"), "w") as f:
            f.write(swapped)

        def compile_with(*include):
            return subprocess.run(
                [HOST_CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                 "-DNN_PRECISION_INT8",
                 *(f"-I{d}" for d in (*include, self.out, KERNELS, APP)),
                 os.path.join(self.out, "trained_network.cpp")],
                capture_output=True, text=True, timeout=120)

        as_it_is = compile_with()
        self.assertEqual(as_it_is.returncode, 0, as_it_is.stderr)
        moved = compile_with(copy)
        self.assertNotEqual(moved.returncode, 0)
        self.assertRegex(moved.stderr, "designator order for field [^ ]*output_table_scale")

    def test_what_cannot_be_built_is_refused_in_one_line(self):
        with open(os.path.join(self.dir, "bad.csv"), "w") as f:
            f.write("a,b,t\n1,2,1\n1,2,3\n")
        good = {"name": "small", "model": "small.onnx", "data": "data.csv"}
        cases = [
            ({**good, "weights": "x"}, "'weights' is not a key"),
            ({**good, "name": "Small"}, "a name is lower-case letters"),
            ({"name": "small", "model": "small.onnx"}, "names its model and its data"),
            ({**good, "model": "data.csv"}, "data.csv"),
            ({**good, "data": "bad.csv"}, "line 3, column 3"),
            ({**good, "calibration": "bad.csv"}, "line 3, column 3"),
        ]
        for description, message in cases:
            with self.subTest(description=description):
                run = self.generate(description)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(self.out), [])


    def test_a_network_of_sizes_alone_for_the_fit(self):
        sized = {"name": "fit_trained_3_2_x4", "features": 3, "hidden": 2, "examples": 4}
        run = self.generate(sized)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        for line in ("#define NUM_OF_FEATURES 3", "#define NUM_OF_HID_NODES 2",
                     "#define NUM_OF_EXAMPLES 4"):
            self.assertIn(line, header)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            first = f.read()
        # The same sizes draw the same weights and examples.
        self.assertEqual(self.generate(sized).returncode, 0)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            self.assertEqual(f.read(), first)
        for bad, message in [({**sized, "hidden": 0}, "positive integers"),
                             ({**sized, "examples": 2.5}, "positive integers"),
                             ({**sized, "hidden": True}, "positive integers"),
                             ({**sized, "hidden": []}, "positive integers"),
                             ({**sized, "hidden": [3, 0]}, "positive integers"),
                             ({**sized, "hidden": [3, True]}, "positive integers"),
                             ({**sized, "hidden": [[3]]}, "positive integers"),
                             ({**sized, "seed": 1}, "'seed' is not a key")]:
            with self.subTest(bad=bad):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                run = self.generate(bad)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(self.out), [])

    def test_a_network_of_several_hidden_layers_of_sizes_alone(self):
        # 3-4-2-1: layer 2 has 2 rows of 4 weights, the output 1 of 2; every
        # layer a Sigmoid one, so int8 has a table a layer and no LeakyRelu
        # multipliers, and no record of the F-H-1 form.
        sized = {"name": "fit_trained_3_4_2_x4", "features": 3, "hidden": [4, 2],
                 "examples": 4}
        run = self.generate(sized)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        for line in ("#define NUM_OF_FEATURES 3", "#define NUM_OF_LAYERS 3",
                     "#define NUM_OF_OUTPUTS 1", "#define WIDEST_LAYER 4",
                     "extern const weight_t syn0[12];", "extern const weight_t syn1[8];",
                     "extern const weight_t syn2[2];", "extern const sum_t bias2;"):
            self.assertIn(line, header)
        self.assertNotIn("int8_parameters", header)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            data = f.read()
        int8 = data[data.index("defined(NN_PRECISION_INT8)"):]
        self.assertEqual(int8.count("activation_kind::sigmoid"), 3)
        self.assertEqual([f"table{n}[" in int8 for n in range(4)], [True, True, True, False])
        self.assertNotIn("_negative_multipliers", int8)
        # A list of one is the F-H-1 form, drawn as ever.
        self.assertEqual(self.generate({**sized, "hidden": [4]}).returncode, 0)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            one = f.read()
        self.assertEqual(self.generate({**sized, "hidden": 4}).returncode, 0)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            self.assertEqual(f.read(), one)


def described(network=NETWORK, data=DATA):
    return program_data.TrainedDescription("small", network, data, None, model_path="m.onnx",
                                           data_path="d.csv")


def weight(row, column, value):
    """NETWORK with one hidden weight changed."""
    rows = [list(r) for r in NETWORK.hidden_weights]
    rows[row][column] = value
    return dataclasses.replace(NETWORK, hidden_weights=tuple(map(tuple, rows)))


def example(m, i, value):
    """DATA with one value changed."""
    rows = [list(e) for e in DATA.examples]
    rows[m][i] = value
    return dataclasses.replace(DATA, examples=tuple(map(tuple, rows)))


class WhatEachPrecisionHolds(unittest.TestCase):
    """Float holds everything in float; int8 its data and standardisation in
    float and each row's weight scale (largest |w| / 127); double any finite
    value. A Div by what is 0 in float (rounded, or flushed to zero below
    the smallest normal) is one by 0 there."""

    def test_values_past_floats_range_are_refused_only_where_they_cannot_be_held(self):
        past = "past float's range (±3.402823e+38)"
        cases = [
            # (the description, the precisions that refuse it, what they say)
            (described(weight(0, 1, 1e39)), ("float",),
             f"m.onnx: the hidden layer's weight 1e+39 (node 0, input 1) is {past}, in which "
             "the float build holds its weights"),
            (described(weight(2, 0, -1e40)), ("float",), "weight -1e+40 (node 2, input 0)"),
            (described(weight(1, 1, 5e40)), ("float", "int8"), None),
            (described(dataclasses.replace(NETWORK, output_weights=(1.0, -5e40, 0.75))),
             ("float", "int8"), None),
            (described(weight(1, 1, FLT_MAX)), (), None),
            # Below half an ulp past FLT_MAX a value rounds to it.
            (described(weight(1, 1, FLT_MAX * (1 + 2.0 ** -25))), (), None),
            (described(weight(1, 1, FLT_MAX * (1 + 2.0 ** -24))), ("float",), None),
            (described(dataclasses.replace(NETWORK, hidden_bias=(0.5, 1e39, 1.0))), ("float",),
             f"m.onnx: the hidden layer's bias 1e+39 (node 1) is {past}, in which the float "
             "build holds its biases"),
            (described(dataclasses.replace(NETWORK, output_bias=-1e300)), ("float",),
             "the output node's bias -1e+300 (node 0)"),
            (described(dataclasses.replace(NETWORK, offset=(-1e39, 0.0))), ("float", "int8"),
             f"m.onnx: the offset -1e+39 of input 0 is {past}, in which the {{}} build holds "
             "its offsets"),
            (described(dataclasses.replace(NETWORK, scale=(2.0, 1e39))), ("float", "int8"),
             "the scale 1e+39 of input 1"),
            (described(dataclasses.replace(NETWORK, scale=(2.0, 1e-46))), ("float", "int8"),
             "m.onnx: the Div's scale 1e-46 of input 1 is 0 in float, a division by 0 in the "
             "{} build"),
            (described(dataclasses.replace(NETWORK, scale=(FLT_MIN / 2, 4.0))),
             ("float", "int8"), "the Div's scale 5.87747e-39 of input 0 is 0 in float"),
            (described(dataclasses.replace(NETWORK, scale=(FLT_MIN, 4.0))), (), None),
            (described(dataclasses.replace(NETWORK, scale=(1e-46, 4.0), scale_divides=False)),
             (), None),
            (described(data=example(2, 0, 1e39)), ("float", "int8"),
             f"d.csv: line 4, column 1: 1e+39 is {past}, in which the {{}} build holds its "
             "data"),
            (described(data=dataclasses.replace(example(0, 1, -3.5e38), names=None)),
             ("float", "int8"), "d.csv: line 1, column 2: -3.5e+38"),
        ]
        for description, refusing, message in cases:
            for precision in program_data.BUILT:
                with self.subTest(network=description.network, data=description.data.examples,
                                  precision=precision):
                    said = program_data.unheld(description, precision)
                    if precision not in refusing:
                        self.assertIsNone(said)
                        continue
                    self.assertIsNotNone(said)
                    self.assertIn(f"the {precision} build", said)
                    if message:
                        self.assertIn(message.format(precision), said)

    def test_the_generator_writes_the_precisions_a_description_lists(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            os.mkdir(out)
            onnx_export.write(os.path.join(tmp, "m.onnx"),
                              dataclasses.replace(weight(0, 1, 1e39), precision_of_graph=DOUBLE))
            csv_data.write(os.path.join(tmp, "d.csv"), DATA.names, DATA.examples, DATA.targets)
            path = os.path.join(tmp, "description.json")

            def generate(**more):
                with open(path, "w") as f:
                    json.dump({"name": "big", "model": "m.onnx", "data": "d.csv", **more}, f)
                for name in os.listdir(out):
                    os.remove(os.path.join(out, name))
                return subprocess.run([GENERATE, path, out], capture_output=True, text=True,
                                      timeout=60, stdin=subprocess.DEVNULL)

            run = generate(precisions=["double"])
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(out, "trained_network.cpp")) as f:
                source = f.read()
            self.assertIn("#if defined(NN_PRECISION_DOUBLE)", source)
            self.assertNotIn("NN_PRECISION_FLOAT", source)
            self.assertNotIn("NN_PRECISION_INT8", source)
            self.assertIn('#else\n#error "the trained network big is not built in this '
                          'precision"\n#endif\n', source)
            # Every precision unless listed: float cannot hold the weight.
            for more, message in (({}, "is past float's range"),
                                  ({"precisions": ["int8", "float"]}, "the float build"),
                                  ({"precisions": []}, "precisions is a list"),
                                  ({"precisions": ["double", "double"]}, "precisions is a list"),
                                  ({"precisions": "double"}, "precisions is a list"),
                                  ({"precisions": ["half"]}, "precisions is a list")):
                with self.subTest(more=more):
                    run = generate(**more)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertIn(message, run.stderr)
                    self.assertEqual(os.listdir(out), [])


class Fit(unittest.TestCase):
    """The fit in each precision: the weights alone, or the examples beside
    them."""

    def test_what_does_not_fit_is_named(self):
        # 30-3000-1: 93,000 weights, 744,000 bytes in double and 93,000 in
        # int8, beside 512 KiB of flash.
        wide = program_data.generated("wide", 30, 3000, 114)
        many = program_data.generated("many", 4, 5, 40_000)
        cases = [
            (wide, "double", r"^the weights of a 30-3000-1 network do not fit in double: they "
                             r"take [0-9,]+ bytes of flash, and [0-9,]+ are left beside the "
                             r"program$"),
            (wide, "float", None),
            (wide, "int8", None),
            (many, "double", r"^40,000 examples of 4 features do not fit beside a 4-5-1 network "
                             r"in double: at most [0-9,]+ do$"),
        ]
        for description, precision, message in cases:
            with self.subTest(network=description.network.shape, precision=precision):
                said = program_data.misfit(description, precision)
                if message is None:
                    self.assertIsNone(said)
                else:
                    self.assertRegex(said, message)


def _run_prepare(args, env):
    return subprocess.run([PREPARE, *args], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL,
                          env={**{k: v for k, v in os.environ.items()
                                  if k not in ("MODEL", "DATA", "CALIBRATION")}, **env})


class Prepare(unittest.TestCase):
    """tools/prepare-model: the files held to the precision asked, the
    model's folder under the tree's build/, named by the whole digest."""

    def setUp(self):
        builds = os.path.join(SOURCE_DIR, "build")
        os.makedirs(builds, exist_ok=True)
        tmp = tempfile.TemporaryDirectory(dir=builds, prefix="prepare-test-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.build = os.path.join(self.dir, "firmware")
        self.model = os.path.join(self.dir, "small.onnx")
        self.data = os.path.join(self.dir, "data.csv")
        onnx_export.write(self.model, NETWORK)
        csv_data.write(self.data, DATA.names, DATA.examples, DATA.targets)
        self.files = {"MODEL": self.model, "DATA": self.data}

    def prepare(self, *args, **env):
        return _run_prepare(["--build", self.build, *args], env)

    def test_what_it_is_given_wrong_is_one_line_and_nothing_is_made(self):
        big = os.path.join(self.dir, "big.csv")
        csv_data.write(big, DATA.names, example(1, 1, 1e39).examples, DATA.targets)
        builds = os.path.join(SOURCE_DIR, "build")
        cases = [
            # (arguments, environment, what the one line says)
            ([], {"MODEL": self.model},
             "MODEL=file.onnx needs DATA=file.csv, and DATA needs MODEL"),
            ([], {"DATA": self.data},
             "MODEL=file.onnx needs DATA=file.csv, and DATA needs MODEL"),
            ([], {"CALIBRATION": self.data},
             "CALIBRATION=file.csv needs MODEL=file.onnx and DATA=file.csv"),
            ([], {"CALIBRATION": self.data, "DATA": self.data},
             "CALIBRATION=file.csv needs MODEL=file.onnx and DATA=file.csv"),
            (["--precision", "float"], {**self.files, "DATA": big},
             f"{big}: line 3, column 2: 1e+39 is past float's range (±3.402823e+38), in which "
             "the float build holds its data"),
            (["--precision", "int8"], {**self.files, "DATA": big},
             f"{big}: line 3, column 2: 1e+39 is past float's range (±3.402823e+38), in which "
             "the int8 build holds its data"),
            # Every precision when none is asked, as the bench builds them.
            ([], {**self.files, "DATA": big},
             f"{big}: line 3, column 2: 1e+39 is past float's range (±3.402823e+38), in which "
             "the float build holds its data"),
            (["--precision", "half"], self.files,
             "argument --precision: invalid choice: 'half' (choose from 'double', 'float', "
             "'int8')"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                run = self.prepare(*args, **env)
                self.assertEqual((run.returncode, run.stderr, run.stdout),
                                 (2, f"prepare-model: {message}\n", ""))
                self.assertFalse(os.path.exists(self.build))
        # The build folder: under the tree's build/, a folder, not empty.
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, elsewhere)
        for build, message in [
                ("", f"--build is empty; it names a firmware build folder under {builds}"),
                ("/dev/null", "--build /dev/null is not a folder"),
                (self.data, f"--build {self.data} is not a folder"),
                (f"{elsewhere}/firmware",
                 f"--build {elsewhere}/firmware is not under {builds}, where a firmware "
                 "build lies"),
                (elsewhere, f"--build {elsewhere} is not under {builds}, where a firmware "
                            "build lies"),
                (f"{self.dir}/../..", f"--build {self.dir}/../.. is not under {builds}, where "
                                      "a firmware build lies"),
                (builds, f"--build {builds} is not under {builds}, where a firmware build "
                         "lies")]:
            with self.subTest(build=build):
                run = _run_prepare(["--build", build], self.files)
                self.assertEqual((run.returncode, run.stderr, run.stdout),
                                 (2, f"prepare-model: {message}\n", ""))
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertFalse(os.path.exists(os.path.join(self.dir, "..", "models")))

    def test_the_fit_and_the_range_are_the_precision_asked(self):
        # 30-3000-1 fits int8 (and float), not double; in float and int8
        # the weight past float's range is refused, in double taken.
        wide = os.path.join(self.dir, "wide.onnx")
        onnx_export.write(wide, program_data.generated("wide", 30, 3000, 114).network)
        wide_data = os.path.join(self.dir, "wide.csv")
        generated = program_data.generated("wide", 30, 3000, 114).data
        csv_data.write(wide_data, [f"f{i}" for i in range(30)] + ["t"], generated.examples,
                       generated.targets)
        heavy = os.path.join(self.dir, "heavy.onnx")
        onnx_export.write(heavy, dataclasses.replace(weight(0, 1, 1e39),
                                                     precision_of_graph=DOUBLE))
        cases = [
            # (model, data, precision, the precisions the description lists, or the refusal)
            (wide, wide_data, "int8", ["float", "int8"]),
            (wide, wide_data, "float", ["float", "int8"]),
            (wide, wide_data, "double", "the weights of a 30-3000-1 network do not fit in "
                                        "double"),
            (wide, wide_data, None, "the weights of a 30-3000-1 network do not fit in double"),
            (heavy, self.data, "double", ["double", "int8"]),
            (heavy, self.data, "int8", ["double", "int8"]),
            (heavy, self.data, "float", "the hidden layer's weight 1e+39 (node 0, input 1)"),
        ]
        for model, data, precision, expected in cases:
            with self.subTest(model=model, precision=precision):
                run = self.prepare(*(["--precision", precision] if precision else []),
                                   MODEL=model, DATA=data)
                if isinstance(expected, str):
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertIn(expected, run.stderr)
                    continue
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                name = run.stdout.strip()
                with open(os.path.join(self.build, "models", name, "description.json")) as f:
                    self.assertEqual(json.load(f)["precisions"], expected)

    def test_some_precisions_takes_those_that_hold_and_names_the_rest_in_one_line(self):
        # 30-3000-1 fits float and int8, not double; a weight past float's
        # range holds in double and int8, not float; too many examples fit
        # in none, which is refused as it is without the option.
        wide = os.path.join(self.dir, "wide.onnx")
        generated = program_data.generated("wide", 30, 3000, 114)
        onnx_export.write(wide, generated.network)
        wide_data = os.path.join(self.dir, "wide.csv")
        csv_data.write(wide_data, [f"f{i}" for i in range(30)] + ["t"],
                       generated.data.examples, generated.data.targets)
        heavy = os.path.join(self.dir, "heavy.onnx")
        onnx_export.write(heavy, dataclasses.replace(weight(0, 1, 1e39),
                                                     precision_of_graph=DOUBLE))
        large = os.path.join(self.dir, "large.csv")
        csv_data.write(large, DATA.names, [DATA.examples[0]] * 40_000, [1] * 40_000)
        cases = [
            # (model, data, the precisions the description lists, left out, why)
            (wide, wide_data, ["float", "int8"], "double",
             "the weights of a 30-3000-1 network do not fit in double"),
            (heavy, self.data, ["double", "int8"], "float",
             "the hidden layer's weight 1e+39 (node 0, input 1)"),
            (self.model, self.data, ["double", "float", "int8"], None, None),
        ]
        for model, data, expected, left_out, why in cases:
            with self.subTest(model=model):
                run = self.prepare("--some-precisions", MODEL=model, DATA=data)
                self.assertEqual(run.returncode, 0, run.stderr)
                if left_out is None:
                    self.assertEqual(run.stderr, "")
                else:
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertTrue(run.stderr.startswith(
                        f"prepare-model: leaves out {left_out}: "), run.stderr)
                    self.assertIn(why, run.stderr)
                name = run.stdout.strip()
                with open(os.path.join(self.build, "models", name, "description.json")) as f:
                    self.assertEqual(json.load(f)["precisions"], expected)
        run = self.prepare("--some-precisions", MODEL=self.model, DATA=large)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertRegex(run.stderr, r"^prepare-model: 40,000 examples of \d+ features do not "
                                     r"fit beside a .* network in double")

    def test_a_models_folder_is_named_by_the_whole_digest(self):
        calibrations = []
        for n in range(2):
            path = os.path.join(self.dir, f"calibration{n}.csv")
            csv_data.write(path, DATA.names, example(0, 0, float(n)).examples, DATA.targets)
            calibrations.append(path)
        names = []
        for calibration in (None, *calibrations, None):
            run = self.prepare(**self.files, **({"CALIBRATION": calibration} if calibration
                                                else {}))
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            names.append(run.stdout.strip())
            self.assertRegex(names[-1], r"^model_[0-9a-f]{64}$")
        # The same files, the same name; any byte apart, another.
        self.assertEqual(names[0], names[3])
        self.assertEqual(len(set(names)), 3)
        self.assertEqual(sorted(os.listdir(os.path.join(self.build, "models"))),
                         sorted(set(names)))
        with open(os.path.join(self.build, "models", names[1], "description.json")) as f:
            self.assertEqual(json.load(f), {"name": names[1], "model": "model.onnx",
                                            "data": "data.csv",
                                            "calibration": "calibration.csv",
                                            "precisions": ["double", "float", "int8"]})


if __name__ == "__main__":
    unittest.main()
