"""Networks of dense layers as people export them, written here with
onnx.helper: each accepted form reads into the layers chosen and predicts
what numpy computes from the chosen numbers (a pass written in this test);
the forms around them are refused in one line naming the node, what it is
and what is accepted there; a CSV's class targets follow the outputs."""

import contextlib
import dataclasses
import io
import os
import tempfile
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from firmware_tools.trained import csv_data, onnx_import

OP = {"relu": "Relu", "tanh": "Tanh", "sigmoid": "Sigmoid", "leaky": "LeakyRelu",
      "softmax": "Softmax", "none": None}


@dataclasses.dataclass
class Dense:
    nodes: int
    activation: str = "none"   # a key of OP
    form: str = "gemm"         # "gemm", "gemm0" (B as [in, out]), "gemm-noc", "matmul",
                               # "matmul-add", "add-matmul" (the bias first)
    batch_norm: bool = False
    alpha: float = 0.2         # LeakyRelu's
    axis: int = -1             # Softmax's


@dataclasses.dataclass
class Net:
    inner: tuple               # the input's widths after N: (F,) or (d1, d2, ...)
    layers: list
    flatten: str = ""          # "", "flatten" or "reshape"
    sub_before: bool = False   # a Sub of shape inner before the flatten
    div_after: bool = False    # a Div of shape [F] after it
    extras: bool = False       # an Identity and a Dropout along the path
    element: int = TensorProto.FLOAT


def chosen(net, seed=11):
    """The numbers of net's layers, in the graph's type: [(w [nodes, inputs], b,
    (scale, shift, mean, var) or None)], and the offset and scale."""
    rng = np.random.default_rng(seed)
    dtype = np.float64 if net.element == TensorProto.DOUBLE else np.float32
    width = int(np.prod(net.inner))
    layers = []
    for d in net.layers:
        w = rng.normal(0, 1.2, (d.nodes, width)).astype(dtype)
        b = rng.normal(0, 0.5, d.nodes).astype(dtype)
        bn = tuple(a.astype(dtype) for a in (rng.uniform(0.5, 2, d.nodes), rng.normal(0, 1, d.nodes),
                                             rng.normal(0, 1, d.nodes),
                                             rng.uniform(0.2, 3, d.nodes))) if d.batch_norm else None
        layers.append((w, b, bn))
        width = d.nodes
    offset = rng.normal(0, 2, net.inner).astype(dtype)
    scale = rng.uniform(0.5, 3, int(np.prod(net.inner))).astype(dtype)
    return layers, offset, scale


