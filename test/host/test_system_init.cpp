// SystemInit against a recording register file: the state the reset path
// promises (FPU granted before anything else runs, clocks back to the 16 MHz
// internal oscillator, vector table at flash), register by register.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fake_registers.h"
#include "system_init.h"

namespace {

using fake_registers::fence;
using fake_registers::operation;
using fake_registers::read;
using fake_registers::write;

// Addresses from the Cortex-M4 and STM32F411 reference manuals, written out
// here so that a wrong address in the register map shows up as a mismatch.
constexpr std::uint32_t SCB_VTOR = 0xE000ED08;
constexpr std::uint32_t SCB_CPACR = 0xE000ED88;
constexpr std::uint32_t RCC_CR = 0x40023800;
constexpr std::uint32_t RCC_PLLCFGR = 0x40023804;
constexpr std::uint32_t RCC_CFGR = 0x40023808;
constexpr std::uint32_t RCC_CIR = 0x4002380C;

TEST(SystemInit, GrantsTheFpuThenResetsTheClocksThenPointsTheVectorTableAtFlash)
{
    fake_registers::reset();
    // A chip left running from the external oscillator through the PLL, with
    // the clock security system on: every bit SystemInit clears is set, and
    // the bits it must keep (CP0, HSITRIM, PLLI2SON) are set too.
    fake_registers::preset(SCB_CPACR, 0x00000003);
    fake_registers::preset(RCC_CR, 0x050D0080);
    fake_registers::preset(RCC_CFGR, 0x0000940A);
    fake_registers::preset(RCC_PLLCFGR, 0x07405408);
    fake_registers::preset(RCC_CIR, 0x00001F00);
    fake_registers::preset(SCB_VTOR, 0x00000000);

    SystemInit();

    const std::vector<operation> expected = {
        read(SCB_CPACR, 0x00000003),
        write(SCB_CPACR, 0x00F00003), // CP10, CP11 full access
        fence,                        // before any FPU instruction
        read(RCC_CR, 0x050D0080),
        write(RCC_CR, 0x050D0081),   // HSION
        write(RCC_CFGR, 0x00000000), // HSI is the system clock
        read(RCC_CR, 0x050D0081),
        write(RCC_CR, 0x04040081),      // HSEON, CSSON, PLLON off
        write(RCC_PLLCFGR, 0x24003010), // the PLL's reset value
        read(RCC_CR, 0x04040081),
        write(RCC_CR, 0x04000081),   // HSEBYP off, once HSE is off
        write(RCC_CIR, 0x00000000),  // no clock interrupts
        write(SCB_VTOR, 0x08000000), // vector table at flash
    };
    EXPECT_EQ(fake_registers::log(), expected);
}

} // namespace
