// Test image: the project's own e^x on the core, with the FPU's
// flush-to-zero, over inputs spread across every binade a float's e^x
// reaches (and past its ends) and the specials. The test reads both arrays
// and holds each result to the host model's, bit for bit.
#include <bit>
#include <cstdint>
#include <limits>

#include "exponential.h"

namespace {
constexpr std::uint32_t drawn = 4000;
constexpr float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              87.0f,
                              -87.0f,
                              88.7228317f,
                              88.7228394f,
                              -103.972084f,
                              -103.97208f,
                              -100.0f,
                              0x1p-130f,
                              -0x1p-130f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
constexpr std::uint32_t cases = drawn + sizeof specials / sizeof specials[0];
} // namespace

/// The inputs and e^x of each, as the core gave it.
float probe_x[cases];
float probe_e[cases];
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    // Bit patterns from a fixed generator, kept to |x| < 110.
    std::uint32_t state = 12345;
    std::uint32_t n = 0;
    while (n < drawn) {
        state = state * 1664525u + 1013904223u;
        const auto x = std::bit_cast<float>(state);
        if (x > -110.0f && x < 110.0f) {
            probe_x[n++] = x;
        }
    }
    for (const float x : specials) {
        probe_x[n++] = x;
    }
    for (std::uint32_t i = 0; i < cases; i++) {
        probe_e[i] = exponential(probe_x[i]);
    }
    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
