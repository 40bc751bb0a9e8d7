"""The firmware's forward pass in each precision, written apart from the
firmware: picolibc's generator, the scaling by each matrix's largest
element, products rounded before they are added, sums in index order, the
logistic function 1 / (exp(-x) + 1); in double and in float here, in int8
under the one scheme in int8.py (shipped_pass). And the two lines the
firmware prints.
"""

import math

from firmware_tools.model.ieee import add, divide, exp, greater, multiply, rounded
from firmware_tools.program import DOUBLE, FLOAT

RAND_MAX = 0x7FFFFFFF


class PicolibcRand:
    """picolibc's srand/rand: a 64-bit LCG (Knuth's MMIX multiplier,
    increment 1) whose result is bits 62 to 32 of the state."""

    MULTIPLIER = 6364136223846793005

    def __init__(self, seed=1):
        self.state = seed

    def rand(self):
        self.state = (self.state * self.MULTIPLIER + 1) % 2**64
        return (self.state >> 32) & RAND_MAX


def sigmoid(x, precision=DOUBLE):
    """1 / (exp(-x) + 1), each operation rounded to the precision."""
    return divide(1.0, add(exp(-x, precision), 1.0, precision), precision)


def normalized(matrix, precision=DOUBLE):
    """Every element divided by the largest, found by a strict > from -inf:
    NaN never becomes the largest, and of two equal elements (+0 and -0, or
    in float two subnormals, which compare as zeros) the first stays."""
    largest = -math.inf
    for value in matrix:
        if greater(value, largest, precision):
            largest = value
    return [divide(value, largest, precision) for value in matrix]


def random_digits(count, seed=1):
    """rand() % 10, count times after srand(seed)."""
    generator = PicolibcRand(seed)
    return [generator.rand() % 10 for _ in range(count)]


def random_tenths(count, seed=1, precision=DOUBLE):
    """(rand() % 10) converted to the precision, then divided by 10 in it."""
    return [divide(float(d), 10.0, precision) for d in random_digits(count, seed)]


def weighted_sum(inputs, weights, precision=DOUBLE):
    """Each product rounded, then added onto the running sum in index order.
    GCC makes the running sum the first operand of each addition in both
    builds (libgcc's __aeabi_dadd(sum, product); VMLA adds the product onto
    the sum), which tells only when both are NaNs: the sum's passes on."""
    total = 0.0
    for x, w in zip(inputs, weights, strict=True):
        total = add(total, multiply(x, w, precision), precision)
    return total


def _check_shape(raw_x, raw_y, features, examples):
    if len(raw_x) != features * examples or len(raw_y) != examples:
        raise ValueError("the data set does not have the network's shape")


def _globals(raw_x, raw_y, train_x, train_y, train_x_eg1, syn0, syn1, z1, a1, z2, yhat):
    """{global name: list of values} after the pass, scalars as one-element lists."""
    return {
        "raw_x": raw_x, "raw_y": raw_y,
        "train_x": train_x, "train_y": train_y,
        "train_x_eg1": train_x_eg1, "train_y_eg1": [train_y[0]],
        "syn0": syn0, "syn1": syn1,
        "z1_eg1": z1, "a1_eg1": a1,
        "z2_eg1": [z2], "yhat_eg1": [yhat],
    }


def _floating_pass(raw_x, raw_y, features, hidden, examples, precision):
    _check_shape(raw_x, raw_y, features, examples)
    # The build's literals: the data set as the precision holds it.
    raw_x = [rounded(float(v), precision) for v in raw_x]
    raw_y = [rounded(float(v), precision) for v in raw_y]
    train_x = normalized(raw_x, precision)
    train_y = normalized(raw_y, precision)
    train_x_eg1 = [train_x[f * examples] for f in range(features)]
    syn0 = random_tenths(hidden * features, precision=precision)
    syn1 = random_tenths(hidden, precision=precision)
    z1 = [weighted_sum(train_x_eg1, syn0[k * features:(k + 1) * features], precision)
          for k in range(hidden)]
    a1 = [sigmoid(z, precision) for z in z1]
    z2 = weighted_sum(a1, syn1, precision)
    return _globals(raw_x, raw_y, train_x, train_y, train_x_eg1, syn0, syn1, z1, a1, z2,
                    sigmoid(z2, precision))


def forward_pass(raw_x, raw_y, features, hidden, examples):
    """{global name: list of doubles} after the double pass, scalars as
    one-element lists."""
    return _floating_pass(raw_x, raw_y, features, hidden, examples, DOUBLE)


def forward_pass_float(raw_x, raw_y, features, hidden, examples):
    """{global name: list of floats} after the float pass (each a Python
    float holding a single-precision value)."""
    return _floating_pass(raw_x, raw_y, features, hidden, examples, FLOAT)


def printed(x):
    """x as C's printf prints it with "%f": NaN and infinity as "nan", "inf",
    with the sign printed (of a NaN too, which Python's "%f" drops)."""
    if x != x:
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return "%f" % x
