"""The forms a user's export may take that the trained program does not
run, one table: each graph written here with onnx.helper, as torch or a
hand would write it, and refused by import-network in one line, exit 2,
that names the node (or the file's version), what it found and what to
change."""

import contextlib
import io
import os
import tempfile
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from firmware_tools.trained import onnx_import

F = 4


class Graph:
    """A graph written node by node: x of [N, F] (or the shape given), each
    step's output named as the node, its constants drawn from a seed."""

    def __init__(self, shape=("N", F), inputs=()):
        self.nodes, self.constants = [], []
        self.inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape)),
                       *(helper.make_tensor_value_info(n, TensorProto.FLOAT, ["N", F])
                         for n in inputs)]
        self.rng = np.random.default_rng(3)

    def constant(self, name, shape):
        self.constants.append(numpy_helper.from_array(
            self.rng.normal(0, 1, shape).astype(np.float32), name))
        return name

    def step(self, op, inputs, name, **attributes):
        self.nodes.append(helper.make_node(op, inputs, [name], name=name, **attributes))
        return name

    def dense(self, value, name, inputs, nodes):
        return self.step("Gemm", [value, self.constant(f"{name}.weight", (nodes, inputs)),
                                  self.constant(f"{name}.bias", (nodes,))], name, transB=1)

    def model(self, output, outputs, opset=13):
        graph = helper.make_graph(
            self.nodes, "refused", self.inputs,
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, ["N", outputs])],
            self.constants)
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def two_inputs():
    g = Graph(inputs=("mask",))
    return g.model(g.dense(g.step("Mul", ["x", "mask"], "masked"), "fc", F, 1), 1)


def a_branch():
    # A residual connection: the layer's input added back to its output.
    g = Graph()
    z = g.step("Relu", [g.dense("x", "fc1", F, F)], "relu1")
    return g.model(g.dense(g.step("Add", [z, g.dense(z, "fc2", F, F)], "residual"),
                           "fc3", F, 1), 1)


def a_convolution():
    g = Graph(shape=("N", 1, 3, 3))
    conv = g.step("Conv", ["x", g.constant("conv.weight", (2, 1, 2, 2))], "conv")
    flat = g.step("Flatten", [g.step("Relu", [conv], "conv_relu")], "flat", axis=1)
    return g.model(g.dense(flat, "fc", 8, 3), 3)


def an_activation(op, **attributes):
    def model():
        g = Graph()
        a = g.step(op, [g.dense("x", "fc1", F, 6)], "act", **attributes)
        return g.model(g.dense(a, "fc2", 6, 3), 3)
    return model


def the_output(op, outputs, **attributes):
    def model():
        g = Graph()
        a = g.step("Relu", [g.dense("x", "fc1", F, 6)], "relu1")
        return g.model(g.step(op, [g.dense(a, "fc2", 6, outputs)], "out", **attributes),
                       outputs)
    return model


def two_activations():
    g = Graph()
    a = g.step("Tanh", [g.step("Relu", [g.dense("x", "fc1", F, 6)], "relu1")], "tanh1")
    return g.model(g.dense(a, "fc2", 6, 1), 1)


def classes(count):
    def model():
        g = Graph()
        return g.model(g.dense("x", "fc", F, count), count)
    return model


def newer(what):
    def model():
        m = classes(3)()
        if what == "ir":
            m.ir_version = onnx.IR_VERSION + 1
        else:
            m.opset_import[0].version = onnx.defs.onnx_opset_version() + 1
        return m
    return model


ONNX = f"python3-onnx {onnx.__version__}"
CASES = [
    # (the graph, what follows "import-network: PATH: ")
    (two_inputs, "the graph has 2 inputs ('x', 'mask'); accepted: one"),
    (a_branch, "node 'residual' (Add): reads 'relu1', which node 'fc2' (Gemm) reads too; "
               "accepted: one path without branches"),
    (a_convolution, "node 'conv' (Conv): not accepted after the input; accepted there: Sub, "
                    "Div, Mul, Flatten or Reshape"),
    (an_activation("Elu"), "node 'act' (Elu): not accepted after layer 1's Gemm; accepted "
                           "there: Relu, Tanh, Sigmoid, LeakyRelu, Softmax, BatchNormalization, "
                           "Gemm or MatMul"),
    (an_activation("Softmax", axis=1), "node 'fc2' (Gemm): not accepted after layer 1's "
                                       "Softmax; the Softmax ends the network"),
    (an_activation("LeakyRelu", alpha=1.5), "node 'act' (LeakyRelu): alpha 1.5; accepted: "
                                            "alpha from 0 to 1"),
    (two_activations, "node 'tanh1' (Tanh): not accepted after layer 1's Relu; accepted "
                      "there: Gemm or MatMul"),
    (the_output("LogSoftmax", 3, axis=1), "node 'out' (LogSoftmax): not accepted after layer "
                                          "2's Gemm; accepted there: Relu, Tanh, Sigmoid, "
                                          "LeakyRelu, Softmax, BatchNormalization, Gemm or "
                                          "MatMul"),
    (the_output("Relu", 1), "node 'out' (Relu): a Relu on the output's one value; accepted at "
                            "the output: a Sigmoid or nothing (a logit)"),
    (the_output("Sigmoid", 3), "node 'out' (Sigmoid): a Sigmoid on the output's 3 values; "
                               "accepted at the output: a Softmax or nothing (logits)"),
    (classes(256), "node 'fc' (Gemm): gives 256 outputs; accepted: at most 255 classes"),
    (newer("ir"), f"IR version {onnx.IR_VERSION + 1} is newer than {ONNX} reads (up to "
                  f"{onnx.IR_VERSION}); export it with an older one: "
                  "torch.onnx.export(..., opset_version=13)"),
    (newer("opset"), f"opset {onnx.defs.onnx_opset_version() + 1} is newer than {ONNX} reads "
                     f"(up to {onnx.defs.onnx_opset_version()}); export it with an older one: "
                     "torch.onnx.export(..., opset_version=13)"),
]


class Refused(unittest.TestCase):
    def test_each_form_not_run_is_refused_in_one_line_naming_what_to_change(self):
        with tempfile.TemporaryDirectory() as tmp:
            for make, message in CASES:
                with self.subTest(form=make.__qualname__, message=message):
                    path = os.path.join(tmp, "net.onnx")
                    with open(path, "wb") as f:
                        f.write(make().SerializeToString())
                    err, out = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                        status = onnx_import.main([path])
                    self.assertEqual((status, err.getvalue(), out.getvalue()),
                                     (2, f"import-network: {path}: {message}\n", ""))


if __name__ == "__main__":
    unittest.main()
