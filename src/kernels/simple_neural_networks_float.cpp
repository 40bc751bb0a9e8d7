// The kernels in single precision, which the Cortex-M4F's FPU runs in
// hardware. Each product is rounded before it is added and the sums run in
// index order, as in double: the layer product multiplies with VMUL.F32 and
// adds with VADD.F32, which round the same way as the unfused VMLA.F32.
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

/// Nodes that share each load of a block of inputs.
constexpr std::uint32_t block_rows = 8;

/// Adds blocks (at least one) of eight inputs x times the eight rows from w
/// (INPUT_LEN apart) onto out[0..7]: each product rounded, then added onto
/// its row's running sum in index order, the sum the first operand as
/// VMLA.F32 and the plain loop take it (the sign of a NaN follows the
/// operands' order). Not inlined: its asm needs eleven core registers.
__attribute__((noinline)) void eight_rows(float *out, const float *x, const float *w,
                                          std::uint32_t INPUT_LEN, std::uint32_t blocks)
{
#if defined(__arm__) && defined(__ARM_FP)
    // GCC loads each operand with its own VLDR: here a VLDMIA fetches eight
    // inputs for all eight rows, and one more each row's eight weights.
    const float *a = w;
    const float *b = a + INPUT_LEN;
    const float *c = b + INPUT_LEN;
    const float *d = c + INPUT_LEN;
    const float *e = d + INPUT_LEN;
    const float *f = e + INPUT_LEN;
    const float *g = f + INPUT_LEN;
    const float *h = g + INPUT_LEN;
    __asm__ volatile("vldmia %[sums], {s16-s23}\n\t"
                     "1:\n\t"
                     "vldmia %[x]!, {s0-s7}\n\t"
                     "vldmia %[a]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s16, s16, s8\n\tvadd.f32 s16, s16, s9\n\t"
                     "vadd.f32 s16, s16, s10\n\tvadd.f32 s16, s16, s11\n\t"
                     "vadd.f32 s16, s16, s12\n\tvadd.f32 s16, s16, s13\n\t"
                     "vadd.f32 s16, s16, s14\n\tvadd.f32 s16, s16, s15\n\t"
                     "vldmia %[b]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s17, s17, s8\n\tvadd.f32 s17, s17, s9\n\t"
                     "vadd.f32 s17, s17, s10\n\tvadd.f32 s17, s17, s11\n\t"
                     "vadd.f32 s17, s17, s12\n\tvadd.f32 s17, s17, s13\n\t"
                     "vadd.f32 s17, s17, s14\n\tvadd.f32 s17, s17, s15\n\t"
                     "vldmia %[c]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s18, s18, s8\n\tvadd.f32 s18, s18, s9\n\t"
                     "vadd.f32 s18, s18, s10\n\tvadd.f32 s18, s18, s11\n\t"
                     "vadd.f32 s18, s18, s12\n\tvadd.f32 s18, s18, s13\n\t"
                     "vadd.f32 s18, s18, s14\n\tvadd.f32 s18, s18, s15\n\t"
                     "vldmia %[d]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s19, s19, s8\n\tvadd.f32 s19, s19, s9\n\t"
                     "vadd.f32 s19, s19, s10\n\tvadd.f32 s19, s19, s11\n\t"
                     "vadd.f32 s19, s19, s12\n\tvadd.f32 s19, s19, s13\n\t"
                     "vadd.f32 s19, s19, s14\n\tvadd.f32 s19, s19, s15\n\t"
                     "vldmia %[e]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s20, s20, s8\n\tvadd.f32 s20, s20, s9\n\t"
                     "vadd.f32 s20, s20, s10\n\tvadd.f32 s20, s20, s11\n\t"
                     "vadd.f32 s20, s20, s12\n\tvadd.f32 s20, s20, s13\n\t"
                     "vadd.f32 s20, s20, s14\n\tvadd.f32 s20, s20, s15\n\t"
                     "vldmia %[f]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s21, s21, s8\n\tvadd.f32 s21, s21, s9\n\t"
                     "vadd.f32 s21, s21, s10\n\tvadd.f32 s21, s21, s11\n\t"
                     "vadd.f32 s21, s21, s12\n\tvadd.f32 s21, s21, s13\n\t"
                     "vadd.f32 s21, s21, s14\n\tvadd.f32 s21, s21, s15\n\t"
                     "vldmia %[g]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s22, s22, s8\n\tvadd.f32 s22, s22, s9\n\t"
                     "vadd.f32 s22, s22, s10\n\tvadd.f32 s22, s22, s11\n\t"
                     "vadd.f32 s22, s22, s12\n\tvadd.f32 s22, s22, s13\n\t"
                     "vadd.f32 s22, s22, s14\n\tvadd.f32 s22, s22, s15\n\t"
                     "vldmia %[h]!, {s8-s15}\n\t"
                     "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                     "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"
                     "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"
                     "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"
                     "vadd.f32 s23, s23, s8\n\tvadd.f32 s23, s23, s9\n\t"
                     "vadd.f32 s23, s23, s10\n\tvadd.f32 s23, s23, s11\n\t"
                     "vadd.f32 s23, s23, s12\n\tvadd.f32 s23, s23, s13\n\t"
                     "vadd.f32 s23, s23, s14\n\tvadd.f32 s23, s23, s15\n\t"
                     "subs %[blocks], %[blocks], #1\n\t"
                     "bne 1b\n\t"
                     "vstmia %[sums], {s16-s23}"
                     : [x] "+r"(x), [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e),
                       [f] "+r"(f), [g] "+r"(g), [h] "+r"(h), [blocks] "+r"(blocks)
                     : [sums] "r"(out)
                     : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11",
                       "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22",
                       "s23", "cc", "memory");
#else
    const float *row = w;
    for (std::uint32_t k = 0; k < block_rows; k++) {
        kernel_templates::add_products(out[k], x, row, blocks * block);
        row += INPUT_LEN;
    }
#endif
}

/// sum plus the products of blocks of eight inputs x and weights w, for the
/// nodes that eight leave over: in C, unrolled, so that GCC's VMLA.F32 (not
/// fused, the sum its first operand) runs with no loop step between inputs.
float one_row(float sum, const float *x, const float *w, std::uint32_t blocks)
{
    for (; blocks != 0; blocks--) {
#pragma GCC unroll 8
        for (std::uint32_t i = 0; i < block; i++) {
            const float product = x[i] * w[i];
            sum = product + sum;
        }
        x += block;
        w += block;
    }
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
    const std::uint32_t blocks = INPUT_LEN / block;
    const std::uint32_t done = blocks * block;
    const std::uint32_t tail = INPUT_LEN - done;
    const float *w = weights_matrix;
    float *out = output_vector;
    std::uint32_t rows = OUTPUT_LEN;
    for (; rows >= block_rows; rows -= block_rows) {
        if (blocks != 0) {
            eight_rows(out, input_vector, w, INPUT_LEN, blocks);
        }
        if (tail != 0) {
            const float *row = w + done;
            for (std::uint32_t k = 0; k < block_rows; k++) {
                kernel_templates::add_products(out[k], input_vector + done, row, tail);
                row += INPUT_LEN;
            }
        }
        out += block_rows;
        w += static_cast<std::size_t>(block_rows) * INPUT_LEN;
    }
    // The nodes that eight leave over, one at a time.
    for (; rows != 0; rows--) {
        float sum = one_row(*out, input_vector, w, blocks);
        kernel_templates::add_products(sum, input_vector + done, w + done, tail);
        *out++ = sum;
        w += INPUT_LEN;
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
