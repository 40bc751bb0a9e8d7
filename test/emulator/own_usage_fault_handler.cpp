// Test image, linked with fault_before_report.cpp: UsageFault enabled before
// main, and a UsageFault handler of the program's own that loops, so that the
// undefined instruction ends there instead of escalating to HardFault.
#include <cstdint>

#include "register_access.h"

namespace {
// The system handler control and state register, and its UsageFault enable.
constexpr std::uint32_t scb_shcsr = 0xE000ED24;
constexpr std::uint32_t scb_shcsr_usgfaultena = 1U << 18;
} // namespace

/// Passes through the handler's loop; the volatile store keeps it well-defined.
volatile std::uint32_t usage_fault_spins = 0;

/// Runs before main, among the C library's constructors.
[[gnu::constructor]] void enable_usage_fault()
{
    mmio::set_bits(scb_shcsr, scb_shcsr_usgfaultena);
}

extern "C" void UsageFault_Handler()
{
    for (;;) {
        usage_fault_spins = usage_fault_spins + 1;
    }
}
