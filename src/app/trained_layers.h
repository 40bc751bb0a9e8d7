// A trained network as the trained program runs it: a list of dense layers,
// each a product of its weights and the values before it, added onto its
// biases, then one activation kind. The generator writes the list as const
// data beside the weights (trained_network.cpp); the program loops over it.
#pragma once

#include <cstdint>

#include "deployed_kernels.h" // split_requantization, activation_quantization
#include "precision.h"
#include "quantization.h" // int8_sum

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

/// One dense layer as the int8 build runs it: the exact sums of its weight
/// and input levels from its folded biases, requantised to its output levels
/// in the layer's own epilogue (deployed_kernels.h), then its activation:
/// Relu and none a clamp, LeakyRelu a multiplier for each sign, Tanh and
/// Sigmoid a table, Softmax (the last layer's) TFLite's int8 one on the
/// levels of its logits.
struct int8_layer {
    const std::int8_t *weights;       ///< nodes rows of inputs levels: row k feeds node k
    const int8_sum *biases;           ///< one per node, the input zero point folded in
    split_requantization per_channel; ///< a node's sum to its level (a sum >= 0 in LeakyRelu)
    split_requantization negative;    ///< LeakyRelu's for a sum below 0, else nullptrs
    const std::int8_t *table;         ///< Tanh's or Sigmoid's 256 levels, else nullptr
    const std::uint16_t *exp_table;   ///< Softmax's exp of each level difference, else nullptr
    std::uint32_t inputs;             ///< the levels before it
    std::uint32_t nodes;              ///< the levels it gives
    activation_kind activation;       ///< what follows the sums
    activation_quantization output;   ///< its levels' (for Softmax, its logits')
    int8_sum *first_sums;             ///< z{l}_eg1: the first example's sums
    std::int8_t *first_activations;   ///< a{l}_eg1 or out_eg1, or nullptr (one output)
};

/// What one int8 layer's levels stand for, for gdb and the tools alone: the
/// generator places it in the ELF file's .tool_data, not in flash, and the
/// kernels never read it. Row k's weight level w is w * weight_scales[k] (in
/// the first layer, divided by its input's own scale too, input_scales: that
/// layer absorbed each feature's quantisation); row k's sum, and its folded
/// bias, are at sum_scales[k], its input scale times its weight scale. The
/// levels the layer gives are activations' (a Softmax's its own, not its
/// logits').
template <std::uint32_t NODES> struct int8_layer_scales_of {
    float weight_scales[NODES];
    float sum_scales[NODES];
    activation_quantization activations;
};
