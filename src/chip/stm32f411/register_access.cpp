// Register reads and writes on the chip: a volatile 32-bit load or store.
#include "register_access.h"

namespace mmio {

namespace {

/// The only place where an address becomes a register.
volatile std::uint32_t &register_at(std::uint32_t address)
{
    return *reinterpret_cast<volatile std::uint32_t *>(address);
}

} // namespace

std::uint32_t read(std::uint32_t address)
{
    return register_at(address);
}

void write(std::uint32_t address, std::uint32_t value)
{
    register_at(address) = value;
}

void fence()
{
    __asm__ volatile("dsb\n\tisb" ::: "memory");
}

} // namespace mmio
