// The deployed network's kernels and their set-up. The requantisation gives
// TFLite's MultiplyByQuantizedMultiplier (gemmlowp's two roundings) bit for
// bit in integers only, with the one place where TFLite's C++ overflows (a
// left shift of a large sum) saturating instead: the clamp to an int8 index
// that follows gives the same level as the exact product would.
#include "deployed_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernel_templates.h"
#include "simple_neural_networks.h"

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t level_min = -128;
constexpr std::int32_t level_max = 127;

/// The largest weight level either way: -128 is left out, so the levels
/// are symmetric. A table's input is spread over as many levels.
constexpr double weight_levels = 127.0;

/// The levels an input range is spread over.
constexpr double input_levels = 255.0;

/// The largest |z| a table spans: past it the sigmoid is less than a level (1/256) from 0 or 1.
constexpr double largest_table_input = 8.0;

/// Q31's one: a multiplier of 2^31 stands for 1.
constexpr std::int64_t q31_one = std::int64_t{1} << 31;

/// The largest shift a multiplier keeps (TFLite's bound).
constexpr std::int32_t max_shift = 30;

/// The smallest: below it every bit of a product is shifted out.
constexpr std::int32_t min_shift = -31;

std::int8_t clamp_level(std::int32_t v)
{
    return static_cast<std::int8_t>(std::clamp(v, level_min, level_max));
}

/// std::round of a float, halves away from zero, on the FPU alone (no libm):
/// below 2^23 the fraction left by truncation is exact; from there on every
/// float is whole. v is not NaN.
float round_half_away(float v)
{
    const float magnitude = std::fabs(v);
    if (!(magnitude < 8388608.0f)) {
        return v;
    }
    const auto whole = static_cast<float>(static_cast<std::int32_t>(magnitude));
    const float rounded = magnitude - whole >= 0.5f ? whole + 1.0f : whole;
    return v < 0.0f ? -rounded : rounded;
}

/// x * 2^shift, saturated to int32 (where TFLite's int32 product overflows).
/// Out of line: a left shift is rare, and inlined it takes the registers
/// the usual path needs.
[[gnu::noinline]] std::int32_t saturating_left_shift(std::int32_t x, std::int32_t shift)
{
    // Past 32 any nonzero x saturates already.
    const std::int64_t shifted = static_cast<std::int64_t>(x) << std::min<std::int32_t>(shift, 32);
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(shifted, std::int64_t{int32_min}, std::int64_t{int32_max}));
}

/// clamp(MultiplyByQuantizedMultiplier(x, r), -128, 127), in the form
/// CMSIS-NN computes it:
/// - gemmlowp's SaturatingRoundingDoublingHighMul adds 2^30 (or 1 - 2^30
///   below zero) and truncates by 2^31 towards zero: for every product that
///   is floor((x * m + 2^30) / 2^31), halves rounded up, one shift. Its one
///   saturation, INT32_MIN squared, gives 2^31 here instead of 2^31 - 1;
///   both divide and clamp to the same level by every shift up to 31.
/// - RoundingDivideByPOT rounds halves away from zero: the magnitude plus
///   half the divisor, shifted, with the sign put back.
[[gnu::always_inline]] inline std::int8_t requantize_one(std::int32_t x, requantization r)
{
    std::int32_t right = -r.shift;
    if (r.shift > 0) {
        x = saturating_left_shift(x, r.shift);
        right = 0;
    }
    if (right >= 32) {
        // gemmlowp's high half is below 2^31 (saturated), under half of 2^32.
        return 0;
    }
    const std::int64_t high =
        (static_cast<std::int64_t>(x) * r.multiplier + (std::int64_t{1} << 30)) >> 31;
    const bool negative = high < 0;
    // |high| <= 2^31 and half <= 2^30: the sum fits 32 unsigned bits.
    const auto magnitude = static_cast<std::uint32_t>(negative ? -high : high);
    const std::uint32_t half_divisor = (std::uint32_t{1} << right) >> 1;
    const std::uint32_t quotient = (magnitude + half_divisor) >> right;
    return negative ? static_cast<std::int8_t>(
                          -static_cast<std::int32_t>(std::min<std::uint32_t>(quotient, 128u)))
                    : static_cast<std::int8_t>(std::min<std::uint32_t>(quotient, 127u));
}

/// requantize_one for a channel whose shift is not in [-31, -2], where the
/// one multiply-accumulate below does not hold. Out of line, its channel in
/// two registers: no trained channel takes it, and inlined it takes the
/// registers of the usual path.
[[gnu::noinline]] std::int8_t index_by_two_roundings(std::int32_t x, std::int32_t multiplier,
                                                     std::int32_t shift)
{
    return requantize_one(x, requantization{multiplier, shift});
}

