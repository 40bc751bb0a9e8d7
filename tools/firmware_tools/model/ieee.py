"""IEEE-754 arithmetic as the target does it, in double (software, libgcc)
and float (the FPU, with flush-to-zero), with no traps: every operation
rounded where its format rounds, subnormals flushed where the FPU flushes
them, and the NaN each operation makes or passes on, sign included; and the
order of a format's values, to count the ulps between two of them.

Python raises or, on x86, gives a NaN with the sign set where the target
does none of that, so every operation of the model goes through here.
"""

import math
import struct

from firmware_tools.program import DOUBLE, FLOAT

# The NaN an invalid operation gives: quiet, sign clear (ARM's default NaN).
DEFAULT_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]

# Significand bits of each floating format.
SIGNIFICAND_BITS = {DOUBLE: 53, FLOAT: 24}
SMALLEST_NORMAL = {DOUBLE: 2.0 ** -1022, FLOAT: 2.0 ** -126}


def floating(precision):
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
    if floating(precision) == DOUBLE:
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def flushed(x, precision=DOUBLE):
    """x as the FPU takes it under flush-to-zero: a float below the smallest
    normal in magnitude is a zero of its sign. Doubles are software's and
    keep their subnormals."""
    if floating(precision) == FLOAT and x != 0.0 and abs(x) < SMALLEST_NORMAL[FLOAT]:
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


# The constants of the image's e^x (src/kernels/exponential.cpp), as its
# hexadecimal literals give them.
_LOG2_E = float.fromhex("0x1.715476p+0")
_LN2_HI = float.fromhex("0x1.62e4p-1")
_LN2_LO = float.fromhex("0x1.7f7d1cp-20")
_SHIFTER = float.fromhex("0x1.8p+23")
_TAYLOR = (0.5, float.fromhex("0x1.555556p-3"), float.fromhex("0x1.555556p-5"),
           float.fromhex("0x1.111112p-7"), float.fromhex("0x1.6c16c2p-10"),
           float.fromhex("0x1.a01a02p-13"))
_NEAR = 87.0
_LARGEST = float.fromhex("0x1.62e42ep+6")
_SMALLEST = -float.fromhex("0x1.9fe36ap+6")


def _reduced(x):
    """(e^r, k) as the image's reduce() works them, each float operation
    rounded (and flushed) as the FPU does."""
    f = FLOAT

    def mul(a, b):
        return multiply(a, b, f)

    def plus(a, b):
        return add(a, b, f)

    t = plus(mul(x, _LOG2_E), _SHIFTER)
    n = plus(t, -_SHIFTER)
    k = int(n)
    r_hi = plus(x, -mul(n, _LN2_HI))
    r_lo = -mul(n, _LN2_LO)
    r = plus(r_hi, r_lo)
    c2, c3, c4, c5, c6, c7 = _TAYLOR
    q = plus(c2, mul(r, plus(c3, mul(r, plus(c4, mul(r, plus(c5, mul(r, plus(c6, mul(r, c7))))))))))
    r2q = mul(mul(r, r), q)
    hi = plus(1.0, r_hi)
    lo = plus(plus(plus(1.0, -hi), r_hi), r_lo)
    return plus(hi, plus(lo, r2q)), k


def float_exponential(x):
    """The image's own e^x (src/kernels/exponential.cpp), bit for bit: on
    the FPU, flush-to-zero included, so a result below the normals is 0."""
    if x != x:
        return x
    if abs(x) <= _NEAR:
        p, k = _reduced(x)
        return multiply(p, 2.0 ** k, FLOAT)
    if x > _LARGEST:
        return math.inf
    if x < _SMALLEST:
        return 0.0
    p, k = _reduced(x)
    if x > 0.0:
        return multiply(multiply(p, 2.0 ** (k - 2), FLOAT), 4.0, FLOAT)
    return multiply(multiply(p, 2.0 ** (k + 64), FLOAT), 2.0 ** -64, FLOAT)


def exp(x, precision=DOUBLE):
    """e^x; for float, the image's own (float_exponential), bit for bit; for
    double, the host's exp, which like the target's is within an ulp of e^x
    (see ACTIVATION_ULPS)."""
    if x != x:
        return x
    if floating(precision) == FLOAT:
        return float_exponential(x)
    try:
        value = math.exp(flushed(x, precision))
    except OverflowError:
        value = math.inf
    return _fpu(value, precision)


_LAYOUT = {DOUBLE: ("<d", "<q", 63), FLOAT: ("<f", "<i", 31)}


def ordered(x, precision):
    """x's bits as an integer that counts the format's values in order, -0
    and +0 both 0."""
    value, integer, sign = _LAYOUT[floating(precision)]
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
        same = a != a and b != b and math.copysign(1.0, a) == math.copysign(1.0, b)
        return 0 if same else math.inf
    return abs(ordered(a, precision) - ordered(b, precision))


def ulps_step(x, n, precision):
    """The value n steps of the format away from x (negative n: down)."""
    return _from_ordered(ordered(x, precision) + n, precision)

