// The far ends of the project's e^x (exponential.h): out of line, as no
// sigmoid of a trained network reaches them but at its flat ends.
#include "exponential.h"

#include <cmath>
#include <limits>

namespace exponential_parts {

float far_exponential(float x)
{
    if (std::isnan(x)) {
        return x;
    }
    if (x > largest) {
        return std::numeric_limits<float>::infinity();
    }
    if (x < smallest) {
        return 0.0f;
    }
    const reduced e = reduce(x);
    // k from 126 to 128, or from -151 to -126: in two factors, the second
    // rounding the result once (to a subnormal, when it is one).
    return x > 0.0f ? (e.p * power_of_two(e.k - 2)) * 4.0f
                    : (e.p * power_of_two(e.k + 64)) * power_of_two(-64);
}

} // namespace exponential_parts
