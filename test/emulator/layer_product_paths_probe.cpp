// Test image: the float and int8 layer products at the lengths where the
// tuned kernels change paths, each shape run by a function of its own and in
// turn, so that a traced run counts each one's instructions
// (test_layer_products.py): 0, 7, 8 and 16 float nodes of 16 inputs (blocks
// of eight rows, and the rows eight leave over), and 0, 60, 64 and 128 int8
// inputs into four nodes (whole 64-input chunks, and a chunk cut short).
// Neither kernel branches on the values, so the counts are the shapes' own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "simple_neural_networks.h"

namespace {
constexpr std::uint32_t float_inputs = 16;
constexpr std::uint32_t float_nodes = 16;
constexpr std::uint32_t int8_inputs = 128;
constexpr std::uint32_t int8_nodes = 4;

float x_float[float_inputs];
float w_float[float_inputs * float_nodes];
float sums_float[float_nodes];
std::int8_t x_int8[int8_inputs];
std::int8_t w_int8[int8_inputs * int8_nodes];
int8_sum sums_int8[int8_nodes];

void float_nodes_of(std::uint32_t nodes)
{
    matrix_vector_multiplication(x_float, float_inputs, sums_float, nodes, w_float);
}

void int8_inputs_of(std::uint32_t inputs)
{
    matrix_vector_multiplication(x_int8, inputs, sums_int8, int8_nodes, w_int8);
}
} // namespace

// One shape each; the test finds them by name. probe_paths_done follows the
// last.
extern "C" {
__attribute__((noinline)) void probe_float_nodes_0()
{
    float_nodes_of(0);
}
__attribute__((noinline)) void probe_float_nodes_7()
{
    float_nodes_of(7);
}
__attribute__((noinline)) void probe_float_nodes_8()
{
    float_nodes_of(8);
}
__attribute__((noinline)) void probe_float_nodes_16()
{
    float_nodes_of(16);
}
__attribute__((noinline)) void probe_int8_inputs_0()
{
    int8_inputs_of(0);
}
__attribute__((noinline)) void probe_int8_inputs_60()
{
    int8_inputs_of(60);
}
__attribute__((noinline)) void probe_int8_inputs_64()
{
    int8_inputs_of(64);
}
__attribute__((noinline)) void probe_int8_inputs_128()
{
    int8_inputs_of(128);
}
__attribute__((noinline)) void probe_paths_done()
{
    __asm__ volatile("");
}
}

/// Passes through the idle loop.
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    std::srand(3);
    std::generate(std::begin(x_float), std::end(x_float), [] {
        return static_cast<float>(std::rand() % 2001 - 1000) / 37.0f;
    });
    std::generate(std::begin(w_float), std::end(w_float), [] {
        return static_cast<float>(std::rand() % 2001 - 1000) / 53.0f;
    });
    std::generate(std::begin(x_int8), std::end(x_int8), [] {
        return static_cast<std::int8_t>(std::rand() % 255 - 127);
    });
    std::generate(std::begin(w_int8), std::end(w_int8), [] {
        return static_cast<std::int8_t>(std::rand() % 256 - 128);
    });

    probe_float_nodes_0();
    probe_float_nodes_7();
    probe_float_nodes_8();
    probe_float_nodes_16();
    probe_int8_inputs_0();
    probe_int8_inputs_60();
    probe_int8_inputs_64();
    probe_int8_inputs_128();
    probe_paths_done();

    for (;;) {
        // No interrupt is enabled, so the core sleeps here until reset.
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
