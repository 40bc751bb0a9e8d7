// Numerical kernels of the network: dot products, layer products, the logistic
// function, scaling by the largest element and pseudo-random weights.
//
// Every routine works on caller-owned arrays of doubles. Matrices are row-major:
// element (r, c) of a matrix with C columns is at index r * C + c, and a layer's
// weight matrix has one row per node and one column per input.
#pragma once

#include <cstdint>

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
