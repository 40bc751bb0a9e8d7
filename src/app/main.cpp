// One forward pass of a sigmoid network (2-3-1 as shipped) on the first
// example of a fixed data set, reported on the serial console.
//
// Every value lives in a global, so a debugger finds the whole pass in memory
// after the report. Matrices are stored flat and row-major, the layout the
// kernels take: element (r, c) of a matrix with C columns is [r * C + c].
//
// To resize the network or change its data, edit the NUM_OF_ macros and the
// raw_x and raw_y initialisers below, and nothing else.
//
// The arithmetic is each image's: the build makes it in double (as shipped),
// float and int8, and precision.h gives each value its type for it. The int8
// build runs as a deployed int8 network does (deployed_kernels.h): its scheme
// is generated before the build (int8_scheme.h, below), and from the first
// input level to the output level it computes in integers only.
#include <cmath> // NAN and INFINITY, for a data set that holds them
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "precision.h"
#include "simple_neural_networks.h"
#include "uart.h"

#if defined(NN_PRECISION_INT8)
#include "deployed_kernels.h"
#endif

// The sizes and the data set are laid out by hand.
// clang-format off
#define NUM_OF_FEATURES 2  // inputs per example, and input width of the network
#define NUM_OF_EXAMPLES 3  // examples in the data set
#define NUM_OF_HID_NODES 3 // nodes in the hidden layer
#define NUM_OF_OUT_NODES 1 // output nodes, and targets per example

static_assert(NUM_OF_FEATURES > 0, "the network needs at least one input");
static_assert(NUM_OF_EXAMPLES > 0, "the data set needs at least one example");
static_assert(NUM_OF_HID_NODES > 0, "the hidden layer needs at least one node");
static_assert(NUM_OF_OUT_NODES == 1,
              "the report prints one prediction: the network has exactly one output node");

// A size refused above stops the program here, so that its message stands
// alone instead of leading the errors of every array sized by it.
#if NUM_OF_FEATURES > 0 && NUM_OF_EXAMPLES > 0 && NUM_OF_HID_NODES > 0 && NUM_OF_OUT_NODES == 1

// The data set, one column per example: example e has its features at
// (f, e) of raw_x for every feature f, and its target at (0, e) of raw_y.
// data_t is double as shipped, float in the float and int8 builds, where each
// value becomes the nearest float without a word: 0.1 is 0.1f, 1e39 infinity
// and 1e-50 zero. NAN, INFINITY and -0.0 are values like any other.
// NOLINTBEGIN(bugprone-narrowing-conversions)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wfloat-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wnarrowing"
data_t raw_x[] = {
    2, 5, 1, // feature 0 of examples 0, 1, 2
    8, 5, 8, // feature 1
};
data_t raw_y[] = {
    200, 90, 190,
};
#pragma GCC diagnostic pop
// NOLINTEND(bugprone-narrowing-conversions)
// clang-format on

// The sizes come from the initialisers, so a value too many or too few is an
// error here rather than a silent zero.
static_assert(std::size(raw_x) == NUM_OF_FEATURES * NUM_OF_EXAMPLES,
              "raw_x needs NUM_OF_FEATURES rows of NUM_OF_EXAMPLES values each");
static_assert(std::size(raw_y) == NUM_OF_OUT_NODES * NUM_OF_EXAMPLES,
              "raw_y needs one target for each of the NUM_OF_EXAMPLES examples");

// Zero as each precision's type has it (a sum is a struct in int8).
data_t train_y_eg1{};    // target of the first example, scaled
sum_t z2_eg1{};          // weighted sum of the output node
prediction_t yhat_eg1{}; // prediction

weight_t syn0[NUM_OF_HID_NODES * NUM_OF_FEATURES];  // hidden weights, one row per node
weight_t syn1[NUM_OF_HID_NODES];                    // output-node weights
data_t train_x[NUM_OF_FEATURES * NUM_OF_EXAMPLES];  // raw_x scaled
data_t train_y[NUM_OF_OUT_NODES * NUM_OF_EXAMPLES]; // raw_y scaled
input_t train_x_eg1[NUM_OF_FEATURES];               // features of the first example
sum_t z1_eg1[NUM_OF_HID_NODES];                     // hidden weighted sums; must start at zero
activation_t a1_eg1[NUM_OF_HID_NODES];              // hidden activations

