// The forward pass of a trained network over every example of a data set,
// reported on the serial console: the first example's output and prediction,
// then how many examples it predicts right.
//
// The network and its data are the generated header's const arrays, in
// flash; the pass reads them where they lie. In double and float the network
// is a list of dense layers (trained_layers.h), each a product of its weights
// added onto its biases, then one activation kind; the pass loops over the
// list with two scratch buffers of the widest layer, one holding a layer's
// inputs while the other takes its sums. int8 runs as deployed int8 networks
// do (deployed_kernels.h): the same list, each layer's scheme generated
// beside the data, its levels in two buffers of the widest layer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "deployed_kernels.h"
#include "precision.h"
#include "simple_neural_networks.h"
#include "trained_network.h" // generated: the sizes, the network and the data set
#include "uart.h"

static_assert(NUM_OF_FEATURES > 0 && NUM_OF_LAYERS > 0 && NUM_OF_EXAMPLES > 0,
              "a trained network has inputs, layers and examples");
static_assert(NUM_OF_OUTPUTS >= 1 && NUM_OF_OUTPUTS <= 255, "a class is a byte of raw_y");

// The first example's inputs, sums and activations are the generated
// globals (trained_network.h); its chosen output here.
prediction_t yhat_eg1{}; // its output: yhat, the logit, or the predicted class's output

prediction_t yhat_all[NUM_OF_EXAMPLES];      // every example's chosen output
std::uint8_t predicted_all[NUM_OF_EXAMPLES]; // every example's predicted class
std::uint32_t correct = 0;                   // examples predicted right

/// Passes through the idle loop (as main.cpp's).
volatile std::uint32_t idle_wakeups = 0;

namespace {

#if defined(NN_PRECISION_INT8)

/// Copies count levels, for the first example's globals.
void copy(const std::int8_t *from, std::int8_t *to, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < count; k++) {
        to[k] = from[k];
    }
}

/// One layer's sums into sums and its output levels into out, through the
/// kernel of its activation kind.
void int8_layer_pass(const int8_layer &layer, const std::int8_t *in, sum_t *sums, std::int8_t *out)
{
    const std::int32_t zero_point = layer.output.zero_point;
    switch (layer.activation) {
    case activation_kind::tanh:
    case activation_kind::sigmoid:
        dense_sigmoid(in, layer.inputs, layer.weights, layer.biases, layer.per_channel, layer.table,
                      sums, out, layer.nodes);
        break;
    case activation_kind::leaky_relu:
        dense_leaky_relu(in, layer.inputs, layer.weights, layer.biases, layer.per_channel,
                         layer.negative, zero_point, sums, out, layer.nodes);
        break;
    case activation_kind::relu:
        dense_clamped(in, layer.inputs, layer.weights, layer.biases, layer.per_channel, zero_point,
                      zero_point, sums, out, layer.nodes);
        break;
    case activation_kind::none:
    case activation_kind::softmax:
        dense_clamped(in, layer.inputs, layer.weights, layer.biases, layer.per_channel, zero_point,
                      -128, sums, out, layer.nodes);
        if (layer.activation == activation_kind::softmax) {
            softmax_levels(out, layer.exp_table, layer.nodes);
        }
        break;
    }
}

/// The last layer's levels of one example, in one of the two buffers; the
/// first example's sums left where the debugger reads them, its input and
/// activation levels copied to its globals. Float up to the input levels
/// (the standardisation folded into each feature's multiplier and offset),
/// integers from them to the output levels.
const std::int8_t *example_pass(std::uint32_t example)
{
    static std::int8_t buffers[2][WIDEST_LAYER];
    static sum_t sums[WIDEST_LAYER];
    std::int8_t *in = buffers[0];
    std::int8_t *out = buffers[1];
    const bool first = example == 0;
    // The example's features read where raw_x holds them, a stride apart:
    // the pass gathers them as it quantises, with no copy before it.
    quantize_features(&raw_x[example], NUM_OF_EXAMPLES, input_multiplier, input_offset,
                      input_zero_point, in, NUM_OF_FEATURES);
    if (first) {
        copy(in, train_x_eg1, NUM_OF_FEATURES);
    }
    for (const int8_layer &layer : layers) {
        int8_layer_pass(layer, in, first ? layer.first_sums : sums, out);
        if (first && layer.first_activations != nullptr) {
            copy(out, layer.first_activations, layer.nodes);
        }
        std::int8_t *const done = out;
        out = in;
        in = done;
    }
    return in;
}

