// The kernels of a network deployed as TFLite's int8 kernels and CMSIS-NN
// run one: standardisation of the raw features, asymmetric int8 input levels,
// requantisation of the exact int32 sums by a Q31 multiplier and a shift per
// channel, and the sigmoid from a 256-entry table.
//
// The set-up functions after them compute those parameters from real values
// (scales, weights, a calibrated range). They use float and double and run
// once, before the first input level is stored; the pass itself, from the
// last input level stored to the output level, runs on integers only.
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

/// output[i] = clamp(round_half_away(input[i] / q.scale) + q.zero_point, -128, 127); NaN ->
/// zero_point, +inf -> 127, -inf -> -128. (Runs before the last input level is stored: float is
/// allowed here.)
void quantize_input(const float *input, activation_quantization q, std::int8_t *output,
                    std::uint32_t LEN);

/// output[i] = clamp(round_half_away(features[i * stride] * multiplier[i] + offset[i]) +
/// zero_point, -128, 127), the product and the sum each rounded in float; NaN -> zero_point,
/// +inf -> 127, -inf -> -128. zero_point is a level (-128 to 127). A feature's standardisation
/// and the input scale are folded into its multiplier and offset when the data is generated:
/// (x - m) / s / scale is x * (1 / (s * scale)) - m * that. The stride lets a program read one
/// example of data held feature by feature (stride the number of examples) where it lies.
void quantize_features(const float *features, std::uint32_t stride, const float *multiplier,
                       const float *offset, std::int32_t zero_point, std::int8_t *output,
                       std::uint32_t LEN);

/// A real multiplier as TFLite's QuantizeMultiplier gives it: real = multiplier * 2^(shift - 31),
/// multiplier in [2^30, 2^31) (or 0), shift <= 30 (negative: a right shift).
struct requantization {
    std::int32_t multiplier;
    std::int32_t shift;
};

/// index[k] = clamp(MultiplyByQuantizedMultiplier(sums[k].value, per_channel[k]), -128, 127):
/// SaturatingRoundingDoublingHighMul then RoundingDivideByPOT (a left shift first when shift > 0),
/// as TFLite's reference kernels round. No float, no division.
void requantize(const int8_sum *sums, const requantization *per_channel, std::int8_t *index,
                std::uint32_t LEN);

/// A sigmoid table's output: scale 1/256 and zero point -128, so that a level >= 0 is a
/// sigmoid >= 0.5.
inline constexpr activation_quantization table_output{1.0f / 256.0f, -128};

/// output[k] = table[index[k] + 128]: a 256-entry sigmoid table, output scale 1/256, zero point
/// -128.
void table_sigmoid(const std::int8_t *index, const std::int8_t *table, std::int8_t *output,
                   std::uint32_t LEN);

/// output[k] = table[index + 128], index the sum's requantize of sums[k] by per_channel[k]: the
/// requantisation and the table in one pass, each index bit for bit as requantize gives it.
void requantize_sigmoid(const int8_sum *sums, const requantization *per_channel,
                        const std::int8_t *table, std::int8_t *output, std::uint32_t LEN);

/// One deployed layer with its sigmoid: sums[k] = bias[k] plus row k of weights (OUTPUT_LEN rows
/// by INPUT_LEN columns) times input, exact, then output[k] = requantize_sigmoid's level of it.
/// The sums are left in sums for whoever reads them.
void dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, const requantization *per_channel,
                   const std::int8_t *table, int8_sum *sums, std::int8_t *output,
                   std::uint32_t OUTPUT_LEN);

/// The same as plain loops: the sums from the biases by kernel_templates' product, then
/// requantize and table_sigmoid. What the tuned one is held to.
void plain_dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN,
                         const std::int8_t *weights, const int8_sum *bias,
                         const requantization *per_channel, const std::int8_t *table,
                         int8_sum *sums, std::int8_t *output, std::uint32_t OUTPUT_LEN);

/// requantize_one without its clamp: MultiplyByQuantizedMultiplier(x, r) as an int32, TFLite's
/// two roundings (its one overflow, a left shift of a large sum, saturating instead).
std::int32_t requantized_sum(std::int32_t x, requantization r);

/// A layer's requantisation as a trained image holds it: each node's Q31 multiplier, and its
/// shift in a byte of an array of its own (in a struct the shift would pad back to 4 bytes),
/// as quantize_multiplier gives them.
struct split_requantization {
    const std::int32_t *multipliers;
    const std::int8_t *shifts;
};

/// requantize_sigmoid with the multipliers and shifts of split arrays.
void requantize_sigmoid(const int8_sum *sums, split_requantization per_channel,
                        const std::int8_t *table, std::int8_t *output, std::uint32_t LEN);

/// dense_sigmoid with the multipliers and shifts of split arrays: the layer kind of a table
/// (Sigmoid or Tanh) in a trained image.
void dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, split_requantization per_channel, const std::int8_t *table,
                   int8_sum *sums, std::int8_t *output, std::uint32_t OUTPUT_LEN);

