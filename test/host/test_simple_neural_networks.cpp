// The double and float kernels, on small hand-computed cases and against
// plain loops written here: one table per kernel, run in each precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "kernel_cases.h"
#include "simple_neural_networks.h"

namespace {

using kernel_cases::lengths;
using kernel_cases::node_counts;

template <typename T> constexpr T inf = std::numeric_limits<T>::infinity();
template <typename T> constexpr T nan = std::numeric_limits<T>::quiet_NaN();

/// A value no kernel computes, to show where nothing was written.
template <typename T> constexpr T untouched = T(-12345.0);

/// A value that 1 added to rounds back to: 1e16 in double (its neighbours
/// are 2 apart), 1e8 in float (8 apart).
template <typename T> constexpr T swallows_one = std::is_same_v<T, double> ? T(1e16) : T(1e8);

/// An argument whose logistic function rounds to exactly 1 (and its negative
/// to 0): e^-1000 underflows in double, e^-200 in float.
template <typename T> constexpr T saturating = std::is_same_v<T, double> ? T(1000) : T(200);

template <typename T> std::uint32_t length(const std::vector<T> &v)
{
    return static_cast<std::uint32_t>(v.size());
}

/// Exact comparison that also treats NaN as equal to NaN.
template <typename T> void expect_same(const std::vector<T> &actual, const std::vector<T> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); i++) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "element " << i << " is " << actual[i];
        } else {
            EXPECT_EQ(actual[i], expected[i]) << "element " << i;
        }
    }
}

/// Within four units in the last place of the precision.
template <typename T> void expect_close(T actual, T expected)
{
    if constexpr (std::is_same_v<T, double>) {
        EXPECT_DOUBLE_EQ(actual, expected);
    } else {
        EXPECT_FLOAT_EQ(actual, expected);
    }
}

template <typename T> bool same_bits(T a, T b)
{
    using word = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    return std::bit_cast<word>(a) == std::bit_cast<word>(b);
}

/// Runs a case in each precision, naming the precision on a failure.
void in_each_precision(void (*in_double)(), void (*in_float)())
{
    {
        SCOPED_TRACE("in double");
        in_double();
    }
    {
        SCOPED_TRACE("in float");
        in_float();
    }
}

// --- Dot products -----------------------------------------------------------

template <typename T> struct dot_case {
    const char *what;
    std::vector<T> input;
    std::vector<T> weight;
    T expected;
};

template <typename T> std::vector<dot_case<T>> dot_cases()
{
    const T big = swallows_one<T>;
    return {
        {"no inputs", {}, {}, T(0)},
        {"two inputs", {T(0.25), T(1)}, {T(0.5), T(0.5)}, T(0.625)},
        {"each input meets its own weight", {1, 2, 3}, {4, 5, 6}, T(32)},
        // 1 + big rounds to big, so index order gives 0; the exact sum, and
        // the sum from the other end, is 1.
        {"sums in index order", {T(1), big, -big}, {1, 1, 1}, T(0)},
        {"products rounded before adding", {T(0.1), T(-0.1)}, {T(3), T(3)}, T(0)},
    };
}

template <typename T> void weighted_sum_matches_hand_computed_sums()
{
    for (const dot_case<T> &c : dot_cases<T>()) {
        EXPECT_EQ(weighted_sum(c.input.data(), c.weight.data(), length(c.input)), c.expected)
            << c.what;
    }
}

TEST(WeightedSum, MatchesHandComputedSums)
{
    in_each_precision(weighted_sum_matches_hand_computed_sums<double>,
                      weighted_sum_matches_hand_computed_sums<float>);
}

template <typename T> void weighted_sum_single_output_node_is_the_weighted_sum()
{
    for (const dot_case<T> &c : dot_cases<T>()) {
        EXPECT_EQ(
            multiple_inputs_single_output_nn(c.input.data(), c.weight.data(), length(c.input)),
            c.expected)
            << c.what;
    }
}

TEST(WeightedSum, SingleOutputNodeIsTheWeightedSum)
{
    in_each_precision(weighted_sum_single_output_node_is_the_weighted_sum<double>,
                      weighted_sum_single_output_node_is_the_weighted_sum<float>);
}

// --- Layer products ---------------------------------------------------------

