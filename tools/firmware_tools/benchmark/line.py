"""A model of the serial line: when the last stop bit leaves USART2, given
after how many instructions each byte was handed to it."""

CLOCK_HZ = 16_000_000
CYCLES_PER_INSTRUCTION = 1.25  # assumed for the Cortex-M4 at 0 wait states
BAUD = CLOCK_HZ / 1667         # BRR 0x683, oversampling by 16
BITS_PER_BYTE = 10             # start bit, 8 data bits, stop bit


def line_model(handed):
    """Seconds from reset to the last stop bit.

    The core runs CYCLES_PER_INSTRUCTION cycles per instruction at 16 MHz and
    waits on TXE; USART2 holds one byte in its data register while it shifts
    out the one before, ten bits each at the divisor's baud rate.
    """
    byte_time = BITS_PER_BYTE / BAUD
    now = register_free = line_free = 0.0
    previous = 0
    for count in handed:
        now += (count - previous) * CYCLES_PER_INSTRUCTION / CLOCK_HZ
        now = max(now, register_free)           # TXE: the data register is empty
        start = max(now, line_free)             # shifting begins when the line is free
        register_free = start
        line_free = start + byte_time
        previous = count
    return line_free


def wire_time(byte_count):
    """Seconds the bytes take on the line, back to back."""
    return byte_count * BITS_PER_BYTE / BAUD
