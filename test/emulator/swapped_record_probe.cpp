// The int8 scheme's record as a copy of deployed_kernels.h lays it out, one
// in which hidden_table_scale and output_table_scale have changed places
// (test/emulator/CMakeLists.txt makes the copy). It is written by name, in
// the copy's order, each member a value of its own, so that a reader that
// takes one member from another's place shows it.
#include <cstdint>

#include "deployed_kernels.h"

extern const int8_parameters_of<2> int8_parameters = {
    .input = {.scale = 0.5f, .zero_point = -3},
    .hidden_weight_scales = {0.25f, 0.125f},
    .output_weight_scale = 2.0f,
    .output_table_scale = 4.0f,
    .hidden_table_scale = 8.0f,
    .output_sum_scale = 16.0f,
    .hidden_requantization = {{.multiplier = 1 << 30, .shift = -1},
                              {.multiplier = 3 << 29, .shift = -2}},
    .output_requantization = {.multiplier = 5 << 28, .shift = -3},
    .hidden_table = {1, 2, 3},
    .output_table = {-1, -2, -3},
};

/// Passes through the idle loop.
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    // The record's address escapes, so the linker keeps it for its readers.
    __asm__ volatile("" : : "r"(&int8_parameters));
    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
