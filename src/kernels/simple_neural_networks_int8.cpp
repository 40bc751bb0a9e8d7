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

/// Adds groups widened groups x times the four rows from a (l bytes apart)
/// onto out[0..3], a group a pass; returns a past the groups. Each row has a
/// pointer of its own (with the five rows of one base and two offsets GCC
/// runs out of registers), and the loop is a function of its own so that
/// GCC keeps the sums and the pointers in registers (inside the loop over
/// blocks it spills the pointers at every group).
__attribute__((noinline)) const std::int8_t *four_rows(int8_sum *out, const std::uint64_t *x,
                                                       std::uint32_t groups, const std::int8_t *a,
                                                       std::uint32_t l)
{
    std::int32_t s0 = out[0].value;
    std::int32_t s1 = out[1].value;
    std::int32_t s2 = out[2].value;
    std::int32_t s3 = out[3].value;
    const std::int8_t *b = a + l;
    const std::int8_t *c = b + l;
    const std::int8_t *d = c + l;
    for (const std::uint64_t *end = x + groups; x != end; x++) {
        s0 = add_group(s0, word_at(a), *x);
        a += 4;
        s1 = add_group(s1, word_at(b), *x);
        b += 4;
        s2 = add_group(s2, word_at(c), *x);
        c += 4;
        s3 = add_group(s3, word_at(d), *x);
        d += 4;
    }
    out[0].value = s0;
    out[1].value = s1;
    out[2].value = s2;
    out[3].value = s3;
    return a;
}

/// Blocks of four rows from row (l bytes apart) times a whole chunk's
/// widened groups x, added onto out four sums at a time: the 16 groups in
/// one straight run, so that no register goes to a loop over them.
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
        const std::int8_t *tail_x = x + 4 * groups;
        const std::uint32_t tail = len % 4;

        const std::uint32_t blocks = OUTPUT_LEN / block_rows;
        if (whole) {
            four_row_blocks_of_chunk(output_vector, blocks, pairs, weights_matrix + start,
                                     INPUT_LEN);
        } else {
            int8_sum *out = output_vector;
            const std::int8_t *row = weights_matrix + start;
            for (std::uint32_t k = 0; k < blocks; k++) {
                const std::int8_t *rest = four_rows(out, pairs, groups, row, INPUT_LEN);
                for (std::uint32_t r = 0; r < block_rows && tail != 0; r++) {
                    kernel_templates::add_products(out[r], tail_x, rest, tail);
                    rest += INPUT_LEN;
                }
                out += block_rows;
                row += block_rows * INPUT_LEN;
            }
        }
        const std::int8_t *row = weights_matrix + start + blocks * block_rows * INPUT_LEN;
        for (std::uint32_t k = blocks * block_rows; k < OUTPUT_LEN; k++) {
            const std::int8_t *rest = one_row(output_vector + k, pairs, groups, row);
            kernel_templates::add_products(output_vector[k], tail_x, rest, tail);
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

void multiple_inputs_multiple_outputs_nn(narrow_rows /*form*/, const std::int8_t *input_vector,
                                         std::uint32_t INPUT_LEN, int8_sum *output_vector,
                                         std::uint32_t OUTPUT_LEN,
                                         const std::int8_t *weights_matrix)
{
    kernel_templates::plain_matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector,
                                                         OUTPUT_LEN, weights_matrix);
}

void multiple_inputs_multiple_outputs_nn(any_rows /*form*/, const std::int8_t *input_vector,
                                         std::uint32_t INPUT_LEN, int8_sum *output_vector,
                                         std::uint32_t OUTPUT_LEN,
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

void levels_of_draws(std::int8_t *weights, std::uint32_t ROWS, std::uint32_t COLS,
                     const std::int8_t *level_of_draw)
{
    const std::int8_t *levels = level_of_draw;
    std::int8_t *weight = weights;
    for (std::uint32_t r = 0; r < ROWS; r++) {
        for (std::uint32_t c = 0; c < COLS; c++) {
            *weight = levels[static_cast<std::uint8_t>(*weight)];
            weight++;
        }
        levels += draws_per_weight;
    }
}
