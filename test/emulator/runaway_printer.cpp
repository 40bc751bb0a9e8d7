// Test image, linked with the firmware's program: a constructor that prints
// one 16-byte line after another for ever, before main, so a run reaches
// neither main nor its idle loop and its output has no end.
#include <cstdio>

#include "uart.h"

/// Set: the constructor prints for ever. Volatile, so the loop stays.
volatile bool keep_printing = true;

[[gnu::constructor]] static void print_for_ever()
{
    USART2_Init();
    while (keep_printing) {
        std::fputs("0123456789abcd\n\r", stdout);
    }
}
