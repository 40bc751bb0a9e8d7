// The arithmetic of the program's pass, picked per image by exactly one
// compile definition: NN_PRECISION_DOUBLE (as shipped), NN_PRECISION_FLOAT
// for single precision on the FPU, NN_PRECISION_INT8 for int8 weights and
// activations. The kernels have an overload for each, so the program reads
// the same in all. Only the program and the tests of this header include it:
// the kernels themselves serve every precision.
#pragma once

#include <cstdint>

#include "quantization.h"

// A build without exactly one of the three stops here. The preprocessor
// cannot list the macros that share a prefix, so a misspelt or unknown
// NN_PRECISION_<NAME> is caught only when it stands alone (then none of the
// three is defined); beside one of the three it goes unseen.
#if defined(NN_PRECISION)
#error "NN_PRECISION is not a setting: define one of NN_PRECISION_DOUBLE, _FLOAT and _INT8"
#elif defined(NN_PRECISION_DOUBLE) + defined(NN_PRECISION_FLOAT) + defined(NN_PRECISION_INT8) == 0
#error "no precision: define one of NN_PRECISION_DOUBLE, _FLOAT and _INT8 (in capitals)"
#elif defined(NN_PRECISION_DOUBLE) + defined(NN_PRECISION_FLOAT) + defined(NN_PRECISION_INT8) > 1
#error "more than one precision: define one of NN_PRECISION_DOUBLE, _FLOAT and _INT8"
#endif

#if defined(NN_PRECISION_FLOAT)

using data_t = float;       // the data set, raw and scaled
using input_t = float;      // the network's inputs
using weight_t = float;     // both layers' weights
using sum_t = float;        // a node's weighted sum
using activation_t = float; // the hidden layer's outputs
using prediction_t = float; // the output node's sigmoid

/// A scaled feature as the network takes it.
inline input_t to_input(data_t x)
{
    return x;
}

#elif defined(NN_PRECISION_INT8)

// The program's scales are generated before it is built (deployed_kernels.h's scheme).
using data_t = float;
using input_t = std::int8_t;      // asymmetric levels, a scale and zero point
using weight_t = std::int8_t;     // symmetric levels, a scale per row
using sum_t = int8_sum;           // exact int32 sums, from the folded biases
using activation_t = std::int8_t; // sigmoid table levels, 1/256 from -128
using prediction_t = float;

#elif defined(NN_PRECISION_DOUBLE)

using data_t = double;
using input_t = double;
using weight_t = double;
using sum_t = double;
using activation_t = double;
using prediction_t = double;

inline input_t to_input(data_t x)
{
    return x;
}

#endif