/// One deployed layer whose activation is a clamp (TFLite's fused activation): sums[k] as
/// dense_sigmoid gives them, then output[k] = clamp(requantized_sum(sums[k], node k's
/// multiplier and shift) + zero_point, lowest, 127). Relu clamps at the output zero point
/// (lowest = zero_point), no activation at -128.
void dense_clamped(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, split_requantization per_channel, std::int32_t zero_point,
                   std::int32_t lowest, int8_sum *sums, std::int8_t *output,
                   std::uint32_t OUTPUT_LEN);

/// One deployed LeakyRelu layer: TFLite's two multipliers, fused onto the sum. A sum >= 0 is
/// requantised by positive (its scale's), one below 0 by negative (alpha times it);
/// output[k] = clamp(that + zero_point, -128, 127).
void dense_leaky_relu(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                      const int8_sum *bias, split_requantization positive,
                      split_requantization negative, std::int32_t zero_point, int8_sum *sums,
                      std::int8_t *output, std::uint32_t OUTPUT_LEN);

/// Entries of a Softmax's exp table: one per difference of two int8 levels, 0 to 255.
inline constexpr std::uint32_t exp_table_entries = 256;

/// A Softmax's outputs: scale 1/256 and zero point -128, as TFLite's int8 Softmax.
inline constexpr activation_quantization softmax_output{1.0f / 256.0f, -128};

/// TFLite's int8 Softmax over LEN levels of one scale, in place: e_k = exp_table[largest -
/// level[k]] (exp(-d * scale) in Q15, so that the sum of 255 fits 32 bits with room), then
/// level[k] = clamp(floor((e_k * 256 + sum / 2) / sum) - 128, -128, 127), all in integers.
void softmax_levels(std::int8_t *levels, const std::uint16_t *exp_table, std::uint32_t LEN);

// --- Set-up: the parameters, from real values --------------------------------
// Each scale is worked in double and held as a float; a scale that would be
// 0 or below float's smallest normal (which the FPU flushes to zero) is 1.

/// Entries of a sigmoid table: one per int8 index, -128 at position 0.
inline constexpr std::uint32_t sigmoid_table_entries = 256;

/// An F-HIDDEN-1 network's int8 parameters, as gdb and the tools read them:
/// train_x_eg1 by input, row k of syn0 by hidden_weight_scales[k] and
/// z1_eg1[k] by input.scale times it, a1_eg1 and the output level by
/// table_output, syn1 by output_weight_scale and z2_eg1 by output_sum_scale.
template <std::uint32_t HIDDEN> struct int8_parameters_of {
    activation_quantization input;      // the standardised features' levels
    float hidden_weight_scales[HIDDEN]; // symmetric, one per row of syn0
    float output_weight_scale;          // syn1's
    float hidden_table_scale;           // each table's input scale
    float output_table_scale;
    float output_sum_scale;                       // z2's: table_output's times syn1's
    requantization hidden_requantization[HIDDEN]; // sum to table index
    requantization output_requantization;
    std::int8_t hidden_table[sigmoid_table_entries];
    std::int8_t output_table[sigmoid_table_entries];
};

/// TFLite's QuantizeMultiplier: frexp's fraction rounded (half away from
/// zero) to Q31, with the carry into the exponent when it rounds to 2^31.
/// 0, a negative real or NaN gives {0, 0}, as does a real so small that its
/// shift would pass -31; a shift past 30 saturates to {2^31 - 1, 30}.
requantization quantize_multiplier(double real);

/// table[t + 128] = clamp(round(sigmoid(t * input_scale) * 256) - 128, -128, 127)
/// for t from -128 to 127, in double, rounding halves away from zero.
void sigmoid_table(float input_scale, std::int8_t *table);

/// A table's input scale from the largest calibrated |z|: min(largest, 8) / 127.
float table_scale(double largest_magnitude);

/// A symmetric weight scale from the largest |w| of its row: largest / 127.
float weight_scale(double largest_magnitude);

/// A weight's level: clamp(round(w / scale), -127, 127), in double; NaN is 0.
std::int8_t weight_level(double w, float scale);

/// One output channel's weights, symmetric: weight_scale of the largest
/// finite |row[i]|, and each weight's level by it. Returns the scale.
float quantize_weights(const double *row, std::int8_t *levels, std::uint32_t LEN);
float quantize_weights(const float *row, std::int8_t *levels, std::uint32_t LEN);

/// The asymmetric quantisation of the range [min(0, lo), max(0, hi)], in
/// double: scale (hi - lo) / 255, zero point round(-128 - lo / scale)
/// clamped to [-128, 127].
activation_quantization input_quantization(float lo, float hi);

/// The same over the range of values, NaN and infinities left out.
activation_quantization input_quantization(const float *values, std::uint32_t LEN);