/// An output level as the real number it stands for. Exact for the tables'
/// and Softmax's 1/256 and 1/128: a level and a power of two are floats, and
/// so is their product.
prediction_t output_value(std::int8_t level)
{
    const int8_layer &last = layers[NUM_OF_LAYERS - 1];
    // A Softmax's output holds its logits' levels; its own are TFLite's.
    const activation_quantization q =
        last.activation == activation_kind::softmax ? softmax_output : last.output;
    return static_cast<float>(level - q.zero_point) * q.scale;
}

/// The last sums as the report prints them: in int8, at their scale.
[[maybe_unused]] double printed_sum(sum_t z)
{
    return printable(static_cast<float>(z.value) * last_sum_scale);
}

#else

/// The features of one example, as raw_x holds them feature by feature.
void features_of(std::uint32_t example, data_t *features)
{
    for (std::uint32_t f = 0; f < NUM_OF_FEATURES; f++) {
        features[f] = raw_x[f * NUM_OF_EXAMPLES + example];
    }
}

/// Copies count values, for the first example's globals.
void copy(const sum_t *from, sum_t *to, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < count; k++) {
        to[k] = from[k];
    }
}

/// exp(x_k - the largest x), then each over their sum taken in index order.
void softmax(sum_t *values, std::uint32_t count)
{
    sum_t largest = values[0];
    for (std::uint32_t k = 1; k < count; k++) {
        if (values[k] > largest) {
            largest = values[k];
        }
    }
    sum_t total = 0;
    for (std::uint32_t k = 0; k < count; k++) {
        values[k] = std::exp(values[k] - largest);
        total = total + values[k];
    }
    for (std::uint32_t k = 0; k < count; k++) {
        values[k] = values[k] / total;
    }
}

/// A layer's activation of its sums, in place. Relu and LeakyRelu pass a
/// NaN on: only a sum below 0 is changed.
void activate(const trained_layer &layer, sum_t *values)
{
    const std::uint32_t n = layer.nodes;
    switch (layer.activation) {
    case activation_kind::none:
        break;
    case activation_kind::relu:
        for (std::uint32_t k = 0; k < n; k++) {
            if (values[k] < 0) {
                values[k] = 0;
            }
        }
        break;
    case activation_kind::leaky_relu:
        for (std::uint32_t k = 0; k < n; k++) {
            if (values[k] < 0) {
                values[k] = values[k] * layer.alpha;
            }
        }
        break;
    case activation_kind::tanh:
        for (std::uint32_t k = 0; k < n; k++) {
            values[k] = std::tanh(values[k]);
        }
        break;
    case activation_kind::sigmoid:
        vector_sigmoid(values, values, n);
        break;
    case activation_kind::softmax:
        softmax(values, n);
        break;
    }
}

