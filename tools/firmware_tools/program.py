"""The program's facts, each written once for every tool and test: its
precisions and the names of their images, its globals and their element
types, the report's formats, the line's baud rate, the int8 build's record
of its scheme and the chip's memory (read from the linker script, never
copied).

The C++ side has its own owners: precision.h (the precisions and each
global's type), main.cpp (the globals and the report's formats),
deployed_kernels.h (the int8 record), the console (uart.h: the rate and
USART2's clock, from which uart.cpp computes the divisor) and the linker
script (the memory). test/emulator/test_program_facts.py holds
every fact here to what a built image says; CMake's list of precisions
(cmake/precision.cmake) is held to this one through the build's manifest.
"""

import dataclasses
import fractions
import functools
import os

from firmware_tools.elf import memory

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# --- precisions and the names of their images ----------------------------------

DOUBLE, FLOAT, INT8 = "double", "float", "int8"
# In the order the tools show them. Double is the shipped precision, the
# reference the others are held to.
PRECISIONS = (DOUBLE, FLOAT, INT8)
REFERENCE = DOUBLE

# The shipped program, as the manifest names it, and its image.
SHIPPED = "shipped"
SHIPPED_IMAGE = "firmware"
# What an image's name says of its C library (cmake/firmware.cmake's
# c_library_*_suffix).
C_LIBRARY_SUFFIXES = {"picolibc": "", "newlib-nano": "_newlib"}


def image_name(program, precision=DOUBLE, c_library="picolibc"):
    """A program's image and target, as the build names them (CMake's
    image_name()): firmware for the shipped program, the program's name for
    another, then _PRECISION for any precision but double and the C
    library's suffix (firmware_float, network_4_8_1_x3_int8, firmware_newlib)."""
    name = SHIPPED_IMAGE if program == SHIPPED else program
    if precision != DOUBLE:
        name += f"_{precision}"
    return name + C_LIBRARY_SUFFIXES[c_library]


# --- the globals -------------------------------------------------------------------

# Every global the pass reads or leaves behind, in the order of the pass.
GLOBALS = ("raw_x", "raw_y", "train_x", "train_y", "train_x_eg1", "train_y_eg1",
           "syn0", "syn1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1")

# The trained program's globals (src/app/trained.cpp and its generated
# data), in the order of the pass: its const data set and network (layer l's
# weights syn{l-1} and biases bias{l-1}), the first example's pass (its
# inputs, each layer's sums z{l}_eg1 and, but the last's, activations
# a{l}_eg1; out_eg1 for several outputs; its chosen output), every example's
# chosen output and predicted class, and the count of those right. An image
# has those of its own layers (trained_globals); raw_y, predicted_all and
# correct are counts, integers in every precision.
TRAINED_LAYERS_NAMED = 16


def trained_globals(symbols):
    """The trained program's globals that an image's symbols hold, in
    TRAINED_GLOBALS' order."""
    return tuple(name for name in TRAINED_GLOBALS if name in symbols)


TRAINED_GLOBALS = ("raw_x", "raw_y",
                   *(f"{k}{n}" for n in range(TRAINED_LAYERS_NAMED) for k in ("syn", "bias")),
                   "train_x_eg1",
                   *(f"{k}{n}_eg1" for n in range(1, TRAINED_LAYERS_NAMED + 1) for k in "za"),
                   "out_eg1", "yhat_eg1", "yhat_all", "predicted_all", "correct")
TRAINED_COUNTS = ("raw_y", "predicted_all", "correct")
# A trained program's image, told by a global only it has.
TRAINED_MARK = "yhat_all"
# A trained int8 image's biases are int32 sums at their layer's sum scale.
BIASES_AS_SUMS = {"bias0": "z1_eg1", "bias1": "z2_eg1"}
# The int8 scheme's record in an image, and the layout its first fields
# share in every int8 program: the input's scale and zero point, each hidden
# row's weight scale, the output row's, each table's input scale.
INT8_RECORD = "int8_parameters"

