// Test image: the requantisation on the core, where std::int32_t is long and
// the shifts and 64-bit products are the target's own. It holds requantize
// to results worked by hand and, on random sums, multipliers and shifts, to
// a plain reference written here with divisions (which the kernel may not
// use); and the set-up's multipliers and table entries, on the target's C
// library, to hand-worked values. The tests read the counts it leaves.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "deployed_kernels.h"

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t half = 1 << 30;
constexpr requantization one_255th{1077952576, -7};

struct hand_case {
    std::int32_t sum;
    requantization r;
    std::int8_t expected;
};

// Worked as in the host's tests: the doubling high multiply rounds halves
// up, the division by a power of two rounds them away from zero.
const hand_case hand_cases[] = {
    {7, {half, 0}, 4},
    {-7, {half, 0}, -3},
    {int32_min, {int32_min, 0}, 127},
    {7, {half, -1}, 2},
    {-7, {half, -1}, -2},
    {5, {half, -1}, 2},
    {-5, {half, -1}, -1},
    {255, one_255th, 1},
    {127, one_255th, 1},
    {-127, one_255th, -1},
    {383, one_255th, 2},
    {1000, {half, 0}, 127},
    {-1000, {half, 0}, -128},
    {3, {half, 2}, 6},
    {int32_max, {half, 1}, 127},
    {int32_min, {half, 1}, -128},
    {int32_max, {half, -31}, 1},
    {int32_max, {half, -32}, 0},
    {12345, {0, 0}, 0},
};

/// round(n / 2^exponent), halves away from zero, by division.
std::int64_t divide_rounding_away(std::int64_t n, std::int32_t exponent)
{
    const std::int64_t d = std::int64_t{1} << exponent;
    std::int64_t q = n / d;
    const std::int64_t r = n % d;
    if (2 * (r < 0 ? -r : r) >= d) {
        q += n < 0 ? -1 : 1;
    }
    return q;
}

/// floor(n / 2^31 + 1/2), by division: halves up.
std::int64_t divide_rounding_up(std::int64_t n)
{
    const std::int64_t d = std::int64_t{1} << 31;
    const std::int64_t m = n + d / 2;
    std::int64_t q = m / d;
    if (m % d != 0 && m < 0) {
        q -= 1;
    }
    return q;
}

std::int64_t saturated(std::int64_t v)
{
    return v < int32_min ? int32_min : v > int32_max ? int32_max : v;
}

/// TFLite's MultiplyByQuantizedMultiplier, step by step.
std::int64_t reference_value(std::int32_t sum, requantization r)
{
    std::int64_t x = sum;
    if (r.shift > 0) {
        for (std::int32_t s = 0; s < r.shift; s++) {
            x = saturated(x * 2);
        }
    }
    std::int64_t high = 0;
    if (x == int32_min && r.multiplier == int32_min) {
        high = int32_max;
    } else {
        high = divide_rounding_up(x * r.multiplier);
    }
    const std::int32_t right = r.shift > 0 ? 0 : -r.shift;
    return right >= 40 ? 0 : divide_rounding_away(high, right);
}

