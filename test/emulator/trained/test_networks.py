#!/usr/bin/python3
"""The tests' own trained networks, written with onnx.helper (through
trained/onnx_export) into a folder at build time: a 3-4-1 network with a
standardisation, negative weights and biases, in the Gemm form (Sub, Div)
and the MatMul-then-Add form (Sub, Mul, the bias first), and the examples
they run on. test_trained.py computes what they predict from the same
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


def network(form):
    """The TrainedNetwork of a form."""
    from firmware_tools.trained.network import FLOAT, TrainedNetwork

    divides = form == "gemm"
    return TrainedNetwork(
        features=FEATURES, hidden=HIDDEN, offset=OFFSET,
        scale=SCALE if divides else tuple(1.0 / s for s in SCALE), scale_divides=divides,
        hidden_weights=HIDDEN_WEIGHTS, hidden_bias=HIDDEN_BIAS, output_weights=OUTPUT_WEIGHTS,
        output_bias=OUTPUT_BIAS, precision_of_graph=FLOAT, name=f"test_{form}.onnx")


def main(folder):
    from firmware_tools.trained import csv_data, onnx_export

    for form in FORMS:
        shape = (onnx_export.Form() if form == "gemm"
                 else onnx_export.Form(layers="matmul", bias_first=True, constants="node"))
        onnx_export.write(os.path.join(folder, f"test_{form}.onnx"), network(form), shape)
    csv_data.write(os.path.join(folder, "test_data.csv"), ["a", "b", "c", "target"],
                   [e[:FEATURES] for e in EXAMPLES], [e[FEATURES] for e in EXAMPLES])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
