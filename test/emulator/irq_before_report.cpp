// Test image: starts a report line, then enables and pends an interrupt that
// has no handler of its own, so the core ends in Default_Handler before the
// report is out. PENDED_IRQ picks it: by default USART2's, IRQ 38.
#include <cstdint>
#include <cstdio>

#include "register_access.h"
#include "uart.h"

#ifndef PENDED_IRQ
#define PENDED_IRQ 38
#endif

namespace {
// The NVIC's set-enable and set-pending registers: one word per 32 IRQs.
constexpr std::uint32_t nvic_iser0 = 0xE000E100;
constexpr std::uint32_t nvic_ispr0 = 0xE000E200;
constexpr std::uint32_t irq = PENDED_IRQ;
constexpr std::uint32_t irq_word = 4 * (irq / 32);
constexpr std::uint32_t irq_bit = 1U << (irq % 32);
} // namespace

volatile std::uint32_t idle_wakeups = 0;

int main()
{
    USART2_Init();
    std::printf("z2_eg1 :  ");
    mmio::write(nvic_iser0 + irq_word, irq_bit);
    mmio::write(nvic_ispr0 + irq_word, irq_bit);
    std::printf("0.000000 \n\r");

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