/// The value clamped to a table's index.
std::int8_t reference(std::int32_t sum, requantization r)
{
    const std::int64_t v = reference_value(sum, r);
    return static_cast<std::int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

/// The value plus the zero point, clamped to [lowest, 127]: TFLite's
/// fused activation of Relu (lowest the zero point) or of none (-128).
std::int8_t reference_clamped(std::int32_t sum, requantization r, std::int32_t zero_point,
                              std::int32_t lowest)
{
    const std::int64_t v = reference_value(sum, r) + zero_point;
    return static_cast<std::int8_t>(v < lowest ? lowest : v > 127 ? 127 : v);
}

/// A fixed generator of the random cases, apart from the C library's.
std::uint32_t state = 2463534242u;
std::uint32_t next()
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

/// Sums of every size: the full int32 range, and small ones near a table's.
std::int32_t random_sum()
{
    const std::uint32_t bits = next() % 32 + 1;
    const std::uint32_t v = bits == 32 ? next() : next() & ((std::uint32_t{1} << bits) - 1u);
    const auto magnitude = static_cast<std::int32_t>(v & 0x7fffffffu);
    return (next() & 1u) != 0 ? -magnitude - (bits == 32 ? 1 : 0) : magnitude;
}

requantization random_requantization()
{
    const auto multiplier = static_cast<std::int32_t>(half + (next() & (half - 1u)));
    // Mostly right shifts, as sums' scales below a table's give; some left.
    const auto shift = static_cast<std::int32_t>(next() % 40) - 33;
    return requantization{multiplier, shift};
}

constexpr std::uint32_t random_cases = 4000;
constexpr std::uint32_t batch = 16;

int8_sum sums[batch];
requantization channels[batch];
std::int8_t index[batch + 1];

/// table[i] = i - 128: requantize_sigmoid through it gives each index itself.
std::int8_t identity_table[sigmoid_table_entries];
std::int8_t index_again[batch + 1];

/// The channels again as a trained image holds them: multipliers and shifts apart.
std::int32_t split_multipliers[batch];
std::int8_t split_shifts[batch];
std::int8_t index_split[batch + 1];

/// A layer of one input, 0, and weights 0, whose sums are its biases: the
/// clamp kind's requantisation on the random sums.
const std::int8_t zero_input[1] = {0};
const std::int8_t zero_weights[batch] = {};
constexpr std::int32_t clamp_zero_points[] = {-128, -5, 0, 127};
int8_sum clamp_sums[batch];
std::int8_t index_clamped[batch + 1];

struct multiplier_case {
    double real;
    requantization expected;
};

std::int8_t table[sigmoid_table_entries];

constexpr std::uint32_t hand_count = sizeof hand_cases / sizeof hand_cases[0];
int8_sum hand_sums[hand_count];
requantization hand_channels[hand_count];
std::int8_t hand_index[hand_count];

// --- The input levels: quantize_features, its eight-feature pass ------------

/// A feature's y = x * a + b (each operation in float) as a level: NaN the
/// zero point, else round half away from zero, plus the zero point,
/// clamped. In double, by comparisons and a truncation of |y| + 1/2, which
/// is exact there.
std::int8_t reference_level(float x, float a, float b, std::int32_t zero_point)
{
    const float product = x * a;
    const float y = product + b;
    if (y != y) {
        return static_cast<std::int8_t>(zero_point);
    }
    const double v = y < -1000.0f ? -1000.0 : y > 1000.0f ? 1000.0 : static_cast<double>(y);
    const double magnitude = (v < 0.0 ? -v : v) + 0.5;
    const auto whole = static_cast<std::int32_t>(magnitude);
    const std::int32_t level = (v < 0.0 ? -whole : whole) + zero_point;
    return static_cast<std::int8_t>(level < -128 ? -128 : level > 127 ? 127 : level);
}

struct feature_case {
    float x, a, b;
};

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The halves either way, the floats just inside them, the clamps, the
// int16 bounds of VCVT's 2y (16384 and past it), the infinities and NaN.
const feature_case feature_cases[] = {
    {2.0f, 1.25f, 0.0f},      {-2.0f, 1.25f, 0.0f},      {1.0f, 0.5f, -1.0f},
    {1.0f, 0.5f, 0.0f},       {1.0f, 0.49999997f, 0.0f}, {-1.0f, 0.49999997f, 0.0f},
    {1.0f, 1.4999999f, 0.0f}, {-1.0f, 1.4999999f, 0.0f}, {10.0f, 0.5f, -2.0f},
    {1.0f, 127.5f, 0.0f},     {1.0f, -128.5f, 0.0f},     {200.5f, 1.0f, 0.0f},
    {-200.5f, 1.0f, 0.0f},    {255.5f, 1.0f, 0.0f},      {-255.5f, 1.0f, 0.0f},
    {256.0f, 1.0f, 0.0f},     {-256.0f, 1.0f, 0.0f},     {16383.5f, 1.0f, 0.0f},
    {-16384.0f, 1.0f, 0.0f},  {-16384.5f, 1.0f, 0.0f},   {-40000.0f, 1.0f, 0.0f},
    {40000.0f, 1.0f, 0.0f},   {1e30f, 1.0f, 0.0f},       {-1e30f, 1.0f, 0.0f},
    {inf, 1.0f, 0.0f},        {-inf, 1.0f, 0.0f},        {nan, 1.0f, 0.0f},
    {inf, 1.0f, -inf},        {-0.0f, 1.0f, 0.0f},       {3.0f, -0.5f, 0.0f},
};
constexpr std::uint32_t feature_case_count = sizeof feature_cases / sizeof feature_cases[0];

/// Widths under one pass, of whole passes, and of passes and a part.
constexpr std::uint32_t feature_widths[] = {1, 7, 8, 9, 13, 16, 17, 24};
constexpr std::int32_t zero_points[] = {-128, -5, 0, 127};
constexpr std::uint32_t widest = 24;
/// Contiguous, and a stride apart as a trained program reads an example of
/// its feature-major data.
constexpr std::uint32_t strides[] = {1, 7};
constexpr std::uint32_t widest_stride = 7;

float xs[widest * widest_stride];
float as[widest];
float bs[widest];
std::int8_t levels[widest + 1];

constexpr std::uint32_t random_features = 500;
float random_x[random_features];
float random_a[random_features];
float random_b[random_features];
std::int8_t random_levels[random_features + 1];

} // namespace

