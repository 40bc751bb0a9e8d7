// What the kernel tests of every precision share: the lengths the unrolled
// layer products split into blocks and a tail, and a generator of values
// apart from the C library's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kernel_cases {

/// Lengths around the float kernel's block of eight and the int8 kernel's
/// groups of four, at and past its chunk of 64.
inline constexpr std::uint32_t lengths[] = {0,  1,  3,  4,  5,  7,  8,   9,   17,
                                            31, 32, 33, 63, 64, 65, 100, 128, 129};

/// Node counts around the tuned kernels' blocks of four (int8) and eight
/// (float) nodes.
inline constexpr std::uint32_t node_counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 17};

/// A fixed generator of the tables' values.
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

/// The generator's first count draws after srand(1), as the remainders the
/// weights are made of.
inline std::vector<int> seed_one_draws(std::uint32_t count)
{
    std::srand(1);
    std::vector<int> draws;
    draws.reserve(count);
    for (std::uint32_t n = 0; n < count; n++) {
        draws.push_back(std::rand() % 10);
    }
    return draws;
}

} // namespace kernel_cases
