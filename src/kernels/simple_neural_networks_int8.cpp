// The kernels of the int8 build: int8 levels in, exact int32 sums out, each
// held in an int8_sum.
//
// The layer product uses the Cortex-M4's dual 16-bit multiply-accumulate
// (SMLAD) through ACLE. The input vector is widened to int16 pairs once per
// chunk of inputs; each weight word is split into its even and odd bytes by
// SXTB16, so the inputs are paired to match: (x0, x2) and (x1, x3) for inputs
// x0..x3. Four nodes share each load of the inputs. The sums are exact
// integers, so their order does not matter and the plain loop of
// kernel_templates.h, which the host runs, gives the same result.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernel_templates.h"
#include "quantization.h"
#include "simple_neural_networks.h"

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
#define NN_INT8_SIMD 1
#include <arm_acle.h>
#else
#define NN_INT8_SIMD 0
#endif

namespace {

// rand() % 10 is 0 to 9: the weight in tenths, as its own level.
constexpr auto random_level = [](int draw) {
    return static_cast<std::int8_t>(draw % 10);
};

#if NN_INT8_SIMD

/// Inputs widened at a time: 64 of them take 128 bytes of stack.
constexpr std::uint32_t chunk = 64;

/// Nodes that share each load of the widened inputs.
constexpr std::uint32_t block_rows = 4;

/// Groups of four inputs per pass of the loop over four rows.
constexpr std::uint32_t unroll = 8;

/// Bytes 1 and 3 of w, each sign-extended to a halfword. ACLE has SXTB16
/// but not its rotated form, and a separate ROR would cost a cycle a word.
inline std::int32_t odd_bytes(std::int32_t w)
{
    std::int32_t odd;
    __asm__("sxtb16 %0, %1, ror #8" : "=r"(odd) : "r"(w));
    return odd;
}

/// The four bytes at p as one word: rows start at any byte, and the core's
/// LDR takes an unaligned address.
inline std::int32_t word_at(const std::int8_t *p)
{
    std::int32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/// A group of four inputs x0..x3 widened: (x0, x2) in the low word, (x1, x3)
/// in the high one, so that one LDRD fetches both.
std::uint64_t widened(std::int32_t x)
{
    return static_cast<std::uint32_t>(__sxtb16(x)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(odd_bytes(x))) << 32;
}

/// sum plus the four products of a weight word and a widened group.
inline std::int32_t add_group(std::int32_t sum, std::int32_t w, std::uint64_t x)
{
    sum = __smlad(__sxtb16(w), static_cast<std::int32_t>(x), sum);
    return __smlad(odd_bytes(w), static_cast<std::int32_t>(x >> 32), sum);
}

/// The inputs of one chunk: its widened groups of four, and the inputs
/// after the last group.
struct chunk_inputs {
    const std::uint64_t *groups;
    std::uint32_t group_count;
    const std::int8_t *tail;
    std::uint32_t tail_count;
};

/// Adds the chunk's inputs times blocks of four rows from row (rows l bytes
/// apart) onto out, four sums at a time. Each row of a block has a pointer
/// of its own: GCC folds a step of the unrolled loop into their immediate
/// offsets and keeps the four sums, the pointers and the inputs in
/// registers; with the five rows of one base and two offsets it runs out of
/// them and spills a register a group. Not inlined: in the caller's body the
/// loop loses registers to the caller's values.
__attribute__((noinline, optimize("no-ivopts"))) void
four_row_blocks(int8_sum *out, std::uint32_t blocks, const chunk_inputs &in, const std::int8_t *row,
                std::uint32_t l)
{
    for (; blocks != 0; blocks--) {
        std::int32_t s0 = out[0].value;
        std::int32_t s1 = out[1].value;
        std::int32_t s2 = out[2].value;
        std::int32_t s3 = out[3].value;
        const std::uint64_t *x = in.groups;
        const std::int8_t *a = row;
        const std::int8_t *b = a + l;
        const std::int8_t *c = b + l;
        const std::int8_t *d = c + l;
        const auto group = [&](std::uint64_t g, std::uint32_t at) __attribute__((always_inline))
        {
            s0 = add_group(s0, word_at(a + at), g);
            s1 = add_group(s1, word_at(b + at), g);
            s2 = add_group(s2, word_at(c + at), g);
            s3 = add_group(s3, word_at(d + at), g);
        };
        const auto step = [&](std::uint32_t n) __attribute__((always_inline))
        {
            a += 4 * n;
            b += 4 * n;
            c += 4 * n;
            d += 4 * n;
            x += n;
        };
        for (std::uint32_t n = in.group_count / unroll; n != 0; n--) {
#pragma GCC unroll 8
            for (std::uint32_t k = 0; k < unroll; k++) {
                group(x[k], 4 * k);
            }
            step(unroll);
        }
        for (std::uint32_t n = in.group_count % unroll; n != 0; n--) {
            group(*x, 0);
            step(1);
        }
        out[0].value = s0;
        out[1].value = s1;
        out[2].value = s2;
        out[3].value = s3;
        if (in.tail_count != 0) {
            kernel_templates::add_products(out[0], in.tail, a, in.tail_count);
            kernel_templates::add_products(out[1], in.tail, b, in.tail_count);
            kernel_templates::add_products(out[2], in.tail, c, in.tail_count);
            kernel_templates::add_products(out[3], in.tail, d, in.tail_count);
        }
        out += block_rows;
        row += block_rows * l;
    }
}

/// four_row_blocks for a whole chunk: its 16 groups in one straight run, so
/// that no register goes to a loop over them.
__attribute__((noinline)) void four_row_blocks_of_chunk(int8_sum *out, std::uint32_t blocks,
                                                        const std::uint64_t *x,
                                                        const std::int8_t *row, std::uint32_t l)
{
    for (; blocks != 0; blocks--) {
        std::int32_t s0 = out[0].value;
        std::int32_t s1 = out[1].value;
        std::int32_t s2 = out[2].value;
        std::int32_t s3 = out[3].value;
        const std::int8_t *a = row;
        const std::int8_t *b = a + l;
        const std::int8_t *c = b + l;
        const std::int8_t *d = c + l;
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < chunk / 4; k++) {
            s0 = add_group(s0, word_at(a + 4 * k), x[k]);
            s1 = add_group(s1, word_at(b + 4 * k), x[k]);
            s2 = add_group(s2, word_at(c + 4 * k), x[k]);
            s3 = add_group(s3, word_at(d + 4 * k), x[k]);
        }
        out[0].value = s0;
        out[1].value = s1;
        out[2].value = s2;
        out[3].value = s3;
        out += block_rows;
        row += block_rows * l;
    }
}

/// The same for one row, for the rows that four leave over.
const std::int8_t *one_row(int8_sum *out, const std::uint64_t *x, std::uint32_t groups,
                           const std::int8_t *a)
{
    std::int32_t s = out->value;
    for (std::uint32_t n = groups; n != 0; n--) {
        s = add_group(s, word_at(a), *x++);
        a += 4;
    }
    out->value = s;
    return a;
}

#endif

} // namespace

