// The one seam between drivers and memory-mapped registers.
//
// Drivers reach every register through these calls. read() and write() are
// defined by whichever library the program links: the chip's, a volatile
// load or store; or the host tests' fake register file, which records every
// access in order.
#pragma once

#include <cstdint>

namespace mmio {

/// Reads the 32-bit register at address.
std::uint32_t read(std::uint32_t address);

/// Stores value into the 32-bit register at address.
void write(std::uint32_t address, std::uint32_t value);

/// Waits until every register write so far has taken effect (DSB) and makes
/// the instructions after it see their effect (ISB): after a write that
/// changes how the core itself runs, such as granting the FPU.
void fence();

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
