// The kernels of the int8 build: int8 levels in, exact int32 sums out, each
// held in an int8_sum.
//
// The layer product uses the Cortex-M4's dual 16-bit multiply-accumulate
// (SMLAD). The input vector is widened to int16 pairs once per chunk of
// inputs; each weight word is split into its even and odd bytes by SXTB16, so
// the inputs are paired to match: (x0, x2) and (x1, x3) for inputs x0..x3.
// Three nodes share each load of the inputs. The sums are exact integers, so
// their order does not matter and the host's plain loop gives the same result.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernel_templates.h"
#include "quantization.h"
#include "simple_neural_networks.h"

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
#define NN_INT8_SIMD 1
#else
#define NN_INT8_SIMD 0
#endif

namespace {

// rand() % 10 is 0 to 9: the weight in tenths, as its own level.
constexpr auto random_level = [](int draw) {
    return static_cast<std::int8_t>(draw % 10);
};

/// Plain sum, for the host and for the inputs a group of four leaves over.
std::int32_t add_products(std::int32_t sum, const std::int8_t *x, const std::int8_t *w,
                          std::uint32_t len)
{
    for (std::uint32_t i = 0; i < len; i++) {
        sum += static_cast<std::int32_t>(x[i]) * static_cast<std::int32_t>(w[i]);
    }
    return sum;
}

#if NN_INT8_SIMD

/// Inputs widened at a time: 64 of them take 128 bytes of stack.
constexpr std::uint32_t chunk = 64;

/// Two int16 halves in one word, lo in bits 0 to 15.
std::uint32_t pair(std::int8_t lo, std::int8_t hi)
{
    return static_cast<std::uint16_t>(lo) |
           static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16;
}

// One group of four inputs (xe, xo: its widened pairs) times the next four
// weights of a row: SXTB16 splits the weight word into its even and odd
// bytes, and each SMLAD adds two of the four products onto the row's sum.
#define NN_INT8_ROW(w_ptr, sum)                                                                    \
    "ldr %[w], [%[" w_ptr "]], #4\n\t"                                                             \
    "sxtb16 %[t], %[w]\n\t"                                                                        \
    "smlad %[" sum "], %[t], %[xe], %[" sum "]\n\t"                                                \
    "sxtb16 %[w], %[w], ror #8\n\t"                                                                \
    "smlad %[" sum "], %[w], %[xo], %[" sum "]\n\t"

// The same, for the row at a fixed offset from the first row's pointer.
#define NN_INT8_ROW_AT(offset, sum)                                                                \
    "ldr %[w], [%[a], %[" offset "]]\n\t"                                                          \
    "sxtb16 %[t], %[w]\n\t"                                                                        \
    "smlad %[" sum "], %[t], %[xe], %[" sum "]\n\t"                                                \
    "sxtb16 %[w], %[w], ror #8\n\t"                                                                \
    "smlad %[" sum "], %[w], %[xo], %[" sum "]\n\t"

// Three rows INPUT_LEN apart, the third's and second's weights found from the
// first's pointer, so that only it moves.
#define NN_INT8_GROUP3_AT                                                                          \
    "ldrd %[xe], %[xo], [%[x]], #8\n\t" NN_INT8_ROW_AT("l2", "sc") NN_INT8_ROW_AT("l", "sb")       \
        NN_INT8_ROW("a", "sa")

// A group for three rows: three nodes share each load of the inputs.
#define NN_INT8_GROUP3                                                                             \
    "ldrd %[xe], %[xo], [%[x]], #8\n\t" NN_INT8_ROW("a", "sa") NN_INT8_ROW("b", "sb")              \
        NN_INT8_ROW("c", "sc")

#define NN_INT8_GROUP1 "ldrd %[xe], %[xo], [%[x]], #8\n\t" NN_INT8_ROW("a", "sa")

/// Groups per pass of the unrolled loops.
constexpr std::uint32_t unroll = 8;

/// Adds the groups of four of three rows onto sa, sb and sc; a, b and c
/// move past them. The weights need no alignment: LDR takes any address.
inline void three_rows(std::int32_t &sa, std::int32_t &sb, std::int32_t &sc, const std::uint32_t *x,
                       const std::int8_t *&a, const std::int8_t *&b, const std::int8_t *&c,
                       std::uint32_t groups)
{
    std::uint32_t xe = 0;
    std::uint32_t xo = 0;
    std::uint32_t w = 0;
    std::uint32_t t = 0;
    std::uint32_t n = groups / unroll;
    if (n != 0) {
        __asm__(
            "1:\n\t" NN_INT8_GROUP3 NN_INT8_GROUP3 NN_INT8_GROUP3 NN_INT8_GROUP3 NN_INT8_GROUP3
                NN_INT8_GROUP3 NN_INT8_GROUP3 NN_INT8_GROUP3 "subs %[n], %[n], #1\n\t"
            "bne 1b"
            : [sa] "+r"(sa), [sb] "+r"(sb), [sc] "+r"(sc), [x] "+r"(x), [a] "+r"(a), [b] "+r"(b),
              [c] "+r"(c), [n] "+r"(n), [xe] "=&r"(xe), [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
            :
            : "cc", "memory");
    }
    for (n = groups % unroll; n != 0; n--) {
        __asm__(
            NN_INT8_GROUP3
            : [sa] "+r"(sa), [sb] "+r"(sb), [sc] "+r"(sc), [x] "+r"(x), [a] "+r"(a), [b] "+r"(b),
              [c] "+r"(c), [xe] "=&r"(xe), [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
            :
            : "memory");
    }
}

/// The same for one row, for the rows that three leave over.
inline void one_row(std::int32_t &sa, const std::uint32_t *x, const std::int8_t *&a,
                    std::uint32_t groups)
{
    std::uint32_t xe = 0;
    std::uint32_t xo = 0;
    std::uint32_t w = 0;
    std::uint32_t t = 0;
    std::uint32_t n = groups / unroll;
    if (n != 0) {
        __asm__("1:\n\t" NN_INT8_GROUP1 NN_INT8_GROUP1 NN_INT8_GROUP1 NN_INT8_GROUP1 NN_INT8_GROUP1
                    NN_INT8_GROUP1 NN_INT8_GROUP1 NN_INT8_GROUP1 "subs %[n], %[n], #1\n\t"
                "bne 1b"
                : [sa] "+r"(sa), [x] "+r"(x), [a] "+r"(a), [n] "+r"(n), [xe] "=&r"(xe),
                  [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
                :
                : "cc", "memory");
    }
    for (n = groups % unroll; n != 0; n--) {
        __asm__(NN_INT8_GROUP1
                : [sa] "+r"(sa), [x] "+r"(x), [a] "+r"(a), [xe] "=&r"(xe), [xo] "=&r"(xo),
                  [w] "=&r"(w), [t] "=&r"(t)
                :
                : "memory");
    }
}

/// Adds x's widened inputs, a multiple of eight groups up to x_end, times
/// rows a, a + l and a + l2 onto sa, sb and sc; a moves past the groups.
inline void three_rows_at(std::int32_t &sa, std::int32_t &sb, std::int32_t &sc,
                          const std::uint32_t *x, const std::uint32_t *x_end, const std::int8_t *&a,
                          std::uint32_t l, std::uint32_t l2)
{
    std::uint32_t xe = 0;
    std::uint32_t xo = 0;
    std::uint32_t w = 0;
    std::uint32_t t = 0;
    __asm__("1:\n\t" NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT
                NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT NN_INT8_GROUP3_AT
            "cmp %[x], %[x_end]\n\t"
            "bne 1b"
            : [sa] "+r"(sa), [sb] "+r"(sb), [sc] "+r"(sc), [x] "+r"(x), [a] "+r"(a), [xe] "=&r"(xe),
              [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
            : [x_end] "r"(x_end), [l] "r"(l), [l2] "r"(l2)
            : "cc", "memory");
}

#undef NN_INT8_GROUP1
#undef NN_INT8_GROUP3
#undef NN_INT8_GROUP3_AT
#undef NN_INT8_ROW
#undef NN_INT8_ROW_AT

#endif

} // namespace

#if NN_INT8_SIMD

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    std::uint32_t pairs[chunk / 2];
    for (std::uint32_t start = 0; start < INPUT_LEN; start += chunk) {
        const std::uint32_t len = INPUT_LEN - start < chunk ? INPUT_LEN - start : chunk;
        const std::uint32_t groups = len / 4;
        const std::int8_t *x = input_vector + start;
        for (std::uint32_t g = 0; g < groups; g++) {
            pairs[2 * g] = pair(x[4 * g], x[4 * g + 2]);
            pairs[2 * g + 1] = pair(x[4 * g + 1], x[4 * g + 3]);
        }
        // The inputs after the last group of four, with the plain sum.
        const std::int8_t *tail_x = x + 4 * groups;
        const std::uint32_t tail = len % 4;

        const std::int8_t *row = weights_matrix + start;
        int8_sum *out = output_vector;
        std::uint32_t rows = OUTPUT_LEN;
        if (tail == 0 && groups % unroll == 0 && groups != 0) {
            // The usual shape: whole unrolled passes and no inputs left over.
            const std::uint32_t *x_end = pairs + 2 * groups;
            const std::uint32_t next = 3 * INPUT_LEN - len;
            for (; rows >= 3; rows -= 3) {
                std::int32_t sa = out[0].value;
                std::int32_t sb = out[1].value;
                std::int32_t sc = out[2].value;
                three_rows_at(sa, sb, sc, pairs, x_end, row, INPUT_LEN, 2 * INPUT_LEN);
                out[0].value = sa;
                out[1].value = sb;
                out[2].value = sc;
                out += 3;
                row += next;
            }
        }
        for (; rows >= 3; rows -= 3) {
            const std::int8_t *a = row;
            const std::int8_t *b = a + INPUT_LEN;
            const std::int8_t *c = b + INPUT_LEN;
            std::int32_t sa = out[0].value;
            std::int32_t sb = out[1].value;
            std::int32_t sc = out[2].value;
            three_rows(sa, sb, sc, pairs, a, b, c, groups);
            if (tail != 0) {
                sa = add_products(sa, tail_x, a, tail);
                sb = add_products(sb, tail_x, b, tail);
                sc = add_products(sc, tail_x, c, tail);
            }
            out[0].value = sa;
            out[1].value = sb;
            out[2].value = sc;
            out += 3;
            row += 3 * INPUT_LEN;
        }
        for (; rows != 0; rows--) {
            const std::int8_t *a = row;
            std::int32_t sa = out->value;
            one_row(sa, pairs, a, groups);
            out->value = add_products(sa, tail_x, a, tail);
            out++;
            row += INPUT_LEN;
        }
    }
}

#else

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  int8_sum *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    const std::int8_t *row = weights_matrix;
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        output_vector[k].value = add_products(output_vector[k].value, input_vector, row, INPUT_LEN);
        row += INPUT_LEN;
    }
}

#endif

int8_sum weighted_sum(const std::int8_t *input, const std::int8_t *weight, std::uint32_t INPUT_LEN)
{
    return int8_sum{add_products(0, input, weight, INPUT_LEN)};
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
