"""What the firmware's image holds, by name: its network's shape and data set
from the symbols and their initial values, the globals a pass leaves behind,
and where the program rests once it has reported.

The program's facts (its globals, precisions and scales) are program.py's;
board/ knows only boards and gdb, and elf/ only ELF files.
"""

import functools

from firmware_tools.elf.image import Image
from firmware_tools.program import (BIASES_AS_SUMS, GLOBALS, INT8, INT8_FEATURE_ARRAYS,
                                    INT8_FIELDS, INT8_INPUT_ZERO_POINT, INT8_LAYER_FIELDS,
                                    INT8_LAYER_SCALES, INT8_RECORD, PRECISION_OF_WEIGHTS,
                                    TRAINED_MARK, Int8LayerScales, Int8Layers, Int8Scheme,
                                    SchemeError, dequantized, trained_globals)

# The steps of main in order, each named after the function it begins with
# (a step may have one in each precision: int8's activations begin with the
# requantisation); the report begins with the first printf, and the pass is
# everything from main's entry up to it. In int8 the weights step runs on
# through each draw's look-up of its level.
PASS_STEPS = (("bring-up", "USART2_Init"), ("scaling", "normalize_data_2d"),
              ("weights", "weights_random_initialization"),
              ("hidden layer", "multiple_inputs_multiple_outputs_nn"),
              ("activations", "vector_sigmoid"), ("activations", "requantize"),
              ("output node", "multiple_inputs_single_output_nn"), ("report", "printf"))
PASS_START, PASS_END = "main", "printf"

# The register accessors of the board (src/chip/register_access.h), by the
# namespace of their demangled names.
REGISTER_ACCESS = "mmio::"

# Symbols that show a heap allocator in an image, in picolibc or newlib.
ALLOCATOR = frozenset({"malloc", "_malloc_r", "free", "_free_r", "calloc", "realloc",
                       "sbrk", "_sbrk", "_sbrk_r", "__malloc_sbrk_base"})

# The handlers a fault ends in: Default_Handler, or one the program defines.
FAULT_HANDLERS = ("Default_Handler", "HardFault_Handler", "NMI_Handler", "MemManage_Handler",
                  "BusFault_Handler", "UsageFault_Handler")


