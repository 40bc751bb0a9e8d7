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
import subprocess
import tempfile

from firmware_tools.elf import memory

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# --- precisions and the names of their images ----------------------------------

DOUBLE, FLOAT, INT8 = "double", "float", "int8"
# In the order the tools show them. Double is the shipped precision, the
# reference the others are held to.
PRECISIONS = (DOUBLE, FLOAT, INT8)
REFERENCE = DOUBLE


def precision_macro(precision):
    """The compile definition that picks a precision in precision.h, as
    cmake/precision.cmake's precision_definition() writes it."""
    return f"NN_PRECISION_{precision.upper()}"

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
# The int8 scheme's record in an image (deployed_kernels.h's
# int8_parameters_of), and the members the tools read from it, by name: the
# input's scale and zero point, each hidden row's weight scale, the output
# row's, each table's input scale. Where each lies is the image's debug
# information's to say (Image.field).
INT8_RECORD = "int8_parameters"
INT8_FIELDS = ("input.scale", "input.zero_point", "hidden_weight_scales",
               "output_weight_scale", "hidden_table_scale", "output_table_scale")
# A trained int8 image's per-feature input quantisation, beside the record:
# arrays the tools alone read, in the file but not in flash (.tool_data).
INT8_FEATURE_ARRAYS = ("input_scales", "input_centres")
# The inputs' zero point of a trained int8 image (in flash: the program reads it).
INT8_INPUT_ZERO_POINT = "input_zero_point"
# Each layer's scales in a trained int8 image (trained_layers.h's
# int8_layer_scales_of, in .tool_data beside the arrays above): layer{n}_scales
# for layer n, and the members the tools read from it, by name.
INT8_LAYER_SCALES = "layer{}_scales"
INT8_LAYER_FIELDS = ("weight_scales", "sum_scales", "activations.scale",
                     "activations.zero_point")

# The target's compiler, which lays the record out for the counts of what it
# takes (int8_record_bytes), with the firmware's code generation and C++.
TARGET_CXX = "arm-none-eabi-g++"
TARGET_FLAGS = ("-std=c++20", "-mcpu=cortex-m4", "-mthumb", "-mfpu=fpv4-sp-d16",
                "-mfloat-abi=hard", "--specs=picolibcpp.specs")
KERNELS = os.path.join(TOP, "src", "kernels")
# A unit of the record at one hidden node and at two, for their sizes.
RECORD_SIZES_SOURCE = (
    '#include "deployed_kernels.h"\n'
    "extern const int8_parameters_of<1> record_of_one{};\n"
    "extern const int8_parameters_of<2> record_of_two{};\n")


class LayoutError(RuntimeError):
    """The target's compiler cannot lay the int8 record out: exit 1."""


@functools.cache
def _int8_record_layout():
    """(bytes besides the hidden nodes', bytes a hidden node) of
    int8_parameters_of, from the sizes of the record at one and two hidden
    nodes in an object the target's compiler makes of RECORD_SIZES_SOURCE.
    The headers of the tree it read are read here too, so that what the
    process read (firmware_tools/reads.py: a generator's depfile) has them."""
    from firmware_tools.elf.image import Image, ImageError  # the ELF reader, only here

    with tempfile.TemporaryDirectory() as tmp:
        source, unit = os.path.join(tmp, "record.cpp"), os.path.join(tmp, "record.obj")
        depends = os.path.join(tmp, "record.d")
        with open(source, "w") as f:
            f.write(RECORD_SIZES_SOURCE)
        try:
            run = subprocess.run([TARGET_CXX, *TARGET_FLAGS, "-I", KERNELS, "-MD", "-MF", depends,
                                  "-c", source, "-o", unit], capture_output=True, text=True,
                                 timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise LayoutError(f"{TARGET_CXX} cannot lay the int8 record out: {e}") from None
        if run.returncode != 0:
            first = (run.stderr.strip().splitlines() or ["no message"])[0]
            raise LayoutError(f"{TARGET_CXX} cannot lay the int8 record out: {first}")
        try:
            image = Image(unit, debug_info=False)
            one, two = (image.symbol(name).size for name in ("record_of_one", "record_of_two"))
        except ImageError as e:
            raise LayoutError(str(e)) from None
        with open(depends) as f:
            headers = f.read().replace("\\\n", " ").split()[1:]
    for header in headers:
        if os.path.abspath(header).startswith(TOP + os.sep):
            with open(header, "rb") as f:
                f.read()
    return one - (two - one), two - one


def int8_record_bytes(hidden):
    """sizeof(int8_parameters_of<hidden>), as the target's compiler lays the
    record out (deployed_kernels.h, the one description of it); LayoutError
    when it cannot."""
    fixed, per_node = _int8_record_layout()
    return fixed + per_node * hidden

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
# The shipped int8 build's own globals beside the pass's: its scheme,
# generated before the build and held in flash (the record, the biases the
# input zero point folds into the sums, each row's level of every draw), and
# the output level, the one of them in RAM, by its element type.
INT8_SCHEME_GLOBALS = (INT8_RECORD, "hidden_biases", "output_bias", "level_of_draw")
INT8_RAM_GLOBALS = {"yhat_level_eg1": _I8}
INT8_OWN_GLOBALS = INT8_SCHEME_GLOBALS + tuple(INT8_RAM_GLOBALS)


def int8_own_ram_bytes():
    """Bytes of RAM the shipped int8 build's own globals take."""
    return sum(size for _, size in INT8_RAM_GLOBALS.values())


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
# What a terminal at the other end is set to (tools/monitor): the standard
# rate nearest BAUD.
STANDARD_BAUDS = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)
TERMINAL_BAUD = min(STANDARD_BAUDS, key=lambda rate: abs(rate - BAUD))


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


