"""What the firmware's image holds, by name: its network's shape and data set
from the symbols and their initial values, the globals a pass leaves behind,
and where the program rests once it has reported.

These are facts about this firmware; emulator.py knows only boards and gdb.
"""

import struct

from elf import Elf

DOUBLE = 8

# Every global the pass reads or leaves behind, in the order of the pass.
GLOBALS = ("raw_x", "raw_y", "train_x", "train_y", "train_x_eg1", "train_y_eg1",
           "syn0", "syn1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1")

# The steps of main in order, each named after the function it begins with;
# the report begins with the first printf, and the pass is everything from
# main's entry up to it.
PASS_STEPS = (("bring-up", "USART2_Init"), ("scaling", "normalize_data_2d"),
              ("weights", "weights_random_initialization"),
              ("hidden layer", "multiple_inputs_multiple_outputs_nn"),
              ("activations", "vector_sigmoid"),
              ("output node", "multiple_inputs_single_output_nn"), ("report", "printf"))
PASS_START, PASS_END = "main", "printf"

# The register accessors of the board (src/chip/register_access.h), by the
# namespace of their demangled names.
REGISTER_ACCESS = "mmio::"

# The data register of USART2: a store to it hands a byte to the line.
USART2_DR = 0x40004404

# Symbols that show a heap allocator in an image, in picolibc or newlib.
ALLOCATOR = frozenset({"malloc", "_malloc_r", "free", "_free_r", "calloc", "realloc",
                       "sbrk", "_sbrk", "_sbrk_r", "__malloc_sbrk_base"})

# The handlers a fault ends in: Default_Handler, or one the program defines.
FAULT_HANDLERS = ("Default_Handler", "HardFault_Handler", "NMI_Handler", "MemManage_Handler",
                  "BusFault_Handler", "UsageFault_Handler")


def doubles(raw):
    """Little-endian IEEE-754 doubles from raw target memory."""
    return list(struct.unpack(f"<{len(raw) // DOUBLE}d", raw))


class Shape:
    """The network's dimensions, as the image's arrays are sized."""

    def __init__(self, features, hidden, examples, outputs=1):
        self.features, self.hidden, self.examples, self.outputs = (
            features, hidden, examples, outputs)

    @classmethod
    def of(cls, elf):
        def count(name):
            return elf.symbol(name).size // DOUBLE

        features, hidden = count("train_x_eg1"), count("syn1")
        examples = count("raw_x") // features
        return cls(features, hidden, examples, count("raw_y") // examples)

    def __repr__(self):
        return (f"{self.features}-{self.hidden}-{self.outputs} network on "
                f"{self.examples} examples")


class NetworkImage:
    def __init__(self, path):
        self.path = path
        self.elf = Elf(path)

    @property
    def shape(self):
        return Shape.of(self.elf)

    def initial(self, name):
        """A global's value before the program runs, as doubles."""
        return doubles(self.elf.initial_value(name))

    def data_set(self):
        """(raw_x, raw_y) as the image initialises them."""
        return self.initial("raw_x"), self.initial("raw_y")

    def address(self, name):
        return self.elf.symbol(name).address


def fault_handlers(elf):
    """Addresses where a faulting core ends up, each once."""
    return sorted({elf.symbols[name].address for name in FAULT_HANDLERS if name in elf.symbols})
