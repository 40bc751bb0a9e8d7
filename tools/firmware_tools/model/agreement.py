"""When a value the target computed agrees with the model's: bit for bit
before the first exp, within a bound worked out here after it, where the
target's C library and the host's may round exp apart by an ulp; every
value of the int8 pass bit for bit (its exp runs only in the set-up of its
tables, which the model computes and flags where an entry may move).
"""

import math
import struct

from firmware_tools.model.ieee import SIGNIFICAND_BITS, SMALLEST_NORMAL, floating, ulps_apart
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS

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

def activation_ulps(a, precision=DOUBLE):
    """How many ulps of the format a target activation may lie from the
    model's activation a (see ACTIVATION_ULPS)."""
    p = SIGNIFICAND_BITS[floating(precision)]
    return ACTIVATION_ULPS_TIE_BINADE if abs(a) < 2.0 ** (1 - p) else ACTIVATION_ULPS


def agrees(name, actual, expected, precision=DOUBLE):
    """Whether a global's value on the target matches the model's: identical
    (see identical()) before the first exp, within exp's rounding after it; a
    NaN agrees only with a NaN of its sign. In int8 every value is exact:
    its integers, and its floats (the data set and the prediction, a
    level's exact value) bit for bit."""
    if precision not in PRECISIONS:
        raise ValueError(f"no pass in {precision!r}")
    if identical(actual, expected):
        return True
    if precision == INT8:
        return False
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
