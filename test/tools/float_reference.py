"""A reference for the model's tests, written apart from the model: float32
rounding in exact integer arithmetic, the float sigmoid on it, and a
double's bits."""

import math
import struct
from fractions import Fraction


def bits(x):
    """A double's bits, to tell NaNs (and zeros) apart by sign."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


POSITIVE_NAN = 0x7FF8000000000000  # ARM's default NaN, sign clear
NEGATIVE_NAN = -math.nan  # a NaN with the sign set, as a user may write -NAN


def f32(q):
    """q (a Fraction, int or float) rounded to the nearest float, ties to
    even, with integers only (normal range): apart from the model's struct."""
    q = Fraction(q)
    if q == 0:
        return 0.0
    sign, q = (-1 if q < 0 else 1), abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    while q >= Fraction(2) ** (e + 1):
        e += 1
    while q < Fraction(2) ** e:
        e -= 1
    scaled = q / Fraction(2) ** (e - 23)  # in [2^23, 2^24)
    n = scaled.numerator // scaled.denominator
    rest = scaled - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2):
        n += 1
    return sign * math.ldexp(n, e - 23)


def sigmoid_f32(t):
    """1.0f / (expf(-t) + 1.0f), expf the nearest float to e^-t."""
    e = f32(math.exp(-t))
    return f32(1 / Fraction(f32(Fraction(e) + 1)))