def build(net, numbers, opset=13):
    layers, offset, scale = numbers
    dtype = np.float64 if net.element == TensorProto.DOUBLE else np.float32
    nodes, inits = [], []

    def const(name, values, kind=None):
        inits.append(numpy_helper.from_array(np.asarray(values, dtype=kind or dtype), name))
        return name

    def step(op, inputs, name, **attributes):
        nodes.append(helper.make_node(op, inputs, [name], name=name, **attributes))
        return name

    value = "x"
    if net.sub_before:
        value = step("Sub", [value, const("offset", offset)], "centred")
    if net.flatten == "flatten":
        value = step("Flatten", [value], "flat", axis=1)
    elif net.flatten == "reshape":
        value = step("Reshape", [value, const("shape", [-1, int(np.prod(net.inner)), ],
                                              np.int64)], "flat")
    if net.div_after:
        value = step("Div", [value, const("scale", scale)], "scaled")
    if net.extras:
        value = step("Identity", [value], "same")
    for n, (d, (w, b, bn)) in enumerate(zip(net.layers, layers)):
        p = f"l{n}"
        if d.form.startswith("gemm"):
            trans_b = 0 if d.form == "gemm0" else 1
            inputs = [value, const(f"{p}_w", w if trans_b else w.T)]
            if d.form != "gemm-noc":
                inputs.append(const(f"{p}_b", b))
            value = step("Gemm", inputs, f"{p}_gemm", transB=trans_b)
        else:
            value = step("MatMul", [value, const(f"{p}_w", w.T)], f"{p}_matmul")
            if d.form != "matmul":
                pair = [value, const(f"{p}_b", b)]
                value = step("Add", pair[::-1] if d.form == "add-matmul" else pair, f"{p}_add")
        if bn is not None:
            value = step("BatchNormalization",
                         [value, *(const(f"{p}_{k}", v) for k, v in
                                   zip(("scale", "shift", "mean", "var"), bn))],
                         f"{p}_bn", epsilon=1e-3)
        if net.extras and n == 0:
            nodes.append(helper.make_node("Dropout", [value], [f"{p}_dropped"],
                                          name=f"{p}_dropout"))
            value = f"{p}_dropped"
        op = OP[d.activation]
        if op == "LeakyRelu":
            value = step(op, [value], f"{p}_act", alpha=d.alpha)
        elif op == "Softmax":
            value = step(op, [value], f"{p}_act", axis=d.axis)
        elif op is not None:
            value = step(op, [value], f"{p}_act")
    graph = helper.make_graph(
        nodes, "layers", [helper.make_tensor_value_info("x", net.element, ["N", *net.inner])],
        [helper.make_tensor_value_info(value, net.element, ["N", net.layers[-1].nodes])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def numpy_outputs(net, numbers, x):
    """The outputs by numpy from the chosen numbers, in double: the
    BatchNormalization applied after the layer as the operator defines it."""
    layers, offset, scale = numbers
    a = np.asarray(x, dtype=np.float64)
    if net.sub_before:
        a = a - offset.astype(np.float64)
    a = a.reshape(len(a), -1)
    if net.div_after:
        a = a / scale.astype(np.float64)
    for d, (w, b, bn) in zip(net.layers, layers):
        z = a @ w.astype(np.float64).T
        if d.form not in ("gemm-noc", "matmul"):
            z = z + b.astype(np.float64)
        if bn is not None:
            s, t, m, v = (c.astype(np.float64) for c in bn)
            z = (z - m) / np.sqrt(v + np.float64(np.float32(1e-3))) * s + t
        if d.activation == "relu":
            z = np.maximum(z, 0)
        elif d.activation == "leaky":
            z = np.where(z < 0, np.float64(np.float32(d.alpha)) * z, z)
        elif d.activation == "tanh":
            z = np.tanh(z)
        elif d.activation == "sigmoid":
            z = 1 / (1 + np.exp(-z))
        elif d.activation == "softmax":
            e = np.exp(z - z.max(axis=1, keepdims=True))
            z = e / e.sum(axis=1, keepdims=True)
        a = z
    return a


def saved(tmp, model, name="m.onnx"):
    path = os.path.join(tmp, name)
    onnx.save(model, path)
    return path


ACCEPTED = {
    "relu then softmax, 3 classes": Net((4,), [Dense(6, "relu"), Dense(3, "softmax")]),
    "tanh, leaky relu, a logit; bias-free and bias-first": Net(
        (4,), [Dense(5, "tanh", "matmul"), Dense(4, "leaky", "add-matmul"),
               Dense(1, "none", "matmul-add")]),
    "logistic regression": Net((4,), [Dense(1, "sigmoid", "gemm0")]),
    "an image: Sub, Flatten, Div, logits of 3": Net(
        (2, 3), [Dense(5, "relu", "gemm-noc"), Dense(3, "none")], flatten="flatten",
        sub_before=True, div_after=True),
    "BatchNormalization, Identity and Dropout, a Reshape": Net(
        (2, 2), [Dense(6, "relu", batch_norm=True), Dense(1, "sigmoid")], flatten="reshape",
        extras=True),
    "doubles, Softmax on axis 1, four layers": Net(
        (3,), [Dense(4, "sigmoid"), Dense(4, "none", "matmul"), Dense(3, "leaky", alpha=0.0),
               Dense(2, "softmax", axis=1)], element=TensorProto.DOUBLE),
}


class Accepted(unittest.TestCase):
    def test_each_form_reads_into_its_layers_and_predicts_what_numpy_does(self):
        rng = np.random.default_rng(5)
        with tempfile.TemporaryDirectory() as tmp:
            for what, net in ACCEPTED.items():
                with self.subTest(what):
                    numbers = chosen(net)
                    read = onnx_import.load(saved(tmp, build(net, numbers)))
                    x = rng.normal(0, 2, (40, *net.inner))
                    self.assertEqual(read.widths, [int(np.prod(net.inner))]
                                     + [d.nodes for d in net.layers])
                    kinds = {"leaky": "leaky_relu"}
                    self.assertEqual([layer.activation for layer in read.layers],
                                     [kinds.get(d.activation, d.activation) for d in net.layers])
                    for d, layer, (w, b, bn) in zip(net.layers, read.layers, numbers[0]):
                        if bn is None:
                            self.assertEqual(np.array(layer.weights).tolist(),
                                             w.astype(np.float64).tolist())
                            bias = (np.zeros_like(b) if d.form in ("gemm-noc", "matmul") else b)
                            self.assertEqual(list(layer.bias), bias.astype(np.float64).tolist())
                    expected = numpy_outputs(net, numbers, x)
                    # Folding rounds the BatchNormalization's product to float once.
                    tolerance = 1e-6 if any(d.batch_norm for d in net.layers) else 1e-12
                    np.testing.assert_allclose(read.outputs_of(x.reshape(len(x), -1)), expected,
                                               rtol=tolerance, atol=tolerance)
                    if expected.shape[1] == 1:
                        edge = 0.5 if net.layers[-1].activation == "sigmoid" else 0.0
                        classes = (expected[:, 0] >= edge).astype(int)
                    else:
                        classes = np.argmax(expected, axis=1)
                    self.assertEqual(list(read.predictions(x.reshape(len(x), -1))),
                                     list(classes))
                    # Both sides of the edge among the examples, so the test can tell.
                    self.assertGreater(len(set(classes)), 1)

    def test_the_command_counts_classes_from_a_csv(self):
        # z = x for two classes: class 1 where x1 > x0; the third example ties (class 0).
        net = Net((2,), [Dense(2, "softmax")])
        numbers = ([(np.eye(2, dtype=np.float32), np.zeros(2, np.float32), None)], None, None)
        with tempfile.TemporaryDirectory() as tmp:
            path = saved(tmp, build(net, numbers))
            data = os.path.join(tmp, "d.csv")
            with open(data, "w") as f:
                f.write("a,b,class\n0,1,1\n1,0,1\n2,2,0.0\n")
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = onnx_import.main([path, "--data", data])
            self.assertEqual((status, err.getvalue()), (0, ""))
            self.assertIn("a 2-2 network in float", out.getvalue())
            self.assertIn("predicted right in double: 66.67% (2 of 3)", out.getvalue())
            with open(data, "a") as f:
                f.write("1,1,2\n")
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
                self.assertEqual(onnx_import.main([path, "--data", data]), 2)
            self.assertEqual(err.getvalue(), f"import-network: {data}: line 5, column 3: the "
                             "target '2' is not a class from 0 to 1\n")

    def test_a_hand_worked_softmax_and_the_nan_class(self):
        # z = (0, ln 3): softmax (1/4, 3/4); class 1. A NaN input gives class K.
        net = Net((2,), [Dense(2, "softmax")])
        w = np.array([[1, 0], [0, 1]], np.float32)
        numbers = ([(w, np.zeros(2, np.float32), None)], None, None)
        with tempfile.TemporaryDirectory() as tmp:
            read = onnx_import.load(saved(tmp, build(net, numbers)))
        out = read.outputs_of([[0.0, float(np.log(3.0))], [float("nan"), 0.0]])
        np.testing.assert_allclose(out[0], [0.25, 0.75], rtol=1e-15)
        self.assertEqual(list(read.predictions([[0.0, float(np.log(3.0))],
                                                [float("nan"), 0.0]])), [1, 2])

    def test_a_logit_counts_a_sum_of_0_as_1(self):
        net = Net((2,), [Dense(1, "none")])
        numbers = ([(np.array([[1, -1]], np.float32), np.zeros(1, np.float32), None)], None, None)
        with tempfile.TemporaryDirectory() as tmp:
            read = onnx_import.load(saved(tmp, build(net, numbers)))
        self.assertEqual(list(read.predictions([[1, 1], [1, 2], [2, 1]])), [1, 0, 1])
        self.assertIsNone(read.sigmoid_pair())


def edited(model, change):
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    change(copy.graph)
    return copy


def node(graph, name):
    return next(n for n in graph.node if n.name == name)


def attribute(name, **values):
    def change(graph):
        n = node(graph, name)
        kept = [a for a in n.attribute if a.name not in values]
        del n.attribute[:]
        n.attribute.extend(kept + [helper.make_attribute(k, v) for k, v in values.items()])
    return change


def then(name, op, new, **attributes):
    """Puts a node of op after the node name (whatever read it reads the new one)."""
    def change(graph):
        index = next(i for i, n in enumerate(graph.node) if n.name == name)
        old = graph.node[index].output[0]
        for n in graph.node[index + 1:]:
            for i, v in enumerate(n.input):
                if v == old:
                    n.input[i] = new
        for o in graph.output:
            if o.name == old:
                o.name = new
        graph.node.insert(index + 1, helper.make_node(op, [old], [new], name=new, **attributes))
    return change


def model_of(net, seed=11, opset=13):
    return build(net, chosen(net, seed), opset)


class Refused(unittest.TestCase):
    def test_each_form_around_the_accepted_is_refused_in_one_line(self):
        classes = Net((4,), [Dense(6, "relu"), Dense(3, "softmax")])
        image = Net((2, 3), [Dense(5, "relu"), Dense(3)], flatten="flatten")
        wide = Net((2,), [Dense(256)])
        cases = [
            (model_of(Net((4,), [Dense(6, "softmax"), Dense(3)])),
             "node 'l1_gemm' (Gemm): not accepted after layer 1's Softmax; the Softmax ends the "
             "network"),
            (model_of(Net((4,), [Dense(6), Dense(1, "softmax")])),
             "node 'l1_act' (Softmax): a Softmax on the output's one value; accepted at the "
             "output: a Sigmoid or nothing (a logit)"),
            (model_of(Net((4,), [Dense(6), Dense(1, "relu")])),
             "node 'l1_act' (Relu): a Relu on the output's one value; accepted at the output: "
             "a Sigmoid or nothing (a logit)"),
            (model_of(Net((4,), [Dense(6), Dense(3, "tanh")])),
             "node 'l1_act' (Tanh): a Tanh on the output's 3 values; accepted at the output: "
             "a Softmax or nothing (logits)"),
            (edited(model_of(classes), attribute("l1_act", axis=0)),
             "node 'l1_act' (Softmax): axis 0; accepted: axis 1 or -1, over the classes"),
            (model_of(Net((4,), [Dense(6, "leaky", alpha=1.5), Dense(1)])),
             "node 'l0_act' (LeakyRelu): alpha 1.5; accepted: alpha from 0 to 1"),
            (edited(model_of(classes), then("l0_act", "Relu", "again")),
             "node 'again' (Relu): not accepted after layer 1's Relu; accepted there: Gemm or "
             "MatMul"),
            (edited(model_of(classes), then("l0_gemm", "Neg", "negated")),
             "node 'negated' (Neg): not accepted after layer 1's Gemm; accepted there: Relu, "
             "Tanh, Sigmoid, LeakyRelu, Softmax, BatchNormalization, Gemm or MatMul"),
            (edited(model_of(image), attribute("flat", axis=2)),
             "node 'flat' (Flatten): axis 2; accepted: axis 1"),
            (edited(model_of(image), lambda g: (g.node.remove(node(g, "flat")),
                                                node(g, "l0_gemm").input.__setitem__(0, "x"))),
             "node 'l0_gemm' (Gemm): not accepted after the input; accepted there: Sub, Div, "
             "Mul, Flatten or Reshape"),
            (edited(model_of(Net((2, 3), [Dense(3)], flatten="reshape")),
                    lambda g: g.initializer[0].CopyFrom(numpy_helper.from_array(
                        np.array([3, 2], np.int64), "shape"))),
             "node 'flat' (Reshape): reshapes to [3, 2]; accepted: [N, F] or [-1, F] with F = 6"),
            (edited(model_of(Net((4,), [Dense(3, batch_norm=True), Dense(2)]), opset=15),
                    attribute("l0_bn", training_mode=1)),
             "node 'l0_bn' (BatchNormalization): training_mode 1; accepted: epsilon and "
             "momentum, as inference exports them"),
            (model_of(wide),
             "node 'l0_gemm' (Gemm): gives 256 outputs; accepted: at most 255 classes"),
        ]
        newer = model_of(classes)
        newer.opset_import[0].version = onnx.defs.onnx_opset_version() + 1
        with tempfile.TemporaryDirectory() as tmp:
            for model, message in cases:
                with self.subTest(message=message):
                    path = saved(tmp, model)
                    err, out = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                        status = onnx_import.main([path])
                    self.assertEqual((status, out.getvalue()), (2, ""))
                    self.assertTrue(err.getvalue().startswith(f"import-network: {path}: "
                                                              f"{message}"), err.getvalue())
                    self.assertEqual(err.getvalue().count("\n"), 1)
            path = saved(tmp, newer)
            with self.assertRaises(onnx_import.ModelError) as caught:
                onnx_import.load(path)
            self.assertEqual(str(caught.exception),
                             f"{path}: opset {onnx.defs.onnx_opset_version() + 1} is newer than "
                             f"python3-onnx {onnx.__version__} reads (up to "
                             f"{onnx.defs.onnx_opset_version()}); export it with an older one: "
                             "torch.onnx.export(..., opset_version=13)")


class ClassTargets(unittest.TestCase):
    def test_a_target_is_a_class_of_the_outputs(self):
        cases = [  # (outputs, the target's text, the class or the refusal)
            (3, "2", 2), (3, "2.0", 2), (3, "2e0", 2), (3, "0.0", 0), (1, "1.0", 1),
            (255, "254", 254),
            (3, "3", "the target '3' is not a class from 0 to 2"),
            (3, "-1", "the target '-1' is not a class from 0 to 2"),
            (3, "1.5", "the target '1.5' is not a class from 0 to 2"),
            (1, "2", "the target '2' is neither 0 nor 1"),
        ]
        for outputs, target, expected in cases:
            with self.subTest(outputs=outputs, target=target):
                text = f"a,b\n0.5,{target}\n"
                if isinstance(expected, int):
                    self.assertEqual(csv_data.parse(text, "d.csv", 1, outputs).targets,
                                     (expected,))
                else:
                    with self.assertRaises(csv_data.DataError) as caught:
                        csv_data.parse(text, "d.csv", 1, outputs)
                    self.assertEqual(str(caught.exception), f"d.csv: line 2, column 2: {expected}")


if __name__ == "__main__":
    unittest.main()
