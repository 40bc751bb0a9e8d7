// Test image: handlers of its own for a spread of vector slots, so a test can
// see each of them land in the slot the reference manual gives it. None of
// them is ever taken.
#include <cstdint>

/// Passes through the idle loop; the volatile store keeps the loop well-defined.
volatile std::uint32_t probe_wakeups = 0;

// Distinct bodies, so the linker cannot fold them into one function.
#define PROBE_HANDLER(name, mark)                                                                  \
    extern "C" void name()                                                                         \
    {                                                                                              \
        probe_wakeups = mark;                                                                      \
    }

PROBE_HANDLER(NMI_Handler, 2)
PROBE_HANDLER(BusFault_Handler, 5)
PROBE_HANDLER(PendSV_Handler, 14)
PROBE_HANDLER(SysTick_Handler, 15)
PROBE_HANDLER(WWDG_IRQHandler, 16)
PROBE_HANDLER(ADC_IRQHandler, 34)
PROBE_HANDLER(EXTI9_5_IRQHandler, 39)
PROBE_HANDLER(USART1_IRQHandler, 53)
PROBE_HANDLER(USART2_IRQHandler, 54)
PROBE_HANDLER(EXTI15_10_IRQHandler, 56)
PROBE_HANDLER(DMA1_Stream7_IRQHandler, 63)
PROBE_HANDLER(SDIO_IRQHandler, 65)
PROBE_HANDLER(DMA2_Stream0_IRQHandler, 72)
PROBE_HANDLER(OTG_FS_IRQHandler, 83)
PROBE_HANDLER(USART6_IRQHandler, 87)
PROBE_HANDLER(FPU_IRQHandler, 97)
PROBE_HANDLER(SPI5_IRQHandler, 101)

int main()
{
    for (;;) {
        __asm__ volatile("wfi");
        probe_wakeups = probe_wakeups + 1;
    }
}
