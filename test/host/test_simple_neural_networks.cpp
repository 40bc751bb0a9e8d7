// The network's numerical kernels, on small hand-computed cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "simple_neural_networks.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// A value no kernel computes, to show where nothing was written.
constexpr double untouched = -12345.0;

std::uint32_t length(const std::vector<double> &v)
{
    return static_cast<std::uint32_t>(v.size());
}

/// Exact comparison that also treats NaN as equal to NaN.
void expect_same(const std::vector<double> &actual, const std::vector<double> &expected)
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

// --- Dot products -----------------------------------------------------------

struct dot_case {
    const char *what;
    std::vector<double> input;
    std::vector<double> weight;
    double expected;
};

const std::vector<dot_case> dot_cases = {
    {"no inputs", {}, {}, 0.0},
    {"two inputs", {0.25, 1.0}, {0.5, 0.5}, 0.625},
    {"each input meets its own weight", {1, 2, 3}, {4, 5, 6}, 32},
    // 1 + 1e16 rounds to 1e16, so index order gives 0; the exact sum, and the
    // sum from the other end, is 1.
    {"sums in index order", {1.0, 1e16, -1e16}, {1, 1, 1}, 0.0},
    {"products rounded before adding", {0.1, -0.1}, {3.0, 3.0}, 0.0},
};

TEST(WeightedSum, MatchesHandComputedSums)
{
    for (const dot_case &c : dot_cases) {
        EXPECT_EQ(weighted_sum(c.input.data(), c.weight.data(), length(c.input)), c.expected)
            << c.what;
    }
}

TEST(WeightedSum, SingleOutputNodeIsTheWeightedSum)
{
    for (const dot_case &c : dot_cases) {
        EXPECT_EQ(
            multiple_inputs_single_output_nn(c.input.data(), c.weight.data(), length(c.input)),
            c.expected)
            << c.what;
    }
}

// --- Layer products ---------------------------------------------------------

TEST(MatrixVector, RowKHoldsTheWeightsOfNodeK)
{
    const std::vector<double> input = {10, 100};
    const std::vector<double> weights = {
        1, 2, // node 0
        3, 4, // node 1
        5, 6, // node 2
    };
    std::vector<double> output = {0, 0, 0, untouched};

    matrix_vector_multiplication(input.data(), 2, output.data(), 3, weights.data());

    expect_same(output, {210, 430, 650, untouched});
}

TEST(MatrixVector, AddsOntoTheOutputOneProductAtATime)
{
    // Each product goes onto the output as it is formed: 1 + 1e16 rounds to
    // 1e16 and the second product cancels it. Forming the node's sum first and
    // adding it at the end would give 1.
    const std::vector<double> input = {1e16, -1e16};
    const std::vector<double> weights = {1, 1};
    std::vector<double> output = {1.0};

    matrix_vector_multiplication(input.data(), 2, output.data(), 1, weights.data());

    EXPECT_EQ(output[0], 0.0);
}

TEST(MatrixVector, SecondCallAddsTheProductAgain)
{
    const std::vector<double> input = {3, -2};
    const std::vector<double> weights = {1, 2, 5, 7};
    std::vector<double> output = {0, 0};

    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());
    expect_same(output, {-1, 1});
    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());
    expect_same(output, {-2, 2});
}

TEST(MatrixVector, EmptyDimensionsLeaveTheOutputAlone)
{
    const std::vector<double> input = {1, 2};
    const std::vector<double> weights = {1, 2, 3, 4};
    struct dimensions {
        std::uint32_t inputs;
        std::uint32_t nodes;
    };
    for (const dimensions d : {dimensions{0, 2}, dimensions{2, 0}, dimensions{0, 0}}) {
        std::vector<double> output = {7, -3};
        matrix_vector_multiplication(input.data(), d.inputs, output.data(), d.nodes,
                                     weights.data());
        SCOPED_TRACE(testing::Message() << d.inputs << " inputs, " << d.nodes << " nodes");
        expect_same(output, {7, -3});
    }
}

