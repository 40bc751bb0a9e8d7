// picolibc's standard streams, wired to USART2.
//
// picolibc's stdio calls a stream's put function once for every character it
// produces, with no buffer in between, so each byte reaches the line the
// moment printf makes it. The application defines the three streams; stdin,
// stdout and stderr point at them.
#include <cstdint>
#include <cstdio>

#include "uart.h"

/// A standard stream as the C library sees it, with the handle it is known by.
struct console_stream {
    FILE file; ///< The C library's stream; first, so a FILE * to it is a console_stream *.
    std::int32_t handle;
};

namespace {

int no_input(FILE * /*stream*/)
{
    return _FDEV_EOF;
}

} // namespace

// The three standard streams (handles 0, 1 and 2). stdout and stderr write to
// USART2 unbuffered; stdin reads nothing, since the line is never read.
// constinit: they are in place before any code runs, with no constructor.
// FDEV_SETUP_STREAM names every member but the unget buffer, which starts
// empty (zero) as it should.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constinit console_stream __stdin = {FDEV_SETUP_STREAM(nullptr, no_input, nullptr, _FDEV_SETUP_READ),
                                    0};
constinit console_stream __stdout = {
    FDEV_SETUP_STREAM(uart_putc, nullptr, nullptr, _FDEV_SETUP_WRITE), 1};
constinit console_stream __stderr = {
    FDEV_SETUP_STREAM(uart_putc, nullptr, nullptr, _FDEV_SETUP_WRITE), 2};
#pragma GCC diagnostic pop

FILE *const stdin = &__stdin.file;
FILE *const stdout = &__stdout.file;
FILE *const stderr = &__stderr.file;