class SchemeError(ValueError):
    """An integer global that nothing in its image's scheme says the real
    number of: an int8 image without its scales, or a global they do not
    cover. Its message is one line, for the tools to refuse with."""


def dequantized(name, values, kind, scheme=None):
    """A global's values as the real numbers they stand for: an integer
    global (kind "signed" or "unsigned": the int8 build's) through the
    scheme's parameters (an Int8Scheme, the image's record, or a trained
    image's Int8Layers); a float global, or a trained program's count, as it
    is. SchemeError for an integer global without a scheme or a scale in it."""
    if kind == "float" or name in TRAINED_COUNTS:
        return list(values)
    if scheme is None:
        raise SchemeError(f"no int8 scales to dequantise the integer global {name} by")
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
    # A trained image's inputs, each feature at its own scale S_i and centre
    # c_i (a level q stands for c_i + S_i q; input_scale is then 1, the zero
    # point 0, and syn0's columns hold w S_i); None: the one input scale.
    input_scales: tuple[float, ...] | None = None
    input_centres: tuple[float, ...] | None = None

    @classmethod
    def of_record(cls, fields, input_scales=None, input_centres=None):
        """The scheme from {member path: numbers} of INT8_FIELDS, as an
        image's record holds them, and its per-feature input arrays
        (INT8_FEATURE_ARRAYS) where it has them."""
        def one(path):
            (value,) = fields[path]
            return value

        return cls(input_scale=one("input.scale"), input_zero_point=one("input.zero_point"),
                   hidden_weight_scales=tuple(fields["hidden_weight_scales"]),
                   output_weight_scale=one("output_weight_scale"),
                   hidden_table_scale=one("hidden_table_scale"),
                   output_table_scale=one("output_table_scale"),
                   input_scales=None if input_scales is None else tuple(input_scales),
                   input_centres=None if input_centres is None else tuple(input_centres))

    def _per_row(self, values, scale_of_row):
        rows = len(self.hidden_weight_scales)
        if len(values) % rows:
            raise SchemeError(f"{len(values)} values do not make the record's {rows} rows")
        width = len(values) // rows
        return [float(fractions.Fraction(v) * scale_of_row(i // width))
                for i, v in enumerate(values)]

    def real_values(self, name, values):
        """An integer global's values as real numbers, each the double
        nearest to the exact product."""
        Fraction = fractions.Fraction
        s_x, s_w1 = Fraction(self.input_scale), Fraction(self.output_weight_scale)
        s_w0 = [Fraction(s) for s in self.hidden_weight_scales]
        if name == "train_x_eg1" and self.input_scales is not None:
            return [float(Fraction(c) + Fraction(s) * v)
                    for v, s, c in zip(values, self.input_scales, self.input_centres,
                                       strict=True)]
        if name == "train_x_eg1":
            return [float(s_x * (v - self.input_zero_point)) for v in values]
        if name == "syn0" and self.input_scales is not None:
            width = len(self.input_scales)
            return [float(Fraction(v) * s_w0[i // width] / Fraction(self.input_scales[i % width]))
                    for i, v in enumerate(values)]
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
        raise SchemeError(f"no scale for the integer global {name}")


@dataclasses.dataclass(frozen=True)
class Int8LayerScales:
    """What one layer's levels stand for in a trained int8 image (its
    int8_layer_scales_of, INT8_LAYER_FIELDS): each row's weight scale and
    sum scale (its folded bias's too), and the scale and zero point of the
    levels it gives; and its weight levels, row by row (its syn{n})."""

    weight_scales: tuple[float, ...]
    sum_scales: tuple[float, ...]
    activation_scale: float
    activation_zero_point: int
    weights: tuple[int, ...]

    @classmethod
    def of_record(cls, fields, weights):
        """The scales from {member path: numbers} of INT8_LAYER_FIELDS, as
        a layer{n}_scales holds them, and the layer's weight levels."""
        (scale,), (zero_point,) = fields["activations.scale"], fields["activations.zero_point"]
        return cls(weight_scales=tuple(fields["weight_scales"]),
                   sum_scales=tuple(fields["sum_scales"]), activation_scale=scale,
                   activation_zero_point=zero_point, weights=tuple(weights))

    @property
    def nodes(self):
        return len(self.weight_scales)

    @property
    def inputs(self):
        return len(self.weights) // self.nodes


@dataclasses.dataclass(frozen=True)
class Int8Layers:
    """What every level of a trained int8 image stands for, layer by layer.

    Input i's level q stands for c_i + S_i (q - zp) (input_centres,
    input_scales, the inputs' zero point). Layer n's inputs are the levels
    before it, each x = c + s (q - zp): the features' for the first layer,
    for the others the levels the layer before gives, at its activation
    scale and zero point, c = 0. Row k's weight level w stands for w s_k,
    over S_i in the first layer (which absorbed each feature's
    quantisation: its levels are those of w S_i); its sum acc for acc t_k,
    t_k its sum scale. Since acc is the folded bias plus the products of
    input and weight levels,

        acc t_k = t_k (folded_k + zp sum_i w_ki) + sum_i w'_ki (x_i - c_i),

    w' the real weights, so the bias the image's sums start from is
    t_k (folded_k + zp sum_i w_ki) - sum_i w'_ki c_i. Each value is worked
    exactly and given as the double nearest to it."""

    input_scales: tuple[float, ...]
    input_centres: tuple[float, ...]
    input_zero_point: int
    layers: tuple[Int8LayerScales, ...]

    def _input_of(self, n):
        """(centres, steps, zero point) of layer n's inputs, exact."""
        Fraction = fractions.Fraction
        if n == 0:
            return ([Fraction(c) for c in self.input_centres],
                    [Fraction(s) for s in self.input_scales], self.input_zero_point)
        before = self.layers[n - 1]
        width = self.layers[n].inputs
        return ([Fraction(0)] * width, [Fraction(before.activation_scale)] * width,
                before.activation_zero_point)

    def _weights(self, n, levels):
        """Layer n's weight levels as the real weights they stand for, exact."""
        Fraction = fractions.Fraction
        layer = self.layers[n]
        _, steps, _ = self._input_of(n)
        return [Fraction(w) * Fraction(layer.weight_scales[j // layer.inputs])
                / (steps[j % layer.inputs] if n == 0 else 1) for j, w in enumerate(levels)]

    @staticmethod
    def _layer(name, prefix, suffix=""):
        """n of a per-layer global named prefix{n}suffix, or None."""
        body = name[len(prefix):len(name) - len(suffix)] if name.endswith(suffix) else ""
        return int(body) if name.startswith(prefix) and body.isdigit() else None

    def _counted(self, name, values, count):
        if len(values) != count:
            raise SchemeError(f"{name} holds {len(values)} values, and its layer's scales "
                              f"{count}")
        return values

    def real_values(self, name, values):
        """An integer global's values as real numbers, each the double
        nearest to the exact value; SchemeError for a global no layer's
        scales cover."""
        Fraction = fractions.Fraction
        count = len(self.layers)
        if name == "train_x_eg1":
            centres, steps, zero_point = self._input_of(0)
            self._counted(name, values, len(steps))
            return [float(c + s * (v - zero_point)) for v, s, c in zip(values, steps, centres)]
        n = self._layer(name, "syn")
        if n is not None and n < count:
            self._counted(name, values, len(self.layers[n].weights))
            return [float(w) for w in self._weights(n, values)]
        n = self._layer(name, "bias")
        if n is not None and n < count:
            layer = self.layers[n]
            self._counted(name, values, layer.nodes)
            centres, _, zero_point = self._input_of(n)
            real = self._weights(n, layer.weights)
            width = layer.inputs
            return [float(Fraction(layer.sum_scales[k])
                          * (folded + zero_point * sum(layer.weights[k * width:(k + 1) * width]))
                          - sum(w * c for w, c in zip(real[k * width:(k + 1) * width], centres)))
                    for k, folded in enumerate(values)]
        n = self._layer(name, "z", "_eg1")
        if n is not None and 1 <= n <= count:
            layer = self.layers[n - 1]
            self._counted(name, values, layer.nodes)
            return [float(v * Fraction(t)) for v, t in zip(values, layer.sum_scales)]
        n = count if name == "out_eg1" else self._layer(name, "a", "_eg1")
        if n is not None and 1 <= n <= count:
            layer = self.layers[n - 1]
            self._counted(name, values, layer.nodes)
            return [float((v - layer.activation_zero_point) * Fraction(layer.activation_scale))
                    for v in values]
        raise SchemeError(f"no layer's scales for the integer global {name}")


# --- the chip's memory -------------------------------------------------------------

LINKER_SCRIPT = os.path.join(TOP, "src", "chip", "stm32f411", "stm32f411.ld")


@functools.cache
def memory_map():
    """The linker script's memory (an elf.memory.MemoryMap): FLASH and RAM,
    and the stack and heap reserves. elf.memory.LinkerScriptError when the
    tree's script cannot be read."""
    return memory.read(LINKER_SCRIPT)