#if defined(NN_PRECISION_INT8)
// The int8 scheme is worked out before the image is built, from raw_x, raw_y
// and the sizes above, and lies in flash: int8_scheme.h, which
// tools/calibrate-program generates (editing the data or the sizes
// regenerates it), holds int8_parameters, the biases the input zero point
// folds into the sums, and each row's level of every draw.
#include "int8_scheme.h"

std::int8_t yhat_level_eg1; // the output level, at table_output's scale
#endif

/// Passes through the idle loop. A volatile access keeps the endless loop
/// well-defined; the core sleeps between wake-ups.
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    USART2_Init();

    normalize_data_2d(NUM_OF_FEATURES, NUM_OF_EXAMPLES, raw_x, train_x);
    normalize_data_2d(NUM_OF_OUT_NODES, NUM_OF_EXAMPLES, raw_y, train_y);

#if defined(NN_PRECISION_INT8)
    // Drawn as the double build draws them, then each draw taken to its
    // row's level.
    weights_random_initialization(NUM_OF_HID_NODES, NUM_OF_FEATURES, syn0);
    weights_random_initialization_1d(syn1, NUM_OF_HID_NODES);
    levels_of_draws(syn0, NUM_OF_HID_NODES, NUM_OF_FEATURES, level_of_draw[0]);
    levels_of_draws(syn1, 1, NUM_OF_HID_NODES, level_of_draw[NUM_OF_HID_NODES]);

    // The first example is column 0; from its input levels to the output
    // level, integers only, each layer's sums starting at its folded biases.
    train_y_eg1 = train_y[0 * NUM_OF_EXAMPLES + 0];
    for (std::uint32_t feature = 0; feature < NUM_OF_FEATURES; feature++) {
        quantize_input(&train_x[feature * NUM_OF_EXAMPLES + 0], int8_parameters.input,
                       &train_x_eg1[feature], 1);
    }
    for (std::uint32_t node = 0; node < NUM_OF_HID_NODES; node++) {
        z1_eg1[node] = hidden_biases[node];
    }
    multiple_inputs_multiple_outputs_nn(train_x_eg1, NUM_OF_FEATURES, z1_eg1, NUM_OF_HID_NODES,
                                        syn0);
    requantize(z1_eg1, int8_parameters.hidden_requantization, a1_eg1, NUM_OF_HID_NODES);
    table_sigmoid(a1_eg1, int8_parameters.hidden_table, a1_eg1, NUM_OF_HID_NODES);
    // The output node's exact sum, from the bias the zero point folds into.
    z2_eg1 = int8_sum{output_bias.value +
                      multiple_inputs_single_output_nn(a1_eg1, syn1, NUM_OF_HID_NODES).value};
    std::int8_t output_index = 0;
    requantize(&z2_eg1, &int8_parameters.output_requantization, &output_index, NUM_OF_OUT_NODES);
    table_sigmoid(&output_index, int8_parameters.output_table, &yhat_level_eg1, NUM_OF_OUT_NODES);

    std::printf("z2_eg1 :  %f \n\r",
                printable(static_cast<float>(z2_eg1.value) * int8_parameters.output_sum_scale));
    yhat_eg1 = static_cast<float>(yhat_level_eg1 - table_output.zero_point) * table_output.scale;
    std::printf("yhat_eg1 :  %f\n\r", printable(yhat_eg1));
#else
    // The first example is column 0.
    for (std::uint32_t feature = 0; feature < NUM_OF_FEATURES; feature++) {
        train_x_eg1[feature] = to_input(train_x[feature * NUM_OF_EXAMPLES + 0]);
    }
    train_y_eg1 = train_y[0 * NUM_OF_EXAMPLES + 0];

    // Both initialisations re-seed the generator, so syn1 repeats the first
    // weights of syn0.
    weights_random_initialization(NUM_OF_HID_NODES, NUM_OF_FEATURES, syn0);
    weights_random_initialization_1d(syn1, NUM_OF_HID_NODES);

    multiple_inputs_multiple_outputs_nn(train_x_eg1, NUM_OF_FEATURES, z1_eg1, NUM_OF_HID_NODES,
                                        syn0);
    vector_sigmoid(z1_eg1, a1_eg1, NUM_OF_HID_NODES);
    z2_eg1 = multiple_inputs_single_output_nn(a1_eg1, syn1, NUM_OF_HID_NODES);
    std::printf("z2_eg1 :  %f \n\r", printable(z2_eg1));

    yhat_eg1 = sigmoid(z2_eg1);
    std::printf("yhat_eg1 :  %f\n\r", printable(yhat_eg1));
#endif

    for (;;) {
        // No interrupt is enabled, so the core sleeps here until reset.
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}

#endif
