// The steps a trained network adds to the layer products: standardising its
// inputs, and the int8 scheme of deployed int8 (TFLite's int8 kernels, CMSIS-NN):
// asymmetric input levels, requantisation by a Q31 multiplier and a shift, and
// a sigmoid read from a table.
#pragma once

#include <cstdint>

#include "quantization.h" // int8_sum

/// How a feature is standardised: (x - offset) / scale, or (x - offset) * scale.
enum class scaling_form : std::uint8_t { divide, multiply };

/// output[i] = (input[i] - offset[i]) then / or * scale[i], each operation rounded in
/// the element type; offset == nullptr skips the subtraction, scale == nullptr skips the scaling.
void standardize(const double *input, const double *offset, const double *scale, scaling_form form,
                 double *output, std::uint32_t LEN);
void standardize(const float *input, const float *offset, const float *scale, scaling_form form,
                 float *output, std::uint32_t LEN);

/// An asymmetric int8 activation: real = scale * (level - zero_point).
struct activation_quantization {
    float scale;
    std::int32_t zero_point;
};

/// output[i] = clamp(round_half_away(input[i] / q.scale) + q.zero_point, -128, 127); NaN -> zero_point,
/// +inf -> 127, -inf -> -128. (Runs before the last input level is stored: float is allowed here.)
void quantize_input(const float *input, activation_quantization q, std::int8_t *output,
                    std::uint32_t LEN);

/// A real multiplier as TFLite's QuantizeMultiplier gives it: real = multiplier * 2^(shift - 31),
/// multiplier in [2^30, 2^31) (or 0), shift <= 30 (negative: a right shift).
struct requantization {
    std::int32_t multiplier;
    std::int32_t shift;
};

/// index[k] = clamp(MultiplyByQuantizedMultiplier(sums[k].value, per_channel[k]), -128, 127):
/// SaturatingRoundingDoublingHighMul then RoundingDivideByPOT (a left shift first when shift > 0), as
/// TFLite's reference kernels round. No float, no division.
void requantize(const int8_sum *sums, const requantization *per_channel, std::int8_t *index,
                std::uint32_t LEN);

/// output[k] = table[index[k] + 128]: a 256-entry sigmoid table, output scale 1/256, zero point -128.
void table_sigmoid(const std::int8_t *index, const std::int8_t *table, std::int8_t *output,
                   std::uint32_t LEN);
