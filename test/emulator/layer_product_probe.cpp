// Test image: the float and int8 layer products, tuned for the core, against
// the plain loops of kernel_templates.h, for every input length from 0 to 140
// (past two chunks of widened inputs), 0 to 17 nodes (two blocks of the
// float kernel's eight and every remainder) and weights at each of four byte
// offsets: onto the sums in place, and from a layer's biases into sums of
// their own; and the int8 layer with its sigmoid (dense_sigmoid) against
// its plain loops. The tests read the counts it leaves.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "deployed_kernels.h"
#include "kernel_templates.h"
#include "simple_neural_networks.h"

namespace {
constexpr std::uint32_t max_inputs = 140;
constexpr std::uint32_t max_nodes = 17;
constexpr std::uint32_t offsets = 4;

std::int8_t x_int8[max_inputs];
std::int8_t w_int8[max_inputs * max_nodes + offsets];
float x_float[max_inputs];
float w_float[max_inputs * max_nodes];
int8_sum sums_int8[max_nodes + 1];
float sums_float[max_nodes + 1];
int8_sum bias_int8[max_nodes + 1];
float bias_float[max_nodes + 1];
requantization channels[max_nodes + 1];
std::int8_t table[sigmoid_table_entries];

/// The layers from their biases, tuned and plain, at one shape: whether
/// every sum and level (and the entry past the last node) agrees.
bool from_biases_agree(std::uint32_t n, std::uint32_t m, const std::int8_t *weights)
{
    int8_sum tuned_int8[max_nodes + 1];
    int8_sum plain_int8[max_nodes + 1];
    float tuned_float[max_nodes + 1];
    float plain_float[max_nodes + 1];
    std::int8_t tuned_levels[max_nodes + 1];
    std::int8_t plain_levels[max_nodes + 1];
    for (std::uint32_t k = 0; k <= max_nodes; k++) {
        tuned_int8[k] = plain_int8[k] = int8_sum{-7};
        tuned_float[k] = plain_float[k] = -7.0f;
        tuned_levels[k] = plain_levels[k] = 99;
    }
    dense_sigmoid(x_int8, n, weights, bias_int8, channels, table, tuned_int8, tuned_levels, m);
    plain_dense_sigmoid(x_int8, n, weights, bias_int8, channels, table, plain_int8, plain_levels,
                        m);
    matrix_vector_multiplication(x_float, n, bias_float, tuned_float, m, w_float);
    std::copy(bias_float, bias_float + m, plain_float);
    kernel_templates::plain_matrix_vector_multiplication(x_float, n, plain_float, m, w_float);
    bool same = true;
    for (std::uint32_t k = 0; k <= max_nodes; k++) {
        same = same && tuned_int8[k] == plain_int8[k] && tuned_levels[k] == plain_levels[k] &&
               std::bit_cast<std::uint32_t>(tuned_float[k]) ==
                   std::bit_cast<std::uint32_t>(plain_float[k]);
    }
    return same;
}
} // namespace

/// Shapes tried, shapes whose sums differed from the plain loops', and the
/// first that did, as inputs * 1000 + nodes * 10 + offset.
volatile std::uint32_t probe_cases = 0;
volatile std::uint32_t probe_mismatches = 0;
volatile std::uint32_t probe_first_mismatch = 0;
/// Nodes whose float sum, started at -NaN, came out as anything else though
/// a product of +NaN met it: the running sum is each addition's first
/// operand, and the first operand's NaN is the one that propagates.
volatile std::uint32_t probe_nan_sign_flips = 0;
volatile std::uint32_t idle_wakeups = 0;