/// v clamped to a level: SSAT on the core (ACLE's __ssat is this builtin,
/// which GCC types unsigned).
std::int32_t saturated_level(std::int32_t v)
{
#if defined(__arm__) && defined(__ARM_FEATURE_SAT)
    return static_cast<std::int32_t>(__builtin_arm_ssat(v, 8));
#else
    return std::clamp(v, level_min, level_max);
#endif
}

/// requantize_one(x, r) in one 64-bit multiply-accumulate (SMLAL) and one
/// shift, for right shifts n = -r.shift from 2 to 31. gemmlowp's two
/// roundings, high = floor((p + 2^30) / 2^31) of the product p = x * m and
/// then (high + 2^(n-1) - [high < 0]) / 2^n floored, are one floor:
/// floor((p + 2^30 + 2^(n+30) - [p < 0] 2^31) / 2^(31+n)), since adding an
/// integer commutes with the inner floor and two floors by powers of two are
/// one. Where high is 0 both nudges give 0, so the sign of x ^ m stands for
/// p's. The constant's high word is 2^(n-2), less one below zero, and its
/// low word 2^30 with bit 31 set below zero; |p| <= 2^62 keeps the sum in
/// int64, and floor(sum / 2^(31+n)) is its high word shifted by n - 1.
[[gnu::always_inline]] inline std::int32_t
requantized_index(std::int32_t x, std::int32_t multiplier, std::int32_t shift)
{
    const std::uint32_t by = ~static_cast<std::uint32_t>(shift); // n - 1
    const std::uint32_t high_bit = by - 1;                       // n - 2
    if (high_bit > 29) [[unlikely]] {
        return index_by_two_roundings(x, multiplier, shift);
    }
    const auto signs = static_cast<std::uint32_t>(x ^ multiplier);
    const std::uint32_t below_zero = 0u - (signs >> 31);
    const std::uint32_t high = (std::uint32_t{1} << high_bit) + below_zero;
    const std::uint32_t low = (std::uint32_t{1} << 30) | (signs & 0x80000000u);
    std::int64_t sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low);
    sum += static_cast<std::int64_t>(x) * multiplier;
    return saturated_level(static_cast<std::int32_t>(sum >> 32) >> by);
}

/// MultiplyByQuantizedMultiplier(x, r) for a shift requantized_index's one
/// multiply-accumulate does not take: gemmlowp's high half, then the
/// rounding division by 2^-shift, halves away from zero, in 64 bits. Out
/// of line for the same reason as index_by_two_roundings.
[[gnu::noinline]] std::int32_t plain_requantized_sum(std::int32_t x, std::int32_t multiplier,
                                                     std::int32_t shift)
{
    std::int32_t right = -shift;
    if (shift > 0) {
        x = saturating_left_shift(x, shift);
        right = 0;
    }
    const std::int64_t high =
        (static_cast<std::int64_t>(x) * multiplier + (std::int64_t{1} << 30)) >> 31;
    if (right >= 32) {
        // |high| <= 2^31 is under half of 2^32.
        return 0;
    }
    const bool negative = high < 0;
    const std::int64_t magnitude = negative ? -high : high;
    const std::int64_t quotient = (magnitude + ((std::int64_t{1} << right) >> 1)) >> right;
    // Only INT32_MIN squared reaches 2^31, which TFLite saturates.
    return static_cast<std::int32_t>(
        negative ? -quotient : std::min<std::int64_t>(quotient, std::int64_t{int32_max}));
}

/// requantized_index without its clamp: the same one multiply-accumulate for
/// shifts from -31 to -2, whose high word shifted is the exact rounded
/// quotient (|p| <= 2^62, so it is at most 2^29 either way).
[[gnu::always_inline]] inline std::int32_t
requantized_value(std::int32_t x, std::int32_t multiplier, std::int32_t shift)
{
    const std::uint32_t by = ~static_cast<std::uint32_t>(shift); // n - 1
    const std::uint32_t high_bit = by - 1;                       // n - 2
    if (high_bit > 29) [[unlikely]] {
        return plain_requantized_sum(x, multiplier, shift);
    }
    const auto signs = static_cast<std::uint32_t>(x ^ multiplier);
    const std::uint32_t below_zero = 0u - (signs >> 31);
    const std::uint32_t high = (std::uint32_t{1} << high_bit) + below_zero;
    const std::uint32_t low = (std::uint32_t{1} << 30) | (signs & 0x80000000u);
    std::int64_t sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low);
    sum += static_cast<std::int64_t>(x) * multiplier;
    return static_cast<std::int32_t>(sum >> 32) >> by;
}

/// A requantised sum plus the zero point, clamped to [lowest, 127]. The sum
/// is within 2^30 of 0 (or saturated far past it), so adding a level does
/// not overflow; a saturated one is clamped to saturation.
std::int8_t clamped_level(std::int32_t requantized, std::int32_t zero_point, std::int32_t lowest)
{
    const std::int32_t bounded = std::clamp<std::int32_t>(requantized, -(1 << 30), 1 << 30);
    return static_cast<std::int8_t>(
        std::clamp<std::int32_t>(bounded + zero_point, lowest, level_max));
}