# The shipped int8 build's own globals beside the pass's: its scheme's
# record, worked out at boot, and the output level.
INT8_OWN_GLOBALS = ("int8_parameters", "yhat_level_eg1")


def int8_own_bytes(hidden):
    """Bytes of INT8_OWN_GLOBALS for hidden nodes, as deployed_kernels.h
    and main.cpp lay the record out: the input's scale and zero point (8),
    per hidden node a weight scale, a multiplier and shift and a folded bias
    (16), the output row's scale, both table scales and z2's printing scale
    (16), its multiplier and shift (8) and bias (4), two tables of 256;
    then the level."""
    return 8 + 16 * hidden + 16 + 4 + 8 + 2 * 256 + 1


# The weights, and the values the pass computes for one example: its scaled
# inputs, the hidden sums and activations, the output's sum and prediction.
WEIGHTS = ("syn0", "syn1")
ACTIVATIONS = ("train_x_eg1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1")

# Each global's element type in each precision, as precision.h types it:
# (kind, bytes) as an image's debug information gives it. int8 keeps the
# data set and the prediction in float, its inputs, weights and activations
# in int8 and its sums in an int32 (a struct of one, int8_sum).
_F64, _F32, _I8, _I32 = ("float", 8), ("float", 4), ("signed", 1), ("signed", 4)
ELEMENT_TYPES = {
    DOUBLE: dict.fromkeys(GLOBALS, _F64),
    FLOAT: dict.fromkeys(GLOBALS, _F32),
    INT8: {**dict.fromkeys(GLOBALS, _F32),
           **dict.fromkeys(("train_x_eg1", "syn0", "syn1", "a1_eg1"), _I8),
           **dict.fromkeys(("z1_eg1", "z2_eg1"), _I32)},
}
# A build's precision, told by the element type of its weights.
PRECISION_OF_WEIGHTS = {ELEMENT_TYPES[p]["syn0"]: p for p in PRECISIONS}


def element_bytes(precision):
    """{global: bytes of one element} in a precision."""
    return {name: size for name, (_, size) in ELEMENT_TYPES[precision].items()}


def element_counts(features, hidden, examples, outputs=1):
    """{global: elements} of every global array and scalar of a network, as
    main.cpp sizes them: the data set raw and scaled, the first example,
    the weights (a row of syn0 per hidden node) and the pass's results."""
    return {
        "raw_x": features * examples, "raw_y": outputs * examples,
        "train_x": features * examples, "train_y": outputs * examples,
        "train_x_eg1": features, "train_y_eg1": outputs,
        "syn0": hidden * features, "syn1": hidden * outputs,
        "z1_eg1": hidden, "a1_eg1": hidden, "z2_eg1": outputs, "yhat_eg1": outputs,
    }


def globals_bytes(features, hidden, examples, sizes, outputs=1):
    """Bytes of every global of a network, each global's elements times its
    bytes per element (sizes: {global: bytes}, element_bytes())."""
    return sum(n * sizes[name]
               for name, n in element_counts(features, hidden, examples, outputs).items())


# --- the report ----------------------------------------------------------------

# main.cpp's two printf formats, and the globals they print, in order.
REPORT_FORMATS = ("z2_eg1 :  %f \n\r", "yhat_eg1 :  %f\n\r")
REPORTED = ("z2_eg1", "yhat_eg1")


def report(numbers):
    """The report's bytes, each number as printf's %f printed it (text)."""
    return "".join(f.replace("%f", n) for f, n in zip(REPORT_FORMATS, numbers,
                                                      strict=True)).encode()


# --- the line --------------------------------------------------------------------

# USART2's data and baud rate registers, as the register map places them.
USART2_DR = 0x40004404
USART2_BRR = 0x40004408
# The core's clock, the internal oscillator the firmware keeps, and what the
# bring-up writes to BRR for it: 16 MHz / 0x683, oversampling by 16, is
# 9,598 baud, the nearest to 9,600.
CLOCK_HZ = 16_000_000
BAUD_DIVISOR = 0x683
BAUD = CLOCK_HZ / BAUD_DIVISOR


