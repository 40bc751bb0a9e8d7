// Linked beside the firmware's own main to make a test image: a SysTick
// interrupt, due well after the report, recurses without bound, so a test can
// see where a stack overflow ends.
#include <cstdint>

#include "register_access.h"

namespace {

// SysTick registers of the Cortex-M4 (ARMv7-M architecture manual).
constexpr std::uint32_t syst_csr = 0xE000E010;
constexpr std::uint32_t syst_rvr = 0xE000E014;
constexpr std::uint32_t syst_cvr = 0xE000E018;
constexpr std::uint32_t syst_csr_enable = 0x1;
constexpr std::uint32_t syst_csr_tickint = 0x2;
constexpr std::uint32_t syst_csr_clksource_core = 0x4;
constexpr std::uint32_t syst_rvr_longest = 0x00FFFFFF;

/// Each call keeps a frame alive across the next one, so the compiler cannot
/// turn the recursion into a loop. Never returning is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] void descend(const volatile std::uint32_t *caller_frame)
{
    volatile std::uint32_t frame[8];
    frame[0] = *caller_frame + 1;
    descend(frame);
    frame[1] = frame[0];
}
#pragma GCC diagnostic pop

/// Runs from the init arrays, before main.
struct systick_arming {
    systick_arming()
    {
        mmio::write(syst_rvr, syst_rvr_longest);
        mmio::write(syst_cvr, 0);
        mmio::write(syst_csr, syst_csr_enable | syst_csr_tickint | syst_csr_clksource_core);
    }
} arming;

} // namespace

extern "C" void SysTick_Handler()
{
    volatile std::uint32_t depth = 0;
    descend(&depth);
}