template <typename T>
void standardize_each(const T *input, const T *offset, const T *scale, scaling_form form, T *output,
                      std::uint32_t LEN)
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

/// A scale held as a float; 1 where that would be 0, subnormal or NaN.
float usable_scale(double scale)
{
    const auto held = static_cast<float>(scale);
    return held >= std::numeric_limits<float>::min() ? held : 1.0f;
}

template <typename T> float quantize_row(const T *row, std::int8_t *levels, std::uint32_t LEN)
{
    double largest = 0.0;
    for (std::uint32_t i = 0; i < LEN; i++) {
        if (std::isfinite(row[i])) {
            largest = std::max(largest, std::fabs(static_cast<double>(row[i])));
        }
    }
    const float scale = weight_scale(largest);
    for (std::uint32_t i = 0; i < LEN; i++) {
        levels[i] = weight_level(static_cast<double>(row[i]), scale);
    }
    return scale;
}

} // namespace

void standardize(const double *input, const double *offset, const double *scale, scaling_form form,
                 double *output, std::uint32_t LEN)
{
    standardize_each(input, offset, scale, form, output, LEN);
}

void standardize(const float *input, const float *offset, const float *scale, scaling_form form,
                 float *output, std::uint32_t LEN)
{
    standardize_each(input, offset, scale, form, output, LEN);
}

void quantize_input(const float *input, activation_quantization q, std::int8_t *output,
                    std::uint32_t LEN)
{
    // The bounds as seen before the zero point is added, so that a level far
    // outside int32 (or an infinity) is clamped before any conversion.
    const auto high = static_cast<float>(level_max - q.zero_point);
    const auto low = static_cast<float>(level_min - q.zero_point);
    for (std::uint32_t i = 0; i < LEN; i++) {
        const float x = input[i];
        if (std::isnan(x)) {
            // NaN carries no level of its own: it stands for the real zero.
            output[i] = clamp_level(q.zero_point);
            continue;
        }
        const float level = round_half_away(x / q.scale);
        if (level >= high) {
            output[i] = static_cast<std::int8_t>(level_max);
        } else if (level <= low) {
            output[i] = static_cast<std::int8_t>(level_min);
        } else {
            output[i] = clamp_level(static_cast<std::int32_t>(level) + q.zero_point);
        }
    }
}

