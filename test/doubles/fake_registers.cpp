// The host's register accessors: a map of registers that logs every read and
// write.
#include "fake_registers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

#include "register_access.h"

namespace fake_registers {

namespace {

// Holds the state shared by the mmio accessors and the test helpers. A read takes the next
// scripted value if one is left, otherwise the stored content; reads, writes and fences all append
// to one log, so their relative order can be checked.
struct register_file {
    std::map<std::uint32_t, std::uint32_t> contents;
    std::map<std::uint32_t, std::deque<std::uint32_t>> scripted_reads;
    std::vector<operation> accesses;
    std::uint32_t unscripted_polls = 0; // back-to-back reads of the last address read
};

register_file &registers()
{
    // Built on first use, so an access made during another file's static initialisation still
    // finds it constructed.
    static register_file file;
    return file;
}

/// Counts a read that no script answered; aborts once one register has been
/// polled back to back far longer than any test scripts.
void count_poll(register_file &file, std::uint32_t address)
{
    // The log must not hold the current read yet, so its last entry is the access before. A write,
    // a fence or a read elsewhere ends the streak.
    const bool same_as_last = !file.accesses.empty() && file.accesses.back().kind == access::read &&
                              file.accesses.back().address == address;
    // The current read counts as 1, so with a limit of 1000 the 1001st read in a row aborts.
    file.unscripted_polls = same_as_last ? file.unscripted_polls + 1 : 1;
    if (file.unscripted_polls > poll_limit) {
        std::fprintf(stderr,
                     "fake_registers: %#x read %u times in a row and never changed; "
                     "the code waits for a bit the test does not set\n",
                     static_cast<unsigned>(address), static_cast<unsigned>(poll_limit));
        std::abort();
    }
}

} // namespace

std::ostream &operator<<(std::ostream &out, const operation &op)
{
    if (op.kind == access::fence) {
        return out << "fence";
    }
    return out << (op.kind == access::read ? "read " : "write ") << std::hex << std::showbase
               << op.address << " " << op.value << std::dec;
}

void reset()
{
    // Replacing the whole object also clears the poll count. A reference obtained from log() stays
    // valid and sees the emptied log.
    registers() = register_file{};
}

void preset(std::uint32_t address, std::uint32_t value)
{
    registers().contents[address] = value;
}

std::uint32_t peek(std::uint32_t address)
{
    // A register never set or written reads as 0, because the map inserts a zero entry.
    return registers().contents[address];
}

void script_reads(std::uint32_t address, std::deque<std::uint32_t> values)
{
    // Replaces any values left from an earlier script for this address.
    registers().scripted_reads[address] = std::move(values);
}

const std::vector<operation> &log()
{
    return registers().accesses;
}

std::vector<operation> log_of(std::uint32_t address)
{
    std::vector<operation> accesses;
    std::copy_if(registers().accesses.begin(), registers().accesses.end(),
                 std::back_inserter(accesses), [address](const operation &op) {
                     return op.address == address;
                 });
    return accesses;
}

} // namespace fake_registers

namespace mmio {

std::uint32_t read(std::uint32_t address)
{
    auto &file = fake_registers::registers();
    std::uint32_t value = file.contents[address];
    auto script = file.scripted_reads.find(address);
    if (script != file.scripted_reads.end() && !script->second.empty()) {
        // Scripted values never enter contents: with content 9 and script {5, 7}, reads give 5, 7,
        // 9, 9.
        value = script->second.front();
        script->second.pop_front();
        file.unscripted_polls = 0;
    } else {
        fake_registers::count_poll(file, address);
    }
    file.accesses.push_back({fake_registers::access::read, address, value});
    return value;
}

void write(std::uint32_t address, std::uint32_t value)
{
    auto &file = fake_registers::registers();
    file.contents[address] = value;
    file.accesses.push_back({fake_registers::access::write, address, value});
}

void fence()
{
    fake_registers::registers().accesses.push_back({fake_registers::access::fence, 0, 0});
}

} // namespace mmio
