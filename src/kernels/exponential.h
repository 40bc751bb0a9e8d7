// e^x in single precision, the project's own: within an ulp of the exact
// value for every float (faithfully rounded), in about 35 instructions on
// the FPU where picolibc's expf takes 68.
#pragma once

/// e^x, faithfully rounded: +inf above ln(FLT_MAX), +0 below ln(2^-150), a
/// NaN as it came. With the FPU's flush-to-zero a result below the smallest
/// normal is 0.
float exponential(float x);