void quantize_features(const float *features, std::uint32_t stride, const float *multiplier,
                       const float *offset, std::int32_t zero_point, std::int8_t *output,
                       std::uint32_t LEN)
{
    // The zero point doubled, and the half a rounding adds.
    const std::int32_t nudge = 1 + 2 * zero_point;
#if defined(__arm__) && defined(__ARM_FEATURE_DSP) && defined(__ARM_FP)
    // Eight features a pass, the levels two to a register. VMLA.F32 rounds
    // the product, then the sum, as the C below does (it is not fused). VCVT.S16's
    // fixed-point form gives t = trunc(2y), saturated to int16 (NaN to 0)
    // by itself, so no range test runs: from 2y = +-512 on, every level
    // saturates either way. Two t a register (PKHBT), each halfword's
    // level + 128 is floor((t + nudge + 256 - [t < 0]) / 2), 17 bits wide
    // inside SHADD16, with [t < 0] from SSAT16 to one bit (0 or -1); USAT16
    // clamps it to 0..255, and EOR with 0x80 a byte gives the level. The
    // features are gathered at their stride in the pass itself, a VLDR and
    // an ADD each (VLDR's offset is an immediate, VLDM's a run of words),
    // so that a trained program reads an example out of its feature-major
    // data with no copy before: 8.3 instructions a feature where the copy
    // and a pass over contiguous features took 12.4, and the C below 15
    // without the copy. A count that is not a whole number of passes ends
    // in one more pass over the last eight features, which writes again
    // the same levels for those the pass before it wrote; MLS steps the
    // features back by whole strides.
    constexpr std::uint32_t pass = 8;
    if (LEN >= pass) {
        std::uint32_t passes = LEN / pass;
        const std::uint32_t back = (pass - LEN % pass) % pass;
        const std::uint32_t stride_bytes = stride * sizeof(float);
        const auto lanes =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(nudge + 256) * 0x10001u);
        std::int32_t a;
        std::int32_t b;
        std::int32_t c;
        std::int32_t d;
#define NN_FOUR_LEVELS(S0, S1, S2, S3)                                                             \
    "vmov %[a], %[b], " S0 ", " S1 "\n\t"                                                          \
    "vmov %[c], %[d], " S2 ", " S3 "\n\t"                                                          \
    "pkhbt %[a], %[a], %[c], lsl #16\n\t"                                                          \
    "pkhbt %[b], %[b], %[d], lsl #16\n\t"                                                          \
    "ssat16 %[c], #1, %[a]\n\t"                                                                    \
    "sadd16 %[c], %[c], %[n2]\n\t"                                                                 \
    "shadd16 %[a], %[a], %[c]\n\t"                                                                 \
    "usat16 %[a], #8, %[a]\n\t"                                                                    \
    "ssat16 %[c], #1, %[b]\n\t"                                                                    \
    "sadd16 %[c], %[c], %[n2]\n\t"                                                                 \
    "shadd16 %[b], %[b], %[c]\n\t"                                                                 \
    "usat16 %[b], #8, %[b]\n\t"                                                                    \
    "orr %[a], %[a], %[b], lsl #8\n\t"                                                             \
    "eor %[a], %[a], #0x80808080\n\t"                                                              \
    "str %[a], [%[o]], #4\n\t"
        __asm__ volatile(
            "1:\n\t"
            "vldr s0, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s1, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s2, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s3, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s4, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s5, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s6, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldr s7, [%[f]]\n\tadd %[f], %[f], %[st]\n\t"
            "vldmia %[m]!, {s8-s15}\n\t"
            "vldmia %[b0]!, {s16-s23}\n\t"
            "vmla.f32 s16, s0, s8\n\tvmla.f32 s17, s1, s9\n\t"
            "vmla.f32 s18, s2, s10\n\tvmla.f32 s19, s3, s11\n\t"
            "vmla.f32 s20, s4, s12\n\tvmla.f32 s21, s5, s13\n\t"
            "vmla.f32 s22, s6, s14\n\tvmla.f32 s23, s7, s15\n\t"
            "vcvt.s16.f32 s16, s16, #1\n\tvcvt.s16.f32 s17, s17, #1\n\t"
            "vcvt.s16.f32 s18, s18, #1\n\tvcvt.s16.f32 s19, s19, #1\n\t"
            "vcvt.s16.f32 s20, s20, #1\n\tvcvt.s16.f32 s21, s21, #1\n\t"
            "vcvt.s16.f32 s22, s22, #1\n\tvcvt.s16.f32 s23, s23, #1\n\t" NN_FOUR_LEVELS(
                "s16", "s17", "s18", "s19") NN_FOUR_LEVELS("s20", "s21", "s22", "s23")
            // Again while passes are left; the pass over the last eight
            // starts with none left, and its count borrows (C clear).
            "subs %[passes], %[passes], #1\n\t"
            "bhi 1b\n\t"
            "bcc 2f\n\t"
            "cbz %[back], 2f\n\t"
            "mls %[f], %[back], %[st], %[f]\n\t"
            "sub %[m], %[m], %[back], lsl #2\n\t"
            "sub %[b0], %[b0], %[back], lsl #2\n\t"
            "sub %[o], %[o], %[back]\n\t"
            "b 1b\n"
            "2:"
            : [f] "+r"(features), [m] "+r"(multiplier), [b0] "+r"(offset), [o] "+r"(output),
              [passes] "+r"(passes), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d)
            : [back] "l"(back), [n2] "r"(lanes), [st] "r"(stride_bytes)
            : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
              "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "cc",
              "memory");
#undef NN_FOUR_LEVELS
        return;
    }
#endif
    for (const std::int8_t *end = output + LEN; output != end; output++) {
        const float y = *features * *multiplier++ + *offset++;
        features += stride;
        std::int32_t level = 0;
        if (std::fabs(y) < 256.0f) [[likely]] {
            // t = trunc(2y) keeps which side of each half y lies on, so y
            // rounded half away is (t + 1) / 2 floored at t >= 0 and t / 2
            // floored below; plus the zero point, in one shift.
            const auto t = static_cast<std::int32_t>(y * 2.0f);
            level = (t + nudge - (t < 0 ? 1 : 0)) >> 1;
        } else if (std::isnan(y)) {
            // NaN carries no level of its own: it stands for the real zero.
            level = zero_point;
        } else {
            level = y > 0.0f ? level_max : level_min;
        }
        *output = static_cast<std::int8_t>(saturated_level(level));
    }
}

void requantize(const int8_sum *sums, const requantization *per_channel, std::int8_t *index,
                std::uint32_t LEN)
{
    for (const int8_sum *end = sums + LEN; sums != end; sums++) {
        *index++ = requantize_one(sums->value, *per_channel++);
    }
}

void table_sigmoid(const std::int8_t *index, const std::int8_t *table, std::int8_t *output,
                   std::uint32_t LEN)
{
    for (std::uint32_t k = 0; k < LEN; k++) {
        output[k] = table[index[k] - level_min];
    }
}

