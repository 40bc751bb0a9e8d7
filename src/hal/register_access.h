// The one seam between drivers and hardware registers.
//
// Drivers reach every memory-mapped register through these calls. read() and
// write() come from register_io.h, which each build supplies: on the chip a
// volatile load or store, inlined; in host tests a fake register file that
// records every access in order.
#pragma once

#include <cstdint>

#include "register_io.h"

namespace mmio {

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
