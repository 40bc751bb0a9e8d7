// USART2 bring-up and blocking byte output.
#include "uart.h"

#include "register_access.h"
#include "stm32f411_registers.h"

using namespace stm32f411;

namespace {

/// BRR for a rate: with 16 times oversampling it holds the divisor
/// clock / (16 * baud) in sixteenths, mantissa above fraction, which is
/// clock / baud to the nearest whole number.
constexpr std::uint32_t usart_brr_for(std::uint32_t clock_hz, std::uint32_t baud)
{
    return (clock_hz + baud / 2) / baud;
}

constexpr std::uint32_t console_brr = usart_brr_for(usart2_clock_hz, console_baud);

// The rate the divisor gives is within 0.5% of the one asked (16 MHz / 1667
// is 9598 baud, 0.02% slow); an 8N1 frame tolerates a few per cent between
// the two ends.
static_assert(200 * (usart2_clock_hz > console_brr * console_baud
                         ? usart2_clock_hz - console_brr * console_baud
                         : console_brr * console_baud - usart2_clock_hz) <=
                  console_brr * console_baud,
              "USART2's divisor misses the console's rate by more than 0.5%");

} // namespace

void USART2_Init()
{
    // Clock for USART2. Reading the enable register back makes the write
    // take effect before the peripheral is touched (the clock-enable delay
    // in the chip's errata).
    mmio::set_bits(rcc_apb1enr, rcc_apb1enr_usart2en);
    static_cast<void>(mmio::read(rcc_apb1enr));
    // Clock for port A, read back in the same way.
    mmio::set_bits(rcc_ahb1enr, rcc_ahb1enr_gpioaen);
    static_cast<void>(mmio::read(rcc_ahb1enr));
    // PA2 and PA3 to alternate function 7, USART2.
    mmio::clear_bits(gpioa_afrl, gpio_afrl_pa2_pa3);
    mmio::set_bits(gpioa_afrl, gpio_afrl_pa2_pa3_af7);
    // PA2 and PA3 in alternate-function mode; the other pins keep theirs.
    mmio::clear_bits(gpioa_moder, gpio_moder_pa2_pa3);
    mmio::set_bits(gpioa_moder, gpio_moder_pa2_pa3_alternate);
    // The console's rate from USART2's clock.
    mmio::write(usart2_brr, console_brr);
    // Transmitter and receiver on; 8 data bits, no parity, no interrupts.
    mmio::write(usart2_cr1, usart_cr1_te | usart_cr1_re);
    // One stop bit.
    mmio::write(usart2_cr2, usart_cr2_one_stop_bit);
    // No hardware flow control, no DMA.
    mmio::write(usart2_cr3, usart_cr3_no_flow_control);
    // Enable the USART last, once the frame format is in place.
    mmio::set_bits(usart2_cr1, usart_cr1_ue);
}

int USART2_write(int ch)
{
    while ((mmio::read(usart2_sr) & usart_sr_txe) == 0) {
        // The previous byte is still in the data register.
    }
    mmio::write(usart2_dr, static_cast<std::uint32_t>(ch) & usart_dr_data);
    return ch;
}

int uart_putc(char c, FILE * /*stream*/)
{
    // Through unsigned char: a byte of 0x80 or more is data, not a negative
    // error code.
    return USART2_write(static_cast<unsigned char>(c));
}