void requantize_sigmoid(const int8_sum *sums, const requantization *per_channel,
                        const std::int8_t *table, std::int8_t *output, std::uint32_t LEN)
{
    // Indexed from its middle entry, a table takes the signed index as it is.
    const std::int8_t *middle = table - level_min;
    const int8_sum *end = sums + LEN;
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    // requantized_index two nodes a pass, in registers GCC (-Os) does not
    // find for it (it reloads the constants and keeps the loop's end on the
    // stack): 15 instructions a node where the C takes 21. 2^(n-2) is
    // 2^30 rotated right by shift (the rotation takes shift mod 32, 32 - n,
    // so 2^30 comes round to 2^(n-2)); BFI puts 2^30 under the sign bit of
    // x ^ m for the low word; the shift by n - 1 is one ASR by n - 2 and
    // SSAT's own ASR #1. The pass stops at a channel outside [-31, -2],
    // which the C below takes, and at the last node of an odd count.
    const std::int32_t quarter = std::int32_t{1} << 30;
    const std::int32_t minus_two = -2;
    while (sums != end) {
        const int8_sum *pairs_end = sums + ((end - sums) & ~std::ptrdiff_t{1});
        if (sums != pairs_end) {
            std::int32_t x0;
            std::int32_t x1;
            std::int32_t m;
            std::int32_t s;
            std::int32_t t;
            std::int32_t h;
            __asm__ volatile(
                "1:\n\t"
                "ldrd %[x0], %[x1], [%[x]]\n\t"
                "ldrd %[m], %[s], [%[c]], #8\n\t"
                "ror %[h], %[q], %[s]\n\t"
                "sub %[s], %[m2], %[s]\n\t"
                "cmp %[s], #29\n\t"
                "bhi 8f\n\t"
                "eor %[t], %[x0], %[m]\n\t"
                "add %[h], %[h], %[t], asr #31\n\t"
                "bfi %[t], %[q], #0, #31\n\t"
                "smlal %[t], %[h], %[x0], %[m]\n\t"
                "asr %[h], %[h], %[s]\n\t"
                "ssat %[h], #8, %[h], asr #1\n\t"
                "ldrsb %[h], [%[mid], %[h]]\n\t"
                "strb %[h], [%[o]], #1\n\t"
                "ldrd %[m], %[s], [%[c]], #8\n\t"
                "ror %[h], %[q], %[s]\n\t"
                "sub %[s], %[m2], %[s]\n\t"
                "cmp %[s], #29\n\t"
                "bhi 7f\n\t"
                "eor %[t], %[x1], %[m]\n\t"
                "add %[h], %[h], %[t], asr #31\n\t"
                "bfi %[t], %[q], #0, #31\n\t"
                "smlal %[t], %[h], %[x1], %[m]\n\t"
                "asr %[h], %[h], %[s]\n\t"
                "ssat %[h], #8, %[h], asr #1\n\t"
                "ldrsb %[h], [%[mid], %[h]]\n\t"
                "strb %[h], [%[o]], #1\n\t"
                "adds %[x], #8\n\t"
                "cmp %[x], %[pend]\n\t"
                "bne 1b\n\t"
                "b 9f\n"
                // The second node's channel is not for this path: the first
                // is done.
                "7:\n\t"
                "adds %[x], #4\n"
                "8:\n\t"
                "subs %[c], #8\n"
                "9:"
                : [x] "+r"(sums), [c] "+r"(per_channel), [o] "+r"(output), [x0] "=&r"(x0),
                  [x1] "=&r"(x1), [m] "=&r"(m), [s] "=&r"(s), [t] "=&r"(t), [h] "=&r"(h)
                : [pend] "r"(pairs_end), [mid] "r"(middle), [q] "r"(quarter), [m2] "r"(minus_two)
                : "cc", "memory");
            if (sums == pairs_end) {
                continue;
            }
        }
        // A channel the pass does not take, or an odd count's last node.
        *output++ =
            middle[requantized_index(sums->value, per_channel->multiplier, per_channel->shift)];
        per_channel++;
        sums++;
    }
#else
    for (; sums != end; sums++) {
        *output++ =
            middle[requantized_index(sums->value, per_channel->multiplier, per_channel->shift)];
        per_channel++;
    }
#endif
}

void dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, const requantization *per_channel,
                   const std::int8_t *table, int8_sum *sums, std::int8_t *output,
                   std::uint32_t OUTPUT_LEN)
{
    matrix_vector_multiplication(input, INPUT_LEN, bias, sums, OUTPUT_LEN, weights);
    requantize_sigmoid(sums, per_channel, table, output, OUTPUT_LEN);
}

void plain_dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN,
                         const std::int8_t *weights, const int8_sum *bias,
                         const requantization *per_channel, const std::int8_t *table,
                         int8_sum *sums, std::int8_t *output, std::uint32_t OUTPUT_LEN)
{
    std::copy(bias, bias + OUTPUT_LEN, sums);
    kernel_templates::plain_matrix_vector_multiplication(input, INPUT_LEN, sums, OUTPUT_LEN,
                                                         weights);
    requantize(sums, per_channel, output, OUTPUT_LEN);
    table_sigmoid(output, table, output, OUTPUT_LEN);
}

std::int32_t requantized_sum(std::int32_t x, requantization r)
{
    return requantized_value(x, r.multiplier, r.shift);
}