TEST(MatrixVector, LayerOfNodesIsTheMatrixProduct)
{
    const std::vector<double> input = {0.25, 1.0};
    const std::vector<double> weights = {0.8, 0.7, 0.9, 0.0, 0.3, 0.1};
    std::vector<double> by_layer = {0.5, 0, 0};
    std::vector<double> by_product = by_layer;

    multiple_inputs_multiple_outputs_nn(input.data(), 2, by_layer.data(), 3, weights.data());
    matrix_vector_multiplication(input.data(), 2, by_product.data(), 3, weights.data());

    expect_same(by_layer, by_product);
    EXPECT_EQ(by_layer[1], 0.9 * 0.25 + 0.0);
}

// --- Logistic function ------------------------------------------------------

TEST(Sigmoid, KnownValuesAndSaturation)
{
    struct point {
        double x;
        double expected;
    };
    const point points[] = {
        {0.0, 0.5},                 // the midpoint
        {-0.0, 0.5},                // either zero
        {1.0, 0.7310585786300049},  // 1 / (1 + 1/e)
        {-1.0, 0.2689414213699951}, // 1 - sigmoid(1)
        {1000.0, 1.0},              // e^-1000 underflows to 0
        {-1000.0, 0.0},             // e^1000 overflows to infinity
        {inf, 1.0},                 // the limits
        {-inf, 0.0},
    };
    for (const point &p : points) {
        EXPECT_DOUBLE_EQ(sigmoid(p.x), p.expected) << "x = " << p.x;
    }
    EXPECT_EQ(sigmoid(0.0), 0.5) << "exactly one half";
    EXPECT_TRUE(std::isnan(sigmoid(nan))) << "NaN flows through";
}

TEST(Sigmoid, VectorAppliesItElementByElementUpToItsLength)
{
    const std::vector<double> input = {0.0, 1000.0, -1000.0, 1.0, nan};
    struct vector_case {
        std::uint32_t len;
        std::vector<double> expected; // one more than len: the first element left alone
    };
    const vector_case cases[] = {
        {5, {0.5, 1.0, 0.0, sigmoid(1.0), nan, untouched}},
        {2, {0.5, 1.0, untouched}},
        {0, {untouched}},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.len);
        std::vector<double> output(c.len + 1, untouched);
        vector_sigmoid(input.data(), output.data(), c.len);
        expect_same(output, c.expected);
    }
}

// --- Scaling by the largest element -----------------------------------------

struct scaling_case {
    const char *what;
    std::uint32_t rows;
    std::uint32_t cols;
    std::vector<double> input;
    std::vector<double> expected;
};

TEST(Normalize, DividesEveryElementByTheLargestOfAll)
{
    const scaling_case cases[] = {
        {"features", 2, 3, {2, 5, 1, 8, 5, 8}, {0.25, 0.625, 0.125, 1.0, 0.625, 1.0}},
        {"targets", 1, 3, {200, 90, 190}, {1.0, 0.45, 0.95}},
        {"largest in the first row", 2, 2, {4, 1, 2, 3}, {1.0, 0.25, 0.5, 0.75}},
        {"one column", 3, 1, {1, 4, 2}, {0.25, 1.0, 0.5}},
        {"all negative", 1, 3, {-2, -4, -8}, {1.0, 2.0, 4.0}},
        // Every element lies below -99999999: the running maximum starts
        // below every finite value, so the matrix is still scaled by its own
        // largest element.
        {"all far below zero", 1, 3, {-1e9, -2e9, -4e9}, {1.0, 2.0, 4.0}},
        {"largest is +0", 1, 3, {0.0, -1.0, 0.0}, {nan, -inf, nan}},
        // -0 == +0, so the +0 that follows does not replace the -0 found first.
        {"an equal element leaves the maximum", 1, 3, {-0.0, 0.0, -1.0}, {nan, nan, inf}},
        {"NaN never becomes the largest", 1, 4, {nan, 4, 2, nan}, {nan, 1.0, 0.5, nan}},
        // No element beats the starting maximum, -infinity, which they are divided by.
        {"all NaN", 1, 2, {nan, nan}, {nan, nan}},
        // Nor does -infinity, the starting maximum itself: -inf / -inf.
        {"all -infinity", 1, 2, {-inf, -inf}, {nan, nan}},
        {"infinity is the largest", 1, 2, {inf, 3}, {nan, 0.0}},
    };
    for (const scaling_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> output(c.input.size() + 1, untouched);

        normalize_data_2d(c.rows, c.cols, c.input.data(), output.data());

        std::vector<double> expected = c.expected;
        expected.push_back(untouched);
        expect_same(output, expected);
    }
}

