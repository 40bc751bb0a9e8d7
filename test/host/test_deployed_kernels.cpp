// The deployed network's kernels and set-up on hand-worked cases: every
// expected value below is worked on paper from gemmlowp's and TFLite's
// rounding rules (the working is in the comments), not taken from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "deployed_kernels.h"
#include "kernel_cases.h"
#include "quantization.h"

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_d = std::numeric_limits<double>::infinity();

/// 0.5 as a Q31 multiplier.
constexpr std::int32_t half = 1 << 30;

/// 1/255 = (128/255) * 2^-7; round(2^38 / 255) = round(1077952576.251).
constexpr requantization one_255th{1077952576, -7};

// --- requantize ---------------------------------------------------------------

TEST(Requantize, RoundsAsTFLiteDoesChannelByChannel)
{
    struct requantize_case {
        const char *what;
        std::int32_t sum;
        requantization r;
        std::int8_t expected;
    };
    const requantize_case cases[] = {
        {"7 * 0.5: 3.5 rounds up", 7, {half, 0}, 4},
        // The doubling high multiply rounds every half towards +infinity
        // (as VQRDMULH): -7 * 2^30 + (1 - 2^30) = -2^33 + 1, truncated by
        // 2^31 towards zero, is -3.
        {"-7 * 0.5: -3.5 rounds up as well", -7, {half, 0}, -3},
        // 2^62 is past int32: saturates to 2^31 - 1, then clamps to 127. A
        // wrapped product would be INT32_MIN and clamp to -128.
        {"INT32_MIN squared saturates", int32_min, {int32_min, 0}, 127},
        // 3.5 -> 4 by the multiply, then 4 / 2 = 2.
        {"shift -1 on 7", 7, {half, -1}, 2},
        // -3.5 -> -3, then -1.5 rounds away from zero to -2.
        {"shift -1 on -7", -7, {half, -1}, -2},
        // Two roundings: 2.5 -> 3, then 1.5 -> 2, where 1.25 rounded once is 1.
        {"shift -1 on 5 rounds twice", 5, {half, -1}, 2},
        // -2.5 -> -2, then -1 exactly.
        {"shift -1 on -5", -5, {half, -1}, -1},
        // 255 * 1077952576 = 2^38 - 64: 128 - 2^-25 rounds to 128, / 2^7 = 1.
        {"255 / 255", 255, one_255th, 1},
        // 127 * 1077952576 / 2^31 = 63.749 -> 64, and 64 / 128 = 0.5 rounds
        // away to 1 (127 / 255 = 0.498 rounded once is 0).
        {"127 / 255 rounds twice", 127, one_255th, 1},
        // -63.749 -> -64 (= floor(-63.249)), and -0.5 rounds away to -1.
        {"-127 / 255", -127, one_255th, -1},
        // 383 / 255 = 1.502: 192.25 -> 192, / 128 = 1.5 -> 2.
        {"383 / 255", 383, one_255th, 2},
        {"500 clamps to 127", 1000, {half, 0}, 127},
        {"-500 clamps to -128", -1000, {half, 0}, -128},
        // 3 * 2^2 = 12, times 0.5 is 6: the left shift comes first.
        {"shift 2 on 3", 3, {half, 2}, 6},
        // 2^31 - 1 doubled saturates, and 0.5 of it clamps to 127; wrapped,
        // it would be -2 and give -1.
        {"a left shift past int32 saturates high", int32_max, {half, 1}, 127},
        // Wrapped, INT32_MIN doubled would be 0.
        {"a left shift past int32 saturates low", int32_min, {half, 1}, -128},
        // (2^31 - 1) * 2^30 / 2^31 = 2^30 - 0.5 -> 2^30; / 2^31 is 0.5 -> 1.
        {"a right shift of 31", int32_max, {half, -31}, 1},
        {"a right shift of 32 leaves nothing", int32_max, {half, -32}, 0},
        {"multiplier 0", 12345, {0, 0}, 0},
    };
    std::vector<int8_sum> sums;
    std::vector<requantization> channels;
    for (const requantize_case &c : cases) {
        sums.push_back(int8_sum{c.sum});
        channels.push_back(c.r);
    }
    // One call over all of them: each sum takes its own channel's multiplier.
    std::vector<std::int8_t> index(sums.size() + 1, 55);
    requantize(sums.data(), channels.data(), index.data(), static_cast<std::uint32_t>(sums.size()));
    for (std::size_t k = 0; k < std::size(cases); k++) {
        EXPECT_EQ(index[k], cases[k].expected) << cases[k].what;
    }
    EXPECT_EQ(index.back(), 55) << "wrote past the last channel";
}

// --- requantize_sigmoid and dense_sigmoid ---------------------------------------

