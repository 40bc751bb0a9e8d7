"""A model of the firmware's forward pass, written apart from the firmware.

Given the data set and the network's size, it computes every value the pass
leaves in the image's globals, in the firmware's order of operations: the
C library's generator (picolibc's rand), scaling by each matrix's largest
element, products rounded before they are added, sums in index order, and the
logistic function 1 / (exp(-x) + 1).

Three builds of the pass are modelled, one per precision:
- "double": IEEE-754 doubles, in software on the target (picolibc with
  libgcc's soft-float). Python's floats are doubles too, so every value
  before the first exp is bit for bit the target's.
- "float": IEEE-754 single precision, on the core's FPU: every result is
  rounded to a float, as the FPU rounds it, and the FPU runs with
  flush-to-zero (the start-up sets it): an operation takes a subnormal
  operand as a zero of its sign, and a result that is tiny before rounding
  (below 2^-126) comes out as a zero of its sign. Software double keeps
  gradual underflow.
- "int8": the data set and its scaling in float, the network's inputs,
  weights and activations quantized to int8 and summed exactly in int32,
  the prediction a float sigmoid again.
exp (and expf) may differ by an ulp between C libraries; agrees() holds a
value after the first exp to a bound worked out below, every other value to
its bits.

The arithmetic is IEEE-754's with no traps, as on the target, for any data set
a user can write: x/0 is an infinity signed by both operands, a NaN operand
comes out as it went in, sign included (negation flips it), and exp(NaN) is
that NaN. 0/0, inf/inf, inf*0 and inf-inf make a NaN whose sign is the
target's: the FPU's default NaN, sign clear; in software double (libgcc) the
sign of one operand (see _invalid). Python raises or, on x86, gives a NaN with
the sign set where the target does none of that, so every operation goes
through the helpers here.
"""

import math
import struct

from firmware_tools.program import (DOUBLE, FLOAT, INT8, INT8_ACTIVATION, INT8_MAX_LEVEL,
                                    INT8_SCALES, INT8_SUM, PRECISIONS, REPORTED,
                                    report as report_of)

RAND_MAX = 0x7FFFFFFF

# The NaN an invalid operation gives: quiet, sign clear (ARM's default NaN).
DEFAULT_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]

# Significand bits of each floating format.
SIGNIFICAND_BITS = {DOUBLE: 53, FLOAT: 24}
SMALLEST_NORMAL = {DOUBLE: 2.0 ** -1022, FLOAT: 2.0 ** -126}


class PicolibcRand:
    """picolibc's srand/rand: a 64-bit LCG (Knuth's MMIX multiplier,
    increment 1) whose result is bits 62 to 32 of the state."""

    MULTIPLIER = 6364136223846793005

    def __init__(self, seed=1):
        self.state = seed

    def rand(self):
        self.state = (self.state * self.MULTIPLIER + 1) % 2**64
        return (self.state >> 32) & RAND_MAX


def _floating(precision):
    if precision not in (DOUBLE, FLOAT):
        raise ValueError(f"no floating format {precision!r}")
    return precision


def rounded(x, precision=DOUBLE):
    """x (a double) rounded to the precision's format: a double as it is; to a
    float to nearest with ties to even, past the largest float to infinity,
    below the smallest subnormal to a zero of its sign, a NaN keeping its
    sign. This is also how the compiler converts a literal, so subnormals are
    kept here: only the FPU's operations flush them (see _fpu).

    For a float pass each operation is done in double, then rounded to float.
    Rounding twice is innocuous for +, -, * and / of two floats: a format of
    53 >= 2 * 24 + 2 bits holds the operation so closely that the second
    rounding gives the correctly rounded float. exp is another matter (see
    ACTIVATION_ULPS)."""
    if _floating(precision) == DOUBLE:
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def flushed(x, precision=DOUBLE):
    """x as the FPU takes it under flush-to-zero: a float below the smallest
    normal in magnitude is a zero of its sign. Doubles are software's and
    keep their subnormals."""
    if _floating(precision) == FLOAT and x != 0.0 and abs(x) < SMALLEST_NORMAL[FLOAT]:
        return math.copysign(0.0, x)
    return x


def _fpu(result, precision):
    """An operation's exact result (or one rounded to double that is on the
    same side of 2^-126: see below) as the format returns it: in float, a
    result tiny before rounding flushed to zero, as ARM's flush-to-zero
    decides tininess, then the rounding. Of two floats, the double product
    is exact, a double sum below 2^-126 is exact (such sums of floats are),
    and a quotient is never within a double's rounding of 2^-126, so the
    double is tiny exactly when the exact result is."""
    return rounded(flushed(result, precision), precision)


