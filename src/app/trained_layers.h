// A trained network as the trained program runs it: a list of dense layers,
// each a product of its weights and the values before it, added onto its
// biases, then one activation kind. The generator writes the list as const
// data beside the weights (trained_network.cpp); the program loops over it.
#pragma once

#include <cstdint>

#include "precision.h"

/// What follows a layer's sums: nothing (a logit), Relu, LeakyRelu (alpha
/// below 0), Tanh, Sigmoid, or Softmax (the last layer's alone).
enum class activation_kind : std::uint8_t { none, relu, leaky_relu, tanh, sigmoid, softmax };

/// One dense layer: nodes sums of inputs values each, from its biases.
struct trained_layer {
    const weight_t *weights;         ///< nodes rows of inputs: row k feeds node k
    const sum_t *biases;             ///< one per node
    std::uint32_t inputs;            ///< the values before it
    std::uint32_t nodes;             ///< the values it gives
    activation_kind activation;      ///< what follows the sums
    weight_t alpha;                  ///< LeakyRelu's slope below 0 (0 otherwise)
    sum_t *first_sums;               ///< z{l}_eg1: the first example's sums
    activation_t *first_activations; ///< a{l}_eg1 or out_eg1, or nullptr (one output)
};
