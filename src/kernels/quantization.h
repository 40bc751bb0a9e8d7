// The int8 build's sums: a type of their own. Every scale of that build is
// its scheme's (deployed_kernels.h), worked out from its data.
#pragma once

#include <cstdint>

/// A node's weighted sum in the int8 build: the exact int32 sum of its
/// input-times-weight level products, from its folded bias. A type of its own, so
/// that no plain integer passes for a sum: std::int32_t is int on the host
/// and long on the target, and an overload on it resolves apart on each. One
/// int32 member, so it is passed, returned and stored as the int32 itself.
struct int8_sum {
    std::int32_t value;

    friend constexpr bool operator==(int8_sum, int8_sum) = default;
};
