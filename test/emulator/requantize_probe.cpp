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

/// TFLite's MultiplyByQuantizedMultiplier then the clamp, step by step.
std::int8_t reference(std::int32_t sum, requantization r)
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
    const std::int64_t v = right >= 40 ? 0 : divide_rounding_away(high, right);
    return static_cast<std::int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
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

struct multiplier_case {
    double real;
    requantization expected;
};

std::int8_t table[sigmoid_table_entries];

constexpr std::uint32_t hand_count = sizeof hand_cases / sizeof hand_cases[0];
int8_sum hand_sums[hand_count];
requantization hand_channels[hand_count];
std::int8_t hand_index[hand_count];

} // namespace

/// Cases tried and those that differed: by hand, random against the
/// reference, and the set-up's; the first random one that differed.
volatile std::uint32_t probe_cases = 0;
volatile std::uint32_t probe_hand_mismatches = 0;
volatile std::uint32_t probe_random_mismatches = 0;
volatile std::uint32_t probe_setup_mismatches = 0;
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

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
