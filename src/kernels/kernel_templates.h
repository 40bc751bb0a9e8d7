// The kernels' shared loops, over the element type. The double and float dot
// product, logistic function over a vector, scaling and weight draws are
// these, so both precisions add and draw in the same order by construction
// (int8 draws its weights here too). The layer products are each
// precision's own, for speed: double adds onto the output in memory, float
// runs unrolled on the FPU, both in index order as weighted_sum adds; int8's
// exact sums run on SMLAD in any order. The plain loops below are what the
// float and int8 ones are held to (the host runs them for int8).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "quantization.h"

namespace kernel_templates {

/// Every weight initialisation restarts the generator from this seed.
inline constexpr unsigned weight_seed = 1;

template <typename T> T weighted_sum(const T *input, const T *weight, std::uint32_t INPUT_LEN)
{
    T output = 0;
    for (std::uint32_t i = 0; i < INPUT_LEN; i++) {
        const T product = input[i] * weight[i];
        output = product + output;
    }
    return output;
}

/// sum plus input[i] * weight[i] for i from 0 to LEN - 1: each product
/// rounded, then added onto the running sum in index order.
inline void add_products(float &sum, const float *input, const float *weight, std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        const float product = input[i] * weight[i];
        sum = product + sum;
    }
}

/// The same in exact int32 arithmetic.
inline void add_products(int8_sum &sum, const std::int8_t *input, const std::int8_t *weight,
                         std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        sum.value += static_cast<std::int32_t>(input[i]) * static_cast<std::int32_t>(weight[i]);
    }
}

/// The layer product as plain loops: adds each row of weights_matrix
/// (OUTPUT_LEN rows by INPUT_LEN columns) times input_vector onto its node's
/// output, node by node.
template <typename T, typename Sum>
void plain_matrix_vector_multiplication(const T *input_vector, std::uint32_t INPUT_LEN,
                                        Sum *output_vector, std::uint32_t OUTPUT_LEN,
                                        const T *weights_matrix)
{
    const T *row = weights_matrix;
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        add_products(output_vector[k], input_vector, row, INPUT_LEN);
        row += INPUT_LEN;
    }
}

template <typename T, typename Logistic>
void vector_sigmoid(const T *input_vector, T *output_vector, std::uint32_t LEN, Logistic logistic)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        output_vector[i] = logistic(input_vector[i]);
    }
}

template <typename T>
void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const T *input_matrix,
                       T *output_matrix)
{
    // Starting below every finite value lets any matrix be scaled by its own
    // largest element; only a matrix of NaNs keeps -infinity.
    T max = -std::numeric_limits<T>::infinity();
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

/// Re-seeds the generator, then writes draw(rand()) into the LEN entries of
/// output in memory order.
template <typename T, typename Draw> void random_weights(T *output, std::uint32_t LEN, Draw draw)
{
    std::srand(weight_seed);
    // Counting down to zero saves GCC (-Os) a compare a weight in double and
    // float.
    for (std::uint32_t left = LEN; left != 0; left--) {
        *output++ = draw(std::rand());
    }
}

} // namespace kernel_templates
