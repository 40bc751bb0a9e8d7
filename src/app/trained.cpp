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
// do (deployed_kernels.h), its scheme generated beside the data, for the
// F-H-1 form of two Sigmoid layers alone.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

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

/// The features of one example, as raw_x holds them feature by feature.
void features_of(std::uint32_t example, data_t *features)
{
    for (std::uint32_t f = 0; f < NUM_OF_FEATURES; f++) {
        features[f] = raw_x[f * NUM_OF_EXAMPLES + example];
    }
}

#if defined(NN_PRECISION_INT8)

/// One example through the F-H-1 network, leaving its values in x, z1, a1
/// and z2; its yhat, from the output level.
prediction_t int8_pass(std::uint32_t example, input_t *x, sum_t *z1, activation_t *a1, sum_t &z2)
{
    data_t features[NUM_OF_FEATURES];
    features_of(example, features);
    // Float up to the input levels, the standardisation folded into each
    // feature's multiplier and offset; integers from them to the output level.
    quantize_features(features, input_multiplier, input_offset, int8_parameters.input.zero_point, x,
                      NUM_OF_FEATURES);
    // Each layer's kernel starts its sums from the biases, leaves them in z1
    // and z2, and gives the table's levels.
    dense_sigmoid(x, NUM_OF_FEATURES, syn0, bias0, int8_parameters.hidden_requantization,
                  int8_parameters.hidden_table, z1, a1, NUM_OF_HID_NODES);
    std::int8_t level = 0;
    dense_sigmoid(a1, NUM_OF_HID_NODES, syn1, &bias1, &int8_parameters.output_requantization,
                  int8_parameters.output_table, &z2, &level, 1);
    // Exact: a level and 1/256 are floats, and so is their product.
    return static_cast<float>(level - table_output.zero_point) * table_output.scale;
}

/// One example's chosen output: the first goes through the globals the
/// debugger reads, every other one through scratch arrays.
prediction_t example_pass(std::uint32_t example)
{
    static input_t x[NUM_OF_FEATURES];
    static sum_t z1[NUM_OF_HID_NODES];
    static activation_t a1[NUM_OF_HID_NODES];
    static sum_t z2{};
    const bool first = example == 0;
    return int8_pass(example, first ? train_x_eg1 : x, first ? z1_eg1 : z1, first ? a1_eg1 : a1,
                     first ? z2_eg1 : z2);
}

/// The last sums as the report prints them: in int8, at their scale.
double printed_sum(sum_t z)
{
    return printable(static_cast<float>(z.value) * int8_parameters.output_sum_scale);
}

#else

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
/// NaN (which no target is, so it counts as wrong).
std::uint32_t predicted_class(const sum_t *outputs)
{
    std::uint32_t best = 0;
    for (std::uint32_t k = 0; k < NUM_OF_OUTPUTS; k++) {
        if (outputs[k] != outputs[k]) {
            return NUM_OF_OUTPUTS;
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
#if NUM_OF_OUTPUTS > 1
        const sum_t *outputs = example_pass(example);
        const std::uint32_t chosen = predicted_class(outputs);
        // The predicted class's output; a NaN output where there is none.
        const prediction_t yhat = chosen < NUM_OF_OUTPUTS
                                      ? outputs[chosen]
                                      : std::numeric_limits<prediction_t>::quiet_NaN();
#elif defined(NN_PRECISION_INT8)
        const prediction_t yhat = example_pass(example);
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