namespace {
void check_nan_signs()
{
    // Two blocks of eight inputs and three more; two blocks of eight nodes
    // and one more. Pass j puts node k's NaN at input (k + j) % n, so that
    // every node meets it at every input, in the blocks and in the tail.
    constexpr std::uint32_t n = 19;
    constexpr std::uint32_t m = max_nodes;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(x_float, x_float + n, 1.0f);
    for (std::uint32_t j = 0; j < n; j++) {
        std::fill(w_float, w_float + n * m, 1.0f);
        for (std::uint32_t k = 0; k < m; k++) {
            w_float[k * n + (k + j) % n] = nan;
        }
        std::fill(std::begin(sums_float), std::end(sums_float), -nan);
        matrix_vector_multiplication(x_float, n, sums_float, m, w_float);
        for (std::uint32_t k = 0; k < m; k++) {
            if (std::bit_cast<std::uint32_t>(sums_float[k]) != std::bit_cast<std::uint32_t>(-nan)) {
                probe_nan_sign_flips = probe_nan_sign_flips + 1;
            }
        }
    }
}
} // namespace

int main()
{
    std::srand(7);
    std::generate(std::begin(x_int8), std::end(x_int8), [] {
        return static_cast<std::int8_t>(std::rand() % 255 - 127);
    });
    std::generate(std::begin(w_int8), std::end(w_int8), [] {
        return static_cast<std::int8_t>(std::rand() % 256 - 128);
    });
    std::generate(std::begin(x_float), std::end(x_float), [] {
        return static_cast<float>(std::rand() % 2001 - 1000) / 37.0f;
    });
    std::generate(std::begin(w_float), std::end(w_float), [] {
        return static_cast<float>(std::rand() % 2001 - 1000) / 53.0f;
    });
    for (std::uint32_t k = 0; k <= max_nodes; k++) {
        bias_int8[k] = int8_sum{static_cast<std::int32_t>(std::rand() % 20001) - 10000};
        bias_float[k] = static_cast<float>(std::rand() % 2001 - 1000) / 29.0f;
        // Shifts that spread the sums over the table; node 3 a left shift.
        channels[k] = requantization{(1 << 30) + std::rand() % (1 << 30),
                                     k == 3 ? 1 : -static_cast<std::int32_t>(8 + k % 6)};
    }
    for (std::uint32_t p = 0; p < sigmoid_table_entries; p++) {
        table[p] = static_cast<std::int8_t>(127 - static_cast<std::int32_t>(p));
    }
    for (std::uint32_t n = 0; n <= max_inputs; n++) {
        for (std::uint32_t m = 0; m <= max_nodes; m++) {
            for (std::uint32_t offset = 0; offset < offsets; offset++) {
                int8_sum expected_int8[max_nodes + 1];
                float expected_float[max_nodes + 1];
                // Onto a start value, as the layer adds onto its output; the
                // entry past the last node must stay as it is.
                for (std::uint32_t k = 0; k <= max_nodes; k++) {
                    expected_int8[k] = int8_sum{static_cast<std::int32_t>(k * 37) - 150};
                    sums_int8[k] = expected_int8[k];
                    sums_float[k] = expected_float[k] = static_cast<float>(k) / 7.0f;
                }
                const std::int8_t *weights = w_int8 + offset;
                kernel_templates::plain_matrix_vector_multiplication(x_int8, n, expected_int8, m,
                                                                     weights);
                kernel_templates::plain_matrix_vector_multiplication(x_float, n, expected_float, m,
                                                                     w_float);
                matrix_vector_multiplication(x_int8, n, sums_int8, m, weights);
                matrix_vector_multiplication(x_float, n, sums_float, m, w_float);
                probe_cases = probe_cases + 1;
                bool same = true;
                for (std::uint32_t k = 0; k <= max_nodes; k++) {
                    // Bit for bit: each product rounded, then added in order.
                    same = same && expected_int8[k] == sums_int8[k] &&
                           std::bit_cast<std::uint32_t>(expected_float[k]) ==
                               std::bit_cast<std::uint32_t>(sums_float[k]);
                }
                same = same && from_biases_agree(n, m, weights);
                if (!same) {
                    if (probe_mismatches == 0) {
                        probe_first_mismatch = n * 1000 + m * 10 + offset;
                    }
                    probe_mismatches = probe_mismatches + 1;
                }
            }
        }
    }

    check_nan_signs();

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
