// Register reads and writes in host tests, answered by the fake register file
// (fake_registers.h).
#pragma once

#include <cstdint>

namespace mmio {

/// Returns the fake register's content (or its next scripted value) and logs the read.
std::uint32_t read(std::uint32_t address);

/// Stores value in the fake register and logs the write.
void write(std::uint32_t address, std::uint32_t value);

} // namespace mmio
