// The C library's standard streams, wired to USART2.
//
// picolibc's stdio calls a stream's put function once for every character it
// produces, with no buffer in between, so each byte reaches the line the
// moment printf makes it.
#include "uart.h"

namespace {

int no_input(FILE * /*stream*/)
{
    return _FDEV_EOF;
}

} // namespace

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
