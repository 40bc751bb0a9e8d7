// What precision.h gives the program in each build: the types of its values,
// and how a scaled feature becomes the network's input. Built once per
// precision (test/host/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "precision.h"

namespace {

#if defined(NN_PRECISION_INT8)

static_assert(std::is_same_v<data_t, float>);
static_assert(std::is_same_v<prediction_t, float>);
static_assert(std::is_same_v<input_t, std::int8_t>);
static_assert(std::is_same_v<weight_t, std::int8_t>);
static_assert(std::is_same_v<activation_t, std::int8_t>);
static_assert(std::is_same_v<sum_t, int8_sum>);

// No to_input: the program quantises its inputs by their calibrated scale
// (deployed_kernels.h's quantize_input).
template <typename T>
concept has_to_input = requires(T x)
{
    to_input(x);
};
static_assert(!has_to_input<data_t>);

#elif defined(NN_PRECISION_FLOAT)

static_assert(std::is_same_v<data_t, float>);
static_assert(std::is_same_v<input_t, float>);
static_assert(std::is_same_v<weight_t, float>);
static_assert(std::is_same_v<sum_t, float>);
static_assert(std::is_same_v<activation_t, float>);
static_assert(std::is_same_v<prediction_t, float>);

TEST(FloatBuild, InputsAreTheScaledFeatures)
{
    EXPECT_EQ(to_input(0.1f), 0.1f);
    EXPECT_EQ(to_input(-3.5f), -3.5f);
}

#elif defined(NN_PRECISION_DOUBLE)

static_assert(std::is_same_v<data_t, double>);
static_assert(std::is_same_v<input_t, double>);
static_assert(std::is_same_v<weight_t, double>);
static_assert(std::is_same_v<sum_t, double>);
static_assert(std::is_same_v<activation_t, double>);
static_assert(std::is_same_v<prediction_t, double>);

TEST(DoubleBuild, InputsAreTheScaledFeatures)
{
    EXPECT_EQ(to_input(0.1), 0.1);
    EXPECT_EQ(to_input(-3.5), -3.5);
}

#endif

} // namespace
