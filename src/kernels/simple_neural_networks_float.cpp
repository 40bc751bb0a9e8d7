// The kernels in single precision, which the Cortex-M4F's FPU runs in
// hardware. Each product is rounded before it is added and the sums run in
// index order, as in double: the layer product multiplies with VMUL.F32 and
// adds with VADD.F32, which round the same way as the unfused VMLA.F32.
#include <cmath>
#include <cstdlib>

#include "exponential.h"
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

/// out[0..7] = from[0..7] plus INPUT_LEN inputs x times the eight rows from w
/// (INPUT_LEN apart): each product rounded, then added onto its row's
/// running sum in index order, the sum the first operand as VMLA.F32 and
/// the plain loop take it (the sign of a NaN follows the operands' order).
/// from may be out. Not inlined: its asm needs twelve core registers.
///
/// Blocks of eight inputs go two rows at a time: both rows' products first,
/// then their two chains of additions interleaved, so that no VADD waits on
/// the one just before it (an FPU result is ready a cycle after issue).
/// The inputs after the blocks go two at a time through all eight rows,
/// whose eight chains are independent (each row's two additions apart by
/// seven others), and a last odd one alone.
__attribute__((noinline)) void eight_rows(const float *from, float *out, const float *x,
                                          const float *w, std::uint32_t INPUT_LEN)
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
    std::uint32_t left = INPUT_LEN;
#define NN_TWO_ROWS(P, Q, SP, SQ)                                                                  \
    "vldmia %[" P "]!, {s8-s15}\n\t"                                                               \
    "vldmia %[" Q "]!, {s24-s31}\n\t"                                                              \
    "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"                                               \
    "vmul.f32 s10, s2, s10\n\tvmul.f32 s11, s3, s11\n\t"                                           \
    "vmul.f32 s12, s4, s12\n\tvmul.f32 s13, s5, s13\n\t"                                           \
    "vmul.f32 s14, s6, s14\n\tvmul.f32 s15, s7, s15\n\t"                                           \
    "vmul.f32 s24, s0, s24\n\tvmul.f32 s25, s1, s25\n\t"                                           \
    "vmul.f32 s26, s2, s26\n\tvmul.f32 s27, s3, s27\n\t"                                           \
    "vmul.f32 s28, s4, s28\n\tvmul.f32 s29, s5, s29\n\t"                                           \
    "vmul.f32 s30, s6, s30\n\tvmul.f32 s31, s7, s31\n\t"                                           \
    "vadd.f32 " SP ", " SP ", s8\n\tvadd.f32 " SQ ", " SQ ", s24\n\t"                              \
    "vadd.f32 " SP ", " SP ", s9\n\tvadd.f32 " SQ ", " SQ ", s25\n\t"                              \
    "vadd.f32 " SP ", " SP ", s10\n\tvadd.f32 " SQ ", " SQ ", s26\n\t"                             \
    "vadd.f32 " SP ", " SP ", s11\n\tvadd.f32 " SQ ", " SQ ", s27\n\t"                             \
    "vadd.f32 " SP ", " SP ", s12\n\tvadd.f32 " SQ ", " SQ ", s28\n\t"                             \
    "vadd.f32 " SP ", " SP ", s13\n\tvadd.f32 " SQ ", " SQ ", s29\n\t"                             \
    "vadd.f32 " SP ", " SP ", s14\n\tvadd.f32 " SQ ", " SQ ", s30\n\t"                             \
    "vadd.f32 " SP ", " SP ", s15\n\tvadd.f32 " SQ ", " SQ ", s31\n\t"
    __asm__ volatile(
        "vldmia %[from], {s16-s23}\n\t"
        "cmp %[left], #8\n\t"
        "blo 2f\n"
        "1:\n\t"
        "vldmia %[x]!, {s0-s7}\n\t" NN_TWO_ROWS("a", "b", "s16", "s17")
            NN_TWO_ROWS("c", "d", "s18", "s19") NN_TWO_ROWS("e", "f", "s20", "s21") NN_TWO_ROWS(
                "g", "h", "s22", "s23") "sub %[left], %[left], #8\n\t"
                                        "cmp %[left], #8\n\t"
                                        "bhs 1b\n"
                                        "2:\n\t"
                                        "cmp %[left], #2\n\t"
                                        "blo 3f\n"
                                        "5:\n\t"
                                        "vldmia %[x]!, {s0-s1}\n\t"
                                        "vldmia %[a]!, {s8-s9}\n\tvldmia %[b]!, {s10-s11}\n\t"
                                        "vldmia %[c]!, {s12-s13}\n\tvldmia %[d]!, {s14-s15}\n\t"
                                        "vldmia %[e]!, {s24-s25}\n\tvldmia %[f]!, {s26-s27}\n\t"
                                        "vldmia %[g]!, {s28-s29}\n\tvldmia %[h]!, {s30-s31}\n\t"
                                        "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s1, s9\n\t"
                                        "vmul.f32 s10, s0, s10\n\tvmul.f32 s11, s1, s11\n\t"
                                        "vmul.f32 s12, s0, s12\n\tvmul.f32 s13, s1, s13\n\t"
                                        "vmul.f32 s14, s0, s14\n\tvmul.f32 s15, s1, s15\n\t"
                                        "vmul.f32 s24, s0, s24\n\tvmul.f32 s25, s1, s25\n\t"
                                        "vmul.f32 s26, s0, s26\n\tvmul.f32 s27, s1, s27\n\t"
                                        "vmul.f32 s28, s0, s28\n\tvmul.f32 s29, s1, s29\n\t"
                                        "vmul.f32 s30, s0, s30\n\tvmul.f32 s31, s1, s31\n\t"
                                        "vadd.f32 s16, s16, s8\n\tvadd.f32 s17, s17, s10\n\t"
                                        "vadd.f32 s18, s18, s12\n\tvadd.f32 s19, s19, s14\n\t"
                                        "vadd.f32 s20, s20, s24\n\tvadd.f32 s21, s21, s26\n\t"
                                        "vadd.f32 s22, s22, s28\n\tvadd.f32 s23, s23, s30\n\t"
                                        "vadd.f32 s16, s16, s9\n\tvadd.f32 s17, s17, s11\n\t"
                                        "vadd.f32 s18, s18, s13\n\tvadd.f32 s19, s19, s15\n\t"
                                        "vadd.f32 s20, s20, s25\n\tvadd.f32 s21, s21, s27\n\t"
                                        "vadd.f32 s22, s22, s29\n\tvadd.f32 s23, s23, s31\n\t"
                                        "sub %[left], %[left], #2\n\t"
                                        "cmp %[left], #2\n\t"
                                        "bhs 5b\n"
                                        "3:\n\t"
                                        "cmp %[left], #0\n\t"
                                        "beq 4f\n\t"
                                        "vldmia %[x]!, {s0}\n\t"
                                        "vldmia %[a]!, {s8}\n\tvldmia %[b]!, {s9}\n\t"
                                        "vldmia %[c]!, {s10}\n\tvldmia %[d]!, {s11}\n\t"
                                        "vldmia %[e]!, {s12}\n\tvldmia %[f]!, {s13}\n\t"
                                        "vldmia %[g]!, {s14}\n\tvldmia %[h]!, {s15}\n\t"
                                        "vmul.f32 s8, s0, s8\n\tvmul.f32 s9, s0, s9\n\t"
                                        "vmul.f32 s10, s0, s10\n\tvmul.f32 s11, s0, s11\n\t"
                                        "vmul.f32 s12, s0, s12\n\tvmul.f32 s13, s0, s13\n\t"
                                        "vmul.f32 s14, s0, s14\n\tvmul.f32 s15, s0, s15\n\t"
                                        "vadd.f32 s16, s16, s8\n\tvadd.f32 s17, s17, s9\n\t"
                                        "vadd.f32 s18, s18, s10\n\tvadd.f32 s19, s19, s11\n\t"
                                        "vadd.f32 s20, s20, s12\n\tvadd.f32 s21, s21, s13\n\t"
                                        "vadd.f32 s22, s22, s14\n\tvadd.f32 s23, s23, s15\n"
                                        "4:\n\t"
                                        "vstmia %[out], {s16-s23}"
        : [x] "+r"(x), [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),
          [g] "+r"(g), [h] "+r"(h), [left] "+r"(left)
        : [from] "r"(from), [out] "r"(out)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
          "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26",
          "s27", "s28", "s29", "s30", "s31", "cc", "memory");