/// The last layer's values of one example, in one of the two buffers; the
/// first example's inputs, sums and activations copied to its globals.
const sum_t *example_pass(std::uint32_t example)
{
    static sum_t buffers[2][WIDEST_LAYER];
    sum_t *in = buffers[0];
    sum_t *out = buffers[1];
    const bool first = example == 0;
    data_t features[NUM_OF_FEATURES];
    features_of(example, features);
    standardize(features, feature_offset, feature_scale, feature_scaling, in, NUM_OF_FEATURES);
    if (first) {
        copy(in, train_x_eg1, NUM_OF_FEATURES);
    }
    for (const trained_layer &layer : layers) {
        // The sums start from the biases inside the kernel.
        matrix_vector_multiplication(in, layer.inputs, layer.biases, out, layer.nodes,
                                     layer.weights);
        if (first) {
            copy(out, layer.first_sums, layer.nodes);
        }
        activate(layer, out);
        if (first && layer.first_activations != nullptr) {
            copy(out, layer.first_activations, layer.nodes);
        }
        sum_t *const done = out;
        out = in;
        in = done;
    }
    return in;
}

[[maybe_unused]] double printed_sum(sum_t z)
{
    return printable(z);
}

#endif

/// One output: 1 when yhat >= output_edge (0.5 after a Sigmoid, 0 for a
/// logit); a NaN compares false, so counts as 0.
[[maybe_unused]] std::uint8_t predicted(prediction_t yhat)
{
    return yhat >= output_edge ? 1 : 0;
}

#if NUM_OF_OUTPUTS > 1
/// The first index of the largest output, or NUM_OF_OUTPUTS where one is
/// NaN (which no target is, so it counts as wrong; no level is).
template <typename T> std::uint32_t predicted_class(const T *outputs)
{
    std::uint32_t best = 0;
    for (std::uint32_t k = 0; k < NUM_OF_OUTPUTS; k++) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(outputs[k])) {
                return NUM_OF_OUTPUTS;
            }
        }
        if (outputs[k] > outputs[best]) {
            best = k;
        }
    }
    return best;
}
#endif

#define TRAINED_NAME_OF(name) #name
#define TRAINED_NAME(name) TRAINED_NAME_OF(name)

} // namespace

int main()
{
    USART2_Init();

    std::uint32_t class_eg1 = 0;
    for (std::uint32_t example = 0; example < NUM_OF_EXAMPLES; example++) {
#if NUM_OF_OUTPUTS > 1 && defined(NN_PRECISION_INT8)
        // The class is the argmax of the output levels.
        const std::int8_t *outputs = example_pass(example);
        const std::uint32_t chosen = predicted_class(outputs);
        const prediction_t yhat = output_value(outputs[chosen]);
#elif NUM_OF_OUTPUTS > 1
        const sum_t *outputs = example_pass(example);
        const std::uint32_t chosen = predicted_class(outputs);
        // The predicted class's output; a NaN output where there is none.
        const prediction_t yhat = chosen < NUM_OF_OUTPUTS
                                      ? outputs[chosen]
                                      : std::numeric_limits<prediction_t>::quiet_NaN();
#elif defined(NN_PRECISION_INT8)
        const prediction_t yhat = output_value(example_pass(example)[0]);
        const std::uint32_t chosen = predicted(yhat);
#else
        const prediction_t yhat = example_pass(example)[0];
        const std::uint32_t chosen = predicted(yhat);
#endif
        if (example == 0) {
            class_eg1 = chosen;
        }
        yhat_all[example] = yhat;
        predicted_all[example] = static_cast<std::uint8_t>(chosen);
        if (chosen == raw_y[example]) {
            correct = correct + 1;
        }
    }
    yhat_eg1 = yhat_all[0];

#if NUM_OF_OUTPUTS > 1
    std::printf("class_eg1 :  %d\n\r", static_cast<int>(class_eg1));
#else
    static_cast<void>(class_eg1);
    std::printf(TRAINED_NAME(LAST_SUMS_EG1) " :  %f \n\r", printed_sum(LAST_SUMS_EG1));
#endif
    std::printf("yhat_eg1 :  %f\n\r", printable(yhat_eg1));
    std::printf("correct :  %lu of %lu\n\r", static_cast<unsigned long>(correct),
                static_cast<unsigned long>(NUM_OF_EXAMPLES));

    for (;;) {
        // No interrupt is enabled, so the core sleeps here until reset.
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
