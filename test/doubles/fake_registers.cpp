// The host's mmio: a map of registers that logs every read and write.
#include "fake_registers.h"

#include <algorithm>
#include <iterator>

#include "register_io.h"

namespace fake_registers {

namespace {

struct register_file {
    std::map<std::uint32_t, std::uint32_t> contents;
    std::map<std::uint32_t, std::deque<std::uint32_t>> scripted_reads;
    std::vector<operation> accesses;
};

register_file &registers()
{
    static register_file file;
    return file;
}

} // namespace

std::ostream &operator<<(std::ostream &out, const operation &op)
{
    return out << (op.kind == access::read ? "read " : "write ") << std::hex << std::showbase
               << op.address << " " << op.value << std::dec;
}

void reset()
{
    registers() = register_file{};
}

void preset(std::uint32_t address, std::uint32_t value)
{
    registers().contents[address] = value;
}

std::uint32_t peek(std::uint32_t address)
{
    return registers().contents[address];
}

void script_reads(std::uint32_t address, std::deque<std::uint32_t> values)
{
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
        value = script->second.front();
        script->second.pop_front();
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

} // namespace mmio
