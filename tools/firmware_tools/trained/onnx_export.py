"""TrainedNetwork to ONNX, built with onnx.helper, in the forms the importer
takes: make train's (Sub, Div, Gemm, Sigmoid, Gemm, Sigmoid) and, for the
tests, MatMul then Add with the bias on either side, Mul for Div, Constant
nodes for initializers, Gemm's B either way round, a batch of 1.

A LayeredNetwork of any other form (make train's deeper, Relu or Tanh, or
several-class networks) is written as Sub, Div, then per layer a Gemm
(transB 1) and its activation (Softmax on axis 1), its output yhat of
shape [N, K].

The tensors are float32 unless the network's graph is of doubles; a value
that is no float32 is rounded to the nearest one. Each model passes
onnx.checker.check_model with shape inference before it is returned.
"""

import dataclasses

import numpy as np
import onnx
from onnx import helper, numpy_helper

from firmware_tools import output
from firmware_tools.trained.network import DOUBLE, LEAKY_RELU, RELU, SIGMOID, SOFTMAX, TANH

# Every operator used is unchanged since opset 13, which python3-onnx 1.12
# and every current runtime read.
OPSET = 13
PRODUCER = "firmware_tools.trained"


@dataclasses.dataclass(frozen=True)
class Form:
    layers: str = "gemm"          # "gemm", or "matmul": MatMul then Add
    trans_b: int = 1              # the Gemm's B: 1, H x F as the network holds it; 0, F x H
    bias_first: bool = False      # MatMul's Add: Add(bias, sum) rather than Add(sum, bias)
    constants: str = "initializer"  # or "node": Constant nodes
    batch: object = "N"           # the input's first dimension: a name or a number


def model(network, form=Form()):
    """The network (a TrainedNetwork, or a LayeredNetwork of that form) as
    an onnx.ModelProto in form."""
    if hasattr(network, "sigmoid_pair"):
        pair = network.sigmoid_pair()
        if pair is None:
            return layered_model(network)
        network = pair
    dtype = np.float64 if network.precision_of_graph == DOUBLE else np.float32
    element = onnx.TensorProto.DOUBLE if dtype is np.float64 else onnx.TensorProto.FLOAT
    nodes, initializers = [], []

    def constant(name, values):
        tensor = numpy_helper.from_array(np.asarray(values, dtype=dtype), name)
        if form.constants == "node":
            nodes.append(helper.make_node("Constant", [], [name], name=f"{name}_constant",
                                          value=tensor))
        else:
            initializers.append(tensor)
        return name

    def step(op, inputs, result, **attributes):
        nodes.append(helper.make_node(op, inputs, [result], name=result, **attributes))
        return result

    def layer(prefix, value, weights, bias):
        weights = np.asarray(weights, dtype=np.float64)
        bias = np.asarray(bias, dtype=np.float64)
        if form.layers == "gemm":
            b = weights if form.trans_b else weights.T
            value = step("Gemm", [value, constant(f"{prefix}_weight", b),
                                  constant(f"{prefix}_bias", bias)],
                         f"{prefix}_sum", alpha=1.0, beta=1.0, transB=form.trans_b)
        else:
            product = step("MatMul", [value, constant(f"{prefix}_weight", weights.T)],
                           f"{prefix}_product")
            b = constant(f"{prefix}_bias", bias)
            value = step("Add", [b, product] if form.bias_first else [product, b],
                         f"{prefix}_sum")
        return step("Sigmoid", [value], f"{prefix}_activation")

    value = "x"
    if network.offset is not None:
        value = step("Sub", [value, constant("offset", network.offset)], "centred")
    if network.scale is not None:
        value = step("Div" if network.scale_divides else "Mul",
                     [value, constant("scale", network.scale)], "standardised")
    value = layer("hidden", value, network.hidden_weights, network.hidden_bias)
    value = layer("output", value, [network.output_weights], [network.output_bias])
    # The last Sigmoid's result is the graph's output, named yhat.
    nodes[-1].output[0] = "yhat"

    graph = helper.make_graph(
        nodes, network.name or "network",
        [helper.make_tensor_value_info("x", element, [form.batch, network.features])],
        [helper.make_tensor_value_info("yhat", element, [form.batch, 1])],
        initializers)
    result = helper.make_model(graph, producer_name=PRODUCER,
                               opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(result, full_check=True)
    return result


# The ONNX operator of each activation kind a layer may have.
OPERATORS = {RELU: "Relu", TANH: "Tanh", SIGMOID: "Sigmoid", SOFTMAX: "Softmax",
             LEAKY_RELU: "LeakyRelu"}


def layered_model(network):
    """A LayeredNetwork as an onnx.ModelProto: the Sub and the Div, then a
    Gemm (B a row a node, transB 1) per layer and its activation, none for
    a layer without."""
    dtype = np.float64 if network.precision_of_graph == DOUBLE else np.float32
    element = onnx.TensorProto.DOUBLE if dtype is np.float64 else onnx.TensorProto.FLOAT
    nodes, initializers = [], []

    def constant(name, values):
        initializers.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), name))
        return name

    def step(op, inputs, result, **attributes):
        nodes.append(helper.make_node(op, inputs, [result], name=result, **attributes))
        return result

    value = "x"
    if network.offset is not None:
        value = step("Sub", [value, constant("offset", network.offset)], "centred")
    if network.scale is not None:
        value = step("Div" if network.scale_divides else "Mul",
                     [value, constant("scale", network.scale)], "standardised")
    for number, layer in enumerate(network.layers, start=1):
        prefix = f"layer{number}"
        value = step("Gemm", [value, constant(f"{prefix}_weight", layer.weights),
                              constant(f"{prefix}_bias", layer.bias)],
                     f"{prefix}_sum", alpha=1.0, beta=1.0, transB=1)
        if layer.activation in OPERATORS:
            attributes = ({"axis": 1} if layer.activation == SOFTMAX else
                          {"alpha": layer.alpha} if layer.activation == LEAKY_RELU else {})
            value = step(OPERATORS[layer.activation], [value], f"{prefix}_activation",
                         **attributes)
    nodes[-1].output[0] = "yhat"

    graph = helper.make_graph(
        nodes, network.name or "network",
        [helper.make_tensor_value_info("x", element, ["N", network.features])],
        [helper.make_tensor_value_info("yhat", element, ["N", network.outputs])],
        initializers)
    result = helper.make_model(graph, producer_name=PRODUCER,
                               opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(result, full_check=True)
    return result


def write(path, network, form=Form()):
    """Writes the network's model to path whole (output.write), or raises
    output.OutputError."""
    output.write(path, model(network, form).SerializeToString())