/// TFLite's MultiplyByQuantizedMultiplier as its reference kernels write it,
/// kept apart from the kernels': gemmlowp's doubling high multiply (the
/// nudge, then division truncating towards zero, the one overflow
/// saturated), then RoundingDivideByPOT by its mask and threshold. Right
/// shifts only (shift <= 0).
std::int64_t tflite_value(std::int32_t x, requantization r)
{
    std::int32_t high = 0;
    if (x == int32_min && r.multiplier == int32_min) {
        high = int32_max;
    } else {
        const std::int64_t ab = static_cast<std::int64_t>(x) * r.multiplier;
        const std::int64_t nudge = ab >= 0 ? (1 << 30) : (1 - (1 << 30));
        high = static_cast<std::int32_t>((ab + nudge) / (std::int64_t{1} << 31));
    }
    const int exponent = -r.shift;
    std::int64_t result = 0;
    if (exponent >= 32) {
        result = 0;
    } else {
        const std::int64_t mask = (std::int64_t{1} << exponent) - 1;
        const std::int64_t remainder = high & mask;
        const std::int64_t threshold = (mask >> 1) + (high < 0 ? 1 : 0);
        result = (high >> exponent) + (remainder > threshold ? 1 : 0);
    }
    return result;
}

/// tflite_value clamped to an index.
std::int8_t tflite_index(std::int32_t x, requantization r)
{
    return static_cast<std::int8_t>(std::clamp<std::int64_t>(tflite_value(x, r), -128, 127));
}

/// A table with a distinct entry at each position: 127 - p at position p.
std::vector<std::int8_t> distinct_table()
{
    std::vector<std::int8_t> table(sigmoid_table_entries);
    for (std::uint32_t p = 0; p < sigmoid_table_entries; p++) {
        table[p] = static_cast<std::int8_t>(127 - static_cast<std::int32_t>(p));
    }
    return table;
}

