// The kernels of the int8 build: int8 levels in, exact int32 sums out, each
// held in an int8_sum.
//
// The layer product uses the Cortex-M4's dual 16-bit multiply-accumulate
// (SMLAD): ACLE widens the inputs, and a group of four inputs through four
// rows is hand-allocated asm. The input vector is widened to int16 pairs once per
// chunk of inputs; each weight word is split into its even and odd bytes by
// SXTB16, so the inputs are paired to match: (x0, x2) and (x1, x3) for inputs
// x0..x3. Four nodes share each load of the inputs. A width that is not a
// whole number of groups of four ends in one more group, its inputs past the
// end zeros (the word that ends at the last input, shifted down): each row's
// word there reaches into the next row, whose bytes meet those zeros, and
// the matrix's last row takes the word that ends at its last byte, shifted
// down the same way, so no byte outside the matrix is read and every input
// goes through SMLAD. The sums are exact
// integers, so their order does not matter and the plain loop of
// kernel_templates.h gives the same result.
//
// The host builds the same arrangement with the three instructions written
// out in C++ (below), so that its tests run the tuned loops at every width;
// the emulator's layer_product_probe holds the asm to the plain loops.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel_templates.h"
#include "quantization.h"
#include "simple_neural_networks.h"

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
#include <arm_acle.h>
#endif

namespace {

// rand() % 10 is 0 to 9: the weight in tenths, as its own level.
constexpr auto random_level = [](int draw) {
    return static_cast<std::int8_t>(draw % 10);
};

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)

/// Bytes 0 and 2 of w, each sign-extended to a halfword (SXTB16).
inline std::int32_t even_bytes(std::int32_t w)
{
    return __sxtb16(w);
}

/// Bytes 1 and 3 of w, each sign-extended to a halfword. ACLE has SXTB16
/// but not its rotated form, and a separate ROR would cost a cycle a word.
inline std::int32_t odd_bytes(std::int32_t w)
{
    std::int32_t odd;
    __asm__("sxtb16 %0, %1, ror #8" : "=r"(odd) : "r"(w));
    return odd;
}

/// sum plus the products of the low halfwords and of the high ones (SMLAD).
inline std::int32_t dual_multiply_add(std::int32_t a, std::int32_t b, std::int32_t sum)
{
    return __smlad(a, b, sum);
}

#else

/// The host's SXTB16: bytes `first` and `first` + 2 of w, each
/// sign-extended to a halfword.
inline std::int32_t bytes_as_halfwords(std::int32_t w, unsigned first)
{
    const auto u = static_cast<std::uint32_t>(w);
    const auto low = static_cast<std::int8_t>(static_cast<std::uint8_t>(u >> (8 * first)));
    const auto high = static_cast<std::int8_t>(static_cast<std::uint8_t>(u >> (8 * first + 16)));
    return static_cast<std::int32_t>(static_cast<std::uint16_t>(low) |
                                     static_cast<std::uint32_t>(static_cast<std::uint16_t>(high))
                                         << 16);
}

inline std::int32_t even_bytes(std::int32_t w)
{
    return bytes_as_halfwords(w, 0);
}

inline std::int32_t odd_bytes(std::int32_t w)
{
    return bytes_as_halfwords(w, 1);
}

/// The host's SMLAD: two signed halfword products added onto sum, modulo
/// 2^32 as the core adds.
inline std::int32_t dual_multiply_add(std::int32_t a, std::int32_t b, std::int32_t sum)
{
    const auto half = [](std::int32_t v, unsigned which) {
        return static_cast<std::int32_t>(
            static_cast<std::int16_t>(static_cast<std::uint32_t>(v) >> (16 * which)));
    };
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) +
                                     static_cast<std::uint32_t>(half(a, 0) * half(b, 0)) +
                                     static_cast<std::uint32_t>(half(a, 1) * half(b, 1)));
}

#endif

/// Inputs widened at a time: 64 of them (and a last partial group) take
/// 136 bytes of stack.
constexpr std::uint32_t chunk = 64;

/// Nodes that share each load of the widened inputs.
constexpr std::uint32_t block_rows = 4;