TEST(Normalize, WorksInPlaceBecauseTheMaximumIsFoundFirst)
{
    std::vector<double> matrix = {2, 5, 1, 8, 5, 8};
    normalize_data_2d(2, 3, matrix.data(), matrix.data());
    expect_same(matrix, {0.25, 0.625, 0.125, 1.0, 0.625, 1.0});
}

// --- Pseudo-random weights --------------------------------------------------

std::vector<double> matrix_weights(std::uint32_t rows, std::uint32_t cols)
{
    std::vector<double> weights(rows * cols + 1, untouched);
    weights_random_initialization(rows, cols, weights.data());
    EXPECT_EQ(weights.back(), untouched) << "wrote past the matrix";
    weights.pop_back();
    return weights;
}

std::vector<double> vector_weights(std::uint32_t len)
{
    std::vector<double> weights(len + 1, untouched);
    weights_random_initialization_1d(weights.data(), len);
    EXPECT_EQ(weights.back(), untouched) << "wrote past the vector";
    weights.pop_back();
    return weights;
}

/// The generator's first count draws after srand(1), reduced to tenths.
std::vector<double> seed_one_tenths(std::uint32_t count)
{
    std::srand(1);
    std::vector<double> tenths;
    tenths.reserve(count);
    for (std::uint32_t n = 0; n < count; n++) {
        tenths.push_back((std::rand() % 10) / 10.0);
    }
    return tenths;
}

TEST(RandomWeights, EveryShapeTakesTheSeedOneDrawsInMemoryOrder)
{
    // Row by row: any shape with the same number of weights receives the same
    // draws in the same memory order, and an empty shape writes nothing.
    struct shape {
        std::uint32_t rows;
        std::uint32_t cols;
    };
    const shape shapes[] = {{3, 2}, {2, 3}, {1, 6}, {6, 1}, {20, 25}, {0, 4}, {4, 0}};
    const std::set<double> tenths = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    for (const shape &m : shapes) {
        SCOPED_TRACE(testing::Message() << m.rows << " by " << m.cols);
        const std::vector<double> expected = seed_one_tenths(m.rows * m.cols);
        std::rand(); // a generator left anywhere: the routines re-seed it
        const std::vector<double> weights = matrix_weights(m.rows, m.cols);
        expect_same(weights, expected);
        for (double w : weights) {
            EXPECT_TRUE(tenths.count(w)) << w;
        }
        std::rand();
        expect_same(vector_weights(m.rows * m.cols), expected);
    }
}

TEST(RandomWeights, EveryCallRestartsTheSameSequence)
{
    EXPECT_EQ(vector_weights(5), vector_weights(5));
    EXPECT_EQ(matrix_weights(3, 2), matrix_weights(3, 2));

    // The output layer's three weights repeat the hidden layer's first three.
    const std::vector<double> hidden = matrix_weights(3, 2);
    EXPECT_EQ(vector_weights(3), std::vector<double>(hidden.begin(), hidden.begin() + 3));
}

} // namespace
