// Plain reference loops of the deployed steps (deployed_kernels.h).
#include "deployed_kernels.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

template <typename T>
void standardize_in(const T *input, const T *offset, const T *scale, scaling_form form,
                    T *output, std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        T x = input[i];
        if (offset != nullptr) {
            x = x - offset[i];
        }
        if (scale != nullptr) {
            x = form == scaling_form::divide ? x / scale[i] : x * scale[i];
        }
        output[i] = x;
    }
}

std::int8_t clamped(std::int64_t level)
{
    if (level > 127) {
        return 127;
    }
    if (level < -128) {
        return -128;
    }
    return static_cast<std::int8_t>(level);
}

/// TFLite's SaturatingRoundingDoublingHighMul: the high word of 2ab, rounded
/// to nearest with ties away from zero; only INT32_MIN squared saturates.
std::int32_t doubling_high_mul(std::int32_t a, std::int32_t b)
{
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    if (a == lowest && b == lowest) {
        return std::numeric_limits<std::int32_t>::max();
    }
    const std::int64_t ab = static_cast<std::int64_t>(a) * b;
    const std::int64_t nudge = ab >= 0 ? (1LL << 30) : (1 - (1LL << 30));
    return static_cast<std::int32_t>((ab + nudge) / (1LL << 31));
}

/// TFLite's RoundingDivideByPOT: x / 2^exponent, ties away from zero.
std::int32_t rounding_divide_by_pot(std::int32_t x, std::int32_t exponent)
{
    const std::int32_t mask = static_cast<std::int32_t>((1LL << exponent) - 1);
    const std::int32_t remainder = x & mask;
    const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

} // namespace

void standardize(const double *input, const double *offset, const double *scale, scaling_form form,
                 double *output, std::uint32_t LEN)
{
    standardize_in(input, offset, scale, form, output, LEN);
}

void standardize(const float *input, const float *offset, const float *scale, scaling_form form,
                 float *output, std::uint32_t LEN)
{
    standardize_in(input, offset, scale, form, output, LEN);
}

void quantize_input(const float *input, activation_quantization q, std::int8_t *output,
                    std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        const float level = input[i] / q.scale;
        if (std::isnan(level)) {
            output[i] = clamped(q.zero_point);
        } else if (level >= 256.0f) {
            output[i] = 127;
        } else if (level <= -256.0f) {
            output[i] = -128;
        } else {
            output[i] = clamped(std::lround(level) + q.zero_point);
        }
    }
}

void requantize(const int8_sum *sums, const requantization *per_channel, std::int8_t *index,
                std::uint32_t LEN)
{
    for (std::uint32_t k = 0; k < LEN; k++) {
        const std::int32_t shift = per_channel[k].shift;
        const std::int32_t left = shift > 0 ? shift : 0;
        const std::int32_t right = shift > 0 ? 0 : -shift;
        std::int64_t shifted = static_cast<std::int64_t>(sums[k].value) * (1LL << left);
        if (shifted > std::numeric_limits<std::int32_t>::max()) {
            shifted = std::numeric_limits<std::int32_t>::max();
        } else if (shifted < std::numeric_limits<std::int32_t>::min()) {
            shifted = std::numeric_limits<std::int32_t>::min();
        }
        const std::int32_t high =
            doubling_high_mul(static_cast<std::int32_t>(shifted), per_channel[k].multiplier);
        index[k] = clamped(rounding_divide_by_pot(high, right));
    }
}

void table_sigmoid(const std::int8_t *index, const std::int8_t *table, std::int8_t *output,
                   std::uint32_t LEN)
{
    for (std::uint32_t k = 0; k < LEN; k++) {
        output[k] = table[index[k] + 128];
    }
}
