// The float and int8 kernels: hand-worked cases, and tables against plain
// loops written here, at every length the unrolled layer products split into
// blocks and a tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <type_traits>
#include <vector>

#include "quantization.h"
#include "simple_neural_networks.h"

/// How a failed check shows a sum (found by argument-dependent lookup, so
/// beside the type, in the global namespace).
static void PrintTo(int8_sum sum, std::ostream *out)
{
    *out << "int8_sum{" << sum.value << "}";
}

namespace {

constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

/// Lengths around the float kernel's block of eight and the int8 kernel's
/// groups of four, at and past its chunk of 64.
const std::uint32_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 17, 31, 32, 33, 63, 64, 65, 100, 128, 129};

/// Node counts around the tuned kernels' blocks of four (int8) and eight
/// (float) nodes.
const std::uint32_t node_counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 17};

/// A fixed generator of the tables' values, apart from the C library's.
class values {
public:
    std::uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    /// Floats over several orders of magnitude and both signs, so that a sum
    /// taken in another order rounds differently.
    float wide()
    {
        const float mantissa = static_cast<float>(next() % 2001) - 1000.0f;
        return std::ldexp(mantissa, static_cast<int>(next() % 24) - 12);
    }
    std::int8_t level(int lo, int hi)
    {
        return static_cast<std::int8_t>(
            lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)));
    }

private:
    std::uint32_t state = 12345;
};

