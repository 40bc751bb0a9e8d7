"""The trained program's pass in double and float, written apart from the
firmware (src/app/trained.cpp) and from the generator: every example's
features standardised (minus the offset, then divided or multiplied by the
scale), then layer by layer each sum from its bias with the products added
in index order and the layer's activation (Relu and LeakyRelu change a sum
below 0 alone; Tanh; the sigmoid 1 / (exp(-z) + 1); Softmax exp(z_k - the
first largest z) over their sum in index order), each operation rounded as
the target rounds it (ieee.py). And when a target's value agrees with it:
bit for bit up to the first exp or tanh, within a bound after it worked out
below, carried from layer to layer.
"""

import dataclasses
import math

from firmware_tools.model.agreement import activation_ulps, identical
from firmware_tools.model.ieee import (SIGNIFICAND_BITS, SMALLEST_NORMAL, add, divide, exp,
                                       flushed, multiply, rounded)
from firmware_tools.model.passes import printed, sigmoid
from firmware_tools.program import DOUBLE, FLOAT
from firmware_tools.trained.network import (LEAKY_RELU, NONE, RELU, SIGMOID, SOFTMAX, TANH,
                                            TrainedNetwork)

# Differences below this agree (exp overflowing on one side, or a value
# flushed on one side): they print as 0.000000.
TINY = 2.0 ** -100
# tanh and tanhf of two C libraries, each within an ulp or so of tanh(x):
# their results at most this many ulps apart.
TANH_ULPS = 4


@dataclasses.dataclass(frozen=True)
class TrainedPass:
    """What the pass leaves: the first example's values by their globals'
    names (train_x_eg1, z{l}_eg1, a{l}_eg1 but the last layer's, out_eg1
    for several outputs, yhat_eg1), each with how far the target's may lie
    from it; each example's chosen output (yhat, the logit, or the
    predicted class's output) and the classes the target may predict."""

    layers: int
    outputs: int
    first: dict              # global -> list of values
    bounds: dict             # global -> list of bounds
    yhat_all: list
    yhat_bounds: list
    classes: list            # the model's predicted class of each example
    possible: list           # each example: {class: (its chosen output, bound)} the target may give

    @property
    def yhat_eg1(self):
        return self.yhat_all[0]

    @property
    def last_sums(self):
        return f"z{self.layers}_eg1"

    def counts(self, targets):
        """(least, most) examples the target may predict right: one whose
        outputs lie within their bounds of a tie (or of 0.5, or 0) may count
        either way."""
        least = most = 0
        for possible, target in zip(self.possible, targets, strict=True):
            least += set(possible) == {target}
            most += target in possible
        return least, most

    def report(self, correct, examples):
        """The three lines the program prints, for a count of correct."""
        if self.outputs == 1:
            first = f"{self.last_sums} :  {printed(self.first[self.last_sums][0])} \n\r"
        else:
            first = f"class_eg1 :  {self.classes[0]}\n\r"
        return (first + f"yhat_eg1 :  {printed(self.yhat_eg1)}\n\r"
                f"correct :  {correct} of {examples}\n\r").encode()


def standardised(features, offset, scale, divides, precision):
    """Each feature minus its offset, then divided or multiplied by its
    scale, each operation rounded."""
    out = []
    for i, x in enumerate(features):
        if offset is not None:
            x = add(x, -offset[i], precision)
        if scale is not None:
            x = (divide if divides else multiply)(x, scale[i], precision)
        out.append(x)
    return out


def _layer_sum(inputs, weights, bias, precision):
    total = bias
    for x, w in zip(inputs, weights, strict=True):
        total = add(total, multiply(x, w, precision), precision)
    return total


# The bounds. Up to the first exp or tanh the target and the model do the
# same operations on the same bits, so every bound is 0. After one, u =
# 2^(1-p) (p the format's bits) bounds an ulp relative to the value:
# - a sum z = b + a_1 w_1 + ... + a_n w_n whose inputs lie within e_i of
#   the model's: rounding is monotonic and moves a value by at most half an
#   ulp, so each step's result moves by the inputs' difference plus an ulp
#   of its own; with weights of both signs the partial sums may cancel, so
#   the ulps are taken of the largest partial sum a sum of magnitudes
#   reaches, S = |b| + sum |w_i| (|a_i| + e_i): |dz| <= sum |w_i| e_i +
#   (n + 6) u S, the 6 for the second order;
# - Relu and no activation move nothing; LeakyRelu's product (alpha <= 1)
#   adds an ulp; Tanh's slope is at most 1, and the two libraries' tanh add
#   TANH_ULPS; the sigmoid's slope a (1 - a) is below both a and 1/4, and
#   over the interval below twice that, plus its own exp's activation_ulps;
# - Softmax: each output's logarithm moves by its sum's difference and the
#   largest's, so by 2 max|dz| (4 with the second order), plus the ulp of
#   z_k - max (of |z_k - max|); the exps round apart by two ulps, the sum
#   by an ulp a term, the quotient by one: (K + 8) u relative in all.
def _sum_bound(inputs, bounds, weights, bias, unit):
    if not any(bounds):
        return 0.0
    moved = sum(abs(w) * e for w, e in zip(weights, bounds))
    magnitude = abs(bias) + sum(abs(w) * (abs(a) + e) for w, a, e in zip(weights, inputs, bounds))
    return moved + (len(weights) + 6) * unit * magnitude


