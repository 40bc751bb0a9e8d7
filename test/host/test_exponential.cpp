// The project's own e^x against the exact value, for every float: within an
// ulp, that is, one of the two floats on either side of e^x (the one float
// where e^x is one). The exact value is the C library's double exp, within
// an ulp of a double of e^x: a float is taken as a neighbour of e^x when it
// neighbours that double widened by two ulps of a double either way. Near 0
// and past the ends the neighbours are worked by hand instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "exponential.h"

namespace {

constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr float max_f = std::numeric_limits<float>::max();
constexpr float tiny_f = std::numeric_limits<float>::denorm_min();

/// Whether y is one of the floats next to the real value e, known to within
/// a relative 2^-51.
bool beside(float y, double e)
{
    const double low = e * (1.0 - 0x1p-51);
    const double high = e * (1.0 + 0x1p-51);
    // The float at or below low, and the one at or above high.
    auto below = static_cast<float>(low);
    if (static_cast<double>(below) > low) {
        below = std::nextafter(below, -inf_f);
    }
    auto above = static_cast<float>(high);
    if (static_cast<double>(above) < high) {
        above = std::nextafter(above, inf_f);
    }
    return y >= below && y <= above;
}

/// Whether exponential(x) is within an ulp of e^x.
bool faithful(float x, float y)
{
    if (std::isnan(x)) {
        return std::isnan(y);
    }
    const float magnitude = std::fabs(x);
    if (magnitude < 0x1p-25f) {
        // e^x within 2^-25 of 1: 1, or the float next to it on x's side.
        if (x == 0.0f) {
            return y == 1.0f;
        }
        const float other = x > 0.0f ? 1.0f + 0x1p-23f : 1.0f - 0x1p-24f;
        return y == 1.0f || y == other;
    }
    if (x > 89.0f) {
        // Past ln(FLT_MAX) = 88.7228...: above the largest float.
        return y == inf_f || y == max_f;
    }
    if (x < -104.0f) {
        // Below ln(2^-150) = -103.972...: under half the least subnormal.
        return y == 0.0f || y == tiny_f;
    }
    return beside(y, std::exp(static_cast<double>(x)));
}

TEST(Exponential, WithinAnUlpOfTheExactValueForEveryFloat)
{
    // Every bit pattern, in as many slices as the host has threads (four at
    // most); under the sanitizers one pattern in 101, which is slow enough.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t step = 101;
#else
    constexpr std::uint64_t step = 1;
#endif
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint32_t> first_wrong{0};
    std::vector<std::thread> workers;
    const std::uint64_t total = std::uint64_t{1} << 32;
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            const std::uint64_t begin = total * t / threads;
            const std::uint64_t end = total * (t + 1) / threads;
            std::uint64_t local = 0;
            for (std::uint64_t bits = begin; bits < end; bits += step) {
                const auto x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
                if (!faithful(x, exponential(x))) {
                    if (local++ == 0) {
                        first_wrong = static_cast<std::uint32_t>(bits);
                    }
                }
            }
            wrong += local;
        });
    }
    for (std::thread &w : workers) {
        w.join();
    }
    const auto x = std::bit_cast<float>(first_wrong.load());
    EXPECT_EQ(wrong.load(), 0u) << "first at " << std::hexfloat << x << ": " << exponential(x)
                                << ", e^x " << std::exp(static_cast<double>(x));
}

TEST(Exponential, HandWorkedValuesAndTheEnds)
{
    struct exponential_case {
        const char *what;
        float x;
        float expected;
    };
    // e^1 = 2.71828182845..., whose nearest float is 2.71828175 (0x402df854);
    // e^-1 = 0.367879441..., nearest 0.36787945; ln 2 as a float, 0.693147182,
    // lies 1.9e-8 below ln 2: e^it = 2 - 3.8e-8, between 2 - 2^-23 and 2,
    // nearer 2.
    const exponential_case cases[] = {
        {"e^0 is 1", 0.0f, 1.0f},
        {"e^-0 is 1", -0.0f, 1.0f},
        {"e^1", 1.0f, 2.71828175f},
        {"e^-1", -1.0f, 0.36787945f},
        {"e^(ln 2 as a float)", 0.693147182f, 2.0f},
        {"+inf", inf_f, inf_f},
        {"-inf", -inf_f, 0.0f},
        {"past ln(FLT_MAX)", 88.7228394f, inf_f},
        {"below ln(2^-150)", -104.0f, 0.0f},
    };
    for (const exponential_case &c : cases) {
        const float y = exponential(c.x);
        // Faithful allows the other neighbour; these are the nearest, which
        // the error of under 0.6 ulp gives wherever e^x is not within 0.1
        // ulp of a half.
        EXPECT_EQ(y, c.expected) << c.what;
    }
    EXPECT_TRUE(std::isnan(exponential(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::signbit(exponential(-std::numeric_limits<float>::quiet_NaN())))
        << "a NaN comes back as it came";
    // The largest float below ln(FLT_MAX) stays finite, the subnormals near
    // the bottom are not lost on the host.
    EXPECT_TRUE(std::isfinite(exponential(88.7228317f)));
    EXPECT_GT(exponential(-100.0f), 0.0f);
}

} // namespace
