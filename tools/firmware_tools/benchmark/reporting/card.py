"""The model card of a measured network: its layers and their shapes, what
one pass costs, how far every value the target computed lies from the
host's model of the pass in the same precision, and, for float and int8,
how far from what the double build computed."""

import math

from firmware_tools.benchmark.results import Difference, Errors, Layer, ModelCard
from firmware_tools.program import DOUBLE, FLOAT, INT8, REFERENCE, dequantized

ARITHMETIC = {
    DOUBLE: "IEEE-754 double, in software (the FPU is single precision)",
    FLOAT: "IEEE-754 single precision, on the FPU",
    INT8: ("int8 inputs, weights and activations, int32 sums, sigmoid tables; data set in float, "
           "scheme generated before the build"),
}

# Where each layer's values and weights live in the image.
LAYERS = (
    # name, values, weights, activation
    ("input", "train_x_eg1", None, "scaled by the largest feature"),
    ("hidden", "a1_eg1", "syn0", "sigmoid"),
    ("output", "yhat_eg1", "syn1", "sigmoid"),
)


def layers(features, hidden, outputs=1):
    """[Layer]: dense layers without biases; a weight matrix has a row per
    node of its layer and a column per node of the layer before."""
    widths = {"input": features, "hidden": hidden, "output": outputs}
    result, before = [], None
    for name, values, weights, activation in LAYERS:
        width = widths[name]
        weighted = {} if weights is None else {
            "weights": weights, "weights_shape": [width, before], "macs": width * before,
            "parameters": width * before}
        result.append(Layer(layer=name, nodes=width, values=values, activation=activation,
                            **weighted))
        before = width
    return result


def largest_difference(ulps):
    """(global, ulps) of the largest host-versus-target difference; the
    first such global in the pass's order when several tie."""
    known = [(name, u) for name, u in ulps.items() if u is not None]
    return max(known, key=lambda item: item[1], default=(None, 0))


def relative(difference, reference):
    """difference / |reference|; 0 over 0 is 0, anything else over 0 infinite."""
    if difference == 0:
        return 0.0
    if reference == 0:
        return math.inf
    return difference / abs(reference)


def _apart(a, b):
    """|a - b|, with NaN as far from NaN as 0 and infinitely from a number;
    equal infinities are 0 apart."""
    if a != a and b != b:
        return 0.0
    if a != a or b != b:
        return math.inf
    if a == b:
        return 0.0
    return abs(a - b)


def errors_vs_reference(values, kinds, reference, scheme=None):
    """{global: Errors}: for each global of the pass, the
    largest absolute and the largest relative difference between a
    precision's values (program.dequantized()) and the reference
    build's (the double build's), element by element. kinds: {global:
    "float", "signed" or "unsigned"}; scheme: an int8 image's Int8Scheme,
    its integers dequantised by it. A global of another length than the
    reference's has None."""
    result = {}
    for name, target in values.items():
        if name not in reference:
            continue
        ref = reference[name]
        if len(target) != len(ref):
            result[name] = None
            continue
        numbers = dequantized(name, target, kinds.get(name, "float"), scheme)
        absolute = [_apart(a, b) for a, b in zip(numbers, ref)]
        result[name] = Errors(absolute=max(absolute, default=0.0),
                              relative=max((relative(d, b) for d, b in zip(absolute, ref)),
                                           default=0.0))
    return result


def model_card(row, reference=None):
    """The ModelCard of one measured image (a Measurement); reference: the
    double build's values of the same network, for a float or int8 image."""
    worst = largest_difference(row.ulps)
    vs_double = None
    if reference is not None and row.precision != REFERENCE:
        vs_double = errors_vs_reference(row.values, row.element_kinds, reference,
                                        row.int8_scheme)
    return ModelCard(
        network=row.network,
        examples=row.examples,
        precision=row.precision,
        arithmetic=ARITHMETIC[row.precision],
        layers=layers(row.features, row.hidden, row.outputs),
        macs=row.macs,
        parameters=row.parameters,
        weight_bytes=row.weight_bytes,
        activation_bytes=row.activation_bytes,
        flash=row.flash,
        static_ram=row.static_ram,
        stack_peak=row.stack_peak,
        instructions=row.instructions,
        host_vs_target_ulps=row.ulps,
        largest_difference=Difference(*worst),
        bit_identical=worst[1] == 0,
        report_matches_model=row.matches_model,
        report=row.output,
        vs_double=vs_double,
    )
