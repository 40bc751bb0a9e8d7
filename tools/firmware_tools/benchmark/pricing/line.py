"""A model of the serial line: when the last stop bit leaves USART2, given
after how many instructions the transmitter was enabled and each byte was
handed to it. The clock and the baud rate are program.py's."""

from firmware_tools.program import BAUD, CLOCK_HZ, DOUBLE

# Double's, assumed for the Cortex-M4 at 0 wait states: software double
# precision is integer code. The float and int8 passes (FPU loads and
# multiply-accumulates, SMLAD) take more cycles an instruction, which no model
# here has, so their time is not estimated.
CYCLES_PER_INSTRUCTION = 1.25
MODELLED_PRECISION = DOUBLE
BITS_PER_BYTE = 10             # start bit, 8 data bits, stop bit
# Enabling the transmitter sends one idle frame (ten bits high) before the
# first byte.
IDLE_FRAMES = 1

FRAME = BITS_PER_BYTE / BAUD   # seconds of one frame on the line


def line_model(handed, enabled=0):
    """Seconds from reset to the last stop bit.

    The core runs CYCLES_PER_INSTRUCTION cycles per instruction at 16 MHz and
    waits on TXE; USART2 holds one byte in its data register while it shifts
    out the one before, ten bits each at the divisor's baud rate. The idle
    frame starts when the transmitter is enabled, after enabled
    instructions, and the first byte follows it.
    """
    now = register_free = 0.0
    line_free = enabled * CYCLES_PER_INSTRUCTION / CLOCK_HZ + IDLE_FRAMES * FRAME
    previous = 0
    for count in handed:
        now += (count - previous) * CYCLES_PER_INSTRUCTION / CLOCK_HZ
        now = max(now, register_free)           # TXE: the data register is empty
        start = max(now, line_free)             # shifting begins when the line is free
        register_free = start
        line_free = start + FRAME
        previous = count
    return line_free


def modelled(precision):
    """Whether the line model's cycles per instruction hold for an image in
    this precision."""
    return precision == MODELLED_PRECISION


def frames_on_wire(byte_count):
    """Frames the line carries for the bytes: the idle frame, then one each."""
    return IDLE_FRAMES + byte_count


def wire_time(byte_count):
    """Seconds the idle frame and the bytes take on the line, back to back:
    the floor of any run that sends them."""
    return frames_on_wire(byte_count) * FRAME
