// Addresses and fields of the STM32F411 registers that this firmware touches,
// named after the reference manual (RM0383).
#pragma once

#include <cstdint>

namespace stm32f411 {

// Cortex-M4 system control block.
constexpr std::uint32_t scb_base = 0xE000ED00;
constexpr std::uint32_t scb_icsr = scb_base + 0x04;
constexpr std::uint32_t scb_vtor = scb_base + 0x08;
constexpr std::uint32_t scb_cpacr = scb_base + 0x88;
constexpr std::uint32_t scb_cpacr_cp10_cp11_full = 0x00F00000; // CP10 and CP11: full access

// Cortex-M4 floating-point unit: FPDSCR, the status an exception handler's
// floating-point context starts with, has FPSCR's layout for its fields.
constexpr std::uint32_t fpu_fpdscr = 0xE000EF3C;
constexpr std::uint32_t fpscr_fz = 0x01000000; // flush-to-zero; RMode 0 is round to nearest

// Reset and clock control.
constexpr std::uint32_t rcc_base = 0x40023800;
constexpr std::uint32_t rcc_cr = rcc_base + 0x00;
constexpr std::uint32_t rcc_pllcfgr = rcc_base + 0x04;
constexpr std::uint32_t rcc_cfgr = rcc_base + 0x08;
constexpr std::uint32_t rcc_cir = rcc_base + 0x0C;
constexpr std::uint32_t rcc_ahb1enr = rcc_base + 0x30;
constexpr std::uint32_t rcc_apb1enr = rcc_base + 0x40;

constexpr std::uint32_t rcc_cr_hsion = 0x00000001;
constexpr std::uint32_t rcc_cr_hseon = 0x00010000;
constexpr std::uint32_t rcc_cr_hsebyp = 0x00040000;
constexpr std::uint32_t rcc_cr_csson = 0x00080000;
constexpr std::uint32_t rcc_cr_pllon = 0x01000000;
constexpr std::uint32_t rcc_cfgr_reset = 0x00000000;    // HSI is the system clock, no prescalers
constexpr std::uint32_t rcc_pllcfgr_reset = 0x24003010; // the manual's reset value
constexpr std::uint32_t rcc_cir_reset = 0x00000000;     // all clock interrupts off
constexpr std::uint32_t rcc_ahb1enr_gpioaen = 0x00000001;
constexpr std::uint32_t rcc_apb1enr_usart2en = 0x00020000;

// General-purpose I/O port A.
constexpr std::uint32_t gpioa_base = 0x40020000;
constexpr std::uint32_t gpioa_moder = gpioa_base + 0x00;
constexpr std::uint32_t gpioa_afrl = gpioa_base + 0x20;

constexpr std::uint32_t gpio_moder_pa2_pa3 = 0x000000F0;           // MODER2 and MODER3
constexpr std::uint32_t gpio_moder_pa2_pa3_alternate = 0x000000A0; // mode 2 on both
constexpr std::uint32_t gpio_afrl_pa2_pa3 = 0x0000FF00;            // AFRL2 and AFRL3
constexpr std::uint32_t gpio_afrl_pa2_pa3_af7 = 0x00007700;        // AF7 (USART2) on both

// USART2, on the APB1 bus.
constexpr std::uint32_t usart2_base = 0x40004400;
constexpr std::uint32_t usart2_sr = usart2_base + 0x00;
constexpr std::uint32_t usart2_dr = usart2_base + 0x04;
constexpr std::uint32_t usart2_brr = usart2_base + 0x08;
constexpr std::uint32_t usart2_cr1 = usart2_base + 0x0C;
constexpr std::uint32_t usart2_cr2 = usart2_base + 0x10;
constexpr std::uint32_t usart2_cr3 = usart2_base + 0x14;

constexpr std::uint32_t usart_sr_txe = 0x00000080;
constexpr std::uint32_t usart_dr_data = 0x000000FF;
constexpr std::uint32_t usart_cr1_re = 0x00000004;
constexpr std::uint32_t usart_cr1_te = 0x00000008;
constexpr std::uint32_t usart_cr1_ue = 0x00002000;
constexpr std::uint32_t usart_cr2_one_stop_bit = 0x00000000;
constexpr std::uint32_t usart_cr3_no_flow_control = 0x00000000;

} // namespace stm32f411