template <typename T> void matrix_vector_row_k_holds_the_weights_of_node_k()
{
    const std::vector<T> input = {10, 100};
    const std::vector<T> weights = {
        1, 2, // node 0
        3, 4, // node 1
        5, 6, // node 2
    };
    std::vector<T> output = {0, 0, 0, untouched<T>};

    matrix_vector_multiplication(input.data(), 2, output.data(), 3, weights.data());

    expect_same(output, {210, 430, 650, untouched<T>});
}

TEST(MatrixVector, RowKHoldsTheWeightsOfNodeK)
{
    in_each_precision(matrix_vector_row_k_holds_the_weights_of_node_k<double>,
                      matrix_vector_row_k_holds_the_weights_of_node_k<float>);
}

template <typename T> void matrix_vector_adds_onto_the_output_one_product_at_a_time()
{
    // Each product goes onto the output as it is formed, the output's value
    // first: 1 + big rounds to big and the second product cancels it. Forming
    // the node's sum first and adding it at the end would give 1; the second
    // node gets 2 big onto its 0.5.
    const T big = swallows_one<T>;
    const std::vector<T> input = {big, -big};
    const std::vector<T> weights = {1, 1, 2, 0};
    std::vector<T> output = {T(1), T(0.5), T(-7)};

    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());

    EXPECT_EQ(output[0], T(0));
    EXPECT_EQ(output[1], 2 * big);
    EXPECT_EQ(output[2], T(-7)) << "wrote past the last node";
}

TEST(MatrixVector, AddsOntoTheOutputOneProductAtATime)
{
    in_each_precision(matrix_vector_adds_onto_the_output_one_product_at_a_time<double>,
                      matrix_vector_adds_onto_the_output_one_product_at_a_time<float>);
}

template <typename T> void matrix_vector_adds_in_index_order_across_the_block_and_the_tail()
{
    // Nine inputs: a block of eight and one more. In index order 1 + big is
    // big again, the next 1 is lost as well, and -big leaves 0; five ones
    // follow. Any other order of the first four gives 2 + 5 or 1 + 5.
    const T big = swallows_one<T>;
    const std::vector<T> input = {1, big, 1, -big, 1, 1, 1, 1, 1};
    const std::vector<T> weights(9, T(1));
    std::vector<T> output = {T(0)};
    matrix_vector_multiplication(input.data(), 9, output.data(), 1, weights.data());
    EXPECT_EQ(output[0], T(5));
}

TEST(MatrixVector, AddsInIndexOrderAcrossTheBlockAndTheTail)
{
    in_each_precision(matrix_vector_adds_in_index_order_across_the_block_and_the_tail<double>,
                      matrix_vector_adds_in_index_order_across_the_block_and_the_tail<float>);
}

template <typename T> void matrix_vector_second_call_adds_the_product_again()
{
    const std::vector<T> input = {3, -2};
    const std::vector<T> weights = {1, 2, 5, 7};
    std::vector<T> output = {0, 0};

    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());
    expect_same(output, {-1, 1});
    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());
    expect_same(output, {-2, 2});
}

TEST(MatrixVector, SecondCallAddsTheProductAgain)
{
    in_each_precision(matrix_vector_second_call_adds_the_product_again<double>,
                      matrix_vector_second_call_adds_the_product_again<float>);
}

template <typename T> void matrix_vector_empty_dimensions_leave_the_output_alone()
{
    const std::vector<T> input = {1, 2};
    const std::vector<T> weights = {1, 2, 3, 4};
    struct dimensions {
        std::uint32_t inputs;
        std::uint32_t nodes;
    };
    for (const dimensions d : {dimensions{0, 2}, dimensions{2, 0}, dimensions{0, 0}}) {
        std::vector<T> output = {7, -3};
        matrix_vector_multiplication(input.data(), d.inputs, output.data(), d.nodes,
                                     weights.data());
        SCOPED_TRACE(testing::Message() << d.inputs << " inputs, " << d.nodes << " nodes");
        expect_same(output, {7, -3});
    }
}

TEST(MatrixVector, EmptyDimensionsLeaveTheOutputAlone)
{
    in_each_precision(matrix_vector_empty_dimensions_leave_the_output_alone<double>,
                      matrix_vector_empty_dimensions_leave_the_output_alone<float>);
}

