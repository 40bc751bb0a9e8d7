// The console driver against a recording register file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_registers.h"
#include "uart.h"

namespace {

using fake_registers::access;
using fake_registers::operation;
using fake_registers::read;
using fake_registers::write;

// Register addresses from the STM32F411 reference manual, written out here so
// that a wrong address in the driver's map shows up as a mismatch.
constexpr std::uint32_t RCC_AHB1ENR = 0x40023830;
constexpr std::uint32_t RCC_APB1ENR = 0x40023840;
constexpr std::uint32_t GPIOA_MODER = 0x40020000;
constexpr std::uint32_t GPIOA_AFRL = 0x40020020;
constexpr std::uint32_t USART2_SR = 0x40004400;
constexpr std::uint32_t USART2_DR = 0x40004404;
constexpr std::uint32_t USART2_BRR = 0x40004408;
constexpr std::uint32_t USART2_CR1 = 0x4000440C;
constexpr std::uint32_t USART2_CR2 = 0x40004410;
constexpr std::uint32_t USART2_CR3 = 0x40004414;

constexpr std::uint32_t TXE = 0x80;
constexpr std::uint32_t TC = 0x40;

/// The bytes written to the data register, in order.
std::vector<std::uint32_t> bytes_sent()
{
    std::vector<std::uint32_t> bytes;
    for (const operation &op : fake_registers::log_of(USART2_DR)) {
        if (op.kind == access::write) {
            bytes.push_back(op.value);
        }
    }
    return bytes;
}

class Uart : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_registers::reset();
        fake_registers::preset(USART2_SR, TXE);
    }
};

TEST_F(Uart, BringUpRunsTheNineStepsInOrderAndKeepsOtherBits)
{
    // Each clock enable is read back before the peripheral behind it is
    // touched, so that the enable has taken effect (the chip's errata).
    // Bits that belong to other peripherals and pins must survive the
    // read-modify-writes: TIM2's clock, the DMA1 clock, the SWD pins PA13 to
    // PA15 in alternate-function mode. PA2/PA3 start in analog mode (0b11) and
    // with alternate function 15, so clearing before setting is visible.
    fake_registers::preset(RCC_APB1ENR, 0x00000001);
    fake_registers::preset(RCC_AHB1ENR, 0x00200000);
    fake_registers::preset(GPIOA_AFRL, 0xFFFFFFFF);
    fake_registers::preset(GPIOA_MODER, 0xA80000F0);
    // Stale values that the full writes must replace.
    fake_registers::preset(USART2_BRR, 0xFFFF);
    fake_registers::preset(USART2_CR1, 0xFFFF);
    fake_registers::preset(USART2_CR2, 0x3000);
    fake_registers::preset(USART2_CR3, 0x0300);

    USART2_Init();

    const std::vector<operation> expected = {
        read(RCC_APB1ENR, 0x00000001), write(RCC_APB1ENR, 0x00020001), // 1. USART2EN
        read(RCC_APB1ENR, 0x00020001),                                 //    read back
        read(RCC_AHB1ENR, 0x00200000), write(RCC_AHB1ENR, 0x00200001), // 2. GPIOAEN
        read(RCC_AHB1ENR, 0x00200001),                                 //    read back
        read(GPIOA_AFRL, 0xFFFFFFFF),  write(GPIOA_AFRL, 0xFFFF00FF),  // 3. AFRL2/3 cleared
        read(GPIOA_AFRL, 0xFFFF00FF),  write(GPIOA_AFRL, 0xFFFF77FF),  //    then AF7
        read(GPIOA_MODER, 0xA80000F0), write(GPIOA_MODER, 0xA8000000), // 4. MODER2/3 cleared
        read(GPIOA_MODER, 0xA8000000), write(GPIOA_MODER, 0xA80000A0), //    then alternate
        write(USART2_BRR, 0x0683),                                     // 5. 9600 baud
        write(USART2_CR1, 0x000C),                                     // 6. TE and RE
        write(USART2_CR2, 0x0000),                                     // 7. one stop bit
        write(USART2_CR3, 0x0000),                                     // 8. no flow control
        read(USART2_CR1, 0x000C),      write(USART2_CR1, 0x200C),      // 9. UE last
    };
    EXPECT_EQ(fake_registers::log(), expected);
}

