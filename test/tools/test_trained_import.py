"""The ONNX importer and exporter: graphs this test writes with onnx.helper in
every accepted form read back to the weights it chose, and predict what
numpy computes from them; the PyTorch fixture predicts what torch computed;
every other form is refused before anything is built, in one line naming
the node and its operator (or the input and its shape), exit 2; what the
exporter writes imports back to the same network."""

import contextlib
import dataclasses
import io
import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from firmware_tools.trained import csv_data, onnx_export, onnx_import
from firmware_tools.trained.network import TrainedNetwork

SOURCE_DIR = os.environ["SOURCE_DIR"]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
F, H = 4, 5


def weights(seed=3, features=F, hidden=H):
    """Weights of both signs, biases, an offset and a scale, in float32."""
    rng = np.random.default_rng(seed)
    f32 = np.float32
    return dict(w0=rng.normal(0, 1.5, (hidden, features)).astype(f32),
                b0=rng.normal(0, 1, hidden).astype(f32),
                w1=rng.normal(0, 2, hidden).astype(f32), b1=f32(rng.normal()),
                offset=rng.normal(0, 3, features).astype(f32),
                scale=rng.uniform(0.5, 4, features).astype(f32))


@dataclasses.dataclass
class Graph:
    """A graph to write: which nodes, and each constant's shape and home."""
    sub: str | None = "F"         # the offset's shape: "", "F", "1F"; None: no Sub
    scale: str | None = "div F"   # "div F", "mul 1F", "mul-left ", ...; None: no scale
    hidden: str = "gemm 1"        # "gemm 0", "gemm 1", "matmul", "matmul-left", "gemm-noc"
    output: str = "gemm 1"
    bias: str = "H"               # a Gemm's C or an Add's bias: "H" or "1H"
    nodes: bool = False           # constants as Constant nodes rather than initializers
    batch: object = "N"
    element: int = TensorProto.FLOAT


def build(w, graph):
    """The ModelProto of graph with the weights w, written here, apart from
    the exporter."""
    dtype = np.float64 if graph.element == TensorProto.DOUBLE else np.float32
    features = w["w0"].shape[1]
    nodes, inits = [], []

    def const(name, values):
        tensor = numpy_helper.from_array(np.asarray(values, dtype=dtype), name)
        if graph.nodes:
            nodes.append(helper.make_node("Constant", [], [name], value=tensor))
        else:
            inits.append(tensor)
        return name

    def shaped(values, form):
        values = np.asarray(values)
        return {"": values[0], "F": values, "1F": values[None, :], "H": values,
                "1H": values[None, :]}[form]

    def layer(kind, prefix, value, wt, b):
        out = f"{prefix}_z"
        bias = shaped(b, graph.bias)
        if kind.startswith("gemm"):
            trans_b = int(kind[-1]) if kind[-1] in "01" else 1
            inputs = [value, const(f"{prefix}_w", wt if trans_b else wt.T)]
            if kind != "gemm-noc":
                inputs.append(const(f"{prefix}_b", bias))
            nodes.append(helper.make_node("Gemm", inputs, [out], name=f"{prefix}", transB=trans_b))
        else:
            product = f"{prefix}_p"
            nodes.append(helper.make_node("MatMul", [value, const(f"{prefix}_w", wt.T)], [product],
                                          name=f"{prefix}"))
            operands = [product, const(f"{prefix}_b", bias)]
            nodes.append(helper.make_node("Add", operands[::-1] if kind == "matmul-left"
                                          else operands, [out], name=f"{prefix}_add"))
        nodes.append(helper.make_node("Sigmoid", [out], [f"{prefix}_a"], name=f"{prefix}_act"))
        return f"{prefix}_a"

    value = "x"
    if graph.sub is not None:
        offset = const("offset", shaped(w["offset"], graph.sub))
        nodes.append(helper.make_node("Sub", [value, offset],
                                      ["centred"], name="sub"))
        value = "centred"
    if graph.scale is not None:
        op, form = graph.scale.split(" ")
        if op == "div":
            s = const("scale", shaped(w["scale"], form))
            nodes.append(helper.make_node("Div", [value, s], ["scaled"], name="div"))
        else:
            s = const("scale", shaped(1 / w["scale"].astype(dtype), form))
            inputs = [s, value] if op == "mul-left" else [value, s]
            nodes.append(helper.make_node("Mul", inputs, ["scaled"], name="mul"))
        value = "scaled"
    value = layer(graph.hidden, "hidden", value, w["w0"], w["b0"])
    value = layer(graph.output, "out", value, w["w1"][None, :], [w["b1"]])
    onnx_graph = helper.make_graph(nodes, "test", [
        helper.make_tensor_value_info("x", graph.element, [graph.batch, features])],
        [helper.make_tensor_value_info(value, graph.element, [graph.batch, 1])], inits)
    return helper.make_model(onnx_graph, opset_imports=[helper.make_opsetid("", 13)])


