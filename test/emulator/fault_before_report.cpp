// Test image: starts a report line, then executes an undefined instruction,
// so the core ends in the fault handler before the report is out. Its idle
// loop is the firmware's, and never reached.
#include <cstdint>
#include <cstdio>

#include "uart.h"

/// Set: main faults. The volatile read keeps the idle loop in the image.
volatile bool fault_first = true;
volatile std::uint32_t idle_wakeups = 0;

int main()
{
    USART2_Init();
    std::printf("z2_eg1 :  ");
    if (fault_first) {
        __builtin_trap();
    }
    std::printf("0.000000 \n\r");

    for (;;) {
        __asm__ volatile("wfi");
        idle_wakeups = idle_wakeups + 1;
    }
}
