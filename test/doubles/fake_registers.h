// A register file for host tests: it stands in for the chip's registers behind
// mmio::read and mmio::write and records every access in order.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>
#include <vector>

namespace fake_registers {

enum class access { read, write, fence };

/// One register access: what was done, where, and the value read or written
/// (a fence has neither).
struct operation {
    access kind;
    std::uint32_t address;
    std::uint32_t value;

    bool operator==(const operation &) const = default;
};

std::ostream &operator<<(std::ostream &out, const operation &op);

/// The entries of an expected log, as a test writes them down.
inline operation read(std::uint32_t address, std::uint32_t value)
{
    return {access::read, address, value};
}

inline operation write(std::uint32_t address, std::uint32_t value)
{
    return {access::write, address, value};
}

inline constexpr operation fence = {access::fence, 0, 0};

/// Back-to-back reads of one register, beyond its scripted values, after
/// which the fake aborts the test: a driver that waits for a bit the test
/// never sets would otherwise spin until memory runs out.
constexpr std::uint32_t poll_limit = 1000;

/// Forgets all registers, scripts and recorded accesses.
void reset();

/// Sets a register's content without recording an access.
void preset(std::uint32_t address, std::uint32_t value);

/// The register's content, without recording an access.
std::uint32_t peek(std::uint32_t address);

/// The next reads of address return these values, in turn, before it goes
/// back to returning its content: a status register that changes by itself.
void script_reads(std::uint32_t address, std::deque<std::uint32_t> values);

/// Every access since the last reset, oldest first.
const std::vector<operation> &log();

/// The recorded accesses to one address.
std::vector<operation> log_of(std::uint32_t address);

} // namespace fake_registers
