/*
 * Memory layout of the STM32F411 (512 KiB flash, 128 KiB RAM).
 *
 *   FLASH 0x08000000                        RAM 0x20000000
 *   +---------------------------+           +---------------------------+ 0x20000000 __stack_limit
 *   | .isr_vector  vector table |           | .stack  1 KiB, grows down |
 *   | .text        code         |           |                           |
 *   | .rodata      constants    |           +---------------------------+ __stack (initial SP)
 *   | init and fini arrays      |           | .data   initialised       | __data_start
 *   +---------------------------+           | .tdata  TLS, initialised  | __tls_base
 *   | image of .data and .tdata | <- copied | .tbss   TLS, zeroed       | __bss_start
 *   +---------------------------+   at boot | .bss    zeroed            | __bss_end
 *                                           | .heap   512 bytes         | __heap_start .. __heap_end
 *                                           | unused                    |
 *                                           +---------------------------+ 0x20020000
 *
 * The stack sits at the bottom of RAM so that running past its end leaves RAM
 * and faults, rather than silently overwriting the program's results.
 * picolibc's crt0 (_start) copies __data_size bytes from __data_source to
 * __data_start, zeroes __bss_size bytes from __bss_start and hands __tls_base
 * to _set_tls; errno and the rand() state live in that TLS block.
 */

MEMORY
{
    FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 128K
}

ENTRY(Reset_Handler)

__ram_end = ORIGIN(RAM) + LENGTH(RAM);
__stack_size = 0x400;
__heap_size = 0x200;

SECTIONS
{
    .isr_vector : {
        KEEP(*(.isr_vector))
    } > FLASH

    .text : {
        *(.text.unlikely .text.unlikely.*)
        *(.text.startup .text.startup.*)
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > FLASH

    .stack (NOLOAD) : {
        __stack_limit = .;
        . += __stack_size;
        . = ALIGN(8);
        __stack = .;
    } > RAM

    /* .data and .tdata keep the same padding in flash as in RAM, so one copy
     * of __data_size bytes initialises both. */
    .data : ALIGN_WITH_INPUT {
        . = ALIGN(8);
        __data_start = .;
        *(.data .data.*)
    } > RAM AT > FLASH

    .tdata : ALIGN_WITH_INPUT {
        *(.tdata .tdata.*)
        __data_end = .;
    } > RAM AT > FLASH
    __tls_base = ADDR(.tdata);
    __data_source = LOADADDR(.data);
    __data_size = __data_end - __data_start;
    __data_source_size = LOADADDR(.tdata) + SIZEOF(.tdata) - __data_source;

    /* The linker does not move the location counter over .tbss, so
     * .tbss_space reserves its room before .bss. */
    .tbss (NOLOAD) : {
        *(.tbss .tbss.*)
        *(.tcommon)
    } > RAM
    .tbss_space (NOLOAD) : {
        . = ADDR(.tbss) + SIZEOF(.tbss);
    } > RAM
    __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
    /* ARM's TLS layout: the thread pointer sits this far below the block. */
    __arm32_tls_tcb_offset = MAX(8, __tls_align);

    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM
    __bss_start = ADDR(.tbss);
    __bss_size = __bss_end - __bss_start;

    .heap (NOLOAD) : {
        __heap_start = .;
        . += __heap_size;
        __heap_end = .;
    } > RAM

    /* No exception tables: the firmware is built without exceptions. */
    /DISCARD/ : {
        *(.ARM.extab* .ARM.exidx*)
        *(.eh_frame*)
        *(.note .note.*)
    }

    /* What the tools alone read (a trained int8 image's scales, by which gdb
     * and the picture dequantise its levels): kept in the ELF file, as debug
     * information is, and neither loaded into flash nor counted in it. */
    .tool_data 0 (INFO) : { KEEP(*(.tool_data .tool_data.*)) }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(__stack_limit == ORIGIN(RAM), "the stack must start at the bottom of RAM")
ASSERT(__data_size == __data_source_size, ".data and .tdata are laid out differently in flash")
ASSERT(__heap_end <= ORIGIN(RAM) + LENGTH(RAM), "stack, data, bss and heap do not fit in RAM")
