#!/usr/bin/python3
"""The tests' own trained networks, written with onnx.helper (through
trained/onnx_export) into a folder at build time: a 3-4-1 network with a
standardisation, negative weights and biases, in the Gemm form (Sub, Div)
and the MatMul-then-Add form (Sub, Mul, the bias first), and the examples
they run on; and a 2-2-1 network at the edges of the count (a yhat of
exactly 0.5, a NaN one); and networks of layers in the other accepted
forms (LAYERED: several layers, Relu, Tanh, LeakyRelu, Softmax, logits, a
BatchNormalization, an image input flattened, Identity and Dropout), written
here with onnx.helper node by node; and raw wine-like inputs of very
different ranges, read by one Gemm with the standardisation folded in. test_trained.py computes what they
predict from the same numbers with numpy.

    test_networks.py FOLDER
"""

import os
import sys

# The numbers, chosen by hand: each row of HIDDEN_WEIGHTS feeds one hidden
# node. Powers of two and short binary fractions keep every product exact in
# float, so the models differ only where the sums round.
FEATURES, HIDDEN = 3, 4
OFFSET = (1.5, -2.0, 0.25)
SCALE = (2.0, 0.5, 4.0)            # divided by (Gemm form); multiplied by its reciprocal
HIDDEN_WEIGHTS = ((0.75, -1.25, 0.5), (-0.375, 0.625, -2.0),
                  (1.5, 0.125, -0.875), (-1.0, -0.5, 0.25))
HIDDEN_BIAS = (0.5, -0.25, 1.0, -1.5)
OUTPUT_WEIGHTS = (2.5, -1.75, 1.25, -3.0)
OUTPUT_BIAS = -0.375
# Examples: three features and a target; some predicted wrong on purpose.
EXAMPLES = ((1.2, -1.1, 3.3, 1), (-4.0, 2.5, 0.0, 0), (0.1, -2.0, -7.75, 1),
            (9.5, 0.3, 1.0, 0), (-0.6, -5.2, 2.2, 1), (3.0, 3.0, -3.0, 0),
            (1.5, -2.0, 0.25, 1), (-2.25, 1.125, 5.5, 0))
FORMS = ("gemm", "matmul")

# The edges of the count: a 2-2-1 network whose output weights and bias are
# 0, so that z2 is exactly 0 and yhat exactly 0.5 (int8: output level 0)
# wherever the hidden layer is a number; the Mul by 2 overflows float on
# the examples of +-3e38 (inf - inf in the first hidden sum), so that in
# float their yhat is NaN. Double: every example predicted 1; float: the
# overflowing ones 0; int8: all 1.
EDGES = dict(features=2, hidden=2, offset=None, scale=(2.0, 2.0), scale_divides=False,
             hidden_weights=((1.0, 1.0), (1.0, -1.0)), hidden_bias=(0.5, -0.5),
             output_weights=(0.0, 0.0), output_bias=0.0)
EDGE_EXAMPLES = ((1.0, 2.0, 1), (3e38, -3e38, 0), (-1.0, 0.5, 0), (-3e38, 3e38, 1),
                 (0.25, -0.5, 1), (3e38, -3e38, 0), (2.0, 2.0, 1))


# The layered networks: name -> (input widths after N, the standardisation
# ("sub-flatten-div", "none"), the graph's type, [(nodes, activation, form,
# batch normalisation)]), form "gemm", "matmul" (no bias) or "matmul-add".
LAYERED = {
    "layers_softmax": ((4,), "none", "float", [(6, "Relu", "gemm", False),
                                               (5, "Tanh", "matmul-add", False),
                                               (3, "Softmax", "gemm", False)]),
    "layers_image": ((2, 2), "sub-flatten-div", "float",
                     [(5, "LeakyRelu", "matmul", False), (4, "Sigmoid", "gemm", True),
                      (1, None, "matmul-add", False)]),
    "layers_logistic": ((3,), "none", "float", [(1, "Sigmoid", "matmul-add", False)]),
    "layers_logits": ((3,), "none", "double", [(4, "Relu", "gemm", False),
                                               (3, None, "gemm", False)]),
}
LEAKY_ALPHA = 0.25
BATCH_EPSILON = 0.0009765625  # 2^-10: a float, so the fold rounds only its product
LAYERED_EXAMPLES = 24