void requantize_sigmoid(const int8_sum *sums, split_requantization per_channel,
                        const std::int8_t *table, std::int8_t *output, std::uint32_t LEN)
{
    const std::int8_t *middle = table - level_min;
    const std::int32_t *multiplier = per_channel.multipliers;
    const std::int8_t *shift = per_channel.shifts;
    const int8_sum *end = sums + LEN;
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    // The pass of requantize_sigmoid's struct form, two multipliers a LDRD
    // and each shift a byte of its own. The shift is loaded unsigned
    // (LDRB): ROR takes its bottom byte mod 32 as before, and n - 2 is
    // 254 - that byte for every shift from -128 to -1, so RSB's immediate
    // stands in for the register of -2 (one register fewer, 14 in all) and
    // a shift of 0 or more lands far above 29 as it should. 15 instructions
    // a node, as the struct form; the test for no pairs at all is the
    // asm's, and the C after it tests only for the end, as GCC kept the
    // struct form's loop in more instructions than the pass saved at 64
    // nodes.
    const std::int32_t quarter = std::int32_t{1} << 30;
    for (;;) {
        const int8_sum *pairs_end = sums + ((end - sums) & ~std::ptrdiff_t{1});
        std::int32_t x0;
        std::int32_t x1;
        std::int32_t m0;
        std::int32_t m1;
        std::int32_t s;
        std::int32_t t;
        std::int32_t h;
        __asm__ volatile("cmp %[x], %[pend]\n\t"
                         "beq 9f\n"
                         "1:\n\t"
                         "ldrd %[x0], %[x1], [%[x]], #8\n\t"
                         "ldrd %[m0], %[m1], [%[c]], #8\n\t"
                         "ldrb %[s], [%[sh]], #1\n\t"
                         "ror %[h], %[q], %[s]\n\t"
                         "rsb %[s], %[s], #254\n\t"
                         "cmp %[s], #29\n\t"
                         "bhi 8f\n\t"
                         "eor %[t], %[x0], %[m0]\n\t"
                         "add %[h], %[h], %[t], asr #31\n\t"
                         "bfi %[t], %[q], #0, #31\n\t"
                         "smlal %[t], %[h], %[x0], %[m0]\n\t"
                         "asr %[h], %[h], %[s]\n\t"
                         "ssat %[h], #8, %[h], asr #1\n\t"
                         "ldrsb %[h], [%[mid], %[h]]\n\t"
                         "strb %[h], [%[o]], #1\n\t"
                         "ldrb %[s], [%[sh]], #1\n\t"
                         "ror %[h], %[q], %[s]\n\t"
                         "rsb %[s], %[s], #254\n\t"
                         "cmp %[s], #29\n\t"
                         "bhi 7f\n\t"
                         "eor %[t], %[x1], %[m1]\n\t"
                         "add %[h], %[h], %[t], asr #31\n\t"
                         "bfi %[t], %[q], #0, #31\n\t"
                         "smlal %[t], %[h], %[x1], %[m1]\n\t"
                         "asr %[h], %[h], %[s]\n\t"
                         "ssat %[h], #8, %[h], asr #1\n\t"
                         "ldrsb %[h], [%[mid], %[h]]\n\t"
                         "strb %[h], [%[o]], #1\n\t"
                         "cmp %[x], %[pend]\n\t"
                         "bne 1b\n\t"
                         "b 9f\n"
                         // The second node's channel is not for this path: the first
                         // is done, so the sum and multiplier go back one node less.
                         "7:\n\t"
                         "adds %[x], #4\n\t"
                         "adds %[c], #4\n"
                         // Back to the node the C below takes; its shift was read.
                         "8:\n\t"
                         "subs %[x], #8\n\t"
                         "subs %[c], #8\n\t"
                         "subs %[sh], #1\n"
                         "9:"
                         : [x] "+r"(sums), [c] "+r"(multiplier), [sh] "+r"(shift), [o] "+r"(output),
                           [x0] "=&r"(x0), [x1] "=&r"(x1), [m0] "=&r"(m0), [m1] "=&r"(m1),
                           [s] "=&r"(s), [t] "=&r"(t), [h] "=&r"(h)
                         : [pend] "r"(pairs_end), [mid] "r"(middle), [q] "r"(quarter)
                         : "cc", "memory");
        if (sums == end) {
            return;
        }
        // A channel the pass does not take, or an odd count's last node.
        *output++ = middle[requantized_index(sums->value, *multiplier++,
                                             static_cast<std::int32_t>(*shift++))];
        sums++;
    }
#else
    for (; sums != end; sums++) {
        *output++ = middle[requantized_index(sums->value, *multiplier++,
                                             static_cast<std::int32_t>(*shift++))];
    }
#endif
}

