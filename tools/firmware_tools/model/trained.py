"""The trained program's pass in double and float, written apart from the
firmware (src/app/trained.cpp) and from the generator: every example's
features standardised (minus the offset, then divided or multiplied by the
scale), each hidden sum from its bias with the products added in index
order, the sigmoid 1 / (exp(-z) + 1), the output sum from its bias, each
operation rounded as the target rounds it (ieee.py). And when a target's
value agrees with it: bit for bit up to the first exp, within a bound after
it worked out below for weights and biases of either sign.
"""

import dataclasses
import math

from firmware_tools.model.agreement import activation_ulps, agrees, identical
from firmware_tools.model.ieee import SIGNIFICAND_BITS, add, divide, multiply, rounded
from firmware_tools.model.passes import printed, sigmoid
from firmware_tools.program import DOUBLE, FLOAT


@dataclasses.dataclass(frozen=True)
class TrainedPass:
    """What the pass leaves: the first example's values, and each
    example's yhat with the bound on its distance from the target's."""

    train_x_eg1: list
    z1_eg1: list
    a1_eg1: list
    z2_eg1: float
    z2_bound: float          # how far the target's z2_eg1 may lie from it
    yhat_all: list
    yhat_bounds: list        # how far each target's yhat may lie from it

    @property
    def yhat_eg1(self):
        return self.yhat_all[0]

    def counts(self, targets):
        """(least, most) examples the target may predict right: an example
        whose yhat lies within its bound of 0.5 may count either way."""
        least = most = 0
        for yhat, bound, target in zip(self.yhat_all, self.yhat_bounds, targets, strict=True):
            low, high = yhat - bound, yhat + bound
            right = [(v >= 0.5) == (target == 1) for v in (low, high)] if yhat == yhat else [
                target == 0]
            least += all(right)
            most += any(right)
        return least, most

    def report(self, correct, examples):
        """The three lines the program prints, for a count of correct."""
        return (f"z2_eg1 :  {printed(self.z2_eg1)} \n\r"
                f"yhat_eg1 :  {printed(self.yhat_eg1)}\n\r"
                f"correct :  {correct} of {examples}\n\r").encode()


# The bound after the first exp. The target's exp (expf) and the host's are
# both within an ulp of e^x, so each activation lies within
# activation_ulps(a) ulps of the model's (agreement.py): a relative
# A = 4 * 2^(1-p) at most, p the format's bits. Up to the activations the
# two passes are the same operations on the same bits.
#
# The output sum z2 = b + a_1 w_1 + ... + a_H w_H is formed from b by H
# roundings of a product and H of an addition. Rounding is monotonic and
# moves a value by at most half an ulp, so where two passes feed one
# operation inputs that differ, their results differ by at most the
# inputs' difference plus one ulp of the result. With weights of both
# signs the partial sums may cancel, so the ulps are taken of the largest
# partial sum a sum of magnitudes can reach, S = |b| + sum |a_k w_k|:
# - a product: |w_k| * A * a_k, plus an ulp of a_k w_k (2^(1-p) |a_k w_k|);
# - an addition: an ulp of the partial sum, at most 2^(1-p) * S.
# So |dz2| <= (A + 2^(1-p) + H 2^(1-p)) S = (H + 5) 2^(1-p) S, to first
# order; the bound takes (H + 6), for the second order and S's own rounding.
#
# yhat = sigmoid(z2): its slope is yhat (1 - yhat) <= yhat, so a dz2 moves it
# by at most yhat * |dz2| (to first order; 2 |dz2| bounds it while |dz2| is
# below 0.5, as here), and its own exp and the division add its
# activation_ulps. yhat within that bound of 0.5 may be predicted either way.
def _output_bound(a1, weights, bias, precision):
    unit = 2.0 ** (1 - SIGNIFICAND_BITS[precision])
    magnitude = abs(bias) + sum(abs(a * w) for a, w in zip(a1, weights))
    return (len(a1) + 6) * unit * magnitude


def _yhat_bound(yhat, z2_bound, precision):
    if yhat != yhat:
        return 0.0
    unit = 2.0 ** (1 - SIGNIFICAND_BITS[precision])
    return (2 * yhat * z2_bound + activation_ulps(yhat, precision) * unit * yhat
            + 2.0 ** -100)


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


def trained_pass(network, examples, precision=DOUBLE):
    """The TrainedPass of a TrainedNetwork over examples (M x F), in double
    or float: the network's constants and the examples as the precision's
    literals hold them."""
    if precision not in (DOUBLE, FLOAT):
        raise ValueError(f"no trained pass in {precision!r} here")

    def r(values):
        return None if values is None else [rounded(float(v), precision) for v in values]

    offset, scale = r(network.offset), r(network.scale)
    w0 = [r(row) for row in network.hidden_weights]
    b0, w1 = r(network.hidden_bias), r(network.output_weights)
    b1 = rounded(float(network.output_bias), precision)
    first = None
    yhat_all, bounds = [], []
    for example in examples:
        x = standardised(r(example), offset, scale, network.scale_divides, precision)
        z1 = [_layer_sum(x, row, b, precision) for row, b in zip(w0, b0)]
        a1 = [sigmoid(z, precision) for z in z1]
        z2 = _layer_sum(a1, w1, b1, precision)
        yhat = sigmoid(z2, precision)
        z2_bound = _output_bound(a1, w1, b1, precision)
        yhat_all.append(yhat)
        bounds.append(_yhat_bound(yhat, z2_bound, precision))
        if first is None:
            first = (x, z1, a1, z2, z2_bound)
    x, z1, a1, z2, z2_bound = first
    return TrainedPass(x, z1, a1, z2, z2_bound, yhat_all, bounds)


def trained_agrees(name, actual, expected, precision, bound=None):
    """Whether a trained image's value agrees with the model's: bit for bit
    before the first exp (train_x_eg1, z1_eg1), within activation_ulps for
    an activation, within bound (the pass's) for z2_eg1 and a yhat."""
    if identical(actual, expected):
        return True
    if name in ("train_x_eg1", "z1_eg1"):
        return False
    if not (math.isfinite(actual) and math.isfinite(expected)):
        return False
    if name == "a1_eg1":
        return agrees(name, actual, expected, precision)
    return abs(actual - expected) <= bound