def layered_numbers(name):
    """The numbers of a layered network, drawn with a seed of its own and
    kept to short binary fractions: [(weights [nodes, inputs], bias, (scale,
    shift, mean, var) or None)], the offset (of the input's widths), the
    scale (of F), and the examples with their targets."""
    import numpy as np

    inner, _, _, layers = LAYERED[name]
    rng = np.random.default_rng(sorted(LAYERED).index(name) + 40)
    width = int(np.prod(inner))
    chosen = []
    for nodes, _, _, batch in layers:
        w = np.round(rng.normal(0, 1.0, (nodes, width)) * 32) / 32
        b = np.round(rng.normal(0, 0.5, nodes) * 32) / 32
        bn = (tuple(np.round(v * 16) / 16 for v in (
            rng.uniform(0.5, 2, nodes), rng.normal(0, 1, nodes), rng.normal(0, 1, nodes),
            rng.uniform(0.25, 3, nodes))) if batch else None)
        chosen.append((w, b, bn))
        width = nodes
    offset = np.round(rng.normal(0, 1, inner) * 8) / 8
    scale = np.round(rng.uniform(0.5, 2, int(np.prod(inner))) * 8) / 8
    x = np.round(rng.normal(0, 1.5, (LAYERED_EXAMPLES, int(np.prod(inner)))) * 64) / 64
    outputs = layers[-1][0]
    targets = rng.integers(0, max(outputs, 2), LAYERED_EXAMPLES)
    return chosen, offset, scale, x, targets


def layered_model(name):
    """The ONNX model of a layered network, node by node with onnx.helper."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    inner, standardisation, kind, layers = LAYERED[name]
    chosen, offset, scale, _, _ = layered_numbers(name)
    dtype = np.float64 if kind == "double" else np.float32
    element = onnx.TensorProto.DOUBLE if kind == "double" else onnx.TensorProto.FLOAT
    nodes, constants = [], []

    def constant(key, values, type_=None):
        constants.append(numpy_helper.from_array(np.asarray(values, dtype=type_ or dtype), key))
        return key

    def step(op, inputs, result, **attributes):
        nodes.append(helper.make_node(op, inputs, [result], name=result, **attributes))
        return result

    value = "x"
    if standardisation == "sub-flatten-div":
        value = step("Sub", [value, constant("offset", offset)], "centred")
        value = step("Identity", [value], "kept")
        value = step("Flatten", [value], "flat", axis=1)
        value = step("Div", [value, constant("scale", scale)], "scaled")
    for n, ((nodes_, activation, form, _), (w, b, bn)) in enumerate(zip(layers, chosen)):
        if form == "gemm":
            value = step("Gemm", [value, constant(f"w{n}", w), constant(f"b{n}", b)], f"gemm{n}",
                         transB=1)
        else:
            value = step("MatMul", [value, constant(f"w{n}", w.T)], f"matmul{n}")
            if form == "matmul-add":
                value = step("Add", [constant(f"b{n}", b), value], f"add{n}")
        if bn is not None:
            value = step("BatchNormalization", [value, *(constant(f"{k}{n}", v) for k, v in zip(
                ("gamma", "beta", "mean", "var"), bn))], f"norm{n}", epsilon=BATCH_EPSILON)
            value = step("Dropout", [value], f"dropout{n}")
        if activation == "LeakyRelu":
            value = step(activation, [value], f"act{n}", alpha=LEAKY_ALPHA)
        elif activation == "Softmax":
            value = step(activation, [value], f"act{n}", axis=-1)
        elif activation is not None:
            value = step(activation, [value], f"act{n}")
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", element, ["N", *inner])],
        [helper.make_tensor_value_info(value, element, ["N", layers[-1][0]])], constants)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    return model


# The edges of a class and of a logit, by hand: a 2-2 network of two logits
# after a Mul by 2, z = (x0 + x1 + 0.5, x0 - x1 + 0.5), whose examples tie
# (the first index wins), and overflow float (+-3e38 times 2 is an infinity,
# inf - inf a NaN: class 2, wrong whatever the target); and a 2-1 logit z =
# x0 - x1, exactly 0 on its first example (predicted 1).
EDGE_LAYERED = {
    "layers_class_edges": dict(
        scale=(2.0, 2.0), weights=((1.0, 1.0), (1.0, -1.0)), bias=(0.5, 0.5),
        examples=((1.0, 1.0, 0), (0.0, 0.0, 0), (0.25, -0.25, 1), (3e38, -3e38, 1),
                  (-3e38, 3e38, 0))),
    "layers_logit_edge": dict(
        scale=None, weights=((1.0, -1.0),), bias=(0.0,),
        examples=((1.0, 1.0, 1), (1.0, 2.0, 0), (2.0, 1.0, 0))),
}


def edge_model(name):
    """The ONNX model of an EDGE_LAYERED network: [Mul,] Gemm."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    network_form = EDGE_LAYERED[name]
    nodes, constants, value = [], [], "x"
    if network_form["scale"] is not None:
        constants.append(numpy_helper.from_array(np.float32(network_form["scale"]), "scale"))
        nodes.append(helper.make_node("Mul", ["scale", value], ["scaled"], name="scaled"))
        value = "scaled"
    constants += [numpy_helper.from_array(np.float32(network_form["weights"]), "w"),
                  numpy_helper.from_array(np.float32(network_form["bias"]), "b")]
    nodes.append(helper.make_node("Gemm", [value, "w", "b"], ["logits"], name="logits",
                                  transB=1))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("logits", onnx.TensorProto.FLOAT,
                                       ["N", len(network_form["bias"])])], constants)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    return model