#undef NN_TWO_ROWS
#else
    float sums[block_rows];
    const float *row = w;
    for (std::uint32_t k = 0; k < block_rows; k++) {
        sums[k] = from[k];
        kernel_templates::add_products(sums[k], x, row, INPUT_LEN);
        row += INPUT_LEN;
    }
    for (std::uint32_t k = 0; k < block_rows; k++) {
        out[k] = sums[k];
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
                                  const float *start, float *output_vector,
                                  std::uint32_t OUTPUT_LEN, const float *weights_matrix)
{
    const std::uint32_t blocks = INPUT_LEN / block;
    const std::uint32_t done = blocks * block;
    const std::uint32_t tail = INPUT_LEN - done;
    const float *w = weights_matrix;
    const float *from = start;
    float *out = output_vector;
    std::uint32_t rows = OUTPUT_LEN;
    for (; rows >= block_rows; rows -= block_rows) {
        eight_rows(from, out, input_vector, w, INPUT_LEN);
        from += block_rows;
        out += block_rows;
        w += static_cast<std::size_t>(block_rows) * INPUT_LEN;
    }
    // The nodes that eight leave over, one at a time.
    for (; rows != 0; rows--) {
        float sum = one_row(*from++, input_vector, w, blocks);
        kernel_templates::add_products(sum, input_vector + done, w + done, tail);
        *out++ = sum;
        w += INPUT_LEN;
    }
}

void matrix_vector_multiplication(const float *input_vector, std::uint32_t INPUT_LEN,
                                  float *output_vector, std::uint32_t OUTPUT_LEN,
                                  const float *weights_matrix)
{
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, output_vector, OUTPUT_LEN,
                                 weights_matrix);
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

namespace {

/// The logistic function, inline in the vector's loop (a call a node costs
/// seven instructions), on the project's own e^x (exponential.h).
[[gnu::always_inline]] inline float logistic(float x)
{
    return 1.0f / (exponential(-x) + 1.0f);
}

} // namespace

float sigmoid(float x)
{
    return logistic(x);
}

void vector_sigmoid(const float *input_vector, float *output_vector, std::uint32_t LEN)
{
    kernel_templates::vector_sigmoid(input_vector, output_vector, LEN, [](float x) {
        return logistic(x);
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
