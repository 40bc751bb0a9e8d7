"""The gdb command `network`: the firmware's data set, weights, weighted
sums, activations and prediction as its globals hold them (after the pass:
the results). Loaded into gdb by tools/network.gdb."""

import gdb  # pylint: disable=import-error  (gdb's own module)

from firmware_tools.elf.image import ImageError
from firmware_tools.network import NetworkImage, Shape
from firmware_tools.program import (INT8_INTEGERS, INT8_LAYER_SCALES, INT8_RECORD, TRAINED_MARK,
                                    Int8Scheme, SchemeError)


# The element types that gdb would print as characters, though the firmware
# keeps numbers in them (the int8 build's levels).
LEVEL_TYPES = ("int8_t", "__int8_t", "std::int8_t")


def _number(value):
    """A scalar as a Python number: an integer as an int, a floating-point
    value as a float; a struct of one member (the int8 build's sums) as the
    number it holds."""
    kind = value.type.strip_typedefs()
    if kind.code == gdb.TYPE_CODE_STRUCT and len(kind.fields()) == 1:
        return _number(value[kind.fields()[0]])
    if kind.code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_CHAR, gdb.TYPE_CODE_BOOL):
        return int(value)
    return float(value)


def _is_level(kind):
    """Whether a type is, through its typedefs, an int8_t."""
    while kind.code == gdb.TYPE_CODE_TYPEDEF:
        if kind.name in LEVEL_TYPES:
            return True
        kind = kind.target()
    return False


