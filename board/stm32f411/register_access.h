// The one seam between code and hardware registers.
//
// Drivers reach every memory-mapped register through these calls. The target
// build links the volatile implementation beside this header; host tests link a
// fake register file that records each access in order.
#pragma once

#include <cstdint>

namespace mmio {

/// Reads the 32-bit register at address.
std::uint32_t read(std::uint32_t address);

/// Stores value into the 32-bit register at address.
void write(std::uint32_t address, std::uint32_t value);

/// Read-modify-write: sets the bits of mask, keeps the others.
inline void set_bits(std::uint32_t address, std::uint32_t mask)
{
    write(address, read(address) | mask);
}

/// Read-modify-write: clears the bits of mask, keeps the others.
inline void clear_bits(std::uint32_t address, std::uint32_t mask)
{
    write(address, read(address) & ~mask);
}

} // namespace mmio