def _invalid(operand, precision):
    """The NaN an invalid operation makes: on the FPU the default NaN, sign
    clear; libgcc's software double sets the exponent and the quiet bit of one
    of its operands, so its NaN has that operand's sign: the first of a sum,
    the infinite one of a product, the dividend of a quotient."""
    return DEFAULT_NAN if precision == FLOAT else math.copysign(DEFAULT_NAN, operand)


def _nan_from(a, b, invalid):
    """The NaN an operation a op b gives: a NaN operand as it is, the first
    of two (the FPU and libgcc both pass on their first operand's); or, when
    the operation made one, invalid."""
    for x in (a, b):
        if x != x:
            return x
    return invalid


def multiply(a, b, precision=DOUBLE):
    a, b = flushed(a, precision), flushed(b, precision)
    product = a * b
    if product != product:  # a NaN operand, or inf * 0
        product = _nan_from(a, b, _invalid(a if math.isinf(a) else b, precision))
    return _fpu(product, precision)


def add(a, b, precision=DOUBLE):
    a, b = flushed(a, precision), flushed(b, precision)
    total = a + b
    if total != total:  # a NaN operand, or inf - inf
        total = _nan_from(a, b, _invalid(a, precision))
    return _fpu(total, precision)


def greater(a, b, precision=DOUBLE):
    """a > b as the target compares: false with a NaN; in float, subnormals
    compare as zeros."""
    return flushed(a, precision) > flushed(b, precision)


def divide(a, b, precision=DOUBLE):
    """a / b with IEEE-754's answer where Python would raise."""
    a, b = flushed(a, precision), flushed(b, precision)
    if a != a or b != b:
        quotient = _nan_from(a, b, None)
    elif b == 0.0:
        quotient = (_invalid(a, precision) if a == 0.0 else
                    math.copysign(math.inf, a) * math.copysign(1.0, b))
    else:
        quotient = a / b
        if quotient != quotient:  # inf / inf
            quotient = _invalid(a, precision)
    return _fpu(quotient, precision)


def exp(x, precision=DOUBLE):
    """e^x; for float, the double e^x rounded to float: the nearest float or,
    where the double lands on a tie, its neighbour. Either is within an ulp of
    e^x, as picolibc's expf is (see ACTIVATION_ULPS). picolibc's expf runs
    on the FPU, so a result below the normals is flushed."""
    if x != x:
        return x
    try:
        value = math.exp(flushed(x, precision))
    except OverflowError:
        value = math.inf
    return _fpu(value, precision)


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


# --- The int8 pass ---------------------------------------------------------
# Its scales are program.py's: an input or an activation is quantized by a
# multiplication by its levels per unit (127), a sum taken back to a float by
# a division by its own (1270), each in float as the target does it.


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


def _ulps_step(x, n, precision):
    """The value n steps of the format away from x (negative n: down)."""
    return _from_ordered(_ordered(x, precision) + n, precision)


def quantized_activation(a):
    """The int8 activation of a float activation a: quantize(fl(a * 127.0f)),
    bracketed by what a target activation within ACTIVATION_ULPS of a
    quantizes to (rounding and quantize are monotonic, so the ends suffice).
    The bracket is wider than the value only where fl(a * 127) lies within
    expf's reach of a .5 boundary."""
    reach = activation_ulps(a, FLOAT)

    def q(x):
        return quantize(multiply(x, INT8_ACTIVATION.levels, FLOAT))

    return bracketed(q(a), q(_ulps_step(a, -reach, FLOAT)), q(_ulps_step(a, reach, FLOAT)))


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
            bracketed(yhat, _ulps_step(low, -activation_ulps(low, FLOAT), FLOAT),
                      _ulps_step(high, activation_ulps(high, FLOAT), FLOAT)))