# --- the int8 build's scales -------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Quantization:
    """How an integer of the int8 build stands for a real number: level q
    for (q - offset) / levels, levels being the levels per unit (the
    reciprocal of the scale)."""

    levels: float
    offset: int = 0

    @property
    def scale(self):
        return 1 / self.levels

    def real(self, level):
        """The real number a level stands for: a division by the levels,
        which gives the double nearest to it (3 / 10 is the double 0.3;
        3 * 0.1 is not)."""
        return (level - self.offset) / self.levels


# The int8 build's integer globals: levels of its scheme (Int8Scheme below),
# exact in the model.
INT8_INTEGERS = ("train_x_eg1", "syn0", "syn1", "z1_eg1", "a1_eg1", "z2_eg1")


def dequantized(name, values, kind, scheme=None):
    """A global's values as the real numbers they stand for: an integer
    global (kind "signed" or "unsigned": the int8 build's) through the
    scheme's parameters (an Int8Scheme, the image's record); a float
    global, or a trained program's count, as it is. ValueError for an
    integer global without a scheme or a scale in it."""
    if kind == "float" or name in TRAINED_COUNTS:
        return list(values)
    if scheme is None:
        raise ValueError(f"no int8 scheme to dequantise the integer global {name} by")
    return scheme.real_values(name, values)


# The one int8 scheme's fixed points: the sigmoid table's outputs (the hidden
# activations and the prediction) are at 1/256 with zero point -128.
INT8_TABLE_OUTPUT = Quantization(256.0, -128)


@dataclasses.dataclass(frozen=True)
class Int8Scheme:
    """The parameters of an int8 build under the one scheme (TFLite's),
    as the image holds them (floats' values): the inputs' scale and zero
    point, each hidden row's weight scale and the output row's, and each
    layer's table input scale. A level q of an input stands for s_x * (q -
    zp_x), of a weight for q * s_w, of an activation for (q + 128) / 256; an
    accumulator (folded bias included) for acc * s_in * s_w."""

    input_scale: float
    input_zero_point: int
    hidden_weight_scales: tuple[float, ...]
    output_weight_scale: float
    hidden_table_scale: float
    output_table_scale: float

    def _per_row(self, values, scale_of_row):
        rows = len(self.hidden_weight_scales)
        if len(values) % rows:
            raise ValueError(f"{len(values)} values do not make {rows} rows")
        width = len(values) // rows
        return [float(fractions.Fraction(v) * scale_of_row(i // width))
                for i, v in enumerate(values)]

    def real_values(self, name, values):
        """An integer global's values as real numbers, each the double
        nearest to the exact product."""
        Fraction = fractions.Fraction
        s_x, s_w1 = Fraction(self.input_scale), Fraction(self.output_weight_scale)
        s_w0 = [Fraction(s) for s in self.hidden_weight_scales]
        if name == "train_x_eg1":
            return [float(s_x * (v - self.input_zero_point)) for v in values]
        if name == "syn0":
            return self._per_row(values, lambda k: s_w0[k])
        if name == "z1_eg1":
            return self._per_row(values, lambda k: s_x * s_w0[k])
        if name == "syn1":
            return [float(v * s_w1) for v in values]
        if name == "a1_eg1":
            return [INT8_TABLE_OUTPUT.real(v) for v in values]
        if name == "z2_eg1":
            return [float(v * s_w1 / int(INT8_TABLE_OUTPUT.levels)) for v in values]
        raise ValueError(f"no scale for the integer global {name}")


# --- the chip's memory -------------------------------------------------------------

LINKER_SCRIPT = os.path.join(TOP, "src", "chip", "stm32f411", "stm32f411.ld")


@functools.cache
def memory_map():
    """The linker script's memory (an elf.memory.MemoryMap): FLASH and RAM,
    and the stack and heap reserves. elf.memory.LinkerScriptError when the
    tree's script cannot be read."""
    return memory.read(LINKER_SCRIPT)