TEST_F(Uart, BringUpFromResetLeavesUsartEnabledFor9600Baud8N1)
{
    fake_registers::reset(); // every register at its reset value, zero

    USART2_Init();

    struct final_value {
        const char *name;
        std::uint32_t address;
        std::uint32_t value;
    };
    const final_value expected[] = {
        {"BRR: 16 MHz / 1667", USART2_BRR, 0x0683},
        {"CR1: UE, TE, RE; M=0, PCE=0, OVER8=0", USART2_CR1, 0x200C},
        {"CR2: one stop bit", USART2_CR2, 0x0000},
        {"CR3: no flow control", USART2_CR3, 0x0000},
        {"MODER: PA2/PA3 alternate", GPIOA_MODER, 0x000000A0},
        {"AFRL: PA2/PA3 AF7", GPIOA_AFRL, 0x00007700},
        {"APB1ENR: USART2EN", RCC_APB1ENR, 0x00020000},
        {"AHB1ENR: GPIOAEN", RCC_AHB1ENR, 0x00000001},
    };
    for (const final_value &r : expected) {
        EXPECT_EQ(fake_registers::peek(r.address), r.value) << r.name;
    }
    EXPECT_TRUE(bytes_sent().empty()) << "bring-up must not send anything";
}

TEST_F(Uart, WriteWaitsForTxeNotForTransmissionComplete)
{
    // TXE clear twice (once with only TC set), then set: the byte may go only
    // after the third status read.
    fake_registers::script_reads(USART2_SR, {0x00, TC, TXE | TC});

    USART2_write('A');

    const std::vector<operation> expected = {
        read(USART2_SR, 0x00),
        read(USART2_SR, TC),
        read(USART2_SR, TXE | TC),
        write(USART2_DR, 0x41),
    };
    EXPECT_EQ(fake_registers::log(), expected);
}

TEST_F(Uart, WriteSendsTheLowEightBitsAndReturnsItsArgument)
{
    struct sent {
        int ch;
        std::uint32_t byte;
    };
    const sent cases[] = {
        {0x141, 0x41}, {'\n', 0x0A},  {'\r', 0x0D}, {0x00, 0x00},
        {0xFF, 0xFF},  {0x100, 0x00}, {-1, 0xFF},
    };
    for (const sent &c : cases) {
        fake_registers::reset();
        fake_registers::preset(USART2_SR, TXE);

        EXPECT_EQ(USART2_write(c.ch), c.ch) << "ch " << c.ch;
        EXPECT_EQ(bytes_sent(), std::vector<std::uint32_t>{c.byte}) << "ch " << c.ch;
    }
}

TEST_F(Uart, StreamHookSendsEveryCharacterAsItIsAndReportsSuccess)
{
    // "\n\r" stays LF then CR; a byte above 0x7F is data, and the hook's result
    // must not look like an error (negative) to the C library.
    const std::string text = "ok\n\r\xB0\xFF";
    for (char c : text) {
        const int result = uart_putc(c, stdout);
        EXPECT_EQ(result, static_cast<unsigned char>(c));
    }
    EXPECT_EQ(bytes_sent(), (std::vector<std::uint32_t>{'o', 'k', 0x0A, 0x0D, 0xB0, 0xFF}));
}

TEST_F(Uart, StreamHookIgnoresWhichStreamTheCharacterComesFrom)
{
    uart_putc('o', stdout);
    uart_putc('e', stderr);
    uart_putc('n', nullptr);
    EXPECT_EQ(bytes_sent(), (std::vector<std::uint32_t>{'o', 'e', 'n'}));
}

} // namespace
