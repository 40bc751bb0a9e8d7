// Numerical kernels of the network.
//
// Everything is double precision on purpose. The Cortex-M4F's FPU is single
// precision only, so on the target every double operation here runs in the
// run-time library's software floating point. Products are rounded before they
// are added (no fused multiply-add), and sums run in index order, so the target
// and the host compute the same bits.
#include "simple_neural_networks.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

/// Every weight initialisation restarts the generator from this seed.
constexpr unsigned weight_seed = 1;

/// Next weight: the generator's next draw, reduced to one of the ten tenths.
double next_random_tenth()
{
    const double d_rand = static_cast<double>(std::rand() % 10);
    return d_rand / 10.0;
}

} // namespace

double weighted_sum(const double *input, const double *weight, std::uint32_t INPUT_LEN)
{
    double output = 0.0;
    for (std::uint32_t i = 0; i < INPUT_LEN; i++) {
        const double product = input[i] * weight[i];
        output = product + output;
    }
    return output;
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
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        for (std::uint32_t i = 0; i < INPUT_LEN; i++) {
            const double product = input_vector[i] * weights_matrix[k * INPUT_LEN + i];
            output_vector[k] = product + output_vector[k];
        }
    }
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
    std::srand(weight_seed);
    for (std::uint32_t i = 0; i < HIDDEN_LEN; i++) {
        for (std::uint32_t j = 0; j < INPUT_LEN; j++) {
            weight_matrix[i * INPUT_LEN + j] = next_random_tenth();
        }
    }
}

double sigmoid(double x)
{
    const double result = 1.0 / (std::exp(-x) + 1.0);
    return result;
}

void vector_sigmoid(const double *input_vector, double *output_vector, std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        output_vector[i] = sigmoid(input_vector[i]);
    }
}

void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const double *input_matrix,
                       double *output_matrix)
{
    // Starting below every finite value lets any matrix be scaled by its own
    // largest element; only a matrix of NaNs keeps -infinity.
    double max = -std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 0; i < ROW; i++) {
        for (std::uint32_t j = 0; j < COL; j++) {
            if (input_matrix[i * COL + j] > max) {
                max = input_matrix[i * COL + j];
            }
        }
    }

    for (std::uint32_t i = 0; i < ROW; i++) {
        for (std::uint32_t j = 0; j < COL; j++) {
            output_matrix[i * COL + j] = input_matrix[i * COL + j] / max;
        }
    }
}

void weights_random_initialization_1d(double *output_vector, std::uint32_t LEN)
{
    std::srand(weight_seed);
    for (std::uint32_t j = 0; j < LEN; j++) {
        output_vector[j] = next_random_tenth();
    }
}
