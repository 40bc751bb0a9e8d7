// Run-time entry and system calls for building the firmware on newlib-nano,
// the toolchain's default small C library, to compare it with picolibc.
//
// newlib's stdio writes through _write. Like a terminal, the console reports
// itself as a character device, so newlib buffers standard output by line.
// Its buffer comes from malloc, which grows the heap with _sbrk into the free
// RAM above .bss.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "uart.h"

extern "C" {

// Boundary symbols of the linker script; the sizes are absolute symbols.
extern char __data_start[], __data_source[], __data_size[];
extern char __bss_start[], __bss_size[];
extern char __heap_start[], __ram_end[];

void __libc_init_array();
// C++ code may not call main by its name; this reaches the same symbol.
int program_main() __asm__("main");

/// newlib's init-array walker calls this first; crti.o, left out with the
/// rest of GCC's start files, would define it. Nothing to do here.
void _init() {}

/// The current end of the heap, for a debugger to read.
char *newlib_heap_break = nullptr;

[[noreturn]] void _start()
{
    std::memcpy(__data_start, __data_source, reinterpret_cast<std::uintptr_t>(__data_size));
    std::memset(__bss_start, 0, reinterpret_cast<std::uintptr_t>(__bss_size));
    __libc_init_array();
    program_main();
    for (;;) {
        __asm__ volatile("wfi");
    }
}

int _write(int /*file*/, const char *buffer, int length)
{
    for (int i = 0; i < length; i++) {
        USART2_write(static_cast<unsigned char>(buffer[i]));
    }
    return length;
}

int _fstat(int /*file*/, struct stat *status)
{
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int /*file*/)
{
    return 1;
}

void *_sbrk(std::ptrdiff_t increment)
{
    if (newlib_heap_break == nullptr) {
        newlib_heap_break = __heap_start;
    }
    const auto room = reinterpret_cast<std::uintptr_t>(__ram_end) -
                      reinterpret_cast<std::uintptr_t>(newlib_heap_break);
    if (increment > 0 && static_cast<std::uintptr_t>(increment) > room) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *previous = newlib_heap_break;
    newlib_heap_break += increment;
    return previous;
}

} // extern "C"
