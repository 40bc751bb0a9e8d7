"""What an ARM ELF image holds, read once: its sections, symbols and debug
information (image), its code as objdump lists it (disassembly), where the
linker placed each object's code (map), and the linker script's memory
(memory). Nothing here knows which program an image holds."""