def network(form):
    """The TrainedNetwork of a form."""
    from firmware_tools.trained.network import FLOAT, TrainedNetwork

    divides = form == "gemm"
    return TrainedNetwork(
        features=FEATURES, hidden=HIDDEN, offset=OFFSET,
        scale=SCALE if divides else tuple(1.0 / s for s in SCALE), scale_divides=divides,
        hidden_weights=HIDDEN_WEIGHTS, hidden_bias=HIDDEN_BIAS, output_weights=OUTPUT_WEIGHTS,
        output_bias=OUTPUT_BIAS, precision_of_graph=FLOAT, name=f"test_{form}.onnx")


def raw_wine_like():
    """A wine-like set of raw features (13 of them, whose spreads run from
    0.12 to 315, as wine's do) and a network that reads them raw, its
    standardisation folded into the one Gemm (what a user who standardised
    in numpy before training writes): (the ONNX model, the training rows
    and targets, the 33 held-out rows and targets). Class 0 and the rest
    lie apart along a direction v of the standardised features (wine's
    class 0 lies so from the others), and the network is the rule along v;
    folded, v / spread per feature and the means into the bias."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(5)
    means = np.array([13.0, 2.3, 2.4, 19.5, 99.7, 2.3, 2.0, 0.36, 1.6, 5.1, 0.96, 2.6, 747.0])
    spreads = np.array([0.8, 1.1, 0.27, 3.3, 14.0, 0.63, 1.0, 0.12, 0.57, 2.3, 0.23, 0.7,
                        315.0])
    v = rng.normal(0.0, 1.0, 13)
    v = v / np.linalg.norm(v)
    classes = (rng.random(178) < 0.33).astype(int)
    standardised = rng.normal(0.0, 1.0, (178, 13)) + np.outer(2 * classes - 1, 2.0 * v)
    x = np.abs(means + spreads * standardised).round(2)
    weights = (3.0 * v / spreads).astype(np.float32).reshape(1, 13)
    bias = np.array([-float(np.sum(3.0 * v * means / spreads))], dtype=np.float32)
    nodes = [helper.make_node("Gemm", ["x", "w", "b"], ["z"], name="folded", transB=1),
             helper.make_node("Sigmoid", ["z"], ["y"], name="out")]
    graph = helper.make_graph(nodes, "raw", [helper.make_tensor_value_info(
        "x", TensorProto.FLOAT, ["N", 13])], [helper.make_tensor_value_info(
            "y", TensorProto.FLOAT, ["N", 1])],
        [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(bias, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    order = rng.permutation(178)
    train, test = order[:145], order[145:]
    return (model, x[train].tolist(), [int(c) for c in classes[train]], x[test].tolist(),
            [int(c) for c in classes[test]])


def edges():
    """The TrainedNetwork of the edges of the count."""
    from firmware_tools.trained.network import FLOAT, TrainedNetwork

    return TrainedNetwork(**EDGES, precision_of_graph=FLOAT, name="edges.onnx")


def main(folder):
    from firmware_tools.trained import csv_data, onnx_export

    onnx_export.write(os.path.join(folder, "edges.onnx"), edges())
    csv_data.write(os.path.join(folder, "edges.csv"), ["a", "b", "target"],
                   [e[:2] for e in EDGE_EXAMPLES], [e[2] for e in EDGE_EXAMPLES])

    for form in FORMS:
        shape = (onnx_export.Form() if form == "gemm"
                 else onnx_export.Form(layers="matmul", bias_first=True, constants="node"))
        onnx_export.write(os.path.join(folder, f"test_{form}.onnx"), network(form), shape)
    csv_data.write(os.path.join(folder, "test_data.csv"), ["a", "b", "c", "target"],
                   [e[:FEATURES] for e in EXAMPLES], [e[FEATURES] for e in EXAMPLES])

    from firmware_tools import output

    for name in LAYERED:
        output.write(os.path.join(folder, f"{name}.onnx"),
                     layered_model(name).SerializeToString())
        _, _, _, x, targets = layered_numbers(name)
        names = [f"f{i}" for i in range(x.shape[1])] + ["target"]
        csv_data.write(os.path.join(folder, f"{name}.csv"), names, x.tolist(),
                       [int(t) for t in targets])
    model, train, train_targets, test, test_targets = raw_wine_like()
    output.write(os.path.join(folder, "raw.onnx"), model.SerializeToString())
    names = [f"f{i}" for i in range(13)] + ["target"]
    csv_data.write(os.path.join(folder, "raw-train.csv"), names, train, train_targets)
    csv_data.write(os.path.join(folder, "raw-test.csv"), names, test, test_targets)
    for name, network_form in EDGE_LAYERED.items():
        output.write(os.path.join(folder, f"{name}.onnx"), edge_model(name).SerializeToString())
        csv_data.write(os.path.join(folder, f"{name}.csv"), ["a", "b", "target"],
                       [e[:2] for e in network_form["examples"]], [e[2] for e in network_form["examples"]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
