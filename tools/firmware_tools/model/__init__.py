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
- "int8": the data set and its scaling in float, then the one int8 scheme
  (TFLite's: calibrated scales, per-channel weights, Q31 requantisation,
  sigmoid tables) in int8.py, with its own quantiser: the shipped
  program's pass under it (int8.shipped_pass) and a trained network's.
exp (and expf) may differ by an ulp between C libraries; agrees() holds a
value after the first exp to a bound (agreement.py), every other value to
its bits.

The arithmetic is IEEE-754's with no traps, as on the target, for any data set
a user can write: x/0 is an infinity signed by both operands, a NaN operand
comes out as it went in, sign included (negation flips it), and exp(NaN) is
that NaN. 0/0, inf/inf, inf*0 and inf-inf make a NaN whose sign is the
target's: the FPU's default NaN, sign clear; in software double (libgcc) the
sign of one operand (see ieee._invalid).

ieee.py does the arithmetic, passes.py the double and float passes,
int8.py the int8 scheme and its pass, shipped.py each precision's pass and
report of the shipped program (above the two, so neither imports the other
back), and agreement.py says when a value of the target's agrees with the
model's.
The names the tools and tests use are imported from here.
"""

from firmware_tools.model.agreement import (AFTER_EXP, activation_ulps, agrees, identical)
from firmware_tools.model.ieee import (add, divide, exp, flushed, greater, multiply, rounded,
                                       ulps_apart)
from firmware_tools.model.passes import (PicolibcRand, forward_pass, forward_pass_float,
                                         normalized, printed, random_digits, random_tenths,
                                         sigmoid, weighted_sum)
from firmware_tools.model.int8 import shipped_pass, shipped_report
from firmware_tools.model.shipped import PASSES, pass_of, report

__all__ = ["AFTER_EXP", "PASSES", "PicolibcRand", "activation_ulps", "add", "agrees", "divide",
           "exp", "flushed", "forward_pass", "forward_pass_float", "greater", "identical",
           "multiply", "normalized", "pass_of", "printed", "random_digits", "random_tenths",
           "report", "rounded", "shipped_pass", "shipped_report", "sigmoid", "ulps_apart",
           "weighted_sum"]
