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

TEST(Int8Build, InputsAreLevelsAtScaleOneIn127)
{
    struct point {
        float scaled;
        int level;
    };
    const point points[] = {
        {0.25f, 32},   // 31.75
        {1.0f, 127},   // the largest scaled feature
        {0.5f, 64},    // 63.5, away from zero
        {-1.0f, -127}, // a negative maximum scales to -1
        {2.0f, 127},   // clamped
        {0.0f, 0},     //
    };
    for (const point &p : points) {
        EXPECT_EQ(to_input(p.scaled), p.level) << p.scaled;
    }
}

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