TEST(RequantizeSigmoid, EveryRightShiftBitForBitAsTFLiteRounds)
{
    // Sums from every magnitude, ties of both roundings among them (small
    // sums with multiplier 2^30 make exact halves), and the extremes; every
    // shift from -33 to 0, so both the one-multiply path (-31 to -2) and the
    // others run; multipliers as QuantizeMultiplier gives them, 0, and
    // INT32_MIN (whose square saturates).
    kernel_cases::values draw;
    std::vector<int8_sum> sums;
    std::vector<requantization> channels;
    const std::int32_t edge_sums[] = {
        0,       1,         -1, 2, -2, 3, -3, 5, -5, 7, -7, int32_max, int32_min, int32_min + 1,
        1 << 30, -(1 << 30)};
    const std::int32_t multipliers[] = {half, half + 1, int32_max, 1077952576, 0, int32_min};
    for (std::int32_t shift = -33; shift <= 0; shift++) {
        for (const std::int32_t m : multipliers) {
            for (const std::int32_t x : edge_sums) {
                sums.push_back(int8_sum{x});
                channels.push_back(requantization{m, shift});
            }
            for (int n = 0; n < 40; n++) {
                // Sums of a trained layer's size, and some far larger.
                const auto wide = static_cast<std::int32_t>(draw.next() << 8);
                const auto narrow = static_cast<std::int32_t>(draw.next() % 200001) - 100000;
                sums.push_back(int8_sum{n % 2 == 0 ? narrow : wide});
                const auto drawn = static_cast<std::int32_t>(half + (draw.next() & 0x3fffffff));
                channels.push_back(requantization{n % 3 == 0 ? m : drawn, shift});
            }
        }
    }
    const std::vector<std::int8_t> table = distinct_table();
    std::vector<std::int8_t> output(sums.size() + 1, 55);
    requantize_sigmoid(sums.data(), channels.data(), table.data(), output.data(),
                       static_cast<std::uint32_t>(sums.size()));
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < sums.size(); k++) {
        const std::int8_t expected =
            table[static_cast<std::size_t>(tflite_index(sums[k].value, channels[k]) + 128)];
        if (output[k] != expected && wrong++ < 5) {
            ADD_FAILURE() << "sum " << sums[k].value << " by {" << channels[k].multiplier << ", "
                          << channels[k].shift << "}: " << int{output[k]} << ", not "
                          << int{expected};
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(output.back(), 55) << "wrote past the last node";
    // The trained images' form, each shift a byte of an array of its own,
    // gives the same levels.
    std::vector<std::int32_t> split_multipliers;
    std::vector<std::int8_t> shifts;
    for (const requantization &r : channels) {
        split_multipliers.push_back(r.multiplier);
        shifts.push_back(static_cast<std::int8_t>(r.shift));
    }
    std::vector<std::int8_t> split_output(sums.size() + 1, 55);
    requantize_sigmoid(sums.data(), split_requantization{split_multipliers.data(), shifts.data()},
                       table.data(), split_output.data(), static_cast<std::uint32_t>(sums.size()));
    EXPECT_EQ(split_output, output);
}

TEST(RequantizedSum, EveryRightShiftBitForBitAsTFLiteRoundsUnclamped)
{
    // The clamp's epilogues take the requantised sum before the zero point
    // is added, so it must be TFLite's whole int32, not an index.
    kernel_cases::values draw;
    const std::int32_t edge_sums[] = {0,  1,         -1,        3,       -3,        5,
                                      -5, int32_max, int32_min, 1 << 30, -(1 << 30)};
    const std::int32_t multipliers[] = {half, half + 1, int32_max, 1077952576, 0, int32_min};
    std::size_t wrong = 0;
    for (std::int32_t shift = -33; shift <= 0; shift++) {
        for (const std::int32_t m : multipliers) {
            std::vector<std::int32_t> sums(std::begin(edge_sums), std::end(edge_sums));
            for (int n = 0; n < 40; n++) {
                sums.push_back(n % 2 == 0 ? static_cast<std::int32_t>(draw.next() << 8)
                                          : static_cast<std::int32_t>(draw.next() % 2001) - 1000);
            }
            for (const std::int32_t x : sums) {
                const requantization r{m, shift};
                const std::int64_t expected = tflite_value(x, r);
                if (requantized_sum(x, r) != expected && wrong++ < 5) {
                    ADD_FAILURE() << "sum " << x << " by {" << m << ", " << shift
                                  << "}: " << requantized_sum(x, r) << ", not " << expected;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(DenseClamped, TheRequantisedSumPlusTheZeroPointClampedFromTheLowest)
{
    // Sums 10 + 2*3 - 1*4 = 12 and 0 - 2*5 - 1 = -11, each by 1/4: 3 and
    // -2.75 -> -3 (halves away, the nearest here), plus -100.
    const std::int8_t input[] = {2, -1};
    const std::int8_t weights[] = {3, 4, -5, 1};
    const int8_sum bias[] = {{10}, {0}};
    const std::int32_t halves[] = {half, half};
    const std::int8_t minus_one[] = {-1, -1};
    const split_requantization quarter{halves, minus_one};
    struct clamp_case {
        std::int32_t lowest;
        std::int8_t expected[2];
    };
    // Relu clamps at the zero point; no activation at -128.
    const clamp_case cases[] = {{-100, {-97, -100}}, {-128, {-97, -103}}};
    for (const clamp_case &c : cases) {
        int8_sum sums[2] = {};
        std::int8_t output[3] = {0, 0, 55};
        dense_clamped(input, 2, weights, bias, quarter, -100, c.lowest, sums, output, 2);
        EXPECT_EQ(sums[0].value, 12);
        EXPECT_EQ(sums[1].value, -11);
        EXPECT_EQ(output[0], c.expected[0]) << "lowest " << c.lowest;
        EXPECT_EQ(output[1], c.expected[1]) << "lowest " << c.lowest;
        EXPECT_EQ(output[2], 55) << "wrote past the last node";
    }
    // A sum past the levels saturates, with no wrap when the zero point is added.
    const int8_sum large[] = {{int32_max}, {int32_min}};
    const std::int8_t plus_one[] = {1, 1};
    const split_requantization one{halves, plus_one};
    int8_sum sums[2] = {};
    std::int8_t output[2] = {};
    dense_clamped(input, 0, weights, large, one, 100, -128, sums, output, 2);
    EXPECT_EQ(output[0], 127);
    EXPECT_EQ(output[1], -128);
}

TEST(DenseLeakyRelu, EachSignByItsOwnMultiplier)
{
    // The sums of DenseClamped's case: 12 by 1/4 is 3; -11 by 1/16 is
    // -0.6875 -> -1; plus the zero point 5.
    const std::int8_t input[] = {2, -1};
    const std::int8_t weights[] = {3, 4, -5, 1};
    const int8_sum bias[] = {{10}, {0}};
    const std::int32_t halves[] = {half, half};
    const std::int8_t minus_one[] = {-1, -1};
    const std::int8_t minus_three[] = {-3, -3};
    const split_requantization positive{halves, minus_one};
    const split_requantization negative{halves, minus_three};
    int8_sum sums[2] = {};
    std::int8_t output[2] = {};
    dense_leaky_relu(input, 2, weights, bias, positive, negative, 5, sums, output, 2);
    EXPECT_EQ(output[0], 8);
    EXPECT_EQ(output[1], 4);
}

TEST(SoftmaxLevels, TheExpOfEachDifferenceOverTheirSumAt256thsFromMinus128)
{
    // A table halving with each level: e = 2^15, 2^14, 2^13 for the levels
    // 5, 4, 3 (sum 7 * 2^13): 256 * 4/7 = 146.3, 256 * 2/7 = 73.1, 256 / 7
    // = 36.6, rounded and less 128. One class alone is 256, clamped to 127.
    std::uint16_t table[exp_table_entries] = {};
    for (std::uint32_t d = 0; d < 16; d++) {
        table[d] = static_cast<std::uint16_t>(32768u >> d);
    }
    std::int8_t levels[] = {5, 4, 3, 55};
    softmax_levels(levels, table, 3);
    EXPECT_EQ(levels[0], 18);
    EXPECT_EQ(levels[1], -55);
    EXPECT_EQ(levels[2], -91);
    EXPECT_EQ(levels[3], 55) << "wrote past the last class";
    // Reordered, the largest found wherever it lies.
    std::int8_t reordered[] = {3, 5, 4};
    softmax_levels(reordered, table, 3);
    EXPECT_EQ(reordered[0], -91);
    EXPECT_EQ(reordered[1], 18);
    EXPECT_EQ(reordered[2], -55);
    std::int8_t one[] = {-7};
    softmax_levels(one, table, 1);
    EXPECT_EQ(one[0], 127);
}

TEST(RequantizeSigmoid, LeftShiftsAsRequantizeGivesThem)
{
    // Past the one-multiply path: shift 0 and left shifts go to requantize's
    // rounding, whose hand-worked cases are above.
    const int8_sum sums[] = {{7}, {-7}, {3}, {int32_max}, {int32_min}, {-3}};
    const requantization channels[] = {{half, 0}, {half, 0}, {half, 2},
                                       {half, 1}, {half, 1}, {half, -1}};
    // 3.5 -> 4; -3.5 -> -3; 3 * 4 / 2 = 6; saturated high and low; and,
    // by the one-multiply path, -1.5 -> -1 (halves up), / 2 = -0.5 -> -1.
    const std::int32_t index[] = {4, -3, 6, 127, -128, -1};
    const std::vector<std::int8_t> table = distinct_table();
    std::int8_t output[std::size(sums)] = {};
    requantize_sigmoid(sums, channels, table.data(), output, std::size(sums));
    for (std::size_t k = 0; k < std::size(sums); k++) {
        EXPECT_EQ(output[k], static_cast<std::int8_t>(127 - (index[k] + 128))) << "case " << k;
    }
}

TEST(DenseSigmoid, EveryWidthAsThePlainLoops)
{
    // Every width from 0 to 140 (past two chunks of 64, every tail of a
    // group of four), node counts around the blocks of four, and rows at
    // each byte offset; the sums left in sums and the levels both checked,
    // and nothing written past the last node.
    constexpr std::uint32_t max_inputs = 140;
    constexpr std::uint32_t max_nodes = 9;
    kernel_cases::values draw;
    std::vector<std::int8_t> x(max_inputs);
    std::vector<std::int8_t> w(max_inputs * max_nodes + 3);
    std::generate(x.begin(), x.end(), [&draw] {
        return draw.level(-128, 127);
    });
    std::generate(w.begin(), w.end(), [&draw] {
        return draw.level(-127, 127);
    });
    std::vector<int8_sum> bias(max_nodes);
    std::vector<requantization> channels(max_nodes);
    for (std::uint32_t k = 0; k < max_nodes; k++) {
        bias[k] = int8_sum{static_cast<std::int32_t>(draw.next() % 20001) - 10000};
        // Shifts that spread the sums over the table, one channel a left shift.
        channels[k] = requantization{static_cast<std::int32_t>(half + (draw.next() & 0x3fffffff)),
                                     k == 5 ? 1 : -static_cast<std::int32_t>(8 + k % 6)};
    }
    const std::vector<std::int8_t> table = distinct_table();
    std::uint32_t failures = 0;
    for (std::uint32_t n = 0; n <= max_inputs; n++) {
        for (std::uint32_t m = 0; m <= max_nodes; m++) {
            for (std::uint32_t offset = 0; offset < 4; offset++) {
                const std::int8_t *weights = w.data() + offset;
                std::vector<int8_sum> sums(max_nodes + 1, int8_sum{-99});
                std::vector<int8_sum> expected_sums = sums;
                std::vector<std::int8_t> levels(max_nodes + 1, 66);
                std::vector<std::int8_t> expected_levels = levels;
                plain_dense_sigmoid(x.data(), n, weights, bias.data(), channels.data(),
                                    table.data(), expected_sums.data(), expected_levels.data(), m);
                dense_sigmoid(x.data(), n, weights, bias.data(), channels.data(), table.data(),
                              sums.data(), levels.data(), m);
                if ((sums != expected_sums || levels != expected_levels) && failures++ < 5) {
                    ADD_FAILURE() << n << " inputs, " << m << " nodes, offset " << offset;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(DenseSigmoid, SumsStartFromTheBiasesAndLevelsComeFromTheTable)
{
    // Worked by hand: 2 inputs {3, -2}, rows {1, 2} and {-4, 5}; biases 10
    // and -1: sums 10 + 3 - 4 = 9 and -1 - 12 - 10 = -23. Multiplier 2^30
    // and shift -2 halve, then quarter: 9 -> 4.5 -> 5, / 4 = 1.25 -> 1;
    // -23 -> -11.5 -> -11, / 4 = -2.75 -> -3.
    const std::int8_t x[] = {3, -2};
    const std::int8_t w[] = {1, 2, -4, 5};
    const int8_sum bias[] = {{10}, {-1}};
    const requantization channels[] = {{half, -2}, {half, -2}};
    const std::vector<std::int8_t> table = distinct_table();
    int8_sum sums[2] = {};
    std::int8_t levels[2] = {};
    dense_sigmoid(x, 2, w, bias, channels, table.data(), sums, levels, 2);
    EXPECT_EQ(sums[0], int8_sum{9});
    EXPECT_EQ(sums[1], int8_sum{-23});
    EXPECT_EQ(levels[0], 127 - (1 + 128));
    EXPECT_EQ(levels[1], 127 - (-3 + 128));
}

// --- table_sigmoid ------------------------------------------------------------

TEST(TableSigmoid, IndexMinus128IsTheFirstEntry)
{
    // table[p] = 127 - p, distinct at every position.
    std::int8_t table[sigmoid_table_entries];
    for (std::uint32_t p = 0; p < sigmoid_table_entries; p++) {
        table[p] = static_cast<std::int8_t>(127 - static_cast<std::int32_t>(p));
    }
    const std::int8_t index[] = {-128, 0, 127, -1, 1};
    const std::int8_t expected[] = {127, -1, -128, 0, -2};
    std::int8_t output[std::size(index) + 1] = {};
    output[std::size(index)] = 77;
    table_sigmoid(index, table, output, std::size(index));
    for (std::size_t k = 0; k < std::size(index); k++) {
        EXPECT_EQ(output[k], expected[k]) << "index " << int{index[k]};
    }
    EXPECT_EQ(output[std::size(index)], 77) << "wrote past the last index";
}

// --- standardize ----------------------------------------------------------------

TEST(Standardize, EachFormInDouble)
{
    const double input[] = {5.0, 1.0};
    const double offset[] = {1.0, 3.0};
    const double scale[] = {2.0, 4.0};
    struct form_case {
        const char *what;
        const double *offset;
        const double *scale;
        scaling_form form;
        double expected[2];
    };
    const form_case cases[] = {
        {"subtract, divide", offset, scale, scaling_form::divide, {2.0, -0.5}},
        {"subtract, multiply", offset, scale, scaling_form::multiply, {8.0, -8.0}},
        {"no offset", nullptr, scale, scaling_form::divide, {2.5, 0.25}},
        {"no scale", offset, nullptr, scaling_form::multiply, {4.0, -2.0}},
        {"neither", nullptr, nullptr, scaling_form::divide, {5.0, 1.0}},
    };
    for (const form_case &c : cases) {
        double output[3] = {0.0, 0.0, 9.0};
        standardize(input, c.offset, c.scale, c.form, output, 2);
        EXPECT_EQ(output[0], c.expected[0]) << c.what;
        EXPECT_EQ(output[1], c.expected[1]) << c.what;
        EXPECT_EQ(output[2], 9.0) << c.what << ": wrote past the last feature";
    }
}

TEST(Standardize, EachFormInFloat)
{
    const float input[] = {5.0f, 1.0f};
    const float offset[] = {1.0f, 3.0f};
    const float scale[] = {2.0f, 4.0f};
    float output[2] = {};
    standardize(input, offset, scale, scaling_form::divide, output, 2);
    EXPECT_EQ(output[0], 2.0f);
    EXPECT_EQ(output[1], -0.5f);
    standardize(input, offset, scale, scaling_form::multiply, output, 2);
    EXPECT_EQ(output[0], 8.0f);
    EXPECT_EQ(output[1], -8.0f);
    standardize(input, nullptr, scale, scaling_form::divide, output, 2);
    EXPECT_EQ(output[0], 2.5f);
    EXPECT_EQ(output[1], 0.25f);
    standardize(input, offset, nullptr, scaling_form::multiply, output, 2);
    EXPECT_EQ(output[0], 4.0f);
    EXPECT_EQ(output[1], -2.0f);
}

TEST(Standardize, TheDifferenceIsRoundedBeforeTheScaling)
{
    // 2^24 + 1 rounds to 2^24 in float (a tie, to even), and 3 * 2^24 is
    // exact. Kept unrounded, 3 * (2^24 + 1) would round to 3 * 2^24 + 4.
    const float x_f = 16777216.0f;
    const float minus_one_f = -1.0f;
    const float three_f = 3.0f;
    float out_f = 0.0f;
    standardize(&x_f, &minus_one_f, &three_f, scaling_form::multiply, &out_f, 1);
    EXPECT_EQ(out_f, 50331648.0f);
    // The same in double at 2^53 (a wider type would give 3 * 2^53 + 4).
    const double x_d = 9007199254740992.0;
    const double minus_one_d = -1.0;
    const double three_d = 3.0;
    double out_d = 0.0;
    standardize(&x_d, &minus_one_d, &three_d, scaling_form::multiply, &out_d, 1);
    EXPECT_EQ(out_d, 27021597764222976.0);
}

// --- quantize_input ---------------------------------------------------------------

TEST(QuantizeInput, HalvesAwayFromZeroNaNToTheZeroPointAndClamps)
{
    struct input_case {
        const char *what;
        float x;
        activation_quantization q;
        std::int8_t expected;
    };
    const activation_quantization halves{0.5f, 0};
    const activation_quantization shifted{0.5f, 10};
    const input_case cases[] = {
        // x / 0.5 = 0.5, 1.5, 2.5: away from zero gives 1, 2, 3 (to even: 0, 2, 2).
        {"0.5 up", 0.25f, halves, 1},
        {"-0.5 down", -0.25f, halves, -1},
        {"1.5", 0.75f, halves, 2},
        {"2.5", 1.25f, halves, 3},
        // The float below 0.5 and its negative: adding 0.5 to it would round
        // the sum up to 1 before a truncation saw it.
        {"just below a half", 0.24999999f, halves, 0},
        {"just above minus a half", -0.24999999f, halves, 0},
        // 2^23 + 1 and 2^24 are whole; their levels are past the top.
        {"a whole quotient beyond 2^23", 4194304.5f, halves, 127},
        {"a whole quotient beyond 2^24", -8388608.0f, halves, -128},
        {"the zero point added", 0.25f, shifted, 11},
        {"NaN is the zero point", nan_f, shifted, 10},
        {"+inf", inf_f, shifted, 127},
        {"-inf", -inf_f, shifted, -128},
        {"117 + 10 is the top", 58.5f, shifted, 127},
        {"118 + 10 clamps", 59.0f, shifted, 127},
        {"-138 + 10 is the bottom", -69.0f, shifted, -128},
        {"-139 + 10 clamps", -69.5f, shifted, -128},
        {"x / scale overflows to inf", 3e38f, halves, 127},
        {"far below int32", -1e30f, halves, -128},
    };
    for (const input_case &c : cases) {
        std::int8_t level = 99;
        quantize_input(&c.x, c.q, &level, 1);
        EXPECT_EQ(level, c.expected) << c.what;
    }
}

TEST(QuantizeInput, EveryElementOfAVector)
{
    const float x[] = {0.25f, nan_f, -1.0f};
    std::int8_t levels[4] = {0, 0, 0, 42};
    quantize_input(x, activation_quantization{0.25f, -3}, levels, 3);
    EXPECT_EQ(levels[0], -2);
    EXPECT_EQ(levels[1], -3);
    EXPECT_EQ(levels[2], -7);
    EXPECT_EQ(levels[3], 42) << "wrote past the last input";
}

// --- quantize_features ------------------------------------------------------------

TEST(QuantizeFeatures, TheFoldedStandardisationRoundedHalfAwayPlusTheZeroPoint)
{
    struct feature_case {
        const char *what;
        float x, a, b;
        std::int32_t zero_point;
        std::int8_t expected;
    };
    // y = x * a + b, each operation in float; then round half away, add the
    // zero point and clamp. The halves are exact in float.
    const feature_case cases[] = {
        {"2 * 1.25 + 0 = 2.5 rounds away to 3", 2.0f, 1.25f, 0.0f, 0, 3},
        {"-2.5 rounds away to -3", -2.0f, 1.25f, 0.0f, 0, -3},
        {"-0.5 rounds to -1, not 0", 1.0f, 0.5f, -1.0f, 0, -1},
        {"0.5 rounds to 1", 1.0f, 0.5f, 0.0f, 0, 1},
        // Just below a half stays down; trunc(2y) = 0 and -0 keep it at 0.
        {"0.49999997 rounds to 0", 1.0f, 0.49999997f, 0.0f, 0, 0},
        {"-0.49999997 rounds to 0", -1.0f, 0.49999997f, 0.0f, 0, 0},
        {"1.4999999 rounds to 1", 1.0f, 1.4999999f, 0.0f, 0, 1},
        // The zero point comes after the rounding: -0.5 -> -1, + 3 = 2,
        // where round(-0.5 + 3) would be 3.
        {"the zero point after the rounding", 1.0f, 0.5f, -1.0f, 3, 2},
        {"(10 - 4) * 0.5 + zp -128 = -125", 10.0f, 0.5f, -2.0f, -128, -125},
        {"127.5 + 0 clamps to 127", 1.0f, 127.5f, 0.0f, 0, 127},
        {"-128.5 + 0 clamps to -128", 1.0f, -128.5f, 0.0f, 0, -128},
        {"200 + 100 clamps to 127", 200.0f, 1.0f, 0.0f, 100, 127},
        {"-255.9 + 127 clamps to -128", -255.9f, 1.0f, 0.0f, 127, -128},
        // Zero points are levels: past |y| = 256 every level clamps.
        {"200.5 - 128 = 73", 200.5f, 1.0f, 0.0f, -128, 73},
        {"-200.5 + 127 = -74", -200.5f, 1.0f, 0.0f, 127, -74},
        {"255.5 rounds to 256: 128 clamps to 127", 255.5f, 1.0f, 0.0f, -128, 127},
        {"256 - 128 clamps to 127", 256.0f, 1.0f, 0.0f, -128, 127},
        {"-256 + 127 clamps to -128", -256.0f, 1.0f, 0.0f, 127, -128},
        {"1e30 clamps to 127", 1e30f, 1.0f, 0.0f, -128, 127},
        {"-1e30 clamps to -128", -1e30f, 1.0f, 0.0f, 127, -128},
        {"+inf is 127", inf_f, 1.0f, 0.0f, -128, 127},
        {"-inf is -128", -inf_f, 1.0f, 0.0f, 127, -128},
        {"NaN is the zero point", nan_f, 1.0f, 0.0f, -37, -37},
        {"inf * 1 + -inf is NaN: the zero point", inf_f, 1.0f, -inf_f, 12, 12},
    };
    for (const feature_case &c : cases) {
        std::int8_t level[2] = {0, 55};
        quantize_features(&c.x, 1, &c.a, &c.b, c.zero_point, level, 1);
        EXPECT_EQ(level[0], c.expected) << c.what;
        EXPECT_EQ(level[1], 55) << c.what << ": wrote past the feature";
    }
}

TEST(QuantizeFeatures, EachFeatureByItsOwnMultiplierAndOffsetAsAReferenceRounds)
{
    // Many features at once, against std::round of the same float y.
    kernel_cases::values draw;
    std::vector<float> x;
    std::vector<float> a;
    std::vector<float> b;
    for (int i = 0; i < 2000; i++) {
        x.push_back(draw.wide());
        a.push_back(std::ldexp(static_cast<float>(draw.next() % 1000) + 1.0f, -6));
        // Offsets on every half, so that many sums are ties.
        b.push_back(static_cast<float>(static_cast<int>(draw.next() % 601) - 300) / 2.0f);
    }
    constexpr std::int32_t zero_point = -20;
    // Contiguous, and a stride apart as a trained program reads one example
    // of its feature-major data, the values between them far out of range.
    for (const std::uint32_t stride : {1u, 3u, 114u}) {
        std::vector<float> strided(x.size() * stride, 1e30f);
        for (std::size_t i = 0; i < x.size(); i++) {
            strided[i * stride] = x[i];
        }
        std::vector<std::int8_t> levels(x.size() + 1, 55);
        quantize_features(strided.data(), stride, a.data(), b.data(), zero_point, levels.data(),
                          static_cast<std::uint32_t>(x.size()));
        for (std::size_t i = 0; i < x.size(); i++) {
            const float product = x[i] * a[i];
            const float y = product + b[i];
            const double level =
                std::clamp(static_cast<double>(std::round(y)) + zero_point, -128.0, 127.0);
            ASSERT_EQ(levels[i], static_cast<std::int8_t>(level))
                << "feature " << i << ", y " << y << ", stride " << stride;
        }
        EXPECT_EQ(levels.back(), 55) << "stride " << stride;
    }
}

// --- set-up: quantize_multiplier ----------------------------------------------------

TEST(QuantizeMultiplier, TFLitesFractionAndShift)
{
    struct multiplier_case {
        const char *what;
        double real;
        std::int32_t multiplier;
        std::int32_t shift;
    };
    const multiplier_case cases[] = {
        {"0.5 = 0.5 * 2^0", 0.5, half, 0},
        {"0.75 * 2^31", 0.75, 1610612736, 0},
        {"0.25 = 0.5 * 2^-1", 0.25, half, -1},
        {"1 = 0.5 * 2^1", 1.0, half, 1},
        {"1/255 = (128/255) * 2^-7", 1.0 / 255.0, one_255th.multiplier, one_255th.shift},
        // (1 - 2^-40) * 2^31 = 2^31 - 2^-9 rounds to 2^31: halved, shift + 1.
        {"rounds up to 2^31 and carries", 1.0 - std::ldexp(1.0, -40), half, 1},
        // (0.5 + 2^-32) * 2^31 = 2^30 + 0.5: away from zero (to even: 2^30).
        {"a half rounds away", 0.5 + std::ldexp(1.0, -32), half + 1, 0},
        {"2^-32 keeps shift -31", std::ldexp(1.0, -32), half, -31},
        {"2^-33 is flushed to zero", std::ldexp(1.0, -33), 0, 0},
        {"0", 0.0, 0, 0},
        {"negative", -0.5, 0, 0},
        {"NaN", nan_d, 0, 0},
        {"2^31 saturates", std::ldexp(1.0, 31), int32_max, 30},
        {"infinity saturates", inf_d, int32_max, 30},
    };
    for (const multiplier_case &c : cases) {
        const requantization r = quantize_multiplier(c.real);
        EXPECT_EQ(r.multiplier, c.multiplier) << c.what;
        EXPECT_EQ(r.shift, c.shift) << c.what;
    }
}

// --- set-up: sigmoid_table ----------------------------------------------------------

TEST(SigmoidTable, EntriesWorkedByHand)
{
    struct entry_case {
        float scale;
        std::int32_t t;
        std::int8_t expected;
    };
    const entry_case cases[] = {
        // At 1/127, t = +-127 is +-1: sigmoid(1) * 256 = 187.15 -> 187 - 128.
        {1.0f / 127.0f, 127, 59},
        {1.0f / 127.0f, 0, 0},
        // sigmoid(-1) * 256 = 68.85 -> 69 - 128.
        {1.0f / 127.0f, -127, -59},
        // -128/127: sigmoid(-1.00787) * 256 = 68.45 -> 68 - 128.
        {1.0f / 127.0f, -128, -60},
        // At 8/127, t = 127 is 8: 255.91 -> 256 - 128 = 128 clamps to 127.
        {8.0f / 127.0f, 127, 127},
        // sigmoid(-8) * 256 = 0.086 -> 0 - 128.
        {8.0f / 127.0f, -127, -128},
        {8.0f / 127.0f, 0, 0},
        // At 1/16, t = 16 is 1 again, and t = 32 is 2: 225.48 -> 225 - 128.
        {1.0f / 16.0f, 16, 59},
        {1.0f / 16.0f, 32, 97},
    };
    for (const entry_case &c : cases) {
        std::int8_t table[sigmoid_table_entries + 1];
        table[sigmoid_table_entries] = 33;
        sigmoid_table(c.scale, table);
        EXPECT_EQ(table[c.t + 128], c.expected) << "scale " << c.scale << ", t = " << c.t;
        EXPECT_EQ(table[sigmoid_table_entries], 33) << "wrote past the table";
    }
}

// --- set-up: quantize_weights ---------------------------------------------------------

TEST(QuantizeWeights, PerRowSymmetricScales)
{
    struct row_case {
        const char *what;
        std::vector<double> row;
        float scale;
        std::vector<std::int8_t> levels;
    };
    const row_case cases[] = {
        // Largest |w| 254: scale 2, and -0.5, 1.5, -63.5 round away from zero.
        {"halves away from zero", {254.0, -1.0, 3.0, -127.0}, 2.0f, {127, -1, 2, -64}},
        {"the largest negative", {-127.0, 31.25, 2.5}, 1.0f, {-127, 31, 3}},
        // Tenths as drawn: the scale is 0.9 / 127 held as a float, and by it
        // 0.1 is level 14.11 -> 14, 0.4 is 56.44 -> 56.
        {"tenths", {0.1, 0.9, 0.4, 0.0}, static_cast<float>(0.9 / 127.0), {14, 127, 56, 0}},
        {"a row of zeros has scale 1", {0.0, 0.0}, 1.0f, {0, 0}},
        // 1e-300 / 127 is 0 as a float.
        {"a scale past float's range is 1", {1e-300, 0.0}, 1.0f, {0, 0}},
        {"infinities and NaN are left out of the scale",
         {inf_d, -2.0, nan_d, 127.0},
         1.0f,
         {127, -2, 0, 127}},
        {"no weights", {}, 1.0f, {}},
    };
    for (const row_case &c : cases) {
        std::vector<std::int8_t> levels(c.row.size() + 1, 99);
        const auto len = static_cast<std::uint32_t>(c.row.size());
        EXPECT_EQ(quantize_weights(c.row.data(), levels.data(), len), c.scale) << c.what;
        for (std::size_t i = 0; i < c.levels.size(); i++) {
            EXPECT_EQ(levels[i], c.levels[i]) << c.what << ", weight " << i;
        }
        EXPECT_EQ(levels.back(), 99) << c.what << ": wrote past the row";
    }
}

TEST(QuantizeWeights, AFloatRowByTheSameRules)
{
    // 0.1f is 0.100000001490116 and 0.9f 0.899999976158142, widened; the
    // levels are those of the tenths in double, -0.4f's negative.
    const float row[] = {0.1f, 0.9f, -0.4f};
    std::int8_t levels[3] = {};
    EXPECT_EQ(quantize_weights(row, levels, 3),
              static_cast<float>(static_cast<double>(0.9f) / 127.0));
    EXPECT_EQ(levels[0], 14);
    EXPECT_EQ(levels[1], 127);
    EXPECT_EQ(levels[2], -56);
}

TEST(TableScale, TheLargestMagnitudeClippedTo8)
{
    EXPECT_EQ(table_scale(4.0), static_cast<float>(4.0 / 127.0));
    EXPECT_EQ(table_scale(8.0), static_cast<float>(8.0 / 127.0));
    EXPECT_EQ(table_scale(800.0), static_cast<float>(8.0 / 127.0));
    EXPECT_EQ(table_scale(0.0), 1.0f) << "a zero range";
    // 1e-37 / 127 is a float below the smallest normal.
    EXPECT_EQ(table_scale(1e-37), 1.0f) << "a subnormal scale";
}

// --- set-up: input_quantization -------------------------------------------------------

TEST(InputQuantization, TheRangeWidenedToZero)
{
    struct range_case {
        const char *what;
        float lo;
        float hi;
        float scale;
        std::int32_t zero_point;
    };
    const range_case cases[] = {
        {"[0, 1]", 0.0f, 1.0f, 1.0f / 255.0f, -128},
        // Scale 1: -128 + 100 = -28.
        {"[-100, 155]", -100.0f, 155.0f, 1.0f, -28},
        // -128 + 101.5 = -26.5 rounds away to -27 (to even: -26).
        {"a half zero point", -101.5f, 153.5f, 1.0f, -27},
        {"[2, 3] widens to [0, 3]", 2.0f, 3.0f, 3.0f / 255.0f, -128},
        // [-3, 0]: -128 + 255 = 127.
        {"[-3, -2] widens to [-3, 0]", -3.0f, -2.0f, 3.0f / 255.0f, 127},
        {"a zero range has scale 1", 0.0f, 0.0f, 1.0f, -128},
        // 1e-37 / 255 is below float's smallest normal: flushed, it would be 0.
        {"a subnormal scale is 1", 0.0f, 1e-37f, 1.0f, -128},
    };
    for (const range_case &c : cases) {
        const activation_quantization q = input_quantization(c.lo, c.hi);
        EXPECT_EQ(q.scale, c.scale) << c.what;
        EXPECT_EQ(q.zero_point, c.zero_point) << c.what;
    }
}

TEST(InputQuantization, TheRangeOfValuesLeavesOutNaNAndInfinities)
{
    const float values[] = {nan_f, inf_f, 3.0f, -101.5f, -inf_f, 153.5f, 0.0f};
    const activation_quantization q = input_quantization(values, std::size(values));
    EXPECT_EQ(q.scale, 1.0f);
    EXPECT_EQ(q.zero_point, -27);
    const float only_nan[] = {nan_f, inf_f};
    const activation_quantization none = input_quantization(only_nan, std::size(only_nan));
    EXPECT_EQ(none.scale, 1.0f);
    EXPECT_EQ(none.zero_point, -128);
}

} // namespace
