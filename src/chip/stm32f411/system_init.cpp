// SystemInit: the state that the rest of the firmware assumes of the chip.
#include "system_init.h"

#include "register_access.h"
#include "stm32f411_registers.h"

using namespace stm32f411;

namespace {

constexpr std::uint32_t flash_base = 0x08000000;

} // namespace

extern "C" void SystemInit()
{
    // Full access to the FPU (coprocessors 10 and 11). The write must complete
    // and the pipeline refetch before any FPU instruction runs.
    mmio::set_bits(scb_cpacr, scb_cpacr_cp10_cp11_full);
    mmio::fence();

    // Run from the 16 MHz internal oscillator, as after a power-on reset: the
    // console's baud-rate divisor is computed for that clock. Writes only; the
    // oscillator is on at reset and nothing waits for a ready flag.
    mmio::set_bits(rcc_cr, rcc_cr_hsion);
    mmio::write(rcc_cfgr, rcc_cfgr_reset);
    mmio::clear_bits(rcc_cr, rcc_cr_hseon | rcc_cr_csson | rcc_cr_pllon);
    mmio::write(rcc_pllcfgr, rcc_pllcfgr_reset);
    mmio::clear_bits(rcc_cr, rcc_cr_hsebyp);
    mmio::write(rcc_cir, rcc_cir_reset);

    // Vector table at the start of flash, wherever the chip booted from.
    mmio::write(scb_vtor, flash_base);
}
