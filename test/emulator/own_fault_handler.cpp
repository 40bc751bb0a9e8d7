// Test image, linked with fault_before_report.cpp: a HardFault handler of the
// program's own that loops, as a program might to park the core on a fault.
#include <cstdint>

/// Passes through the handler's loop; the volatile store keeps it well-defined.
volatile std::uint32_t hard_fault_spins = 0;

extern "C" void HardFault_Handler()
{
    for (;;) {
        hard_fault_spins = hard_fault_spins + 1;
    }
}
