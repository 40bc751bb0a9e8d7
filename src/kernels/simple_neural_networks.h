// Numerical kernels of the network: dot products, layer products, the logistic
// function, scaling by the largest element and pseudo-random weights.
//
// Every routine works on caller-owned arrays of doubles. Matrices are row-major:
// element (r, c) of a matrix with C columns is at index r * C + c, and a layer's
// weight matrix has one row per node and one column per input.
//
// The same routines follow for single precision (float) and for the int8
// build (int8 levels, exact int32 sums; quantization.h has the sums' type), so one
// program runs in any of them (precision.h picks the types).
#pragma once

#include <cstdint>

#include "quantization.h"

/// Sum of input[i] * weight[i], accumulated strictly in index order.
double weighted_sum(const double *input, const double *weight, std::uint32_t INPUT_LEN);

/// One node fed by several inputs: the weighted sum of its inputs.
double multiple_inputs_single_output_nn(const double *input, const double *weight,
                                        std::uint32_t INPUT_LEN);

/// Adds weights_matrix (OUTPUT_LEN rows by INPUT_LEN columns) times input_vector
/// onto output_vector. The output is not cleared first.
void matrix_vector_multiplication(const double *input_vector, std::uint32_t INPUT_LEN,
                                  double *output_vector, std::uint32_t OUTPUT_LEN,
                                  const double *weights_matrix);

/// output_vector[k] = start[k] (a layer's biases), then node k's products added onto it in
/// index order. start may be output_vector.
void matrix_vector_multiplication(const double *input_vector, std::uint32_t INPUT_LEN,
                                  const double *start, double *output_vector,
                                  std::uint32_t OUTPUT_LEN, const double *weights_matrix);

/// One layer of several nodes: adds each node's weighted sum onto output_vector.
void multiple_inputs_multiple_outputs_nn(const double *input_vector, std::uint32_t INPUT_LEN,
                                         double *output_vector, std::uint32_t OUTPUT_LEN,
                                         const double *weights_matrix);

/// Re-seeds the C library's generator with 1, then fills the HIDDEN_LEN by
/// INPUT_LEN weight_matrix row by row with tenths from 0.0 to 0.9.
void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   double *weight_matrix);

/// The logistic function 1 / (1 + e^-x), unclamped.
double sigmoid(double x);

/// output_vector[i] = sigmoid(input_vector[i]) for i from 0 to LEN - 1.
void vector_sigmoid(const double *input_vector, double *output_vector, std::uint32_t LEN);

/// Divides every element of the ROW by COL input_matrix by the largest of them
/// all, into output_matrix. NaN elements never become the maximum; a zero or
/// negative maximum is divided by as it is.
void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const double *input_matrix,
                       double *output_matrix);

/// Re-seeds the C library's generator with 1, then fills the LEN entries of
/// output_vector with tenths from 0.0 to 0.9, the same draws in the same order
/// as weights_random_initialization.
void weights_random_initialization_1d(double *output_vector, std::uint32_t LEN);

/// A result as the report prints it.
inline double printable(double x)
{
    return x;
}

// --- Single precision, on the FPU --------------------------------------------
// The same routines in float: each product rounded, then added in index order;
// the project's own e^x (exponential.h) for the logistic function; weights are
// rand() % 10 divided by 10.0f.

float weighted_sum(const float *input, const float *weight, std::uint32_t INPUT_LEN);
float multiple_inputs_single_output_nn(const float *input, const float *weight,
                                       std::uint32_t INPUT_LEN);
/// Unrolled over blocks of eight inputs, in the same order of additions.
void matrix_vector_multiplication(const float *input_vector, std::uint32_t INPUT_LEN,
                                  float *output_vector, std::uint32_t OUTPUT_LEN,
                                  const float *weights_matrix);
/// The same from start (a layer's biases) into output_vector: the sums start there inside the
/// kernel. start may be output_vector.
void matrix_vector_multiplication(const float *input_vector, std::uint32_t INPUT_LEN,
                                  const float *start, float *output_vector,
                                  std::uint32_t OUTPUT_LEN, const float *weights_matrix);
