// Numerical kernels of the network, in double precision.
//
// Double precision on purpose: this is the shipped program's arithmetic. The
// Cortex-M4F's FPU is single precision only, so on the target every double
// operation here runs in the run-time library's software floating point.
// Products are rounded before they are added (no fused multiply-add), and sums
// run in index order, so the target and the host compute the same bits.
#include "simple_neural_networks.h"

#include <cmath>

#include "kernel_templates.h"

namespace {

/// A weight from the generator's draw: one of the ten tenths.
constexpr auto random_tenth = [](int draw) {
    const double d_rand = static_cast<double>(draw % 10);
    return d_rand / 10.0;
};

} // namespace

double weighted_sum(const double *input, const double *weight, std::uint32_t INPUT_LEN)
{
    return kernel_templates::weighted_sum(input, weight, INPUT_LEN);
}

double multiple_inputs_single_output_nn(const double *input, const double *weight,
                                        std::uint32_t INPUT_LEN)
{
    const double predicted_value = weighted_sum(input, weight, INPUT_LEN);
    return predicted_value;
}

void matrix_vector_multiplication(const double *input_vector, std::uint32_t INPUT_LEN,
                                  double *output_vector, std::uint32_t OUTPUT_LEN,
                                  const double *weights_matrix)
{
    // Its own loop, not a template's: each product goes onto the output as it
    // is formed. A running sum in a local gives the same bits, but GCC (-Os)
    // keeps it in a stack slot across the two library calls all the same and
    // leaves the loop's test at its head: 11 instructions a MAC, not 10.
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        for (std::uint32_t i = 0; i < INPUT_LEN; i++) {
            const double product = input_vector[i] * weights_matrix[k * INPUT_LEN + i];
            output_vector[k] = product + output_vector[k];
        }
    }
}

void matrix_vector_multiplication(const double *input_vector, std::uint32_t INPUT_LEN,
                                  const double *start, double *output_vector,
                                  std::uint32_t OUTPUT_LEN, const double *weights_matrix)
{
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        output_vector[k] = start[k];
    }
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, OUTPUT_LEN,
                                 weights_matrix);
}

void multiple_inputs_multiple_outputs_nn(const double *input_vector, std::uint32_t INPUT_LEN,
                                         double *output_vector, std::uint32_t OUTPUT_LEN,
                                         const double *weights_matrix)
{
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, OUTPUT_LEN,
                                 weights_matrix);
}

void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   double *weight_matrix)
{
    // Row by row is memory order: entry (i, j) is the (i * INPUT_LEN + j)th draw.
    kernel_templates::random_weights(weight_matrix, HIDDEN_LEN * INPUT_LEN, random_tenth);
}

double sigmoid(double x)
{
    const double result = 1.0 / (std::exp(-x) + 1.0);
    return result;
}

void vector_sigmoid(const double *input_vector, double *output_vector, std::uint32_t LEN)
{
    kernel_templates::vector_sigmoid(input_vector, output_vector, LEN, [](double x) {
        return sigmoid(x);
    });
}

void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const double *input_matrix,
                       double *output_matrix)
{
    kernel_templates::normalize_data_2d(ROW, COL, input_matrix, output_matrix);
}

void weights_random_initialization_1d(double *output_vector, std::uint32_t LEN)
{
    kernel_templates::random_weights(output_vector, LEN, random_tenth);
}