class Shape:
    """The network's dimensions, as the program's arrays are sized: the one
    place that reads them, for the model, the tests, the picture, the gdb
    command and the benchmark. count(name) gives a global's element count."""

    def __init__(self, features, hidden, examples, outputs=1):
        self.features, self.hidden, self.examples, self.outputs = (
            features, hidden, examples, outputs)

    @classmethod
    def from_counts(cls, count):
        # The first layer's sums: the hidden layer's, of any program.
        features, hidden = count("train_x_eg1"), count("z1_eg1")
        examples = count("raw_x") // features
        return cls(features, hidden, examples, count("raw_y") // examples)

    @property
    def label(self):
        return f"{self.features}-{self.hidden}-{self.outputs}"

    @property
    def macs(self):
        """Multiply-accumulates of one pass: every hidden node weighs every
        input, every output node every hidden activation. A dense network
        without biases has as many weights."""
        return self.features * self.hidden + self.hidden * self.outputs

    parameters = macs

    def __eq__(self, other):
        return isinstance(other, Shape) and vars(self) == vars(other)

    def __repr__(self):
        return f"{self.label} network on {self.examples} examples"


class NetworkImage(Image):
    """A firmware image read as this program: the shape of its network and
    its data set."""

    @functools.cached_property
    def shape(self):
        return Shape.from_counts(self.element_count)

    @property
    def precision(self):
        """The arithmetic of the pass, from the type of its weights: "double",
        "float" or "int8"."""
        return PRECISION_OF_WEIGHTS[self.variable("syn0")[1:]]

    def int8_record(self, record=None):
        """{member path: numbers} of the int8 scheme's record, each member
        found by its name in the debug information (program.INT8_FIELDS):
        as it lies in flash, where the image holds it const, else from
        record (the global's bytes, read from the board). None for an image
        without the record, or for one in RAM without its bytes."""
        if INT8_RECORD not in self.symbols:
            return None
        if self.is_constant(INT8_RECORD):
            record = self.initial_value(INT8_RECORD)
        if record is None:
            return None
        return {path: self.field(INT8_RECORD, path).values(record) for path in INT8_FIELDS}

    def int8_scheme(self, record=None):
        """The Int8Scheme of an int8 image, from its int8_parameters (as
        int8_record reads it). None where int8_record is."""
        fields = self.int8_record(record)
        return None if fields is None else Int8Scheme.of_record(fields, *self._feature_arrays())

    def _feature_arrays(self):
        """(input_scales, input_centres) of a trained int8 image whose
        inputs are quantised per feature, from the file; (None, None) for
        another."""
        if not all(name in self.symbols for name in INT8_FEATURE_ARRAYS):
            return None, None
        return tuple(self.initial(name) for name in INT8_FEATURE_ARRAYS)

    def read_int8_scheme(self, board):
        """The image's Int8Scheme as the board's core holds it now, each
        member printed by name by gdb (None for an image without the record)."""
        if INT8_RECORD not in self.symbols:
            return None
        if self.is_constant(INT8_RECORD):
            # In flash or in the file alone (a trained image's, whose record
            # is not loaded): what the file holds is what the core has.
            return self.int8_scheme()
        fields = {}
        for path in INT8_FIELDS:
            count = self.field(INT8_RECORD, path).count
            expression = f"{INT8_RECORD}.{path}"
            fields[path] = ([board.evaluate(expression)] if count == 1 else
                            [board.evaluate(f"{expression}[{i}]") for i in range(count)])
        # Not in the core's memory: the file's, which no run changes.
        return Int8Scheme.of_record(fields, *self._feature_arrays())

    @property
    def trained_layers(self):
        """A trained image's number of layers (its syn0, syn1, ...); 0 for
        the shipped program's image and its resized copies'."""
        if TRAINED_MARK not in self.symbols:
            return 0
        count = 0
        while f"syn{count}" in self.symbols:
            count += 1
        return count

    @functools.cached_property
    def int8_layers(self):
        """The Int8Layers of a trained int8 image, from what its file holds:
        each layer's layer{n}_scales (by member name, INT8_LAYER_FIELDS) and
        weight levels, the inputs' input_scales, input_centres and zero
        point. None for any other image; SchemeError for a trained int8
        image without them (built before they were written)."""
        count = self.trained_layers
        if not count or self.precision != INT8:
            return None
        names = [INT8_LAYER_SCALES.format(n) for n in range(count)]
        missing = [name for name in (*names, *INT8_FEATURE_ARRAYS, INT8_INPUT_ZERO_POINT)
                   if name not in self.symbols]
        if missing:
            raise SchemeError(f"{self.path} is a trained int8 image without {missing[0]}, "
                              "which says what its levels stand for: build it again with "
                              "this tree")
        layers, width = [], self.element_count("train_x_eg1")
        for n, name in enumerate(names):
            raw = self.initial_value(name)
            fields = {path: self.field(name, path).values(raw) for path in INT8_LAYER_FIELDS}
            weights = self.initial(f"syn{n}")
            nodes = self.element_count(f"z{n + 1}_eg1")
            # Sizes that do not agree are no image this tree's generator
            # wrote (one of another program, or edited).
            if [len(fields[path]) for path in INT8_LAYER_FIELDS] != [nodes, nodes, 1, 1] or \
                    len(weights) != nodes * width:
                raise SchemeError(f"{self.path}: {name} does not describe a layer of {nodes} "
                                  f"nodes of {width} inputs, as syn{n} and z{n + 1}_eg1 are")
            layers.append(Int8LayerScales.of_record(fields, weights))
            width = nodes
        scales, centres = self._feature_arrays()
        zero_point = self.initial(INT8_INPUT_ZERO_POINT)
        features = self.element_count("train_x_eg1")
        if len(scales) != features or len(centres) != features or len(zero_point) != 1:
            raise SchemeError(f"{self.path}: {', '.join(INT8_FEATURE_ARRAYS)} and "
                              f"{INT8_INPUT_ZERO_POINT} do not describe {features} inputs")
        return Int8Layers(input_scales=tuple(scales), input_centres=tuple(centres),
                          input_zero_point=zero_point[0], layers=tuple(layers))

    def real_values(self, values, scheme=None):
        """{global: numbers} as the real numbers they stand for: an int8
        build's integers through its scheme (scheme; else a trained image's
        Int8Layers, or the record of the shipped program's), everything else
        as it is. SchemeError for an integer global it has no scale for."""
        layers = self.int8_layers if scheme is None else None
        scheme = scheme or layers or self.int8_scheme()
        # The record's biases are at their sums' scale; the layers say each
        # bias's own.
        renamed = BIASES_AS_SUMS if isinstance(scheme, Int8Scheme) else {}
        return {name: dequantized(renamed.get(name, name), vector, self.variable(name)[1],
                                  scheme)
                for name, vector in values.items()}

    def data_set(self):
        """(raw_x, raw_y) as the image initialises them."""
        return self.initial("raw_x"), self.initial("raw_y")

    @property
    def program_globals(self):
        """The globals of the image's program: the trained program's, or the
        shipped program's and its resized copies'."""
        return trained_globals(self.symbols) if TRAINED_MARK in self.symbols else GLOBALS

    def read_globals(self, board, names=None):
        """{global: numbers} as the board's core holds them now: names, or
        every global of the program."""
        return {name: self.decode(name, board.read_symbol(name))
                for name in (self.program_globals if names is None else names)}

    @property
    def fault_handlers(self):
        """Addresses where a faulting core ends up, each once."""
        return sorted({self.symbols[name].address for name in FAULT_HANDLERS
                       if name in self.symbols})
