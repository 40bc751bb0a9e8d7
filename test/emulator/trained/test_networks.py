#!/usr/bin/python3
"""The tests' own trained networks, written with onnx.helper (through
trained/onnx_export) into a folder at build time: a 3-4-1 network with a
standardisation, negative weights and biases, in the Gemm form (Sub, Div)
and the MatMul-then-Add form (Sub, Mul, the bias first), and the examples
they run on; and a 2-2-1 network at the edges of the count (a yhat of
exactly 0.5, a NaN one). test_trained.py computes what they predict from the same
numbers with numpy.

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


def network(form):
    """The TrainedNetwork of a form."""
    from firmware_tools.trained.network import FLOAT, TrainedNetwork

    divides = form == "gemm"
    return TrainedNetwork(
        features=FEATURES, hidden=HIDDEN, offset=OFFSET,
        scale=SCALE if divides else tuple(1.0 / s for s in SCALE), scale_divides=divides,
        hidden_weights=HIDDEN_WEIGHTS, hidden_bias=HIDDEN_BIAS, output_weights=OUTPUT_WEIGHTS,
        output_bias=OUTPUT_BIAS, precision_of_graph=FLOAT, name=f"test_{form}.onnx")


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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
