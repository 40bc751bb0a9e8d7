// Serial console on USART2 (TX on PA2, RX on PA3): 9600 baud, 8N1.
//
// All formatted output of the program leaves the chip here: the C library's
// standard streams hand each character to uart_putc, which sends it with
// USART2_write.
#pragma once

#include <cstdint>
#include <cstdio>

/// Clocks, pins and USART2 for 9600 baud 8N1, transmitter and receiver on.
/// Runs once, before the first write.
void USART2_Init();

/// Waits until the transmit data register is empty, then sends the low 8 bits
/// of ch. Returns ch unchanged.
int USART2_write(int ch);

/// Per-character output hook of the standard streams: sends c to USART2
/// whichever stream it comes from. Returns the byte sent (0 to 255), which the
/// C library takes as success.
int uart_putc(char c, FILE *stream);

/// A standard stream as the C library sees it, with the handle it is known by.
struct console_stream {
    FILE file; ///< The C library's stream; first, so a FILE * to it is a console_stream *.
    std::int32_t handle;
};

/// The three standard streams (handles 0, 1 and 2). stdout and stderr write to
/// USART2 unbuffered; stdin reads nothing, since the line is never read.
/// constinit: they are in place before any code runs, with no constructor.
// clang-tidy takes these declarations for definitions in a header.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern constinit console_stream __stdin;
extern constinit console_stream __stdout;
extern constinit console_stream __stderr;
// NOLINTEND(bugprone-dynamic-static-initializers)