template <typename T> void matrix_vector_layer_of_nodes_is_the_matrix_product()
{
    const std::vector<T> input = {T(0.25), T(1)};
    const std::vector<T> weights = {T(0.8), T(0.7), T(0.9), T(0), T(0.3), T(0.1)};
    std::vector<T> by_layer = {T(0.5), 0, 0};
    std::vector<T> by_product = by_layer;

    multiple_inputs_multiple_outputs_nn(input.data(), 2, by_layer.data(), 3, weights.data());
    matrix_vector_multiplication(input.data(), 2, by_product.data(), 3, weights.data());

    expect_same(by_layer, by_product);
    EXPECT_EQ(by_layer[1], T(0.9) * T(0.25) + T(0));
}

TEST(MatrixVector, LayerOfNodesIsTheMatrixProduct)
{
    in_each_precision(matrix_vector_layer_of_nodes_is_the_matrix_product<double>,
                      matrix_vector_layer_of_nodes_is_the_matrix_product<float>);
}

template <typename T> void matrix_vector_every_length_equals_a_sequential_loop_bit_for_bit()
{
    kernel_cases::values v;
    for (const std::uint32_t len : lengths) {
        for (const std::uint32_t nodes : node_counts) {
            SCOPED_TRACE(testing::Message() << len << " inputs, " << nodes << " nodes");
            std::vector<T> input(len);
            std::vector<T> weights(static_cast<std::size_t>(len) * nodes);
            std::vector<T> output(nodes + 1);
            const auto wide = [&v] {
                return static_cast<T>(v.wide());
            };
            std::generate(input.begin(), input.end(), wide);
            std::generate(weights.begin(), weights.end(), wide);
            std::generate(output.begin(), output.end(), wide);
            std::vector<T> expected = output;
            for (std::uint32_t k = 0; k < nodes; k++) {
                for (std::uint32_t i = 0; i < len; i++) {
                    const T product = input[i] * weights[k * len + i];
                    expected[k] = product + expected[k];
                }
            }

            multiple_inputs_multiple_outputs_nn(input.data(), len, output.data(), nodes,
                                                weights.data());

            for (std::size_t k = 0; k < output.size(); k++) {
                EXPECT_TRUE(same_bits(output[k], expected[k]))
                    << "node " << k << ": " << output[k] << " for " << expected[k];
            }
        }
    }
}

TEST(MatrixVector, EveryLengthEqualsASequentialLoopBitForBit)
{
    in_each_precision(matrix_vector_every_length_equals_a_sequential_loop_bit_for_bit<double>,
                      matrix_vector_every_length_equals_a_sequential_loop_bit_for_bit<float>);
}

// --- Logistic function ------------------------------------------------------

template <typename T> void sigmoid_known_values_and_saturation()
{
    struct point {
        T x;
        T expected;
    };
    const point near[] = {
        {T(1), T(0.7310585786300049)},  // 1 / (1 + 1/e)
        {T(-1), T(0.2689414213699951)}, // 1 - sigmoid(1)
    };
    for (const point &p : near) {
        expect_close(sigmoid(p.x), p.expected);
    }
    const point exact[] = {
        {T(0), T(0.5)},         // the midpoint
        {T(-0.0), T(0.5)},      // either zero
        {saturating<T>, T(1)},  // e^-x underflows to 0
        {-saturating<T>, T(0)}, // e^x overflows to infinity
        {inf<T>, T(1)},         // the limits
        {-inf<T>, T(0)},
    };
    for (const point &p : exact) {
        EXPECT_EQ(sigmoid(p.x), p.expected) << "x = " << p.x;
    }
    EXPECT_TRUE(std::isnan(sigmoid(nan<T>))) << "NaN flows through";
}

TEST(Sigmoid, KnownValuesAndSaturation)
{
    in_each_precision(sigmoid_known_values_and_saturation<double>,
                      sigmoid_known_values_and_saturation<float>);
}

template <typename T> void sigmoid_vector_applies_it_element_by_element_up_to_its_length()
{
    const std::vector<T> input = {T(0), saturating<T>, -saturating<T>, T(1), nan<T>};
    struct vector_case {
        std::uint32_t len;
        std::vector<T> expected; // one more than len: the first element left alone
    };
    const vector_case cases[] = {
        {5, {T(0.5), T(1), T(0), sigmoid(T(1)), nan<T>, untouched<T>}},
        {2, {T(0.5), T(1), untouched<T>}},
        {0, {untouched<T>}},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.len);
        std::vector<T> output(c.len + 1, untouched<T>);
        vector_sigmoid(input.data(), output.data(), c.len);
        expect_same(output, c.expected);
    }
}

