// Serial console on USART2 (TX on PA2, RX on PA3): 9600 baud, 8N1.
//
// All formatted output of the program leaves the chip here: the C library's
// standard streams hand each character to uart_putc, which sends it with
// USART2_write.
#pragma once

#include <cstdint>
#include <cstdio>

/// The console's rate, in baud.
inline constexpr std::uint32_t console_baud = 9600;
/// What USART2 counts from: APB1's clock, which after reset is the 16 MHz
/// internal oscillator undivided (the start-up leaves the clock tree as
/// reset sets it).
inline constexpr std::uint32_t usart2_clock_hz = 16'000'000;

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