void dense_sigmoid(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, split_requantization per_channel, const std::int8_t *table,
                   int8_sum *sums, std::int8_t *output, std::uint32_t OUTPUT_LEN)
{
    matrix_vector_multiplication(input, INPUT_LEN, bias, sums, OUTPUT_LEN, weights);
    requantize_sigmoid(sums, per_channel, table, output, OUTPUT_LEN);
}

void dense_clamped(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                   const int8_sum *bias, split_requantization per_channel, std::int32_t zero_point,
                   std::int32_t lowest, int8_sum *sums, std::int8_t *output,
                   std::uint32_t OUTPUT_LEN)
{
    matrix_vector_multiplication(input, INPUT_LEN, bias, sums, OUTPUT_LEN, weights);
    const int8_sum *sum = sums;
    const std::int32_t *multiplier = per_channel.multipliers;
    const std::int8_t *shift = per_channel.shifts;
    const int8_sum *end = sums + OUTPUT_LEN;
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    // requantize_sigmoid's split pass with the clamp for the table: the
    // high word shifted by n - 2 and then by one more inside ADD's operand
    // is requantized_value (within 2^29 of 0 at these shifts, so the zero
    // point added cannot overflow), SSAT clamps it to a level and one
    // conditional move raises it to lowest (a level too: Relu's zero point,
    // or -128 where no activation makes the move never taken). The zero
    // point and lowest take the registers the table and a multiplier held:
    // each multiplier by its own LDR. 18.5 instructions a node.
    const std::int32_t quarter = std::int32_t{1} << 30;
    for (;;) {
        const int8_sum *pairs_end = sum + ((end - sum) & ~std::ptrdiff_t{1});
        std::int32_t x0;
        std::int32_t x1;
        std::int32_t m;
        std::int32_t s;
        std::int32_t t;
        std::int32_t h;
        __asm__ volatile(
            "cmp %[x], %[pend]\n\t"
            "beq 9f\n"
            "1:\n\t"
            "ldrd %[x0], %[x1], [%[x]], #8\n\t"
            "ldr %[m], [%[c]], #4\n\t"
            "ldrb %[s], [%[sh]], #1\n\t"
            "ror %[h], %[q], %[s]\n\t"
            "rsb %[s], %[s], #254\n\t"
            "cmp %[s], #29\n\t"
            "bhi 8f\n\t"
            "eor %[t], %[x0], %[m]\n\t"
            "add %[h], %[h], %[t], asr #31\n\t"
            "bfi %[t], %[q], #0, #31\n\t"
            "smlal %[t], %[h], %[x0], %[m]\n\t"
            "asr %[h], %[h], %[s]\n\t"
            "add %[h], %[zp], %[h], asr #1\n\t"
            "ssat %[h], #8, %[h]\n\t"
            "cmp %[h], %[lo]\n\t"
            "it lt\n\t"
            "movlt %[h], %[lo]\n\t"
            "strb %[h], [%[o]], #1\n\t"
            "ldr %[m], [%[c]], #4\n\t"
            "ldrb %[s], [%[sh]], #1\n\t"
            "ror %[h], %[q], %[s]\n\t"
            "rsb %[s], %[s], #254\n\t"
            "cmp %[s], #29\n\t"
            "bhi 7f\n\t"
            "eor %[t], %[x1], %[m]\n\t"
            "add %[h], %[h], %[t], asr #31\n\t"
            "bfi %[t], %[q], #0, #31\n\t"
            "smlal %[t], %[h], %[x1], %[m]\n\t"
            "asr %[h], %[h], %[s]\n\t"
            "add %[h], %[zp], %[h], asr #1\n\t"
            "ssat %[h], #8, %[h]\n\t"
            "cmp %[h], %[lo]\n\t"
            "it lt\n\t"
            "movlt %[h], %[lo]\n\t"
            "strb %[h], [%[o]], #1\n\t"
            "cmp %[x], %[pend]\n\t"
            "bne 1b\n\t"
            "b 9f\n"
            // The second node's channel is not for this path:
            // the first is done, so the sum goes back one node
            // less; each pointer of a channel went one on.
            "7:\n\t"
            "adds %[x], #4\n"
            "8:\n\t"
            "subs %[x], #8\n\t"
            "subs %[c], #4\n\t"
            "subs %[sh], #1\n"
            "9:"
            : [x] "+r"(sum), [c] "+r"(multiplier), [sh] "+r"(shift), [o] "+r"(output),
              [x0] "=&r"(x0), [x1] "=&r"(x1), [m] "=&r"(m), [s] "=&r"(s), [t] "=&r"(t), [h] "=&r"(h)
            : [pend] "r"(pairs_end), [q] "r"(quarter), [zp] "r"(zero_point), [lo] "r"(lowest)
            : "cc", "memory");
        if (sum == end) {
            return;
        }
        // A channel the pass does not take, or an odd count's last node.
        *output++ = clamped_level(
            requantized_value(sum->value, *multiplier++, static_cast<std::int32_t>(*shift++)),
            zero_point, lowest);
        sum++;
    }
#else
    for (; sum != end; sum++) {
        *output++ = clamped_level(
            requantized_value(sum->value, *multiplier++, static_cast<std::int32_t>(*shift++)),
            zero_point, lowest);
    }
#endif
}

