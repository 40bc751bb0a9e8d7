// The int8 build's fixed-point scheme: its scales, its sums' type, and how a
// float becomes an int8 level. Every scale of that build is here and nowhere
// else.
#pragma once

#include <cmath>
#include <cstdint>

namespace int8_scheme {

/// Levels per unit of an input or an activation: their scale is 1/127.
inline constexpr float activation_levels = 127.0f;

/// Levels per unit of a weight: a weight is held as rand() % 10, its tenths.
inline constexpr float weight_levels = 10.0f;

/// Levels per unit of an int32 sum of activation-times-weight products: the
/// product of both scales, 1/1270.
inline constexpr float sum_levels = activation_levels * weight_levels;

/// The largest level either way; -128 is left out so the range is symmetric.
inline constexpr std::int8_t max_level = 127;

} // namespace int8_scheme

/// A node's weighted sum in the int8 build: the exact int32 sum of its
/// activation-times-weight products, at scale 1/1270. A type of its own, so
/// that no plain integer passes for a sum: std::int32_t is int on the host
/// and long on the target, and an overload on it resolves apart on each. One
/// int32 member, so it is passed, returned and stored as the int32 itself.
struct int8_sum {
    std::int32_t value;

    friend constexpr bool operator==(int8_sum, int8_sum) = default;
};

/// v rounded to the nearest int8 level, halves away from zero, clamped to
/// [-127, 127]; NaN becomes 0.
inline std::int8_t quantize(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= static_cast<float>(int8_scheme::max_level)) {
        return int8_scheme::max_level;
    }
    if (v <= -static_cast<float>(int8_scheme::max_level)) {
        return -int8_scheme::max_level;
    }
    return static_cast<std::int8_t>(std::lround(v));
}

/// The value a sum of the int8 build stands for.
inline float dequantize(int8_sum sum)
{
    return static_cast<float>(sum.value) / int8_scheme::sum_levels;
}
