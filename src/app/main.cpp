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
// build runs as a deployed int8 network does (deployed_kernels.h): its scales
// are worked out at boot from the drawn weights and the scaled data, and from
// the first input level to the output level it computes in integers only.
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

/// The int8 scheme's parameters, worked out at boot (a trained program's
/// are generated), and the biases the input zero point folds into its sums.
struct shipped_int8_parameters : int8_parameters_of<NUM_OF_HID_NODES> {
    int8_sum hidden_biases[NUM_OF_HID_NODES]; // the sums' start, zero points folded in
    int8_sum output_bias;
};
shipped_int8_parameters int8_parameters;
std::int8_t yhat_level_eg1; // the output level, at table_output's scale

namespace {

/// A drawn weight as the double build holds it: the tenth its draw counts,
/// by draw (0 to 9). Each is divided once: a software double division is
/// hundreds of instructions, and the set-up reads every weight several times.
struct tenths {
    double of[10];

    tenths()
    {
        for (std::uint32_t draw = 0; draw < 10; draw++) {
            of[draw] = static_cast<double>(draw) / 10.0;
        }
    }

    double operator()(std::int8_t draw) const
    {
        return of[static_cast<std::uint8_t>(draw)];
    }
};

/// The larger of m and |z|; a NaN or infinite z calibrates nothing.
double larger_magnitude(double m, double z)
{
    return std::isfinite(z) && std::fabs(z) > m ? std::fabs(z) : m;
}

/// Turns a row of draws into its levels; sets its scale and returns the
/// sum of its levels.
std::int32_t quantize_draws(const tenths &tenth, std::int8_t *row, std::uint32_t LEN, float &scale)
{
    double largest = 0.0;
    for (std::uint32_t i = 0; i < LEN; i++) {
        largest = larger_magnitude(largest, tenth(row[i]));
    }
    scale = weight_scale(largest);
    std::int32_t level_sum = 0;
    for (std::uint32_t i = 0; i < LEN; i++) {
        row[i] = weight_level(tenth(row[i]), scale);
        level_sum += row[i];
    }
    return level_sum;
}

/// Works out int8_parameters from train_x and from the draws in syn0 and
/// syn1, which it turns into their levels. Float and double are allowed
/// here: it runs before the first input level is stored.
void set_up_int8_scheme()
{
    shipped_int8_parameters &p = int8_parameters;
    p.input = input_quantization(train_x, NUM_OF_FEATURES * NUM_OF_EXAMPLES);
    const tenths tenth;

    // Each table spans the largest |z| of its layer over every example, as
    // the double network computes it from the same draws.
    double largest_z1 = 0.0;
    double largest_z2 = 0.0;
    for (std::uint32_t e = 0; e < NUM_OF_EXAMPLES; e++) {
        double z2 = 0.0;
        for (std::uint32_t k = 0; k < NUM_OF_HID_NODES; k++) {
            double z1 = 0.0;
            for (std::uint32_t i = 0; i < NUM_OF_FEATURES; i++) {
                const double x = static_cast<double>(train_x[i * NUM_OF_EXAMPLES + e]);
                const double product = x * tenth(syn0[k * NUM_OF_FEATURES + i]);
                z1 = z1 + product;
            }
            largest_z1 = larger_magnitude(largest_z1, z1);
            const double product = sigmoid(z1) * tenth(syn1[k]);
            z2 = z2 + product;
        }
        largest_z2 = larger_magnitude(largest_z2, z2);
    }
    p.hidden_table_scale = table_scale(largest_z1);
    p.output_table_scale = table_scale(largest_z2);
    sigmoid_table(p.hidden_table_scale, p.hidden_table);
    sigmoid_table(p.output_table_scale, p.output_table);

    const auto input_scale = static_cast<double>(p.input.scale);
    for (std::uint32_t k = 0; k < NUM_OF_HID_NODES; k++) {
        float &scale = p.hidden_weight_scales[k];
        const std::int32_t level_sum =
            quantize_draws(tenth, &syn0[k * NUM_OF_FEATURES], NUM_OF_FEATURES, scale);
        // No bias of its own: the sum starts at what the input zero point adds.
        p.hidden_biases[k] = int8_sum{-p.input.zero_point * level_sum};
        p.hidden_requantization[k] = quantize_multiplier(input_scale * static_cast<double>(scale) /
                                                         static_cast<double>(p.hidden_table_scale));
    }

    const std::int32_t level_sum =
        quantize_draws(tenth, syn1, NUM_OF_HID_NODES, p.output_weight_scale);
    p.output_bias = int8_sum{-table_output.zero_point * level_sum};
    const double output_sum_scale =
        static_cast<double>(table_output.scale) * static_cast<double>(p.output_weight_scale);
    p.output_requantization =
        quantize_multiplier(output_sum_scale / static_cast<double>(p.output_table_scale));
    p.output_sum_scale = static_cast<float>(output_sum_scale);
}

} // namespace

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
    // Drawn as the double build draws them (syn1 repeats the first draws of
    // syn0); the set-up turns the draws into levels.
    weights_random_initialization(NUM_OF_HID_NODES, NUM_OF_FEATURES, syn0);
    weights_random_initialization_1d(syn1, NUM_OF_HID_NODES);
    set_up_int8_scheme();

    // The first example is column 0; its target first, as it is a float.
    train_y_eg1 = train_y[0 * NUM_OF_EXAMPLES + 0];
    for (std::uint32_t feature = 0; feature < NUM_OF_FEATURES; feature++) {
        quantize_input(&train_x[feature * NUM_OF_EXAMPLES + 0], int8_parameters.input,
                       &train_x_eg1[feature], 1);
    }

    // Integers only, from here to the output level. Each layer's sums start
    // at its folded biases; the activations are table indices first.
    for (std::uint32_t node = 0; node < NUM_OF_HID_NODES; node++) {
        z1_eg1[node] = int8_parameters.hidden_biases[node];
    }
    multiple_inputs_multiple_outputs_nn(train_x_eg1, NUM_OF_FEATURES, z1_eg1, NUM_OF_HID_NODES,
                                        syn0);
    requantize(z1_eg1, int8_parameters.hidden_requantization, a1_eg1, NUM_OF_HID_NODES);
    table_sigmoid(a1_eg1, int8_parameters.hidden_table, a1_eg1, NUM_OF_HID_NODES);
    z2_eg1 = int8_parameters.output_bias;
    multiple_inputs_multiple_outputs_nn(a1_eg1, NUM_OF_HID_NODES, &z2_eg1, NUM_OF_OUT_NODES, syn1);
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
