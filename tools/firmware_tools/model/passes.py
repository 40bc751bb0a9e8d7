"""The firmware's forward pass in each precision, written apart from the
firmware: picolibc's generator, the scaling by each matrix's largest
element, products rounded before they are added, sums in index order, the
logistic function 1 / (exp(-x) + 1); in double, in float and in int8 at
the fixed scales the firmware has until its switch to the one scheme (the
data set and its scaling in float, inputs, weights and activations int8,
sums exact in int32, the sigmoids in float; the scheme's pass is int8.py's).
And the two lines the firmware prints.
"""

import math

from firmware_tools.model.agreement import activation_ulps
from firmware_tools.model.ieee import (add, divide, exp, greater, multiply, rounded,
                                       ulps_step)
from firmware_tools.program import (DOUBLE, FLOAT, INT8, INT8_ACTIVATION, INT8_MAX_LEVEL,
                                    INT8_SUM, PRECISIONS, REPORTED, report as report_of)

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


# --- The int8 pass at fixed scales -----------------------------------------
# The firmware's int8 build until it switches to the one scheme, whose pass
# is int8.shipped_pass; at the switch PASSES[INT8] becomes that one and this
# part goes. Its scales are program.py's fixed ones: an input or an
# activation is quantized by a multiplication by its levels per unit (127),
# a sum taken back to a float by a division by its own (1270), each in float
# as the target does it.


def quantize(v):
    """A float to int8: 0 for NaN, +-127 beyond +-127, else to the nearest
    integer with halves away from zero (C's lroundf)."""
    if v != v:
        return 0
    if v >= INT8_MAX_LEVEL:
        return INT8_MAX_LEVEL
    if v <= -INT8_MAX_LEVEL:
        return -INT8_MAX_LEVEL
    magnitude = abs(v)
    whole = math.floor(magnitude)
    if magnitude - whole >= 0.5:  # exact: both are doubles below 127
        whole += 1
    return whole if v >= 0 else -whole


def sum_as_float(z):
    """An int32 sum as the float the int8 pass feeds its sigmoid, as
    quantization.h's dequantize() makes it: (float)z / 1270.0f."""
    return divide(rounded(float(z), FLOAT), INT8_SUM.levels, FLOAT)


class _BracketedInt(int):
    pass


class _BracketedFloat(float):
    pass


def bracketed(value, low, high):
    """value, carrying the least and the greatest the target's may be (.low,
    .high), for a value of the int8 pass after expf."""
    result = (_BracketedInt if isinstance(value, int) else _BracketedFloat)(value)
    result.low, result.high = low, high
    return result


def quantized_activation(a):
    """The int8 activation of a float activation a: quantize(fl(a * 127.0f)),
    bracketed by what a target activation within ACTIVATION_ULPS of a
    quantizes to (rounding and quantize are monotonic, so the ends suffice).
    The bracket is wider than the value only where fl(a * 127) lies within
    expf's reach of a .5 boundary."""
    reach = activation_ulps(a, FLOAT)

    def q(x):
        return quantize(multiply(x, INT8_ACTIVATION.levels, FLOAT))

    return bracketed(q(a), q(ulps_step(a, -reach, FLOAT)), q(ulps_step(a, reach, FLOAT)))


def int8_output(a1, syn1):
    """(z2, yhat) of the int8 pass from its activations and output weights,
    each bracketed: the weights are 0 to 9, so z2's least and greatest are
    the sums of the activations' (a plain int stands for itself), and yhat's
    the float sigmoids of those, widened by expf's bound."""
    def ends(a):
        return getattr(a, "low", a), getattr(a, "high", a)

    z2 = sum(a * w for a, w in zip(a1, syn1, strict=True))
    z2_low = sum(ends(a)[0] * w for a, w in zip(a1, syn1))
    z2_high = sum(ends(a)[1] * w for a, w in zip(a1, syn1))
    yhat = sigmoid(sum_as_float(z2), FLOAT)
    low, high = sigmoid(sum_as_float(z2_low), FLOAT), sigmoid(sum_as_float(z2_high), FLOAT)
    return (bracketed(z2, z2_low, z2_high),
            bracketed(yhat, ulps_step(low, -activation_ulps(low, FLOAT), FLOAT),
                      ulps_step(high, activation_ulps(high, FLOAT), FLOAT)))


def int8_fixed_scales(raw_x, raw_y, features, hidden, examples):
    """{global name: list} after the fixed-scale int8 pass: the data set, its scaling and
    train_y_eg1 as floats; train_x_eg1, syn0, syn1, a1_eg1 int8; z1_eg1 and
    z2_eg1 int32; yhat_eg1 a float. a1_eg1, z2_eg1 and yhat_eg1 are
    bracketed (see bracketed())."""
    _check_shape(raw_x, raw_y, features, examples)
    raw_x = [rounded(float(v), FLOAT) for v in raw_x]
    raw_y = [rounded(float(v), FLOAT) for v in raw_y]
    train_x = normalized(raw_x, FLOAT)
    train_y = normalized(raw_y, FLOAT)
    train_x_eg1 = [quantize(multiply(train_x[f * examples], INT8_ACTIVATION.levels, FLOAT))
                   for f in range(features)]
    syn0 = random_digits(hidden * features)
    syn1 = random_digits(hidden)
    z1 = [sum(x * w for x, w in zip(train_x_eg1, syn0[k * features:(k + 1) * features]))
          for k in range(hidden)]
    a1 = [quantized_activation(sigmoid(sum_as_float(z), FLOAT)) for z in z1]
    z2, yhat = int8_output(a1, syn1)
    return _globals(raw_x, raw_y, train_x, train_y, train_x_eg1, syn0, syn1, z1, a1, z2, yhat)


# Today's name of the fixed-scale pass, for the tests that hold the image to it.
forward_pass_int8 = int8_fixed_scales

PASSES = {DOUBLE: forward_pass, FLOAT: forward_pass_float, INT8: int8_fixed_scales}


def pass_of(image, precision=DOUBLE):
    """The pass of the precision over the data set and the shape an image
    holds (a network.NetworkImage)."""
    if precision not in PASSES:
        raise ValueError(f"no pass in {precision!r}")
    shape = image.shape
    return PASSES[precision](*image.data_set(), shape.features, shape.hidden, shape.examples)


def printed(x):
    """x as C's printf prints it with "%f": NaN and infinity as "nan", "inf",
    with the sign printed (of a NaN too, which Python's "%f" drops)."""
    if x != x:
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return "%f" % x


def report(values, precision=DOUBLE):
    """The two lines the firmware prints for these values, as bytes; the int8
    pass prints its z2 as a float."""
    z2, yhat = (values[name][0] for name in REPORTED)
    if precision == INT8:
        z2 = sum_as_float(z2)
    elif precision not in PRECISIONS:
        raise ValueError(f"no pass in {precision!r}")
    return report_of([printed(z2), printed(yhat)])