/// The four bytes at p as one word: rows start at any byte, and the core's
/// LDR takes an unaligned address.
inline std::int32_t word_at(const std::int8_t *p)
{
    std::int32_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/// The last `tail` (1 to 3) bytes before end as the low bytes of a word,
/// zeros above them: the word that ends at end, shifted down. At least four
/// bytes of the same row or vector lie before end.
inline std::int32_t tail_word(const std::int8_t *end, std::uint32_t tail)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word_at(end - 4)) >>
                                     (8 * (4 - tail)));
}

/// Row k of rows l bytes long.
inline const std::int8_t *row_at(const std::int8_t *rows, std::uint32_t k, std::uint32_t l)
{
    return rows + static_cast<std::size_t>(k) * l;
}

/// A group of four inputs x0..x3 widened: (x0, x2) in the low word, (x1, x3)
/// in the high one, so that one LDRD fetches both.
std::uint64_t widened(std::int32_t x)
{
    return static_cast<std::uint32_t>(even_bytes(x)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(odd_bytes(x))) << 32;
}

/// sum plus the four products of a weight word and a widened group.
inline std::int32_t add_group(std::int32_t sum, std::int32_t w, std::uint64_t x)
{
    sum = dual_multiply_add(even_bytes(w), static_cast<std::int32_t>(x), sum);
    return dual_multiply_add(odd_bytes(w), static_cast<std::int32_t>(x >> 32), sum);
}

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
// One group of four inputs through four rows, by hand: the group's LDRD,
// then each row's word (post-incremented), its two halves and two SMLADs.
// GCC (-Os) keeps the loop's end on the stack and reloads it every group,
// and in the unrolled chunk spills the sums: 26 and more instructions a
// group of 16 MACs where this takes 21.
#define NN_ROW(P, S)                                                                               \
    "ldr %[w], [%[" P "]], #4\n\t"                                                                 \
    "sxtb16 %[half], %[w]\n\t"                                                                     \
    "smlad %[" S "], %[half], %[xe], %[" S "]\n\t"                                                 \
    "sxtb16 %[w], %[w], ror #8\n\t"                                                                \
    "smlad %[" S "], %[w], %[xo], %[" S "]\n\t"
#define NN_FOUR_ROW_GROUP                                                                          \
    "ldrd %[xe], %[xo], [%[x]], #8\n\t" NN_ROW("a", "s0") NN_ROW("b", "s1") NN_ROW("c", "s2")      \
        NN_ROW("d", "s3")
#endif

