// Test image: writes through every standard stream and reports what the C
// library said about it, so a test can check the bytes on the line.
#include <cstdint>
#include <cstdio>

#include "uart.h"

/// Passes through the idle loop; the volatile store keeps the loop well-defined.
volatile std::uint32_t probe_wakeups = 0;

int main()
{
    USART2_Init();

    std::printf("out\n\r");
    std::fprintf(stderr, "err %d\n\r", 2);
    const int put = std::fputc('c', stderr);
    const int chr = std::putchar('p');
    const int high = std::fputs("\xB0\xFF", stdout);
    const int in = std::getchar();
    std::printf("|%d %d %d %d %d %d %d %d|\n\r", put, chr, high, in, std::feof(stdin) != 0 ? 1 : 0,
                std::ferror(stdin), std::ferror(stdout), std::ferror(stderr));

    for (;;) {
        __asm__ volatile("wfi");
        probe_wakeups = probe_wakeups + 1;
    }
}