void dense_leaky_relu(const std::int8_t *input, std::uint32_t INPUT_LEN, const std::int8_t *weights,
                      const int8_sum *bias, split_requantization positive,
                      split_requantization negative, std::int32_t zero_point, int8_sum *sums,
                      std::int8_t *output, std::uint32_t OUTPUT_LEN)
{
    matrix_vector_multiplication(input, INPUT_LEN, bias, sums, OUTPUT_LEN, weights);
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        // The sum's sign is the real sum's: its zero is the real zero (the
        // input zero point is folded into the bias).
        const split_requantization r = sums[k].value < 0 ? negative : positive;
        output[k] = clamped_level(requantized_value(sums[k].value, r.multipliers[k],
                                                    static_cast<std::int32_t>(r.shifts[k])),
                                  zero_point, level_min);
    }
}

void softmax_levels(std::int8_t *levels, const std::uint16_t *exp_table, std::uint32_t LEN)
{
    if (LEN == 0) {
        return;
    }
    std::int32_t largest = level_min;
    for (std::uint32_t k = 0; k < LEN; k++) {
        largest = std::max(largest, static_cast<std::int32_t>(levels[k]));
    }
    // At most 255 entries of at most 2^15: under 2^23.
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < LEN; k++) {
        total += exp_table[largest - static_cast<std::int32_t>(levels[k])];
    }
    // The largest level's entry is 2^15, so total > 0.
    for (std::uint32_t k = 0; k < LEN; k++) {
        const std::uint32_t e = exp_table[largest - static_cast<std::int32_t>(levels[k])];
        const std::uint32_t level = (e * 256u + total / 2u) / total;
        levels[k] = clamp_level(static_cast<std::int32_t>(level) + level_min);
    }
}

requantization quantize_multiplier(double real)
{
    constexpr requantization none{0, 0};
    constexpr requantization largest{int32_max, max_shift};
    if (!(real > 0.0)) {
        return none;
    }
    if (std::isinf(real)) {
        return largest;
    }
    int shift = 0;
    const double fraction = std::frexp(real, &shift);
    auto multiplier =
        static_cast<std::int64_t>(std::round(fraction * static_cast<double>(q31_one)));
    if (multiplier == q31_one) {
        // The fraction rounded up to one: half of it, one more in the exponent.
        multiplier /= 2;
        shift++;
    }
    if (shift > max_shift) {
        return largest;
    }
    if (shift < min_shift) {
        return none;
    }
    return requantization{static_cast<std::int32_t>(multiplier), shift};
}

void sigmoid_table(float input_scale, std::int8_t *table)
{
    for (std::int32_t t = level_min; t <= level_max; t++) {
        const double x = static_cast<double>(t) * static_cast<double>(input_scale);
        const double y = 1.0 / (1.0 + std::exp(-x));
        const double level = std::round(y * 256.0) - 128.0;
        table[t - level_min] = clamp_level(static_cast<std::int32_t>(level));
    }
}

float table_scale(double largest_magnitude)
{
    return usable_scale(std::min(largest_magnitude, largest_table_input) / weight_levels);
}

float weight_scale(double largest_magnitude)
{
    return usable_scale(largest_magnitude / weight_levels);
}

std::int8_t weight_level(double w, float scale)
{
    const double level = std::round(w / static_cast<double>(scale));
    // Clamped while still a real, so that no value outside int8 (an
    // infinity, or a rounding past the largest) is converted.
    return std::isnan(level)
               ? std::int8_t{0}
               : static_cast<std::int8_t>(std::clamp(level, -weight_levels, weight_levels));
}

float quantize_weights(const double *row, std::int8_t *levels, std::uint32_t LEN)
{
    return quantize_row(row, levels, LEN);
}

float quantize_weights(const float *row, std::int8_t *levels, std::uint32_t LEN)
{
    return quantize_row(row, levels, LEN);
}

activation_quantization input_quantization(float lo, float hi)
{
    const double low = std::min(static_cast<double>(lo), 0.0);
    const double high = std::max(static_cast<double>(hi), 0.0);
    const float scale = usable_scale((high - low) / input_levels);
    const double zero_point =
        std::round(static_cast<double>(level_min) - low / static_cast<double>(scale));
    return activation_quantization{
        scale, static_cast<std::int32_t>(std::clamp(zero_point, static_cast<double>(level_min),
                                                    static_cast<double>(level_max)))};
}

activation_quantization input_quantization(const float *values, std::uint32_t LEN)
{
    float lo = 0.0f;
    float hi = 0.0f;
    for (std::uint32_t i = 0; i < LEN; i++) {
        if (std::isfinite(values[i])) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
        }
    }
    return input_quantization(lo, hi);
}
