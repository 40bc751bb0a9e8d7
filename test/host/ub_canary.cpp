// A signed overflow on purpose, built only under the sanitizers: UBSan must
// report it and end the program, or a host test's undefined behaviour would
// print and pass.
#include <climits>

namespace {
/// Read at run time, so that the compiler cannot fold the overflow away.
volatile int largest = INT_MAX;
} // namespace

int main()
{
    const int past = largest + 1;
    return past < 0 ? 0 : 1;
}