def numpy_yhat(w, x, graph):
    """yhat by numpy from the weights the test chose, in double."""
    x = np.asarray(x, dtype=np.float64)
    dtype = np.float64 if graph.element == TensorProto.DOUBLE else np.float32
    # A constant of shape [] is the first of the values chosen.
    if graph.sub is not None:
        x = x - w["offset"].astype(np.float64)[0 if graph.sub == "" else slice(None)]
    if graph.scale is not None:
        op, form = graph.scale.split(" ")
        pick = 0 if form == "" else slice(None)
        if op == "div":
            x = x / w["scale"].astype(np.float64)[pick]
        else:
            x = x * (1 / w["scale"].astype(dtype)).astype(np.float64)[pick]
    b0 = 0.0 if graph.hidden == "gemm-noc" else w["b0"].astype(np.float64)
    b1 = 0.0 if graph.output == "gemm-noc" else float(w["b1"])
    a1 = 1 / (1 + np.exp(-(x @ w["w0"].astype(np.float64).T + b0)))
    return 1 / (1 + np.exp(-(a1 @ w["w1"].astype(np.float64) + b1)))


def saved(tmp, model, name="m.onnx"):
    path = os.path.join(tmp, name)
    onnx.save(model, path)
    return path


class Accepted(unittest.TestCase):
    EXAMPLES = np.random.default_rng(7).normal(0, 4, (16, F))

    def test_every_form_reads_back_to_the_weights_chosen(self):
        graphs = [
            Graph(),
            Graph(hidden="gemm 0", output="gemm 0", bias="1H", sub="1F", scale="mul ", nodes=True,
                 batch=1),
            Graph(hidden="matmul", output="matmul-left", sub=None, scale=None,
                 element=TensorProto.DOUBLE),
            Graph(hidden="matmul-left", output="matmul", sub="", scale="div 1F", nodes=True),
            Graph(hidden="gemm-noc", output="gemm-noc", sub=None, scale="mul-left F"),
            Graph(hidden="matmul", output="gemm 1", scale="div ", batch=7,
                 element=TensorProto.DOUBLE),
        ]
        w = weights()
        with tempfile.TemporaryDirectory() as tmp:
            for graph in graphs:
                with self.subTest(graph=graph):
                    double = graph.element == TensorProto.DOUBLE
                    net = onnx_import.load(saved(tmp, build(w, graph))).sigmoid_pair()
                    as_read = lambda a: [float(v) for v in np.asarray(a).reshape(-1)]
                    self.assertEqual((net.features, net.hidden, net.name), (F, H, "m.onnx"))
                    self.assertEqual(net.precision_of_graph, "double" if double else "float")
                    self.assertEqual([list(r) for r in net.hidden_weights],
                                     [as_read(r) for r in w["w0"]])
                    self.assertEqual(list(net.output_weights), as_read(w["w1"]))
                    if graph.hidden == "gemm-noc":
                        self.assertEqual(net.hidden_bias, (0.0,) * H)
                        self.assertEqual(net.output_bias, 0.0)
                    else:
                        self.assertEqual(list(net.hidden_bias), as_read(w["b0"]))
                        self.assertEqual(net.output_bias, float(w["b1"]))
                    offset = {None: None, "": [float(w["offset"][0])] * F}.get(
                        graph.sub, as_read(w["offset"]))
                    self.assertEqual(None if net.offset is None else list(net.offset), offset)
                    if graph.scale is None:
                        self.assertIsNone(net.scale)
                    else:
                        divides = graph.scale.startswith("div")
                        self.assertEqual(net.scale_divides, divides)
                        kept = w["scale"] if divides else 1 / w["scale"].astype(
                            np.float64 if double else np.float32)
                        if graph.scale.endswith(" "):
                            kept = np.full(F, kept[0])
                        self.assertEqual(list(net.scale), as_read(kept))
                    np.testing.assert_allclose(net.predict_proba(self.EXAMPLES),
                                               numpy_yhat(w, self.EXAMPLES, graph),
                                               rtol=1e-13, atol=0)

    def test_constants_listed_as_inputs_or_held_as_plain_floats(self):
        w = weights()
        base = build(w, Graph())

        def listed(graph):
            # As torch writes with keep_initializers_as_inputs=True: inputs with a value.
            graph.input.extend(helper.make_tensor_value_info(t.name, t.data_type, t.dims)
                               for t in graph.initializer)

        def plain(graph):
            kept = [t for t in graph.initializer if t.name not in ("offset", "scale")]
            del graph.initializer[:]
            graph.initializer.extend(kept)
            graph.node.insert(0, helper.make_node("Constant", [], ["offset"],
                                                  value_floats=[0.1, -1.0, 2.0, 0.25]))
            graph.node.insert(0, helper.make_node("Constant", [], ["scale"], value_float=4.0))

        with tempfile.TemporaryDirectory() as tmp:
            as_built = onnx_import.load(saved(tmp, base))
            self.assertEqual(onnx_import.load(saved(tmp, edited(base, listed))), as_built)
            net = onnx_import.load(saved(tmp, edited(base, plain)))
        net, as_built = net.sigmoid_pair(), as_built.sigmoid_pair()
        # value_floats are float32: 0.1 is the float32 nearest it.
        self.assertEqual((net.offset, net.scale),
                         ((float(np.float32(0.1)), -1.0, 2.0, 0.25), (4.0,) * F))
        self.assertEqual(net.hidden_weights, as_built.hidden_weights)

    def test_a_hand_worked_network(self):
        # x = (3, 5) less (1, 1), over (2, 4): (1, 1). z1 = (1 - 1, 0.5 + 0.5 - 1) = (0, 0),
        # so a1 = (0.5, 0.5) and z2 = 1 + 2 * 0.5 - 4 * 0.5 = 0: yhat 0.5, predicted 1.
        # x = (1, 1) standardises to (0, 0): z1 = (0, -1), z2 = 2 - 4 sigmoid(-1) = 0.92, so 1.
        # x = (21, 41) standardises to (10, 10): z1 = (0, 9), z2 = 2 - 4 sigmoid(9) < 0, so 0.
        w = dict(w0=np.array([[1, -1], [0.5, 0.5]], np.float32), b0=np.array([0, -1], np.float32),
                 w1=np.array([2, -4], np.float32), b1=np.float32(1),
                 offset=np.array([1, 1], np.float32), scale=np.array([2, 4], np.float32))
        with tempfile.TemporaryDirectory() as tmp:
            net = onnx_import.load(saved(tmp, build(w, Graph())))
        s = 1 / (1 + math.exp(1))
        yhat = net.predict_proba([[3, 5], [1, 1]])
        self.assertEqual(yhat[0], 0.5)
        self.assertEqual(yhat[1], 1 / (1 + math.exp(-(2 - 4 * s))))
        self.assertEqual(list(net.predictions([[3, 5], [1, 1], [21, 41]])), [1, 1, 0])

    def test_the_pytorch_fixture(self):
        model = os.path.join(FIXTURES, "torch_linear_sigmoid.onnx")
        net = onnx_import.load(model)
        data = csv_data.read(os.path.join(FIXTURES, "torch_linear_sigmoid.csv"), net.features)
        with open(os.path.join(FIXTURES, "torch_linear_sigmoid-yhat.txt")) as f:
            torch_yhat = [float(line) for line in f]
        self.assertEqual((net.shape, net.offset, net.scale, net.precision_of_graph),
                         ("4-5-1", None, None, "float"))
        np.testing.assert_allclose(net.predict_proba(data.examples), torch_yhat, rtol=1e-12)
        right = sum((y >= 0.5) == bool(t) for y, t in zip(torch_yhat, data.targets))
        self.assertEqual(net.correct(data.examples, data.targets), right)
        # Through the command, as a user runs it.
        run = subprocess.run([os.path.join(SOURCE_DIR, "tools", "import-network"), model, "--data",
                              os.path.join(FIXTURES, "torch_linear_sigmoid.csv")],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn(f"predicted right in double: {100 * right / 6:.2f}% ({right} of 6)",
                      run.stdout)


def edited(model, change):
    """A copy of model with change(graph) applied."""
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    change(copy.graph)
    return copy


def node(graph, name):
    return next(n for n in graph.node if n.name == name)


def set_attribute(graph, name, **attributes):
    n = node(graph, name)
    for key, value in attributes.items():
        kept = [a for a in n.attribute if a.name != key]
        del n.attribute[:]
        n.attribute.extend(kept + [helper.make_attribute(key, value)])


def replace_op(graph, name, op):
    node(graph, name).op_type = op


def insert_after(graph, name, new):
    """Puts the node new after the node name, and whatever read name's
    output reads new's."""
    index = next(i for i, n in enumerate(graph.node) if n.name == name)
    old = graph.node[index].output[0]
    for n in graph.node[index + 1:]:
        for i, v in enumerate(n.input):
            if v == old:
                n.input[i] = new.output[0]
    for o in graph.output:
        if o.name == old:
            o.name = new.output[0]
    new.input[0] = old
    graph.node.insert(index + 1, new)


def set_initializer(graph, name, values):
    kept = [t for t in graph.initializer if t.name != name]
    del graph.initializer[:]
    graph.initializer.extend(kept + [numpy_helper.from_array(np.asarray(values), name)])


def set_input_shape(graph, dims, element=TensorProto.FLOAT):
    graph.input[0].CopyFrom(helper.make_tensor_value_info("x", element, dims))


def initializer(graph, name):
    return next(t for t in graph.initializer if t.name == name)


def set_dims(graph, name, dims):
    tensor = initializer(graph, name)
    del tensor.dims[:]
    tensor.dims.extend(dims)


def resized_raw(graph, name, change):
    tensor = initializer(graph, name)
    tensor.raw_data = change(tensor.raw_data)


def as_listed_values(graph, name, count):
    """The tensor's values kept in float_data or double_data rather than as
    raw bytes, count of them (its dims unchanged)."""
    tensor = initializer(graph, name)
    values = numpy_helper.to_array(tensor).ravel().tolist()
    values = (values * 2)[:count]
    tensor.ClearField("raw_data")
    listed = tensor.double_data if tensor.data_type == TensorProto.DOUBLE else tensor.float_data
    listed.extend(values)


def no_hidden_nodes(graph):
    set_initializer(graph, "hidden_w", np.ones((0, F), np.float32))
    set_initializer(graph, "hidden_b", np.ones(0, np.float32))
    set_initializer(graph, "out_w", np.ones((1, 0), np.float32))


def external_in_a_subgraph(location):
    """An If node whose branch holds a tensor kept in the file location."""
    def change(graph):
        def branch(name):
            tensor = numpy_helper.from_array(np.ones(1, np.float32), "kept")
            if name == "then":
                tensor.ClearField("raw_data")
                tensor.data_location = TensorProto.EXTERNAL
                entry = tensor.external_data.add()
                entry.key, entry.value = "location", location
            return helper.make_graph([helper.make_node("Identity", ["kept"], [f"{name}_out"])],
                                     name, [], [helper.make_tensor_value_info(
                                         f"{name}_out", TensorProto.FLOAT, [1])], [tensor])

        graph.initializer.append(numpy_helper.from_array(np.array(True), "condition"))
        graph.node.append(helper.make_node("If", ["condition"], ["chosen"], name="branch",
                                           then_branch=branch("then"),
                                           else_branch=branch("else")))
    return change


def second_hidden_layer(graph):
    set_initializer(graph, "out_w", np.ones((3, H), np.float32))
    set_initializer(graph, "out_b", np.ones(3, np.float32))
    graph.node.extend([
        helper.make_node("Gemm", ["out_a", "w3", "b3"], ["z3"], name="third", transB=1),
        helper.make_node("Sigmoid", ["z3"], ["yhat3"], name="third_act")])
    set_initializer(graph, "w3", np.ones((1, 3), np.float32))
    set_initializer(graph, "b3", np.ones(1, np.float32))
    graph.output[0].name = "yhat3"


def two_outputs(graph):
    graph.output.append(helper.make_tensor_value_info("hidden_a", TensorProto.FLOAT, ["N", H]))


def two_inputs(graph):
    graph.input.append(helper.make_tensor_value_info("x2", TensorProto.FLOAT, ["N", F]))


def weight_from_a_node(graph):
    graph.node.insert(0, helper.make_node("Identity", ["hidden_w"], ["hidden_w_copy"], name="copy"))
    node(graph, "hidden").input[1] = "hidden_w_copy"


def weight_from_an_input(graph):
    graph.input.append(helper.make_tensor_value_info("hidden_w", TensorProto.FLOAT, [H, F]))
    kept = [t for t in graph.initializer if t.name != "hidden_w"]
    del graph.initializer[:]
    graph.initializer.extend(kept)


def a_branch(graph):
    graph.node.append(helper.make_node("Relu", ["centred"], ["side"], name="side"))


def off_the_path(graph):
    graph.node.append(helper.make_node("Neg", ["offset"], ["negated"], name="stray"))


def output_is_the_hidden_layer(graph):
    graph.output[0].CopyFrom(helper.make_tensor_value_info("hidden_a", TensorProto.FLOAT, ["N", H]))


def layer_after_output(graph):
    graph.node.append(helper.make_node("Gemm", ["out_a", "w3", "b3"], ["z3"], name="extra"))
    set_initializer(graph, "w3", np.ones((1, 1), np.float32))
    set_initializer(graph, "b3", np.ones(1, np.float32))
    graph.output[0].name = "z3"


def no_output_sigmoid(graph):
    graph.node.remove(node(graph, "out_act"))
    graph.output[0].name = "out_z"


def sub_reversed(graph):
    n = node(graph, "sub")
    n.input[0], n.input[1] = n.input[1], n.input[0]


def hidden_only(graph):
    for name in ("out", "out_act"):
        graph.node.remove(node(graph, name))
    graph.output[0].name = "hidden_a"


class Refused(unittest.TestCase):
    def test_each_other_form_is_refused_in_one_line(self):
        base = build(weights(), Graph())
        matmul = build(weights(), Graph(hidden="matmul"))
        double = build(weights(), Graph(element=TensorProto.DOUBLE))
        cases = [
            # (the graph, what follows "import-network: PATH: ")
            (edited(base, lambda g: replace_op(g, "out_act", "Tanh")),
             "node 'out_act' (Tanh): a Tanh on the output's one value; accepted at the "
             "output: a Sigmoid or nothing (a logit)"),
            (edited(base, lambda g: insert_after(g, "hidden_act", helper.make_node(
                "Relu", [""], ["relu"], name="relu"))),
             "node 'relu' (Relu): not accepted after layer 1's Sigmoid; "
             "accepted there: Gemm or MatMul"),
            (edited(base, lambda g: insert_after(g, "sub", helper.make_node(
                "Abs", [""], ["abs"], name="abs"))),
             "node 'abs' (Abs): not accepted after the Sub; accepted there: Div, Mul, Flatten, "
             "Reshape, Gemm or MatMul"),
            (edited(matmul, lambda g: replace_op(g, "hidden_add", "Sub")),
             "node 'hidden_add' (Sub): not accepted after layer 1's MatMul; accepted there: "
             "Add, Relu, Tanh, Sigmoid, LeakyRelu, Softmax, BatchNormalization, Gemm or MatMul"),
            (edited(base, hidden_only),
             "node 'hidden_act' (Sigmoid): a Sigmoid on the output's 5 values; accepted at the "
             "output: a Softmax or nothing (logits)"),
            (edited(base, two_outputs), "the graph has 2 outputs ('out_a', 'hidden_a'); "
             "accepted: one"),
            (edited(base, two_inputs), "the graph has 2 inputs ('x', 'x2'); accepted: one"),
            (edited(base, weight_from_an_input),
             "the graph has 2 inputs ('x', 'hidden_w'); accepted: one"),
            (edited(base, weight_from_a_node),
             "node 'hidden' (Gemm): its weight 'hidden_w_copy' is not a constant; it comes "
             "from node 'copy' (Identity)"),
            (edited(base, a_branch),
             "node 'side' (Relu): reads 'centred', which node 'div' (Div) reads too; "
             "accepted: one path without branches"),
            (edited(base, off_the_path),
             "node 'stray' (Neg): not on the path from the input to the output"),
            (edited(base, output_is_the_hidden_layer),
             "the graph's output is 'hidden_a', not the last layer's 'out_a'"),
            (edited(base, lambda g: set_attribute(g, "hidden", alpha=2.0)),
             "node 'hidden' (Gemm): alpha 2; accepted: alpha 1"),
            (edited(base, lambda g: set_attribute(g, "out", beta=0.5)),
             "node 'out' (Gemm): beta 0.5; accepted: beta 1"),
            (edited(base, lambda g: set_attribute(g, "hidden", transA=1)),
             "node 'hidden' (Gemm): transA 1; accepted: transA 0"),
            (edited(base, lambda g: set_initializer(g, "hidden_b", np.ones((H, 1), np.float32))),
             "node 'hidden' (Gemm): its bias 'hidden_b' has shape [5, 1]; accepted: [5] or [1, 5]"),
            (edited(base, lambda g: set_initializer(g, "hidden_b", np.float32(1))),
             "node 'hidden' (Gemm): its bias 'hidden_b' has shape []; accepted: [5] or [1, 5]"),
            (edited(matmul, lambda g: set_initializer(g, "hidden_b", np.ones(H + 1, np.float32))),
             "node 'hidden_add' (Add): its bias 'hidden_b' has shape [6]; accepted: [5] or [1, 5]"),
            (edited(base, lambda g: set_initializer(g, "scale", np.ones((2, F), np.float32))),
             "node 'div' (Div): its constant 'scale' has shape [2, 4]; accepted: [], [F] or "
             "[1, F] with F = 4"),
            (edited(base, lambda g: set_initializer(g, "offset", np.ones(F + 1, np.float32))),
             "node 'sub' (Sub): its constant 'offset' has shape [5]; accepted: [], [F] or "
             "[1, F] with F = 4"),
            (edited(base, sub_reversed),
             "node 'sub' (Sub): takes 'x' second; accepted: Sub('x', a constant)"),
            (edited(base, lambda g: set_initializer(g, "hidden_w", np.ones((H, F + 1),
                                                                          np.float32))),
             "node 'hidden' (Gemm): its weight 'hidden_w' has shape [5, 5], which is not "
             "[nodes, inputs] for the 4 values before it"),
            (edited(matmul, lambda g: set_initializer(g, "hidden_w", np.ones((H, F), np.float32))),
             "node 'hidden' (MatMul): its weight 'hidden_w' has shape [5, 4], which is not "
             "[inputs, nodes] for the 4 values before it"),
            (edited(base, lambda g: set_initializer(g, "out_w", np.ones((1, H - 1), np.float32))),
             "node 'out' (Gemm): its weight 'out_w' has shape [1, 4], which is not "
             "[nodes, inputs] for the 5 values before it"),
            (edited(base, lambda g: set_initializer(g, "out_w", np.ones(H, np.float32))),
             "node 'out' (Gemm): its weight 'out_w' has shape [5], which is not "
             "[nodes, inputs] for the 5 values before it"),
            (edited(base, lambda g: set_initializer(g, "hidden_w", np.full((H, F), np.nan,
                                                                          np.float32))),
             "node 'hidden' (Gemm): its weight 'hidden_w' holds nan at [0, 0]; accepted: "
             "finite values"),
            (edited(base, lambda g: set_initializer(g, "offset", np.ones(F, np.float64))),
             "node 'sub' (Sub): its constant 'offset' is DOUBLE, not FLOAT as the input"),
            (edited(base, lambda g: (replace_op(g, "out_act", "Tanh"),
                                     setattr(node(g, "out_act"), "name", ""))),
             "node #5 (Tanh): a Tanh on the output's one value; accepted at the output: a "
             "Sigmoid or nothing (a logit)"),
            (edited(base, lambda g: set_initializer(g, "offset", np.ones(F, np.int64))),
             "node 'sub' (Sub): its constant 'offset' is INT64, not FLOAT as the input"),
            (edited(base, lambda g: set_input_shape(g, ["N", F, 2])),
             "node 'sub' (Sub): its constant 'offset' has shape [4]; accepted: [], [d1, d2] or "
             "[1, d1, d2] with [d1, d2] = [4, 2]"),
            (edited(base, lambda g: set_input_shape(g, [F])),
             "input 'x' has shape [4]; accepted: [N, F] or [1, F], or [N, d1, d2, ...] before a "
             "Flatten"),
            (edited(base, lambda g: set_input_shape(g, ["N", "M"])),
             "input 'x' has shape [N, M]: a width is the name 'M', not a number; accepted: "
             "[N, F] or [1, F], or [N, d1, d2, ...] before a Flatten, each width a number"),
            (edited(base, lambda g: set_input_shape(g, ["N", None])),
             "input 'x' has shape [N, ?]: a width is unknown, not a number; accepted: "
             "[N, F] or [1, F], or [N, d1, d2, ...] before a Flatten, each width a number"),
            (edited(base, lambda g: set_input_shape(g, ["N", 0])),
             "input 'x' has shape [N, 0]: a width of 0 features; accepted: [N, F] or [1, F], "
             "or [N, d1, d2, ...] before a Flatten, each width at least 1"),
            # Tensors whose data disagree with their dims.
            (edited(base, lambda g: resized_raw(g, "hidden_w", lambda b: b[:-4])),
             "node 'hidden' (Gemm): its weight 'hidden_w' has the dims [5, 4], 20 values, "
             "but holds 19"),
            (edited(base, lambda g: resized_raw(g, "hidden_w", lambda b: b + bytes(4))),
             "node 'hidden' (Gemm): its weight 'hidden_w' has the dims [5, 4], 20 values, "
             "but holds 21"),
            (edited(base, lambda g: resized_raw(g, "offset", lambda b: b[:-1])),
             "node 'sub' (Sub): its constant 'offset' holds 15 bytes of raw data, which is no "
             "whole number of 4-byte values"),
            (edited(base, lambda g: as_listed_values(g, "hidden_w", H * F - 1)),
             "node 'hidden' (Gemm): its weight 'hidden_w' has the dims [5, 4], 20 values, "
             "but holds 19"),
            (edited(double, lambda g: as_listed_values(g, "out_b", 2)),
             "node 'out' (Gemm): its bias 'out_b' has the dims [1], 1 value, but holds 2"),
            (edited(base, lambda g: set_dims(g, "hidden_w", [2**31, F])),
             "node 'hidden' (Gemm): its weight 'hidden_w' has the dims [2147483648, 4], "
             "8,589,934,592 values, but holds 20"),
            (edited(base, lambda g: set_dims(g, "hidden_w", [-1, F])),
             "node 'hidden' (Gemm): its weight 'hidden_w' has the dims [-1, 4]; a dim is a "
             "count, 0 or more"),
            (edited(base, lambda g: set_dims(g, "scale", [-F])),
             "node 'div' (Div): its constant 'scale' has the dims [-4]; a dim is a count, 0 or "
             "more"),
            (edited(base, no_hidden_nodes),
             "node 'hidden' (Gemm): gives no values, a layer of 0 nodes; accepted: at least one"),
            (edited(matmul, lambda g: (set_initializer(g, "hidden_w", np.ones((F, 0), np.float32)),
                                       set_initializer(g, "hidden_b", np.ones(0, np.float32)))),
             "node 'hidden' (MatMul): gives no values, a layer of 0 nodes; accepted: at least "
             "one"),
            (edited(base, lambda g: set_initializer(g, "scale", np.float32([1, 2, 0, 4]))),
             "node 'div' (Div): its constant 'scale' holds 0 at [2]; a Div by 0 gives no number "
             "(take a spread of 0 as 1)"),
            (edited(base, lambda g: set_initializer(g, "scale", np.float32(-0.0))),
             "node 'div' (Div): its constant 'scale' holds 0 at []; a Div by 0 gives no number "
             "(take a spread of 0 as 1)"),
            (edited(base, lambda g: set_input_shape(g, ["N", F], TensorProto.INT64)),
             "input 'x' is INT64; accepted: FLOAT or DOUBLE"),
            (edited(base, lambda g: set_input_shape(g, ["N", F], TensorProto.FLOAT16)),
             "input 'x' is FLOAT16; accepted: FLOAT or DOUBLE"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for model, message in cases:
                with self.subTest(message=message):
                    path = saved(tmp, model)
                    err, out = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                        status = onnx_import.main([path])
                    self.assertEqual((status, err.getvalue(), out.getvalue()),
                                     (2, f"import-network: {path}: {message}\n", ""))

    def test_files_that_are_no_model_we_read(self):
        base = build(weights(), Graph())
        newer = onnx.ModelProto()
        newer.CopyFrom(base)
        newer.ir_version = onnx.IR_VERSION + 1
        undefined = edited(base, lambda g: node(g, "hidden_act").input.__setitem__(0, "nowhere"))
        with tempfile.TemporaryDirectory() as tmp:
            text = os.path.join(tmp, "text.onnx")
            with open(text, "w") as f:
                f.write("x,y\n1,0\n")
            external = saved(tmp, base, "external.onnx")
            onnx.save(base, external, save_as_external_data=True, all_tensors_to_one_file=True,
                      location="weights.bin", size_threshold=0)
            cases = [
                (text, f"{text} is no ONNX model"),
                (tmp, f"{tmp} is a folder, not a model"),
                (os.path.join(tmp, "none.onnx"), f"no model {os.path.join(tmp, 'none.onnx')}"),
                (saved(tmp, newer, "newer.onnx"),
                 f"{tmp}/newer.onnx: IR version {onnx.IR_VERSION + 1} is newer than python3-onnx "
                 f"{onnx.__version__} reads (up to {onnx.IR_VERSION}); export it with an "
                 "older one: torch.onnx.export(..., opset_version=13)"),
                (external, f"{external}: initializer 'offset' keeps its values in another file; "
                 "they must be in the model"),
            ]
            # In a subgraph too, refused the same whether the file named is
            # there or not: the refusal tells nothing of the file system.
            for n, location in enumerate(("weights.bin", "no-such.bin", "/etc/hostname")):
                path = saved(tmp, edited(base, external_in_a_subgraph(location)), f"sub{n}.onnx")
                cases.append((path, f"{path}: initializer 'kept' in a subgraph of node 'branch' "
                                    "(If) keeps its values in another file; they must be in "
                                    "the model"))
            for path, message in cases:
                with self.subTest(path=path):
                    with self.assertRaises(onnx_import.ModelError) as caught:
                        onnx_import.load(path)
                    self.assertEqual(str(caught.exception), message)
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(onnx_import.main([text]), 2)
            self.assertEqual(err.getvalue(), f"import-network: {text} is no ONNX model\n")
            # The checker's own words follow its name, on one line.
            with self.assertRaises(onnx_import.ModelError) as caught:
                onnx_import.load(saved(tmp, undefined, "undefined.onnx"))
            message = str(caught.exception)
            self.assertTrue(message.startswith(f"{tmp}/undefined.onnx: the ONNX checker refuses "
                                               "it: "), message)
            self.assertNotIn("\n", message)
            self.assertIn("nowhere", message)


class Exported(unittest.TestCase):
    NETWORK = TrainedNetwork(
        features=3, hidden=2, offset=(0.1, -2.5, 3.0), scale=(1.5, 0.25, 2.0), scale_divides=True,
        hidden_weights=((0.5, -1.25, 2.0), (-3.0, 0.75, 0.1)), hidden_bias=(0.2, -0.3),
        output_weights=(1.5, -2.0), output_bias=0.3, precision_of_graph="float", name="e.onnx")

    def test_each_form_imports_back_to_the_network(self):
        forms = [onnx_export.Form(), onnx_export.Form(trans_b=0),
                 onnx_export.Form(layers="matmul"), onnx_export.Form(layers="matmul", bias_first=True),
                 onnx_export.Form(constants="node", batch=1)]
        networks = [self.NETWORK.rounded_to_float(),
                    dataclasses.replace(self.NETWORK, scale_divides=False).rounded_to_float(),
                    dataclasses.replace(self.NETWORK, offset=None, scale=None).rounded_to_float(),
                    dataclasses.replace(self.NETWORK, precision_of_graph="double")]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "e.onnx")
            for net in networks:
                for form in forms:
                    with self.subTest(network=net, form=form):
                        onnx_export.write(path, net, form)
                        self.assertEqual(onnx_import.load(path), net.layered())
                        graph = onnx.load(path).graph
                        ops = [n.op_type for n in graph.node if n.op_type != "Constant"]
                        layer = ["Gemm"] if form.layers == "gemm" else ["MatMul", "Add"]
                        self.assertEqual(ops[-2 * len(layer) - 2:],
                                         [*layer, "Sigmoid", *layer, "Sigmoid"])
                        self.assertEqual(len(graph.initializer) == 0, form.constants == "node")
                        dims = graph.input[0].type.tensor_type.shape.dim
                        self.assertEqual(dims[0].dim_value or dims[0].dim_param, form.batch)
                        for n in graph.node:
                            if n.op_type == "Gemm":
                                attributes = {a.name: a.i for a in n.attribute}
                                self.assertEqual(attributes["transB"], form.trans_b)
                            if n.op_type == "Add":
                                self.assertEqual(n.input[0].endswith("_bias"), form.bias_first)

    def test_make_trains_form_and_float32_rounding(self):
        model = onnx_export.model(self.NETWORK)
        self.assertEqual([n.op_type for n in model.graph.node],
                         ["Sub", "Div", "Gemm", "Sigmoid", "Gemm", "Sigmoid"])
        self.assertEqual({t.data_type for t in model.graph.initializer}, {TensorProto.FLOAT})
        gemm = model.graph.node[2]
        self.assertEqual({a.name: helper.get_attribute_value(a) for a in gemm.attribute},
                         {"alpha": 1.0, "beta": 1.0, "transB": 1})
        b = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}[gemm.input[1]]
        np.testing.assert_array_equal(b, np.float32([[0.5, -1.25, 2.0], [-3.0, 0.75, 0.1]]))
        # 0.1 is no float32: the file holds the nearest one.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "e.onnx")
            onnx_export.write(path, self.NETWORK)
            back = onnx_import.load(path)
        self.assertEqual(back.offset[0], float(np.float32(0.1)))
        self.assertNotEqual(back.offset[0], 0.1)


if __name__ == "__main__":
    unittest.main()