/// out[0..3] = from[0..3] plus `groups` widened groups x times the four rows
/// from a (l bytes apart), a group a pass. Each row has a pointer of its own
/// (with the five rows of one base and two offsets GCC runs out of
/// registers), and the loop is a function of its own so that its sums and
/// pointers stay in registers.
__attribute__((noinline)) void four_rows(const int8_sum *from, int8_sum *out,
                                         const std::uint64_t *x, std::uint32_t groups,
                                         const std::int8_t *a, std::uint32_t l)
{
    std::int32_t s0 = from[0].value;
    std::int32_t s1 = from[1].value;
    std::int32_t s2 = from[2].value;
    std::int32_t s3 = from[3].value;
    const std::int8_t *b = a + l;
    const std::int8_t *c = b + l;
    const std::int8_t *d = c + l;
    const std::uint64_t *end = x + groups;
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    // 23 instructions a group: NN_FOUR_ROW_GROUP and the loop's compare
    // and branch.
    if (x != end) {
        std::int32_t x_even;
        std::int32_t x_odd;
        std::int32_t w;
        std::int32_t half;
        __asm__("1:\n\t" NN_FOUR_ROW_GROUP "cmp %[x], %[end]\n\t"
                "bne 1b"
                : [x] "+r"(x), [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [s0] "+r"(s0),
                  [s1] "+r"(s1), [s2] "+r"(s2), [s3] "+r"(s3), [xe] "=&r"(x_even),
                  [xo] "=&r"(x_odd), [w] "=&r"(w), [half] "=&r"(half)
                : [end] "r"(end)
                : "cc", "memory");
    }
#else
    for (; x != end; x++) {
        s0 = add_group(s0, word_at(a), *x);
        a += 4;
        s1 = add_group(s1, word_at(b), *x);
        b += 4;
        s2 = add_group(s2, word_at(c), *x);
        c += 4;
        s3 = add_group(s3, word_at(d), *x);
        d += 4;
    }
#endif
    out[0].value = s0;
    out[1].value = s1;
    out[2].value = s2;
    out[3].value = s3;
}

/// Blocks of four rows from row (l bytes apart) times a whole chunk's
/// widened groups x, from[k] plus each row's products into out[k], four
/// sums at a time: the 16 groups in one straight run, so that no register
/// goes to a loop over them. blocks is at least 1.
__attribute__((noinline)) void four_row_blocks_of_chunk(const int8_sum *from, int8_sum *out,
                                                        std::uint32_t blocks,
                                                        const std::uint64_t *x,
                                                        const std::int8_t *row, std::uint32_t l)
{
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    static_assert(chunk / 4 == 16, "the asm runs a chunk's 16 groups");
    // The run takes 13 registers; the blocks' own state waits in memory,
    // read and written once a block. The next block's first row is the
    // last row's pointer, 64 bytes on, back 64 and on by l.
    // The asm reads and writes every member, at its offset.
    struct {
        const int8_sum *from; // cppcheck-suppress unusedStructMember
        int8_sum *out;        // cppcheck-suppress unusedStructMember
        std::uint32_t blocks;
        std::uint32_t l;
    } state{from, out, blocks, l};
    auto *at = &state;
    const std::int8_t *a = row;
    const std::int8_t *b;
    const std::int8_t *c;
    const std::int8_t *d;
    std::int32_t s0;
    std::int32_t s1;
    std::int32_t s2;
    std::int32_t s3;
    std::int32_t x_even;
    std::int32_t x_odd;
    std::int32_t w;
    std::int32_t half;
    __asm__ volatile("1:\n\t"
                     "ldr %[w], [%[at], #12]\n\t"
                     "ldr %[half], [%[at]]\n\t"
                     "ldrd %[s0], %[s1], [%[half]]\n\t"
                     "ldrd %[s2], %[s3], [%[half], #8]\n\t"
                     "adds %[half], #16\n\t"
                     "str %[half], [%[at]]\n\t"
                     "add %[b], %[a], %[w]\n\t"
                     "add %[c], %[b], %[w]\n\t"
                     "add %[d], %[c], %[w]\n\t"
                     ".rept 16\n\t" NN_FOUR_ROW_GROUP ".endr\n\t"
                     "ldr %[half], [%[at], #4]\n\t"
                     "strd %[s0], %[s1], [%[half]]\n\t"
                     "strd %[s2], %[s3], [%[half], #8]\n\t"
                     "adds %[half], #16\n\t"
                     "str %[half], [%[at], #4]\n\t"
                     "subs %[x], #128\n\t"
                     "ldr %[w], [%[at], #12]\n\t"
                     "subs %[a], %[d], #64\n\t"
                     "add %[a], %[a], %[w]\n\t"
                     "ldr %[half], [%[at], #8]\n\t"
                     "subs %[half], #1\n\t"
                     "str %[half], [%[at], #8]\n\t"
                     "bne 1b"
                     : [x] "+r"(x), [a] "+r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d),
                       [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3),
                       [xe] "=&r"(x_even), [xo] "=&r"(x_odd), [w] "=&r"(w), [half] "=&r"(half)
                     : [at] "r"(at)
                     : "cc", "memory");
#else
    for (; blocks != 0; blocks--) {
        std::int32_t s0 = from[0].value;
        std::int32_t s1 = from[1].value;
        std::int32_t s2 = from[2].value;
        std::int32_t s3 = from[3].value;
        const std::int8_t *a = row;
        const std::int8_t *b = a + l;
        const std::int8_t *c = b + l;
        const std::int8_t *d = c + l;
#pragma GCC unroll 16
        for (std::size_t k = 0; k < chunk / 4; k++) {
            s0 = add_group(s0, word_at(a + 4 * k), x[k]);
            s1 = add_group(s1, word_at(b + 4 * k), x[k]);
            s2 = add_group(s2, word_at(c + 4 * k), x[k]);
            s3 = add_group(s3, word_at(d + 4 * k), x[k]);
        }
        out[0].value = s0;
        out[1].value = s1;
        out[2].value = s2;
        out[3].value = s3;
        from += block_rows;
        out += block_rows;
        row += static_cast<std::size_t>(block_rows) * l;
    }
#endif
}

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
#undef NN_FOUR_ROW_GROUP
#undef NN_ROW
#endif

/// The same for one row, for the rows that four leave over.
void one_row(const int8_sum *from, int8_sum *out, const std::uint64_t *x, std::uint32_t groups,
             const std::int8_t *a)
{
    std::int32_t s = from->value;
    for (std::uint32_t n = groups; n != 0; n--) {
        s = add_group(s, word_at(a), *x++);
        a += 4;
    }
    out->value = s;
}

/// sum plus the partial group widened in x, by the `tail` weights that end
/// at row_end: for the matrix's last row, where the word after its last
/// group would reach past the matrix.
void add_tail(int8_sum &sum, const std::int8_t *row_end, std::uint32_t tail, std::uint64_t x)
{
    sum.value = add_group(sum.value, tail_word(row_end, tail), x);
}

} // namespace

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  const int8_sum *start, int8_sum *output_vector,
                                  std::uint32_t OUTPUT_LEN, const std::int8_t *weights_matrix)
{
    if (INPUT_LEN < 4) {
        // Under one group: no row holds the word its last input ends.
        for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
            int8_sum sum = start[k];
            kernel_templates::add_products(sum, input_vector, row_at(weights_matrix, k, INPUT_LEN),
                                           INPUT_LEN);
            output_vector[k] = sum;
        }
        return;
    }
    std::uint64_t pairs[chunk / 4 + 1];
    const std::uint32_t blocks = OUTPUT_LEN / block_rows;
    // The first chunk adds onto the start values, every later one onto the
    // sums so far.
    const int8_sum *from = start;
    for (std::uint32_t first = 0; first < INPUT_LEN; first += chunk) {
        const bool whole = INPUT_LEN - first >= chunk;
        const std::uint32_t len = whole ? chunk : INPUT_LEN - first;
        const std::uint32_t groups = len / 4;
        const std::uint32_t tail = len % 4;
        const std::int8_t *x = input_vector + first;
        for (std::uint32_t g = 0; g < groups; g++) {
            pairs[g] = widened(word_at(x + static_cast<std::size_t>(g) * 4));
        }
        // A partial group is one more group, its inputs past the end zeros:
        // each row's word after its last group takes the next row's first
        // bytes, whose products with those zeros are 0. The matrix's last
        // row has no next row: it takes the word that ends its row.
        const std::uint32_t padded = groups + (tail != 0 ? 1 : 0);
        if (tail != 0) {
            pairs[groups] = widened(tail_word(x + len, tail));
        }
        const std::int8_t *row = weights_matrix + first;
        if (whole) {
            if (blocks != 0) {
                four_row_blocks_of_chunk(from, output_vector, blocks, pairs, row, INPUT_LEN);
            }
        } else {
            for (std::uint32_t k = 0; k < blocks * block_rows; k += block_rows) {
                const bool last = tail != 0 && k + block_rows == OUTPUT_LEN;
                four_rows(from + k, output_vector + k, pairs, last ? groups : padded,
                          row_at(row, k, INPUT_LEN), INPUT_LEN);
                for (std::uint32_t r = 0; last && r < block_rows; r++) {
                    add_tail(output_vector[k + r], row_at(row, k + r, INPUT_LEN) + len, tail,
                             pairs[groups]);
                }
            }
        }
        for (std::uint32_t k = blocks * block_rows; k < OUTPUT_LEN; k++) {
            const bool last = tail != 0 && k + 1 == OUTPUT_LEN;
            one_row(from + k, output_vector + k, pairs, last ? groups : padded,
                    row_at(row, k, INPUT_LEN));
            if (last) {
                add_tail(output_vector[k], row_at(row, k, INPUT_LEN) + len, tail, pairs[groups]);
            }
        }
        from = output_vector;
    }
}

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    matrix_vector_multiplication(input_vector, INPUT_LEN, output_vector, output_vector, OUTPUT_LEN,
                                 weights_matrix);
}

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