std::uint32_t bits(float x)
{
    std::uint32_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// --- float: dot products and layer products --------------------------------

TEST(FloatWeightedSum, MatchesHandComputedSums)
{
    struct dot_case {
        const char *what;
        std::vector<float> input;
        std::vector<float> weight;
        float expected;
    };
    const dot_case cases[] = {
        {"no inputs", {}, {}, 0.0f},
        {"two inputs", {0.25f, 1.0f}, {0.5f, 0.5f}, 0.625f},
        {"each input meets its own weight", {1, 2, 3}, {4, 5, 6}, 32.0f},
        // 1 + 1e8 rounds back to 1e8 in float, so index order gives 0.
        {"sums in index order", {1.0f, 1e8f, -1e8f}, {1, 1, 1}, 0.0f},
        {"products rounded before adding", {0.1f, -0.1f}, {3.0f, 3.0f}, 0.0f},
    };
    for (const dot_case &c : cases) {
        const auto len = static_cast<std::uint32_t>(c.input.size());
        EXPECT_EQ(weighted_sum(c.input.data(), c.weight.data(), len), c.expected) << c.what;
        EXPECT_EQ(multiple_inputs_single_output_nn(c.input.data(), c.weight.data(), len),
                  c.expected)
            << c.what;
    }
}

TEST(FloatMatrixVector, AddsInIndexOrderAcrossTheBlockAndTheTail)
{
    // Nine inputs: a block of eight and one more. In index order 1 + 1e8 is
    // 1e8 again, the next 1 is lost as well, and -1e8 leaves 0; five ones
    // follow. Any other order of the first four gives 2 + 5 or 1 + 5.
    const std::vector<float> input = {1, 1e8f, 1, -1e8f, 1, 1, 1, 1, 1};
    const std::vector<float> weights(9, 1.0f);
    std::vector<float> output = {0.0f};
    matrix_vector_multiplication(input.data(), 9, output.data(), 1, weights.data());
    EXPECT_EQ(output[0], 5.0f);
}

TEST(FloatMatrixVector, StartsFromTheOutputsValue)
{
    // 0.5 + 1e8 is 1e8: the start value is added first, not last.
    const std::vector<float> input = {1e8f, -1e8f};
    const std::vector<float> weights = {1, 1, 2, 0};
    std::vector<float> output = {0.5f, 0.5f, -7.0f};
    matrix_vector_multiplication(input.data(), 2, output.data(), 2, weights.data());
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_EQ(output[1], 2e8f);
    EXPECT_EQ(output[2], -7.0f) << "wrote past the last node";
}

TEST(FloatMatrixVector, EveryLengthEqualsASequentialFloatLoopBitForBit)
{
    values v;
    for (const std::uint32_t len : lengths) {
        for (const std::uint32_t nodes : node_counts) {
            SCOPED_TRACE(testing::Message() << len << " inputs, " << nodes << " nodes");
            std::vector<float> input(len);
            std::vector<float> weights(static_cast<std::size_t>(len) * nodes);
            std::vector<float> output(nodes + 1);
            const auto wide = [&v] {
                return v.wide();
            };
            std::generate(input.begin(), input.end(), wide);
            std::generate(weights.begin(), weights.end(), wide);
            std::generate(output.begin(), output.end(), wide);
            std::vector<float> expected = output;
            for (std::uint32_t k = 0; k < nodes; k++) {
                for (std::uint32_t i = 0; i < len; i++) {
                    const float product = input[i] * weights[k * len + i];
                    expected[k] = product + expected[k];
                }
            }

            multiple_inputs_multiple_outputs_nn(input.data(), len, output.data(), nodes,
                                                weights.data());

            for (std::size_t k = 0; k < output.size(); k++) {
                EXPECT_EQ(bits(output[k]), bits(expected[k]))
                    << "node " << k << ": " << output[k] << " for " << expected[k];
            }
        }
    }
}

// --- float: logistic function, scaling, weights -----------------------------

TEST(FloatSigmoid, KnownValuesAndSaturation)
{
    EXPECT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_FLOAT_EQ(sigmoid(1.0f), 0.7310585786f);
    EXPECT_FLOAT_EQ(sigmoid(-1.0f), 0.2689414214f);
    EXPECT_EQ(sigmoid(200.0f), 1.0f);  // e^-200 underflows in float
    EXPECT_EQ(sigmoid(-200.0f), 0.0f); // e^200 overflows to infinity
    EXPECT_EQ(sigmoid(inf_f), 1.0f);
    EXPECT_TRUE(std::isnan(sigmoid(nan_f)));

    const std::vector<float> input = {0.0f, 200.0f, -200.0f};
    std::vector<float> output(4, -1.0f);
    vector_sigmoid(input.data(), output.data(), 3);
    EXPECT_EQ(output, (std::vector<float>{0.5f, 1.0f, 0.0f, -1.0f}));
}

TEST(FloatNormalize, DividesEveryElementByTheLargestOfAll)
{
    const std::vector<float> input = {2, 5, 1, 8, 5, 8};
    std::vector<float> output(7, -1.0f);
    normalize_data_2d(2, 3, input.data(), output.data());
    EXPECT_EQ(output, (std::vector<float>{0.25f, 0.625f, 0.125f, 1.0f, 0.625f, 1.0f, -1.0f}));

    const std::vector<float> with_nan = {nan_f, -0x1p100f, -0x3p100f};
    std::vector<float> scaled(3);
    normalize_data_2d(1, 3, with_nan.data(), scaled.data());
    EXPECT_TRUE(std::isnan(scaled[0]));
    EXPECT_EQ(scaled[1], 1.0f);
    EXPECT_EQ(scaled[2], 3.0f);
}

/// The generator's first count draws after srand(1).
std::vector<int> seed_one_draws(std::uint32_t count)
{
    std::srand(1);
    std::vector<int> draws;
    for (std::uint32_t n = 0; n < count; n++) {
        draws.push_back(std::rand() % 10);
    }
    return draws;
}

TEST(FloatRandomWeights, TenthsOfTheSeedOneDrawsInFloat)
{
    const std::vector<int> draws = seed_one_draws(6);
    std::rand(); // the routines re-seed
    std::vector<float> matrix(7, -1.0f);
    weights_random_initialization(3, 2, matrix.data());
    std::vector<float> vector(4, -1.0f);
    weights_random_initialization_1d(vector.data(), 3);
    for (std::size_t i = 0; i < 6; i++) {
        EXPECT_EQ(matrix[i], static_cast<float>(draws[i]) / 10.0f) << i;
    }
    EXPECT_EQ(matrix[6], -1.0f);
    EXPECT_EQ(std::vector<float>(vector.begin(), vector.begin() + 3),
              std::vector<float>(matrix.begin(), matrix.begin() + 3));
    EXPECT_EQ(vector[3], -1.0f);
}

// --- int8: quantization ------------------------------------------------------

TEST(Quantize, RoundsHalvesAwayFromZeroAndClampsSymmetrically)
{
    struct point {
        float v;
        int expected;
    };
    const point points[] = {
        {nan_f, 0},       // NaN has no level
        {0.0f, 0},        // either zero
        {-0.0f, 0},       //
        {0.49999997f, 0}, // just below one half: adding 0.5 first would round to 1
        {0.5f, 1},        // halves away from zero
        {-0.5f, -1},      //
        {2.5f, 3},        // not to even
        {-2.5f, -3},      //
        {31.75f, 32},     // the shipped first input, 0.25 * 127
        {126.4f, 126},    //
        {126.5f, 127},    // the last half below the clamp
        {-126.5f, -127},  //
        {127.0f, 127},    // the clamp
        {127.5f, 127},    //
        {-127.5f, -127},  //
        {-128.0f, -127},  // -128 is never produced
        {1e30f, 127},     //
        {inf_f, 127},     //
        {-inf_f, -127},   //
    };
    for (const point &p : points) {
        EXPECT_EQ(quantize(p.v), p.expected) << "v = " << p.v;
    }
}

TEST(Quantize, SumsStandForTheirValueOver1270)
{
    EXPECT_EQ(int8_scheme::sum_levels, 1270.0f);
    EXPECT_EQ(dequantize(int8_sum{1270}), 1.0f);
    EXPECT_EQ(dequantize(int8_sum{-635}), -0.5f);
    // One rounded division: 41 / 1270 is 0x3d043bab in float, where 41 times
    // the float nearest 1/1270 rounds one ulp lower.
    EXPECT_EQ(dequantize(int8_sum{41}), 0.032283466309309006f);
    EXPECT_NEAR(printable(int8_sum{677}), 0.53307086614, 1e-7);
}

// --- int8: a sum is its own type ---------------------------------------------
// std::int32_t is int on the host and long on the target: a kernel that took
// it for a sum would take a plain integer on one side and not the other.

template <typename T>
concept sigmoid_takes = requires(T sum)
{
    sigmoid(sum);
};
template <typename T>
concept printable_takes = requires(T sum)
{
    printable(sum);
};
template <typename T>
concept dequantize_takes = requires(T sum)
{
    dequantize(sum);
};
template <typename T>
concept layer_sums_into = requires(const std::int8_t *levels, T *sums)
{
    matrix_vector_multiplication(levels, std::uint32_t{1}, sums, std::uint32_t{1}, levels);
    multiple_inputs_multiple_outputs_nn(levels, std::uint32_t{1}, sums, std::uint32_t{1}, levels);
};
template <typename T>
concept activations_of = requires(const T *sums, std::int8_t *levels)
{
    vector_sigmoid(sums, levels, std::uint32_t{1});
};

/// Whether any kernel takes a T where it takes a sum.
template <typename T>
constexpr bool taken_for_a_sum = sigmoid_takes<T> || printable_takes<T> || dequantize_takes<T> ||
                                 layer_sums_into<T> || activations_of<T>;

template <typename... T> constexpr bool none_taken_for_a_sum = (!taken_for_a_sum<T> && ...);

static_assert(sigmoid_takes<int8_sum> && printable_takes<int8_sum> && dequantize_takes<int8_sum> &&
              layer_sums_into<int8_sum> && activations_of<int8_sum>);
static_assert(none_taken_for_a_sum<bool, signed char, short, int, long, long long, unsigned,
                                   unsigned long, std::int32_t, std::uint32_t, std::int64_t>,
              "a plain integer passes for an int8 sum");
static_assert(std::is_same_v<decltype(sigmoid(int8_sum{})), float>);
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
    values v;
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

// --- int8: activations and weights ------------------------------------------

TEST(Int8Sigmoid, ActivationLevelsOfHandWorkedSums)
{
    struct point {
        std::int32_t sum;
        int level;
    };
    const point points[] = {
        {0, 64},     // 0.5 * 127 = 63.5, away from zero
        {1270, 93},  // sigmoid(1) * 127 = 92.84
        {-1270, 34}, // sigmoid(-1) * 127 = 34.16
        {477, 75},   // the shipped network's hidden sums: 0.376 ...
        {1207, 92},  // ... 0.950 ...
        {1016, 88},  // ... and 0.8
        {1000000, 127},
        {-1000000, 0},
        // Near a half level, so that a sum read one unit off lands on the
        // next: sigmoid(444 / 1270) * 127 = 74.488, and sum 445 gives 74.512.
        {444, 74},
        {-445, 52}, // 52.487
    };
    std::vector<int8_sum> sums(std::size(points));
    std::transform(std::begin(points), std::end(points), sums.begin(), [](const point &p) {
        return int8_sum{p.sum};
    });
    std::vector<std::int8_t> levels(sums.size() + 1, -99);
    vector_sigmoid(sums.data(), levels.data(), static_cast<std::uint32_t>(sums.size()));
    for (std::size_t i = 0; i < sums.size(); i++) {
        EXPECT_EQ(levels[i], points[i].level) << "sum " << sums[i].value;
    }
    EXPECT_EQ(levels.back(), -99);
    EXPECT_EQ(sigmoid(int8_sum{0}), 0.5f);
    EXPECT_NEAR(sigmoid(int8_sum{677}), 0.630199, 1e-6);
}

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

TEST(Int8Pass, TheShippedNetworkByHand)
{
    // Inputs 0.25 and 1.0 are levels 32 and 127; picolibc's first draws
    // after srand(1) are 3 3 2 9 0 8, the host's C library draws others,
    // so the weights are set here.
    const std::int8_t input[] = {32, 127};
    const std::int8_t syn0[] = {3, 3, 2, 9, 0, 8};
    const std::int8_t syn1[] = {3, 3, 2};
    int8_sum z1[3] = {};
    std::int8_t a1[3] = {};

    multiple_inputs_multiple_outputs_nn(input, 2, z1, 3, syn0);
    vector_sigmoid(z1, a1, 3);
    const int8_sum z2 = multiple_inputs_single_output_nn(a1, syn1, 3);

    EXPECT_EQ(std::vector<int8_sum>(z1, z1 + 3), (std::vector<int8_sum>{{477}, {1207}, {1016}}));
    EXPECT_EQ(std::vector<std::int8_t>(a1, a1 + 3), (std::vector<std::int8_t>{75, 92, 88}));
    EXPECT_EQ(z2, int8_sum{677}); // 75 * 3 + 92 * 3 + 88 * 2
}

TEST(FloatPass, TheShippedNetworkByHand)
{
    const float input[] = {0.25f, 1.0f};
    const float syn0[] = {0.3f, 0.3f, 0.2f, 0.9f, 0.0f, 0.8f};
    const float syn1[] = {0.3f, 0.3f, 0.2f};
    float z1[3] = {};
    float a1[3] = {};

    multiple_inputs_multiple_outputs_nn(input, 2, z1, 3, syn0);
    vector_sigmoid(z1, a1, 3);
    const float z2 = multiple_inputs_single_output_nn(a1, syn1, 3);

    // 0.375, 0.95 and 0.8, give or take float rounding; the report prints
    // what the double build does.
    EXPECT_FLOAT_EQ(z1[0], 0.375f);
    EXPECT_FLOAT_EQ(z1[1], 0.95f);
    EXPECT_FLOAT_EQ(z1[2], 0.8f);
    EXPECT_NEAR(printable(z2), 0.532129, 5e-7);
    EXPECT_NEAR(printable(sigmoid(z2)), 0.629980, 5e-7);
}

} // namespace