def _activated(kind, alpha, z, bounds, precision):
    """(activations, bounds) of a layer's sums z."""
    unit = 2.0 ** (1 - SIGNIFICAND_BITS[precision])
    if kind == NONE:
        return list(z), list(bounds)
    if kind == RELU:
        return [0.0 if v < 0 else v for v in z], list(bounds)
    if kind == LEAKY_RELU:
        a = [multiply(v, alpha, precision) if v < 0 else v for v in z]
        return a, [e + unit * abs(v) if e else 0.0 for v, e in zip(a, bounds)]
    if kind == TANH:
        a = [rounded(math.tanh(flushed(v, precision)), precision) if v == v else v for v in z]
        return a, [e + TANH_ULPS * unit * abs(v) + TINY for v, e in zip(a, bounds)]
    if kind == SIGMOID:
        a = [sigmoid(v, precision) for v in z]
        return a, [2 * min(abs(v), 0.25) * e + activation_ulps(v, precision) * unit * abs(v)
                   + TINY for v, e in zip(a, bounds)]
    if kind == SOFTMAX:
        largest = z[0]
        for v in z[1:]:
            if v > largest:
                largest = v
        exps = [exp(add(v, -largest, precision), precision) for v in z]
        total = 0.0
        for v in exps:
            total = add(total, v, precision)
        a = [divide(v, total, precision) for v in exps]
        moved = max(bounds)
        relative = [(4 * moved + 2 * unit * abs(v - largest) if moved else 0.0)
                    + (len(z) + 8) * unit for v in z]
        return a, [abs(v) * r + TINY for v, r in zip(a, relative)]
    raise ValueError(f"no activation {kind!r}")


def _possible(outputs, bounds, logit):
    """{class: (chosen output, bound)} the target may predict, from the
    model's outputs and their bounds."""
    if len(outputs) == 1:
        yhat, bound = outputs[0], bounds[0]
        edge = 0.0 if logit else 0.5
        if yhat != yhat:
            return {0: (yhat, 0.0)}
        return {int(v >= edge): (yhat, bound) for v in (yhat - bound, yhat + bound)}
    if any(v != v for v in outputs):
        return {len(outputs): (math.nan, 0.0)}
    if not any(bounds):
        best = max(range(len(outputs)), key=lambda k: (outputs[k], -k))
        return {best: (outputs[best], 0.0)}
    return {k: (v, e) for k, (v, e) in enumerate(zip(outputs, bounds))
            if all(v + e >= w - f for j, (w, f) in enumerate(zip(outputs, bounds)) if j != k)}


def _model_class(outputs, logit):
    if len(outputs) == 1:
        return int(outputs[0] >= (0.0 if logit else 0.5))
    if any(v != v for v in outputs):
        return len(outputs)
    return max(range(len(outputs)), key=lambda k: (outputs[k], -k))


def trained_pass(network, examples, precision=DOUBLE):
    """The TrainedPass of a LayeredNetwork (or a TrainedNetwork) over
    examples (M x F), in double or float: the network's constants and the
    examples as the precision's literals hold them."""
    if precision not in (DOUBLE, FLOAT):
        raise ValueError(f"no trained pass in {precision!r} here")
    if isinstance(network, TrainedNetwork):
        network = network.layered()

    def r(values):
        return None if values is None else [rounded(float(v), precision) for v in values]

    unit = 2.0 ** (1 - SIGNIFICAND_BITS[precision])
    offset, scale = r(network.offset), r(network.scale)
    layers = [([r(row) for row in layer.weights], r(layer.bias), layer.activation,
               rounded(float(layer.alpha), precision)) for layer in network.layers]
    count, outputs = len(layers), network.outputs
    logit = network.layers[-1].activation != SIGMOID
    first = bounds_of_first = None
    yhat_all, yhat_bounds, classes, possible = [], [], [], []
    for example in examples:
        a = standardised(r(example), offset, scale, network.scale_divides, precision)
        e = [0.0] * len(a)
        values = {"train_x_eg1": list(a)}
        bounds = {"train_x_eg1": list(e)}
        for n, (rows, biases, kind, alpha) in enumerate(layers, start=1):
            z = [_layer_sum(a, row, b, precision) for row, b in zip(rows, biases)]
            ez = [_sum_bound(a, e, row, b, unit) for row, b in zip(rows, biases)]
            a, e = _activated(kind, alpha, z, ez, precision)
            values[f"z{n}_eg1"], bounds[f"z{n}_eg1"] = z, ez
            if n < count:
                values[f"a{n}_eg1"], bounds[f"a{n}_eg1"] = a, e
        if outputs > 1:
            values["out_eg1"], bounds["out_eg1"] = a, e
        chosen = _model_class(a, logit)
        classes.append(chosen)
        yhat_all.append(a[chosen] if chosen < len(a) else (a[0] if outputs == 1 else math.nan))
        yhat_bounds.append(e[chosen] if chosen < len(e) else e[0] if outputs == 1 else 0.0)
        possible.append(_possible(a, e, logit))
        if first is None:
            first, bounds_of_first = values, bounds
    first["yhat_eg1"], bounds_of_first["yhat_eg1"] = [yhat_all[0]], [yhat_bounds[0]]
    return TrainedPass(count, outputs, first, bounds_of_first, yhat_all, yhat_bounds, classes,
                       possible)


def trained_agrees(actual, expected, precision, bound):
    """Whether a trained image's value agrees with the model's: bit for bit
    where the bound is 0 (before the first exp or tanh), within it after;
    two values below the smallest normal agree (one side may flush)."""
    if identical(actual, expected):
        return True
    if bound == 0 or not (math.isfinite(actual) and math.isfinite(expected)):
        return False
    tiny = SMALLEST_NORMAL[precision]
    return abs(actual - expected) <= bound or (abs(actual) < tiny and abs(expected) < tiny)
