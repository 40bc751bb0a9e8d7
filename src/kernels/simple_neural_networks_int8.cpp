// The kernels of the int8 build: int8 levels in, exact int32 sums out.
//
// The layer product uses the Cortex-M4's dual 16-bit multiply-accumulate
// (SMLAD). The input vector is widened to int16 pairs once per chunk of
// inputs; each weight word is split into its even and odd bytes by SXTB16, so
// the inputs are paired to match: (x0, x2) and (x1, x3) for inputs x0..x3.
// Two nodes share each load of the inputs. The sums are exact integers, so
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

std::int8_t random_level(int draw)
{
    // rand() % 10 is 0 to 9: the weight in tenths, as its own level.
    return static_cast<std::int8_t>(draw % 10);
}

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
    return static_cast<std::uint16_t>(lo) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16;
}

/// Adds one group of four inputs times two rows' four weights; x, a and b
/// move past the group.
#define NN_INT8_GROUP                                                                              \
    "ldrd %[xe], %[xo], [%[x]], #8\n\t"                                                            \
    "ldr %[w], [%[a]], #4\n\t"                                                                     \
    "sxtb16 %[t], %[w]\n\t"                                                                        \
    "smlad %[sa], %[t], %[xe], %[sa]\n\t"                                                          \
    "sxtb16 %[w], %[w], ror #8\n\t"                                                                \
    "smlad %[sa], %[w], %[xo], %[sa]\n\t"                                                          \
    "ldr %[w], [%[b]], #4\n\t"                                                                     \
    "sxtb16 %[t], %[w]\n\t"                                                                        \
    "smlad %[sb], %[t], %[xe], %[sb]\n\t"                                                          \
    "sxtb16 %[w], %[w], ror #8\n\t"                                                                \
    "smlad %[sb], %[w], %[xo], %[sb]\n\t"

/// Sums of groups of four for rows a and b; a and b move past them.
void add_groups(std::int32_t &sa, std::int32_t &sb, const std::uint32_t *x, const std::int8_t *&a,
                const std::int8_t *&b, std::uint32_t groups)
{
    std::uint32_t xe = 0;
    std::uint32_t xo = 0;
    std::uint32_t w = 0;
    std::uint32_t t = 0;
    // Four groups a step; the weights need no alignment, as LDR takes any.
    for (std::uint32_t n = groups / 4; n != 0; n--) {
        __asm__(NN_INT8_GROUP NN_INT8_GROUP NN_INT8_GROUP NN_INT8_GROUP
                : [sa] "+r"(sa), [sb] "+r"(sb), [x] "+r"(x), [a] "+r"(a), [b] "+r"(b),
                  [xe] "=&r"(xe), [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
                :
                : "memory");
    }
    for (std::uint32_t n = groups % 4; n != 0; n--) {
        __asm__(NN_INT8_GROUP
                : [sa] "+r"(sa), [sb] "+r"(sb), [x] "+r"(x), [a] "+r"(a), [b] "+r"(b),
                  [xe] "=&r"(xe), [xo] "=&r"(xo), [w] "=&r"(w), [t] "=&r"(t)
                :
                : "memory");
    }
}

#undef NN_INT8_GROUP

void layer_product(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                   std::int32_t *output_vector, std::uint32_t OUTPUT_LEN,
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
        const std::int8_t *tail_x = x + 4 * groups;
        const std::uint32_t tail = len - 4 * groups;

        std::uint32_t k = 0;
        for (; k + 2 <= OUTPUT_LEN; k += 2) {
            const std::int8_t *a = weights_matrix + k * INPUT_LEN + start;
            const std::int8_t *b = a + INPUT_LEN;
            std::int32_t sa = output_vector[k];
            std::int32_t sb = output_vector[k + 1];
            add_groups(sa, sb, pairs, a, b, groups);
            output_vector[k] = add_products(sa, tail_x, a, tail);
            output_vector[k + 1] = add_products(sb, tail_x, b, tail);
        }
        if (k < OUTPUT_LEN) {
            const std::int8_t *a = weights_matrix + k * INPUT_LEN + start;
            output_vector[k] = add_products(output_vector[k], x, a, len);
        }
    }
}

#else

void layer_product(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                   std::int32_t *output_vector, std::uint32_t OUTPUT_LEN,
                   const std::int8_t *weights_matrix)
{
    for (std::uint32_t k = 0; k < OUTPUT_LEN; k++) {
        output_vector[k] = add_products(output_vector[k], input_vector,
                                        weights_matrix + k * INPUT_LEN, INPUT_LEN);
    }
}

#endif

} // namespace

std::int32_t weighted_sum(const std::int8_t *input, const std::int8_t *weight,
                          std::uint32_t INPUT_LEN)
{
    return add_products(0, input, weight, INPUT_LEN);
}

std::int32_t multiple_inputs_single_output_nn(const std::int8_t *input, const std::int8_t *weight,
                                              std::uint32_t INPUT_LEN)
{
    return weighted_sum(input, weight, INPUT_LEN);
}

void matrix_vector_multiplication(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                  std::int32_t *output_vector, std::uint32_t OUTPUT_LEN,
                                  const std::int8_t *weights_matrix)
{
    layer_product(input_vector, INPUT_LEN, output_vector, OUTPUT_LEN, weights_matrix);
}

void multiple_inputs_multiple_outputs_nn(const std::int8_t *input_vector, std::uint32_t INPUT_LEN,
                                         std::int32_t *output_vector, std::uint32_t OUTPUT_LEN,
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

float sigmoid(std::int32_t sum)
{
    return sigmoid(dequantize(sum));
}

void vector_sigmoid(const std::int32_t *input_vector, std::int8_t *output_vector,
                    std::uint32_t LEN)
{
    for (std::uint32_t i = 0; i < LEN; i++) {
        output_vector[i] = quantize(sigmoid(input_vector[i]) * int8_scheme::activation_levels);
    }
}