class _Levels:
    """An array of int8_t as the numbers it holds, not as a string."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        return None

    def children(self):
        low, high = self.value.type.strip_typedefs().range()
        for i in range(low, high + 1):
            yield f"[{i}]", int(self.value[i])

    def display_hint(self):
        return "array"


def _levels_printer(value):
    kind = value.type.strip_typedefs()
    if kind.code == gdb.TYPE_CODE_ARRAY and _is_level(kind.target()):
        return _Levels(value)
    return None


def _values(name):
    """The elements of a global array or scalar, as Python floats."""
    value = gdb.parse_and_eval(name)
    if value.type.strip_typedefs().code == gdb.TYPE_CODE_ARRAY:
        low, high = value.type.range()
        return [_number(value[i]) for i in range(low, high + 1)]
    return [_number(value)]


def _shown(value):
    return f"{value:11d}" if isinstance(value, int) else f"{value:11.6f}"


def _line(label, values, row=""):
    return f"  {label:<12} {row:<11}" + " ".join(_shown(v) for v in values)


def _vector(name):
    return [_line(name, _values(name))]


def _matrix(name, cols, row_name):
    values = _values(name)
    return [_line(name if r == 0 else "", values[r * cols:(r + 1) * cols], f"{row_name} {r}:")
            for r in range(len(values) // cols)]


class Network(gdb.Command):
    """Print the network's data set, weights, sums, activations and prediction."""

    def __init__(self):
        super().__init__("network", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        # What goes wrong is one line of gdb's, never a Python traceback: a
        # program without the network's globals, an image file that cannot
        # be read, an int8 image without its scales.
        try:
            self._print()
        except (gdb.error, ImageError, SchemeError) as e:
            raise gdb.GdbError(f"network: {e}") from None

    def _print(self):
        if gdb.lookup_global_symbol(TRAINED_MARK) is not None:
            gdb.write("\n".join(_trained()) + "\n")
            return
        shape = Shape.from_counts(lambda name: len(_values(name)))
        examples = shape.examples
        lines = [f"Network: {shape.features} inputs, {shape.hidden} hidden nodes, "
                 f"{shape.outputs} output; {examples} examples"]
        scheme = _scheme(shape.hidden)
        if scheme is not None:
            lines.append(f"int8 build: inputs at scale {scheme.input_scale:g} from zero point "
                         f"{scheme.input_zero_point}; each row of syn0 and z1_eg1 at its own "
                         "scale (int8_parameters); activations at 1/256 from -128")
        lines.append("Data set (one column per example)")
        lines += _matrix("raw_x", examples, "feature")
        lines += _matrix("raw_y", examples, "target")
        lines += _matrix("train_x", examples, "feature")
        lines += _matrix("train_y", examples, "target")
        lines += ["First example"] + _vector("train_x_eg1") + _vector("train_y_eg1")
        lines += ["Weights"] + _matrix("syn0", shape.features, "node") + _vector("syn1")
        lines += ["Hidden layer"] + _vector("z1_eg1") + _vector("a1_eg1")
        lines += ["Output node"] + _vector("z2_eg1") + _vector("yhat_eg1")
        if scheme is not None:
            lines.append("As real numbers, by int8_parameters")
            lines += [_line(f"{name}.real", scheme.real_values(name, _values(name)))
                      for name in INT8_INTEGERS]
        gdb.write("\n".join(lines) + "\n")


def _scheme(hidden):
    """The int8 build's scheme as its record holds it now, or None for a
    build without the record."""
    if gdb.lookup_global_symbol(INT8_RECORD) is None:
        return None
    record = gdb.parse_and_eval(INT8_RECORD)
    return Int8Scheme(
        input_scale=float(record["input"]["scale"]),
        input_zero_point=int(record["input"]["zero_point"]),
        hidden_weight_scales=tuple(float(record["hidden_weight_scales"][k])
                                   for k in range(hidden)),
        output_weight_scale=float(record["output_weight_scale"]),
        hidden_table_scale=float(record["hidden_table_scale"]),
        output_table_scale=float(record["output_table_scale"]))


def _has(name):
    return gdb.lookup_global_symbol(name) is not None


def _trained():
    """The trained program's lines: its data, each layer's weights and
    biases, the first example's pass layer by layer, every prediction and
    the count; an int8 image's scheme from its record."""
    features = len(_values("train_x_eg1"))
    examples = len(_values("raw_x")) // features
    layers = 0
    while _has(f"syn{layers}"):
        layers += 1
    nodes = [len(_values(f"z{n}_eg1")) for n in range(1, layers + 1)]
    if layers == 2 and nodes[-1] == 1:
        shape = f"{features} inputs, {nodes[0]} hidden nodes, 1 output"
    else:
        outputs = "1 output" if nodes[-1] == 1 else f"{nodes[-1]} outputs"
        shape = (f"{features} inputs, {layers} layer{'s' if layers > 1 else ''} of "
                 f"{', '.join(str(n) for n in nodes)} node{'s' if nodes != [1] else ''}, "
                 f"{outputs}")
    lines = [f"Trained network: {shape}; {examples} examples"]
    layered = _image_layers()
    if layered is not None:
        lines.append("int8 build: each input at its own scale and centre (input_scales, "
                     "input_centres: a level q is centre + scale * q); each layer's weights, "
                     "sums and activations at their own scales (layer0_scales, ...)")
    elif _has("input_scales"):
        lines.append("int8 build: each input at its own scale and centre (input_scales, "
                     "input_centres: a level q is centre + scale * q); each layer's levels "
                     "and sums at their own scales")
    elif _has(INT8_RECORD):
        record = gdb.parse_and_eval(INT8_RECORD)
        lines.append(f"int8 build: inputs at scale {float(record['input']['scale']):g} from "
                     f"zero point {int(record['input']['zero_point'])}; each row of syn0 and "
                     "z1_eg1 at its own scale (int8_parameters); activations and the output "
                     "level at 1/256 from -128")
    lines.append("Data set (one column per example)")
    lines += _matrix("raw_x", examples, "feature")
    lines += _matrix("raw_y", examples, "target")
    lines += ["First example, standardised"] + _vector("train_x_eg1")
    lines.append("Weights and biases")
    widths = [features, *nodes]
    for n in range(layers):
        weights = (_matrix(f"syn{n}", widths[n], "node") if n == 0 or nodes[n] > 1
                   else _vector(f"syn{n}"))
        lines += weights + _vector(f"bias{n}")
    for n in range(1, layers):
        lines += ["Hidden layer" if layers == 2 else f"Hidden layer {n}"]
        lines += _vector(f"z{n}_eg1") + _vector(f"a{n}_eg1")
    last = [_vector(f"z{layers}_eg1")]
    if nodes[-1] > 1:
        last.append(_vector("out_eg1"))
    lines += ["Output node" if nodes[-1] == 1 else "Output layer"]
    lines += [line for part in last for line in part] + _vector("yhat_eg1")
    lines += ["Every example"] + _vector("yhat_all")
    if _has("predicted_all"):
        lines += _vector("predicted_all")
    lines += _vector("correct")
    if layered is not None:
        lines += _layered_reals(layered, widths, nodes)
    return lines


# The images a session has read the scales of, by their file: reading
# one's debug information takes a moment, and its file no run changes.
_READ = {}


def _image_layers():
    """The Int8Layers of the image gdb debugs, read from its file (their
    section, .tool_data, is never loaded: gdb cannot read it from the
    core), or None for an image without them."""
    if not _has(INT8_LAYER_SCALES.format(0)):
        return None
    path = gdb.current_progspace().filename
    if path is None:
        raise gdb.GdbError("network: gdb has no image file to read the int8 scales from")
    if path not in _READ:
        _READ[path] = NetworkImage(path).int8_layers
    return _READ[path]


def _reals(label, values, cols=None, row_name="node"):
    """A global's real values under label: rows of cols as _matrix prints them."""
    if cols is None or len(values) <= cols:
        return [_line(label, values)]
    return [_line(label if r == 0 else "", values[r * cols:(r + 1) * cols], f"{row_name} {r}:")
            for r in range(len(values) // cols)]


def _layered_reals(layered, widths, nodes):
    """The rows of every integer global of a trained int8 image as the real
    numbers it stands for, by each layer's scales (the levels as the core
    holds them)."""
    lines = ["As real numbers, by input_scales, input_centres and each layer's scales"]
    lines += _reals("train_x_eg1.real", layered.real_values("train_x_eg1",
                                                            _values("train_x_eg1")))
    for n, width in enumerate(widths[:-1]):
        lines += _reals(f"syn{n}.real", layered.real_values(f"syn{n}", _values(f"syn{n}")),
                        width if n == 0 or nodes[n] > 1 else None)
        lines += _reals(f"bias{n}.real", layered.real_values(f"bias{n}", _values(f"bias{n}")))
    layers = len(nodes)
    names = [f"{k}{n}_eg1" for n in range(1, layers) for k in "za"] + [f"z{layers}_eg1"]
    if nodes[-1] > 1:
        names.append("out_eg1")
    for name in names:
        lines += _reals(f"{name}.real", layered.real_values(name, _values(name)))
    return lines


Network()
# print syn1 and the like show the int8 build's levels as numbers.
gdb.pretty_printers.append(_levels_printer)
