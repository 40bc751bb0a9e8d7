// The kernels in single precision, which the Cortex-M4F's FPU runs in
// hardware. Each product is rounded before it is added and the sums run in
// index order, as in double; VMLA.F32 is not fused, so it rounds the same way.
#include <cmath>
#include <cstdlib>

#include "kernel_templates.h"
#include "simple_neural_networks.h"

namespace {

constexpr auto random_tenth = [](int draw) {
    const float f_rand = static_cast<float>(draw % 10);
    return f_rand / 10.0f;
};

/// Inputs per step of the layer product's inner loop.
constexpr std::uint32_t block = 8;

/// sum plus the products x[i] * w[i] of blocks (at least one) of eight
/// inputs, each rounded and added in index order; x and w move past them.
inline float add_blocks(float sum, const float *&x, const float *&w, std::uint32_t blocks)
{
#if defined(__arm__) && defined(__ARM_FP)
    // GCC loads each operand with its own VLDR; two VLDMIAs fetch a block.
    __asm__("1:\n\t"
            "vldmia %[x]!, {s0-s7}\n\t"
            "vldmia %[w]!, {s8-s15}\n\t"
            "vmla.f32 %[sum], s0, s8\n\t"
            "vmla.f32 %[sum], s1, s9\n\t"
            "vmla.f32 %[sum], s2, s10\n\t"
            "vmla.f32 %[sum], s3, s11\n\t"
            "vmla.f32 %[sum], s4, s12\n\t"
            "vmla.f32 %[sum], s5, s13\n\t"
            "vmla.f32 %[sum], s6, s14\n\t"
            "vmla.f32 %[sum], s7, s15\n\t"
            "subs %[blocks], %[blocks], #1\n\t"
            "bne 1b"
            : [sum] "+t"(sum), [x] "+r"(x), [w] "+r"(w), [blocks] "+r"(blocks)
            :
            : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
              "s13", "s14", "s15", "cc", "memory");
#else
    for (std::uint32_t n = blocks * block; n != 0; n--) {
        const float product = *x++ * *w++;
        sum = product + sum;
    }
#endif
    return sum;
}

} // namespace

float weighted_sum(const float *input, const float *weight, std::uint32_t INPUT_LEN)
{
    return kernel_templates::weighted_sum(input, weight, INPUT_LEN);
}

float multiple_inputs_single_output_nn(const float *input, const float *weight,
                                       std::uint32_t INPUT_LEN)
{
    return weighted_sum(input, weight, INPUT_LEN);
}

void matrix_vector_multiplication(const float *input_vector, std::uint32_t INPUT_LEN,
                                  float *output_vector, std::uint32_t OUTPUT_LEN,
                                  const float *weights_matrix)
{
    const float *w = weights_matrix;
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        // The node's sum stays in a register from its start value on.
        float sum = output_vector[k];
        const float *x = input_vector;
        if (INPUT_LEN >= block) {
            sum = add_blocks(sum, x, w, INPUT_LEN / block);
        }
        for (std::uint32_t n = INPUT_LEN % block; n != 0; n--) {
            const float product = *x++ * *w++;
            sum = product + sum;
        }
        output_vector[k] = sum;
    }
}

void multiple_inputs_multiple_outputs_nn(const float *input_vector, std::uint32_t INPUT_LEN,
                                         float *output_vector, std::uint32_t OUTPUT_LEN,
                                         const float *weights_matrix)
{
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, OUTPUT_LEN,
                                 weights_matrix);
}

void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   float *weight_matrix)
{
    kernel_templates::random_weights(weight_matrix, HIDDEN_LEN * INPUT_LEN, random_tenth);
}

float sigmoid(float x)
{
    return 1.0f / (std::exp(-x) + 1.0f);
}

void vector_sigmoid(const float *input_vector, float *output_vector, std::uint32_t LEN)
{
    kernel_templates::vector_sigmoid(input_vector, output_vector, LEN, [](float x) {
        return sigmoid(x);
    });
}

void normalize_data_2d(std::uint32_t ROW, std::uint32_t COL, const float *input_matrix,
                       float *output_matrix)
{
    kernel_templates::normalize_data_2d(ROW, COL, input_matrix, output_matrix);
}

void weights_random_initialization_1d(float *output_vector, std::uint32_t LEN)
{
    kernel_templates::random_weights(output_vector, LEN, random_tenth);
}
