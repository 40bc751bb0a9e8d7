// e^x in single precision, the project's own: within an ulp of the exact
// value for every float (faithfully rounded), in about 40 instructions on
// the FPU where picolibc's expf takes 68. Inline, so that a loop of them
// (the sigmoid's) keeps its constants in registers.
//
// e^x as 2^k * e^r: k the nearest integer to x / ln 2, r = x - k ln 2 with
// ln 2 in two parts (Cody and Waite), so that x - k * ln2_hi is exact and r
// is carried as r_hi + r_lo; e^r = 1 + r + r^2 q(r), q Taylor's to r^5
// (|r| <= 0.347: the terms left out are below 6e-9 of the result), with
// 1 + r_hi split into its rounded sum and the part the rounding lost, so
// that only the last addition rounds by half an ulp: under 0.6 of an ulp in
// all. Every operation is a float operation of its own (the build does not
// fuse a multiply and an add), so the host model can follow it bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace exponential_parts {

constexpr float log2_e = 0x1.715476p+0f;
/// ln 2's leading 15 bits: k * ln2_hi is exact for |k| < 512.
constexpr float ln2_hi = 0x1.62e4p-1f;
/// ln 2 - ln2_hi.
constexpr float ln2_lo = 0x1.7f7d1cp-20f;
/// 1.5 * 2^23: x / ln 2 plus it is rounded to an integer, in its low bits.
constexpr float shifter = 0x1.8p+23f;
/// 1/2!, 1/3!, ..., 1/7!, each the nearest float (the model reads the same
/// bits: every constant is written in hexadecimal).
constexpr float c2 = 0.5f;
constexpr float c3 = 0x1.555556p-3f;
constexpr float c4 = 0x1.555556p-5f;
constexpr float c5 = 0x1.111112p-7f;
constexpr float c6 = 0x1.6c16c2p-10f;
constexpr float c7 = 0x1.a01a02p-13f;

/// Where 2^k is a normal float for every k it gives: |x| <= 87.
constexpr float near_range = 87.0f;
/// ln(FLT_MAX) lies between this float and the next: above it, +inf.
constexpr float largest = 0x1.62e42ep+6f;
/// Below it e^x is under half the smallest subnormal: +0.
constexpr float smallest = -0x1.9fe36ap+6f;

struct reduced {
    float p;        // e^r, in [0.7, 1.42]
    std::int32_t k; // the power of two
};

[[gnu::always_inline]] inline reduced reduce(float x)
{
    const float t = x * log2_e + shifter;
    const float n = t - shifter;
    const std::int32_t k = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(shifter);
    const float r_hi = x - n * ln2_hi;
    const float r_lo = -(n * ln2_lo);
    const float r = r_hi + r_lo;
    const float q = c2 + r * (c3 + r * (c4 + r * (c5 + r * (c6 + r * c7))));
    const float r2q = (r * r) * q;
    const float hi = 1.0f + r_hi;
    const float lo = ((1.0f - hi) + r_hi) + r_lo;
    return reduced{hi + (lo + r2q), k};
}

/// 2^k for k from -126 to 127.
inline float power_of_two(std::int32_t k)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(k + 127) << 23);
}

/// The far ends: NaN, the infinities, and |x| past 87, where 2^k itself
/// would not be a normal float (exponential.cpp).
float far_exponential(float x);

} // namespace exponential_parts

/// e^x, faithfully rounded: +inf above ln(FLT_MAX), +0 below ln(2^-150), a
/// NaN as it came. With the FPU's flush-to-zero a result below the smallest
/// normal is 0.
[[gnu::always_inline]] inline float exponential(float x)
{
    using namespace exponential_parts;
    if (!(std::fabs(x) <= near_range)) [[unlikely]] {
        return far_exponential(x);
    }
    const reduced e = reduce(x);
    return e.p * power_of_two(e.k);
}