/// Cases tried and those that differed: by hand, random against the
/// reference, and the set-up's; the first random one that differed.
volatile std::uint32_t probe_cases = 0;
volatile std::uint32_t probe_hand_mismatches = 0;
volatile std::uint32_t probe_random_mismatches = 0;
volatile std::uint32_t probe_setup_mismatches = 0;
volatile std::uint32_t probe_table_mismatches = 0;
volatile std::uint32_t probe_split_mismatches = 0;
volatile std::uint32_t probe_clamped_mismatches = 0;
volatile std::uint32_t probe_input_mismatches = 0;
volatile std::int32_t probe_first_sum = 0;
volatile std::int32_t probe_first_multiplier = 0;
volatile std::int32_t probe_first_shift = 0;
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    // One call over all the hand cases, each with its own channel.
    for (std::uint32_t k = 0; k < hand_count; k++) {
        hand_sums[k] = int8_sum{hand_cases[k].sum};
        hand_channels[k] = hand_cases[k].r;
    }
    requantize(hand_sums, hand_channels, hand_index, hand_count);
    for (std::uint32_t k = 0; k < hand_count; k++) {
        probe_cases = probe_cases + 1;
        if (hand_index[k] != hand_cases[k].expected ||
            reference(hand_cases[k].sum, hand_cases[k].r) != hand_cases[k].expected) {
            probe_hand_mismatches = probe_hand_mismatches + 1;
        }
    }

    for (std::uint32_t i = 0; i < sigmoid_table_entries; i++) {
        identity_table[i] = static_cast<std::int8_t>(static_cast<std::int32_t>(i) - 128);
    }
    for (std::uint32_t done = 0; done < random_cases; done += batch) {
        for (std::uint32_t k = 0; k < batch; k++) {
            sums[k] = int8_sum{random_sum()};
            channels[k] = random_requantization();
        }
        index[batch] = 99;
        requantize(sums, channels, index, batch);
        for (std::uint32_t k = 0; k < batch; k++) {
            probe_cases = probe_cases + 1;
            if (index[k] != reference(sums[k].value, channels[k])) {
                if (probe_random_mismatches == 0) {
                    probe_first_sum = sums[k].value;
                    probe_first_multiplier = channels[k].multiplier;
                    probe_first_shift = channels[k].shift;
                }
                probe_random_mismatches = probe_random_mismatches + 1;
            }
        }
        if (index[batch] != 99) {
            probe_random_mismatches = probe_random_mismatches + 1;
        }
        // The fused epilogue on the same channels, by even and odd counts,
        // so that its two-node pass starts, stops and resumes at every
        // place a channel of the other path can sit.
        const std::uint32_t count = batch - (done / batch) % 4;
        index_again[count] = 99;
        requantize_sigmoid(sums, channels, identity_table, index_again, count);
        for (std::uint32_t k = 0; k < count; k++) {
            probe_cases = probe_cases + 1;
            if (index_again[k] != reference(sums[k].value, channels[k])) {
                probe_table_mismatches = probe_table_mismatches + 1;
            }
        }
        if (index_again[count] != 99) {
            probe_table_mismatches = probe_table_mismatches + 1;
        }
        // The split form (a trained image's) on the same channels, from
        // the first node or the second, so that its pairs fall both ways
        // on each channel of the other path at every count.
        for (std::uint32_t k = 0; k < batch; k++) {
            split_multipliers[k] = channels[k].multiplier;
            split_shifts[k] = static_cast<std::int8_t>(channels[k].shift);
        }
        const std::uint32_t first = (done / batch / 4) % 2;
        index_split[count] = 99;
        requantize_sigmoid(sums + first,
                           split_requantization{split_multipliers + first, split_shifts + first},
                           identity_table, index_split + first, count - first);
        for (std::uint32_t k = first; k < count; k++) {
            probe_cases = probe_cases + 1;
            if (index_split[k] != reference(sums[k].value, channels[k])) {
                probe_split_mismatches = probe_split_mismatches + 1;
            }
        }
        if (index_split[count] != 99) {
            probe_split_mismatches = probe_split_mismatches + 1;
        }
        // The clamp kind on them, at each zero point, Relu's lowest (the
        // zero point) and no activation's (-128) in turn.
        const std::int32_t zero_point = clamp_zero_points[(done / batch) % 4];
        const std::int32_t lowest = (done / batch / 8) % 2 != 0 ? zero_point : -128;
        index_clamped[count] = 99;
        dense_clamped(zero_input, 1, zero_weights, sums + first,
                      split_requantization{split_multipliers + first, split_shifts + first},
                      zero_point, lowest, clamp_sums, index_clamped + first, count - first);
        for (std::uint32_t k = first; k < count; k++) {
            probe_cases = probe_cases + 1;
            if (index_clamped[k] !=
                reference_clamped(sums[k].value, channels[k], zero_point, lowest)) {
                probe_clamped_mismatches = probe_clamped_mismatches + 1;
            }
        }
        if (index_clamped[count] != 99) {
            probe_clamped_mismatches = probe_clamped_mismatches + 1;
        }
    }

    // The set-up on the target's frexp, round and exp.
    const multiplier_case multipliers[] = {
        {0.5, {half, 0}},
        {0.75, {1610612736, 0}},
        {1.0 / 255.0, one_255th},
        {1.0 - 1.0 / 1099511627776.0, {half, 1}},  // 1 - 2^-40 carries
        {0.5 + 1.0 / 4294967296.0, {half + 1, 0}}, // 2^30 + 0.5 rounds away
        {0.0, {0, 0}},
    };
    for (const multiplier_case &c : multipliers) {
        probe_cases = probe_cases + 1;
        const requantization r = quantize_multiplier(c.real);
        if (r.multiplier != c.expected.multiplier || r.shift != c.expected.shift) {
            probe_setup_mismatches = probe_setup_mismatches + 1;
        }
    }
    // At 1/127: sigmoid(+-1) * 256 = 187.15 and 68.85; -128/127 gives 68.45.
    sigmoid_table(1.0f / 127.0f, table);
    struct entry_case {
        std::int32_t t;
        std::int8_t level;
    };
    const entry_case entries[] = {{-128, -60}, {-127, -59}, {0, 0}, {127, 59}};
    for (const entry_case &entry : entries) {
        probe_cases = probe_cases + 1;
        if (table[entry.t + 128] != entry.level) {
            probe_setup_mismatches = probe_setup_mismatches + 1;
        }
    }

    // Each case at a place of its own in rows of other features, at every
    // width, zero point and stride: the row's other levels and the byte
    // after it are checked too. Between strided features lies NaN, whose
    // level (the zero point) all but one of the row's others differ from.
    for (std::uint32_t c = 0; c < feature_case_count; c++) {
        for (const std::uint32_t width : feature_widths) {
            for (const std::int32_t zero_point : zero_points) {
                for (const std::uint32_t stride : strides) {
                    probe_cases = probe_cases + 1;
                    const std::uint32_t at = (c * 7 + width) % width;
                    for (std::uint32_t i = 0; i < width * stride; i++) {
                        xs[i] = nan;
                    }
                    for (std::uint32_t i = 0; i < width; i++) {
                        const feature_case &f =
                            i == at ? feature_cases[c]
                                    : feature_case{static_cast<float>(i), 0.75f, -2.5f};
                        xs[i * stride] = f.x;
                        as[i] = f.a;
                        bs[i] = f.b;
                    }
                    levels[width] = 99;
                    quantize_features(xs, stride, as, bs, zero_point, levels, width);
                    bool right = levels[width] == 99;
                    for (std::uint32_t i = 0; i < width; i++) {
                        right = right && levels[i] == reference_level(xs[i * stride], as[i], bs[i],
                                                                      zero_point);
                    }
                    if (!right) {
                        probe_input_mismatches = probe_input_mismatches + 1;
                    }
                }
            }
        }
    }
    // Random features of every size, their offsets on halves so that many
    // sums are ties, in one row that ends in part of a pass.
    for (std::uint32_t i = 0; i < random_features; i++) {
        const std::uint32_t bits = next();
        random_x[i] = static_cast<float>(static_cast<std::int32_t>(next() % 20001) - 10000) /
                      static_cast<float>(1u << (bits % 12));
        random_a[i] = static_cast<float>(next() % 1000 + 1) / 64.0f;
        random_b[i] = static_cast<float>(static_cast<std::int32_t>(next() % 601) - 300) / 2.0f;
    }
    random_levels[random_features] = 99;
    constexpr std::int32_t random_zero_point = -20;
    quantize_features(random_x, 1, random_a, random_b, random_zero_point, random_levels,
                      random_features);
    for (std::uint32_t i = 0; i < random_features; i++) {
        probe_cases = probe_cases + 1;
        if (random_levels[i] !=
            reference_level(random_x[i], random_a[i], random_b[i], random_zero_point)) {
            probe_input_mismatches = probe_input_mismatches + 1;
        }
    }
    if (random_levels[random_features] != 99) {
        probe_input_mismatches = probe_input_mismatches + 1;
    }

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
