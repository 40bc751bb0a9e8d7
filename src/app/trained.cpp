// The forward pass of a trained F-H-1 sigmoid network over every example of
// a data set, reported on the serial console: the first example's output sum
// and prediction, then how many examples it predicts right.
//
// The network and its data are the generated header's const arrays, in
// flash; the pass reads them where they lie. Each layer's sums start from its
// biases and add the products onto them. The same source builds in double,
// float and int8 (precision.h); int8 runs as deployed int8 networks do
// (deployed_kernels.h), its scheme generated beside the data.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "deployed_kernels.h"
#include "precision.h"
#include "simple_neural_networks.h"
#include "trained_network.h" // generated: the sizes, the network and the data set
#include "uart.h"

static_assert(NUM_OF_FEATURES > 0 && NUM_OF_HID_NODES > 0 && NUM_OF_EXAMPLES > 0,
              "a trained network has inputs, hidden nodes and examples");

// The first example's pass, for the debugger and the tests.
input_t train_x_eg1[NUM_OF_FEATURES];  // its inputs, standardised
sum_t z1_eg1[NUM_OF_HID_NODES];        // hidden sums, from bias0
activation_t a1_eg1[NUM_OF_HID_NODES]; // hidden activations
sum_t z2_eg1{};                        // the output node's sum, from bias1
prediction_t yhat_eg1{};               // its prediction

prediction_t yhat_all[NUM_OF_EXAMPLES]; // every example's prediction
std::uint32_t correct = 0;              // examples predicted right

/// Passes through the idle loop (as main.cpp's).
volatile std::uint32_t idle_wakeups = 0;

namespace {

/// One example through the network, leaving its values in x, z1, a1 and z2.
prediction_t trained_pass(std::uint32_t example, input_t *x, sum_t *z1, activation_t *a1, sum_t &z2)
{
    data_t features[NUM_OF_FEATURES];
    for (std::uint32_t f = 0; f < NUM_OF_FEATURES; f++) {
        features[f] = raw_x[f * NUM_OF_EXAMPLES + example];
    }
#if defined(NN_PRECISION_INT8)
    // Float up to the input levels, the standardisation folded into each
    // feature's multiplier and offset; integers from them to the output level.
    quantize_features(features, input_multiplier, input_offset, int8_parameters.input.zero_point, x,
                      NUM_OF_FEATURES);
#else
    standardize(features, feature_offset, feature_scale, feature_scaling, x, NUM_OF_FEATURES);
#endif
#if defined(NN_PRECISION_INT8)
    // Each layer's kernel starts its sums from the biases, leaves them in z1
    // and z2, and gives the table's levels.
    dense_sigmoid(x, NUM_OF_FEATURES, syn0, bias0, int8_parameters.hidden_requantization,
                  int8_parameters.hidden_table, z1, a1, NUM_OF_HID_NODES);
    std::int8_t level = 0;
    dense_sigmoid(a1, NUM_OF_HID_NODES, syn1, &bias1, &int8_parameters.output_requantization,
                  int8_parameters.output_table, &z2, &level, 1);
    // Exact: a level and 1/256 are floats, and so is their product.
    return static_cast<float>(level - table_output.zero_point) * table_output.scale;
#else
    // The sums start from the biases inside the kernel.
    matrix_vector_multiplication(x, NUM_OF_FEATURES, bias0, z1, NUM_OF_HID_NODES, syn0);
    vector_sigmoid(z1, a1, NUM_OF_HID_NODES);
    matrix_vector_multiplication(a1, NUM_OF_HID_NODES, &bias1, &z2, 1, syn1);
    return sigmoid(z2);
#endif
}

/// z2_eg1 as the report prints it: in int8, the sum at its scale.
double printed_sum(sum_t z2)
{
#if defined(NN_PRECISION_INT8)
    return printable(static_cast<float>(z2.value) * int8_parameters.output_sum_scale);
#else
    return printable(z2);
#endif
}

/// 1 when yhat >= 0.5; a NaN compares false, so counts as 0.
std::uint8_t predicted(prediction_t yhat)
{
    return yhat >= static_cast<prediction_t>(0.5) ? 1 : 0;
}

} // namespace

int main()
{
    USART2_Init();

    // The first example's pass goes through the globals the debugger reads,
    // every other one through scratch arrays.
    static input_t x[NUM_OF_FEATURES];
    static sum_t z1[NUM_OF_HID_NODES];
    static activation_t a1[NUM_OF_HID_NODES];
    static sum_t z2{};
    for (std::uint32_t example = 0; example < NUM_OF_EXAMPLES; example++) {
        const bool first = example == 0;
        const prediction_t yhat =
            trained_pass(example, first ? train_x_eg1 : x, first ? z1_eg1 : z1, first ? a1_eg1 : a1,
                         first ? z2_eg1 : z2);
        yhat_all[example] = yhat;
        if (predicted(yhat) == raw_y[example]) {
            correct = correct + 1;
        }
    }
    yhat_eg1 = yhat_all[0];

    std::printf("z2_eg1 :  %f \n\r", printed_sum(z2_eg1));
    std::printf("yhat_eg1 :  %f\n\r", printable(yhat_eg1));
    std::printf("correct :  %lu of %lu\n\r", static_cast<unsigned long>(correct),
                static_cast<unsigned long>(NUM_OF_EXAMPLES));

    for (;;) {
        // No interrupt is enabled, so the core sleeps here until reset.
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