void multiple_inputs_multiple_outputs_nn(const float *input_vector, std::uint32_t INPUT_LEN,
                                         float *output_vector, std::uint32_t OUTPUT_LEN,
                                         const float *weights_matrix);
void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   float *weight_matrix);
float sigmoid(float x);
void vector_sigmoid(const float *input_vector, float *output_vector, std::uint32_t LEN);
void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const float *input_matrix,
                       float *output_matrix);
void weights_random_initialization_1d(float *output_vector, std::uint32_t LEN);

inline double printable(float x)
{
    return static_cast<double>(x);
}

// --- int8 --------------------------------------------------------------------
// Inputs, weights and activations are int8 levels, and a node's sum an
// int8_sum: an exact int32. Their scales are the program's
// (deployed_kernels.h); the data set and its scaling stay in float.

/// Sum of (int32) input[i] * (int32) weight[i]: exact, so in any order.
int8_sum weighted_sum(const std::int8_t *input, const std::int8_t *weight, std::uint32_t INPUT_LEN);
int8_sum multiple_inputs_single_output_nn(const std::int8_t *input, const std::int8_t *weight,
                                          std::uint32_t INPUT_LEN);
/// Adds each node's exact sum onto output_vector.
void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix);
/// output_vector[k] = start[k] plus node k's exact sum: the sums start from
/// start (a layer's biases) in the kernel. start may be output_vector.
void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  const int8_sum *start, int8_sum *output_vector,
                                  std::uint32_t OUTPUT_LEN, const std::int8_t *weights_matrix);
/// The int8 layer product's two forms, told apart by a tag: narrow_rows for
/// rows of fewer than four inputs, by the plain loop node by node (the SIMD
/// kernel would take them a byte at a time anyway); any_rows for any width,
/// by matrix_vector_multiplication.
struct narrow_rows {};
struct any_rows {};
void multiple_inputs_multiple_outputs_nn(narrow_rows /*form*/, const std::int8_t *input_vector,
                                         std::uint32_t INPUT_LEN, int8_sum *output_vector,
                                         std::uint32_t OUTPUT_LEN,
                                         const std::int8_t *weights_matrix);
void multiple_inputs_multiple_outputs_nn(any_rows /*form*/, const std::int8_t *input_vector,
                                         std::uint32_t INPUT_LEN, int8_sum *output_vector,
                                         std::uint32_t OUTPUT_LEN,
                                         const std::int8_t *weights_matrix);
/// Adds each node's exact sum onto output_vector, in the form its width
/// takes. Inline, so that a program whose layers are all narrow (the
/// shipped 2-3-1) links none of the SIMD blocks.
inline void multiple_inputs_multiple_outputs_nn(const std::int8_t *input_vector,
                                                std::uint32_t INPUT_LEN, int8_sum *output_vector,
                                                std::uint32_t OUTPUT_LEN,
                                                const std::int8_t *weights_matrix)
{
    if (INPUT_LEN < 4) {
        multiple_inputs_multiple_outputs_nn(narrow_rows{}, input_vector, INPUT_LEN, output_vector,
                                            OUTPUT_LEN, weights_matrix);
    } else {
        multiple_inputs_multiple_outputs_nn(any_rows{}, input_vector, INPUT_LEN, output_vector,
                                            OUTPUT_LEN, weights_matrix);
    }
}
/// Fills the matrix with the draws rand() % 10 after srand(1), as levels.
void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   std::int8_t *weight_matrix);
void weights_random_initialization_1d(std::int8_t *output_vector, std::uint32_t LEN);
/// Takes each draw of a ROWS x COLS matrix to its row's level:
/// weights[r * COLS + c] = level_of_draw[r * draws + weights[r * COLS + c]], the
/// program's table of draws_per_weight levels a row (its int8 scheme's).
inline constexpr std::uint32_t draws_per_weight = 10;
void levels_of_draws(std::int8_t *weights, std::uint32_t ROWS, std::uint32_t COLS,
                     const std::int8_t *level_of_draw);