#if NN_INT8_SIMD

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    std::uint64_t pairs[chunk / 4];
    for (std::uint32_t start = 0; start < INPUT_LEN; start += chunk) {
        const bool whole = INPUT_LEN - start >= chunk;
        const std::uint32_t len = whole ? chunk : INPUT_LEN - start;
        const std::uint32_t groups = len / 4;
        const std::int8_t *x = input_vector + start;
        for (std::uint32_t g = 0; g < groups; g++) {
            pairs[g] = widened(word_at(x + 4 * g));
        }
        // The inputs after the last group of four, with the plain sum.
        const chunk_inputs in{pairs, groups, x + 4 * groups, len % 4};

        const std::uint32_t blocks = OUTPUT_LEN / block_rows;
        if (whole) {
            four_row_blocks_of_chunk(output_vector, blocks, pairs, weights_matrix + start,
                                     INPUT_LEN);
        } else {
            four_row_blocks(output_vector, blocks, in, weights_matrix + start, INPUT_LEN);
        }
        const std::int8_t *row = weights_matrix + start + blocks * block_rows * INPUT_LEN;
        for (std::uint32_t k = blocks * block_rows; k < OUTPUT_LEN; k++) {
            const std::int8_t *rest = one_row(output_vector + k, pairs, groups, row);
            kernel_templates::add_products(output_vector[k], in.tail, rest, in.tail_count);
            row += INPUT_LEN;
        }
    }
}

#else

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    kernel_templates::plain_matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector,
                                                         OUTPUT_LEN, weights_matrix);
}

#endif

int8_sum weighted_sum(const std::int8_t *input, const std::int8_t *weight, std::uint32_t INPUT_LEN)
{
    int8_sum sum{0};
    kernel_templates::add_products(sum, input, weight, INPUT_LEN);
    return sum;
}

int8_sum multiple_inputs_single_output_nn(const std::int8_t *input, const std::int8_t *weight,
                                          std::uint32_t INPUT_LEN)
{
    return weighted_sum(input, weight, INPUT_LEN);
}

void multiple_inputs_multiple_outputs_nn(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                         int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                         const std::int8_t *weights_matrix)
{
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, OUTPUT_LEN,
                                 weights_matrix);
}

void weights_random_initialization(std::uint32_t HIDDEN_LEN, std::uint32_t INPUT_LEN,
                                   std::int8_t *weight_matrix)
{
    kernel_templates::random_weights(weight_matrix, HIDDEN_LEN * INPUT_LEN, random_level);
}

void weights_random_initialization_1d(std::int8_t *output_vector, std::uint32_t LEN)
{
    kernel_templates::random_weights(output_vector, LEN, random_level);
}

float sigmoid(int8_sum sum)
{
    return sigmoid(dequantize(sum));
}

void vector_sigmoid(const int8_sum *input_vector, std::int8_t *output_vector, std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        // Taking the int32 out first lets GCC step through the sums with
        // the load itself, as through an array of int32; passing the struct
        // on as it is costs an add a node.
        const std::int32_t sum = input_vector[i].value;
        output_vector[i] = quantize(sigmoid(int8_sum{sum}) * int8_scheme::activation_levels);
    }
}
