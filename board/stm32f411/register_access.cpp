// Register access on the chip: a volatile 32-bit load or store at the address.
#include "register_access.h"

namespace mmio {

namespace {

volatile std::uint32_t &at(std::uint32_t address)
{
    // The only place where an address becomes a register.
    return *reinterpret_cast<volatile std::uint32_t *>(address);
}

} // namespace

std::uint32_t read(std::uint32_t address)
{
    return at(address);
}

void write(std::uint32_t address, std::uint32_t value)
{
    at(address) = value;
}

} // namespace mmio