def forward_pass_int8(raw_x, raw_y, features, hidden, examples):
    """{global name: list} after the int8 pass: the data set, its scaling and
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


PASSES = {DOUBLE: forward_pass, FLOAT: forward_pass_float, INT8: forward_pass_int8}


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


# --- Agreement ---------------------------------------------------------------


def _is_sequence(x):
    return isinstance(x, (list, tuple))


def identical(a, b):
    """Whether two values, or two lists of them, are the same: a float the
    same bits (so -0 is not +0), a NaN any NaN of its sign (a payload is not
    compared), an integer the same number."""
    if _is_sequence(a) or _is_sequence(b):
        return (_is_sequence(a) and _is_sequence(b) and len(a) == len(b) and
                all(identical(x, y) for x, y in zip(a, b)))
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
        if a != a or b != b:
            return a != a and b != b and math.copysign(1.0, a) == math.copysign(1.0, b)
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b

_LAYOUT = {DOUBLE: ("<d", "<q", 63), FLOAT: ("<f", "<i", 31)}


def _ordered(x, precision):
    """x's bits as an integer that counts the format's values in order, -0
    and +0 both 0."""
    value, integer, sign = _LAYOUT[_floating(precision)]
    packed = struct.pack(value, x)
    if precision == FLOAT and struct.unpack(value, packed)[0] != x:
        raise ValueError(f"{x!r} is not a float")
    (n,) = struct.unpack(integer, packed)
    return n if n >= 0 else -(n & ((1 << sign) - 1))


def _from_ordered(n, precision):
    value, integer, sign = _LAYOUT[precision]
    bits = n if n >= 0 else (-n) | (1 << sign)
    return struct.unpack(value, struct.pack(integer.upper(), bits))[0]


def ulps_apart(a, b, precision=DOUBLE):
    """How many values of the format (double or float) lie between a and b:
    0 when they are the same (-0 and +0 too), a NaN the same as a NaN of its
    sign and infinitely far from anything else."""
    if a != a or b != b:
        return 0 if identical(a, b) else math.inf
    return abs(_ordered(a, precision) - _ordered(b, precision))


# Where the target's exp and the host's may part, for a format of p bits
# (53 for double, 24 for float). Both libraries' exp are faithful (within an
# ulp of e^x), so their exp(-x) are the same or neighbours. Through
# a = 1 / (exp(-x) + 1):
# - exp(-x) below 2^p: adding 1 is exact or a rounding to the next binade, so
#   the two sums are at most one ulp of the sum apart, a relative 2^(1-p);
#   the quotient, its relative ulp between 2^-p and 2^(1-p), moves by under
#   two ulps, and its rounding keeps that to two.
# - exp(-x) in [2^p, 2^(p+1)): its ulp is 2 and adding 1 ties, so the two
#   sums can round apart to two ulps of the sum: four ulps of an activation
#   in [2^-(p+1), 2^-p] (2^24 and 2^24 + 2 give 2^-24 and 2^-24 less 4 ulps).
# - above, adding 1 changes nothing: two ulps again.
# Where exp overflows on one side only (x near -709.8 for double, -88.7 for
# float) one activation is 0 and the other below the smallest normal: values
# below it agree.
ACTIVATION_ULPS = 2
ACTIVATION_ULPS_TIE_BINADE = 4

# After the activations: the weights are not negative and the activations
# positive, so the output sum of H products carries the activations'
# relative 4 * 2^(1-p) plus at most one ulp per product and per addition that
# rounds the other way: a relative (H + 5) * 2^(1-p) at most. The sigmoid's
# relative sensitivity |z (1 - a)| is below 0.28, and its own exp adds four
# ulps. For doubles 1e-12 holds for H up to about 4000; for floats 1e-5 for
# H up to 78. Differences below 2^-100 (exp overflowing on one side) agree:
# they print as 0.000000.
AFTER_ACTIVATION_RELATIVE = {DOUBLE: 1e-12, FLOAT: 1e-5}
AFTER_ACTIVATION_ABSOLUTE = 2.0 ** -100
AFTER_EXP = ("a1_eg1", "z2_eg1", "yhat_eg1")

# The int8 pass's integer globals: exact before expf, bracketed after it.
INT8_INTEGERS = frozenset(INT8_SCALES)


def activation_ulps(a, precision=DOUBLE):
    """How many ulps of the format a target activation may lie from the
    model's activation a (see ACTIVATION_ULPS)."""
    p = SIGNIFICAND_BITS[_floating(precision)]
    return ACTIVATION_ULPS_TIE_BINADE if abs(a) < 2.0 ** (1 - p) else ACTIVATION_ULPS


def agrees(name, actual, expected, precision=DOUBLE):
    """Whether a global's value on the target matches the model's: identical
    (see identical()) before the first exp, within exp's rounding after it; a
    NaN agrees only with a NaN of its sign. A bracketed expected value (the
    int8 pass after expf) agrees with anything from its .low to its .high."""
    if precision not in PRECISIONS:
        raise ValueError(f"no pass in {precision!r}")
    if hasattr(expected, "low"):
        return expected.low <= actual <= expected.high
    if precision == INT8:
        if name in INT8_INTEGERS:
            return actual == expected
        precision = FLOAT
    if identical(actual, expected):
        return True
    if name not in AFTER_EXP:
        return False
    apart = ulps_apart(actual, expected, precision)
    if name == "a1_eg1":
        tiny = SMALLEST_NORMAL[precision]
        return (apart <= activation_ulps(expected, precision) or
                (abs(actual) < tiny and abs(expected) < tiny))
    if name in AFTER_EXP and math.isfinite(actual) and math.isfinite(expected):
        return (abs(actual - expected) <=
                AFTER_ACTIVATION_RELATIVE[precision] * abs(expected) + AFTER_ACTIVATION_ABSOLUTE)
    return False
