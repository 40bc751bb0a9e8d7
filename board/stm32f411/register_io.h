// Register reads and writes on the chip: a volatile 32-bit load or store.
#pragma once

#include <cstdint>

namespace mmio {

/// The only place where an address becomes a register.
inline volatile std::uint32_t &register_at(std::uint32_t address)
{
    return *reinterpret_cast<volatile std::uint32_t *>(address);
}

/// Reads the 32-bit register at address.
inline std::uint32_t read(std::uint32_t address)
{
    return register_at(address);
}

/// Stores value into the 32-bit register at address.
inline void write(std::uint32_t address, std::uint32_t value)
{
    register_at(address) = value;
}

} // namespace mmio