TEST(Sigmoid, VectorAppliesItElementByElementUpToItsLength)
{
    in_each_precision(sigmoid_vector_applies_it_element_by_element_up_to_its_length<double>,
                      sigmoid_vector_applies_it_element_by_element_up_to_its_length<float>);
}

// --- Scaling by the largest element -----------------------------------------

template <typename T> void normalize_divides_every_element_by_the_largest_of_all()
{
    const T inf_ = inf<T>;
    const T nan_ = nan<T>;
    struct scaling_case {
        const char *what;
        std::uint32_t rows;
        std::uint32_t cols;
        std::vector<T> input;
        std::vector<T> expected;
    };
    const scaling_case cases[] = {
        {"features", 2, 3, {2, 5, 1, 8, 5, 8}, {T(0.25), T(0.625), T(0.125), 1, T(0.625), 1}},
        {"targets", 1, 3, {200, 90, 190}, {1, T(0.45), T(0.95)}},
        {"largest in the first row", 2, 2, {4, 1, 2, 3}, {1, T(0.25), T(0.5), T(0.75)}},
        {"one column", 3, 1, {1, 4, 2}, {T(0.25), 1, T(0.5)}},
        {"all negative", 1, 3, {-2, -4, -8}, {1, 2, 4}},
        // Every element lies below -99999999: the running maximum starts
        // below every finite value, so the matrix is still scaled by its own
        // largest element.
        {"all far below zero", 1, 3, {T(-1e9), T(-2e9), T(-4e9)}, {1, 2, 4}},
        // And past any integer type's range.
        {"a NaN, then far below zero", 1, 3, {nan_, T(-0x1p100), T(-0x3p100)}, {nan_, 1, 3}},
        {"largest is +0", 1, 3, {T(0), T(-1), T(0)}, {nan_, -inf_, nan_}},
        // -0 == +0, so the +0 that follows does not replace the -0 found first.
        {"an equal element leaves the maximum", 1, 3, {T(-0.0), T(0), T(-1)}, {nan_, nan_, inf_}},
        {"NaN never becomes the largest", 1, 4, {nan_, 4, 2, nan_}, {nan_, 1, T(0.5), nan_}},
        // No element beats the starting maximum, -infinity, which they are divided by.
        {"all NaN", 1, 2, {nan_, nan_}, {nan_, nan_}},
        // Nor does -infinity, the starting maximum itself: -inf / -inf.
        {"all -infinity", 1, 2, {-inf_, -inf_}, {nan_, nan_}},
        {"infinity is the largest", 1, 2, {inf_, 3}, {nan_, T(0)}},
    };
    for (const scaling_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<T> output(c.input.size() + 1, untouched<T>);

        normalize_data_2d(c.rows, c.cols, c.input.data(), output.data());

        std::vector<T> expected = c.expected;
        expected.push_back(untouched<T>);
        expect_same(output, expected);
    }
}

TEST(Normalize, DividesEveryElementByTheLargestOfAll)
{
    in_each_precision(normalize_divides_every_element_by_the_largest_of_all<double>,
                      normalize_divides_every_element_by_the_largest_of_all<float>);
}

template <typename T> void normalize_works_in_place_because_the_maximum_is_found_first()
{
    std::vector<T> matrix = {2, 5, 1, 8, 5, 8};
    normalize_data_2d(2, 3, matrix.data(), matrix.data());
    expect_same(matrix, {T(0.25), T(0.625), T(0.125), T(1), T(0.625), T(1)});
}

TEST(Normalize, WorksInPlaceBecauseTheMaximumIsFoundFirst)
{
    in_each_precision(normalize_works_in_place_because_the_maximum_is_found_first<double>,
                      normalize_works_in_place_because_the_maximum_is_found_first<float>);
}

// --- Pseudo-random weights --------------------------------------------------

template <typename T> std::vector<T> matrix_weights(std::uint32_t rows, std::uint32_t cols)
{
    std::vector<T> weights(rows * cols + 1, untouched<T>);
    weights_random_initialization(rows, cols, weights.data());
    EXPECT_EQ(weights.back(), untouched<T>) << "wrote past the matrix";
    weights.pop_back();
    return weights;
}

