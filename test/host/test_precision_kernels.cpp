// The int8 kernels, whose levels and sums behave unlike the double and float
// kernels (test_simple_neural_networks.cpp): hand-worked cases, and a table
// against a plain loop written here at every length the unrolled layer
// product splits into groups and a tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <type_traits>
#include <vector>

#include "deployed_kernels.h"
#include "kernel_cases.h"
#include "quantization.h"
#include "simple_neural_networks.h"

/// How a failed check shows a sum (found by argument-dependent lookup, so
/// beside the type, in the global namespace).
static void PrintTo(int8_sum sum, std::ostream *out)
{
    *out << "int8_sum{" << sum.value << "}";
}

namespace {

using kernel_cases::lengths;
using kernel_cases::node_counts;
using kernel_cases::seed_one_draws;

// --- int8: a sum is its own type ---------------------------------------------
// std::int32_t is int on the host and long on the target: a kernel that took
// it for a sum would take a plain integer on one side and not the other.

template <typename T>
concept layer_sums_into = requires(const std::int8_t *levels, T *sums)
{
    matrix_vector_multiplication(levels, std::uint32_t{1}, sums, std::uint32_t{1}, levels);
    multiple_inputs_multiple_outputs_nn(levels, std::uint32_t{1}, sums, std::uint32_t{1}, levels);
};
template <typename T>
concept requantized_from = requires(const T *sums, const requantization *r, std::int8_t *levels)
{
    requantize(sums, r, levels, std::uint32_t{1});
};

/// Whether any kernel takes a T where it takes a sum.
template <typename T> constexpr bool taken_for_a_sum = layer_sums_into<T> || requantized_from<T>;

template <typename... T> constexpr bool none_taken_for_a_sum = (!taken_for_a_sum<T> && ...);

static_assert(layer_sums_into<int8_sum> && requantized_from<int8_sum>);
static_assert(none_taken_for_a_sum<bool, signed char, short, int, long, long long, unsigned,
                                   unsigned long, std::int32_t, std::uint32_t, std::int64_t>,
              "a plain integer passes for an int8 sum");
constexpr const std::int8_t *no_levels = nullptr;
static_assert(std::is_same_v<decltype(weighted_sum(no_levels, no_levels, 0)), int8_sum>);
static_assert(
    std::is_same_v<decltype(multiple_inputs_single_output_nn(no_levels, no_levels, 0)), int8_sum>);
// Held as the int32 itself (bit_cast takes only types of one size), which is
// what a debugger and the image's readers find at a sum's address.
static_assert(std::bit_cast<std::int32_t>(int8_sum{-1270}) == -1270);

// --- int8: sums --------------------------------------------------------------

TEST(Int8WeightedSum, ExactIntegerSums)
{
    const std::vector<std::int8_t> input = {127, -127, 1, 0, -1};
    const std::vector<std::int8_t> weight = {9, 9, -128, 127, 127};
    // 1143 - 1143 - 128 + 0 - 127
    EXPECT_EQ(weighted_sum(input.data(), weight.data(), 5), int8_sum{-255});
    EXPECT_EQ(multiple_inputs_single_output_nn(input.data(), weight.data(), 3), int8_sum{-128});
    EXPECT_EQ(weighted_sum(input.data(), weight.data(), 0), int8_sum{0});

    // The largest magnitude: every product -127 * -128 = 16256, no overflow.
    const std::vector<std::int8_t> low(129, -127);
    const std::vector<std::int8_t> lowest(129, -128);
    EXPECT_EQ(weighted_sum(low.data(), lowest.data(), 129), int8_sum{129 * 16256});
}

TEST(Int8MatrixVector, EveryLengthAndNodeCountIsTheExactSum)
{
    kernel_cases::values v;
    for (const std::uint32_t len : lengths) {
        for (const std::uint32_t nodes : node_counts) {
            // The weights start one byte in: rows need no alignment.
            SCOPED_TRACE(testing::Message() << len << " inputs, " << nodes << " nodes");
            std::vector<std::int8_t> input(len);
            std::vector<std::int8_t> weights(static_cast<std::size_t>(len) * nodes + 1);
            std::vector<int8_sum> output(nodes + 1);
            std::generate(input.begin(), input.end(), [&v] {
                return v.level(-127, 127);
            });
            std::generate(weights.begin(), weights.end(), [&v] {
                return v.level(-128, 127);
            });
            std::generate(output.begin(), output.end(), [&v] {
                return int8_sum{static_cast<std::int32_t>(v.next() % 20001) - 10000};
            });
            const std::int8_t *matrix = weights.data() + 1;
            std::vector<int8_sum> expected = output;
            for (std::uint32_t k = 0; k < nodes; k++) {
                for (std::uint32_t i = 0; i < len; i++) {
                    expected[k].value += input[i] * matrix[k * len + i];
                }
            }

            multiple_inputs_multiple_outputs_nn(input.data(), len, output.data(), nodes, matrix);

            EXPECT_EQ(output, expected);
        }
    }
}

// --- int8: weights ---------------------------------------------------------

TEST(Int8RandomWeights, TheSeedOneDrawsThemselves)
{
    const std::vector<int> draws = seed_one_draws(6);
    std::rand();
    std::vector<std::int8_t> matrix(7, -1);
    weights_random_initialization(2, 3, matrix.data());
    std::vector<std::int8_t> vector(4, -1);
    weights_random_initialization_1d(vector.data(), 3);
    for (std::size_t i = 0; i < 6; i++) {
        EXPECT_EQ(matrix[i], draws[i]) << i;
    }
    EXPECT_EQ(matrix[6], -1);
    for (std::size_t i = 0; i < 3; i++) {
        EXPECT_EQ(vector[i], draws[i]) << i;
    }
    EXPECT_EQ(vector[3], -1);
}

// --- The shipped network's pass ---------------------------------------------

TEST(Int8Pass, TheShippedNetworksProductsByHand)
{
    // The shipped network's levels under the scheme: inputs (0.25, 1.0) at
    // 1/255 from -128, rows (.3, .3), (.2, .9), (0, .8) at their largest /
    // 127, each sum from its folded bias 128 * (its row's levels).
    const std::int8_t input[] = {-64, 127};
    const std::int8_t syn0[] = {127, 127, 28, 127, 0, 127};
    const std::int8_t syn1[] = {127, 127, 85};
    int8_sum z1[3] = {{128 * 254}, {128 * 155}, {128 * 127}};

    multiple_inputs_multiple_outputs_nn(input, 2, z1, 3, syn0);

    // 32512 - 64 * 127 + 127 * 127, 19840 - 64 * 28 + 127 * 127, 16256 + 127 * 127
    EXPECT_EQ(std::vector<int8_sum>(z1, z1 + 3),
              (std::vector<int8_sum>{{40513}, {34177}, {32385}}));
    // The hidden table's levels for them, and the output bias 128 * 339.
    const std::int8_t a1[] = {24, 57, 49};
    int8_sum z2{128 * 339};
    matrix_vector_multiplication(a1, 3, &z2, 1, syn1);
    EXPECT_EQ(z2, int8_sum{43392 + 24 * 127 + 57 * 127 + 49 * 85});
}

TEST(Int8Kernels, EachDrawTakesItsRowsLevel)
{
    // Two rows of three draws and their tables: row 0 at 0.3 / 127 (draw 3
    // is 127, 2 is 0.2 / (0.3 / 127) = 84.67 -> 85), row 1 at 0.9 / 127.
    const std::int8_t level_of_draw[2 * draws_per_weight] = {
        0, 42, 85, 127, 127, 127, 127, 127, 127, 127, // row 0
        0, 14, 28, 42,  56,  71,  85,  99,  113, 127, // row 1
    };
    std::int8_t weights[] = {3, 2, 0, 9, 2, 1, 7};
    levels_of_draws(weights, 2, 3, level_of_draw);
    EXPECT_EQ(std::vector<std::int8_t>(weights, weights + 7),
              (std::vector<std::int8_t>{127, 85, 0, 127, 28, 14, 7}))
        << "the seventh entry lies past the matrix and keeps its draw";
}

} // namespace
