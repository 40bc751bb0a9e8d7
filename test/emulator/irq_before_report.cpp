// Test image: starts a report line, then enables and pends USART2's interrupt
// (IRQ 38), which has no handler of its own, so the core ends in
// Default_Handler before the report is out.
#include <cstdint>
#include <cstdio>

#include "register_access.h"
#include "uart.h"

namespace {
// The NVIC's set-enable and set-pending registers for IRQs 32 to 63.
constexpr std::uint32_t nvic_iser1 = 0xE000E104;
constexpr std::uint32_t nvic_ispr1 = 0xE000E204;
constexpr std::uint32_t usart2_irq_bit = 1U << (38 - 32);
} // namespace

volatile std::uint32_t idle_wakeups = 0;

int main()
{
    USART2_Init();
    std::printf("z2_eg1 :  ");
    mmio::write(nvic_iser1, usart2_irq_bit);
    mmio::write(nvic_ispr1, usart2_irq_bit);
    std::printf("0.000000 \n\r");

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