template <typename T> std::vector<T> vector_weights(std::uint32_t len)
{
    std::vector<T> weights(len + 1, untouched<T>);
    weights_random_initialization_1d(weights.data(), len);
    EXPECT_EQ(weights.back(), untouched<T>) << "wrote past the vector";
    weights.pop_back();
    return weights;
}

/// The generator's first count draws after srand(1), reduced to tenths in
/// the precision: one division by ten of the remainder.
template <typename T> std::vector<T> seed_one_tenths(std::uint32_t count)
{
    const std::vector<int> draws = kernel_cases::seed_one_draws(count);
    std::vector<T> tenths(draws.size());
    std::transform(draws.begin(), draws.end(), tenths.begin(), [](int draw) {
        return static_cast<T>(draw) / T(10);
    });
    return tenths;
}

template <typename T> void random_weights_every_shape_takes_the_seed_one_draws_in_memory_order()
{
    // Row by row: any shape with the same number of weights receives the same
    // draws in the same memory order, and an empty shape writes nothing.
    struct shape {
        std::uint32_t rows;
        std::uint32_t cols;
    };
    const shape shapes[] = {{3, 2}, {2, 3}, {1, 6}, {6, 1}, {20, 25}, {0, 4}, {4, 0}};
    std::set<T> tenths;
    for (int d = 0; d < 10; d++) {
        tenths.insert(static_cast<T>(d) / T(10));
    }
    for (const shape &m : shapes) {
        SCOPED_TRACE(testing::Message() << m.rows << " by " << m.cols);
        const std::vector<T> expected = seed_one_tenths<T>(m.rows * m.cols);
        std::rand(); // a generator left anywhere: the routines re-seed it
        const std::vector<T> weights = matrix_weights<T>(m.rows, m.cols);
        expect_same(weights, expected);
        for (T w : weights) {
            EXPECT_TRUE(tenths.count(w)) << w;
        }
        std::rand();
        expect_same(vector_weights<T>(m.rows * m.cols), expected);
    }
}

TEST(RandomWeights, EveryShapeTakesTheSeedOneDrawsInMemoryOrder)
{
    in_each_precision(random_weights_every_shape_takes_the_seed_one_draws_in_memory_order<double>,
                      random_weights_every_shape_takes_the_seed_one_draws_in_memory_order<float>);
}

template <typename T> void random_weights_every_call_restarts_the_same_sequence()
{
    EXPECT_EQ(vector_weights<T>(5), vector_weights<T>(5));
    EXPECT_EQ(matrix_weights<T>(3, 2), matrix_weights<T>(3, 2));

    // The output layer's three weights repeat the hidden layer's first three.
    const std::vector<T> hidden = matrix_weights<T>(3, 2);
    EXPECT_EQ(vector_weights<T>(3), std::vector<T>(hidden.begin(), hidden.begin() + 3));
}

TEST(RandomWeights, EveryCallRestartsTheSameSequence)
{
    in_each_precision(random_weights_every_call_restarts_the_same_sequence<double>,
                      random_weights_every_call_restarts_the_same_sequence<float>);
}

// --- The shipped network's pass ---------------------------------------------

template <typename T> void shipped_pass_the_shipped_network_by_hand()
{
    const T input[] = {T(0.25), T(1)};
    const T syn0[] = {T(0.3), T(0.3), T(0.2), T(0.9), T(0), T(0.8)};
    const T syn1[] = {T(0.3), T(0.3), T(0.2)};
    T z1[3] = {};
    T a1[3] = {};

    multiple_inputs_multiple_outputs_nn(input, 2, z1, 3, syn0);
    vector_sigmoid(z1, a1, 3);
    const T z2 = multiple_inputs_single_output_nn(a1, syn1, 3);

    // 0.375, 0.95 and 0.8, give or take the precision's rounding; the report
    // prints the README's two lines in either.
    expect_close(z1[0], T(0.375));
    expect_close(z1[1], T(0.95));
    expect_close(z1[2], T(0.8));
    EXPECT_NEAR(printable(z2), 0.532129, 5e-7);
    EXPECT_NEAR(printable(sigmoid(z2)), 0.629980, 5e-7);
}

TEST(ShippedPass, TheShippedNetworkByHand)
{
    in_each_precision(shipped_pass_the_shipped_network_by_hand<double>,
                      shipped_pass_the_shipped_network_by_hand<float>);
}

} // namespace
