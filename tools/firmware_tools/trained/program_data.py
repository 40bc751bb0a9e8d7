"""The trained program's data: a LayeredNetwork and its examples written as
const arrays, generated sources that src/app/trained.cpp is built with:
trained_network.h (the sizes, the arrays declared) and trained_network.cpp
(their values, one block per precision, in a source of their own so that
the compiler reads them where they lie, in flash, and folds none into
code; and the first example's globals, in RAM). In double and float the
layers are a list (src/app/trained_layers.h) the program loops over; int8
runs the F-H-1 form of two Sigmoid layers alone, for now, and refuses any
other in one line.

A description names it: {"name": ..., "model": ONNX file, "data": CSV file,
"calibration": CSV file or null, "precisions": the precisions it is built
in (optional; every one when left out)}, the paths relative to the
description's folder. The model and the data are read and checked here
first: an unsupported graph, a bad CSV line, a value that one of its
precisions cannot hold (past float's range, in float and int8), or more
examples than the flash and RAM left over hold, refuse the description in
one line (DescriptionError). Only the precisions listed get arrays; the
others' block is an #error.
"""

import dataclasses
import math
import os
import re

import numpy as np

from firmware_tools import output
from firmware_tools.program import (DOUBLE, FLOAT, INT8, INT8_LAYER_SCALES, PRECISIONS,
                                    element_bytes, memory_map, precision_macro)
from firmware_tools.trained import calibration, csv_data
from firmware_tools.trained.network import (LEAKY_RELU, NONE, RELU, SIGMOID, SOFTMAX, TANH,
                                            Layer, LayeredNetwork, TrainedNetwork)

KEYS = {"name", "model", "data", "calibration", "precisions", "what"}
# A description of sizes alone, for the bench's fit: {"name", "features",
# "hidden", "examples"}, its weights and examples generated; "hidden" is H
# (F-H-1) or a list of each hidden layer's nodes ([H, H]: F-H-H-1).
SIZED_KEYS = {"name", "features", "hidden", "examples", "what"}
# The generated network's seed: the same sizes give the same sources.
SIZED_SEED = 7
NAME = re.compile(r"[a-z][a-z0-9_]*")
HEADER = "trained_network.h"
SOURCE = "trained_network.cpp"

# The trained program's code and its own RAM, beside the arrays sized by the
# network and the data: measured from its linked images (double, with
# soft-float and printf, is the largest: under 13 KiB of flash and 2 KiB of
# RAM besides those arrays and the reserves), with room for the int8 steps.
# test_trained.py holds every built trained image to them.
CODE_FLASH = 32 * 1024
PROGRAM_RAM = 4 * 1024

# Bytes of one element of each array, per precision: the data and the
# standardisation, the weights, the sums (and biases), the activations and
# the predictions.
ELEMENT = {p: {kind: element_bytes(p)[name] for kind, name in (
    ("data", "raw_x"), ("weight", "syn0"), ("sum", "z1_eg1"), ("activation", "a1_eg1"),
    ("prediction", "yhat_eg1"))} for p in PRECISIONS}


# The precisions a trained program is built in.
BUILT = PRECISIONS


class DescriptionError(ValueError):
    """A description, model or data set that cannot be built: exit 2."""


@dataclasses.dataclass(frozen=True)
class TrainedDescription:
    name: str
    network: object             # LayeredNetwork (a TrainedNetwork is taken as one)
    data: object                # csv_data.DataSet
    calibration: object | None  # csv_data.DataSet, or None: calibrate on data
    sized: bool = False         # generated from sizes for the fit: the linker judges the fit
    precisions: tuple = BUILT   # the precisions it is built in
    model_path: str = ""        # where the model and the data came from, for messages
    data_path: str = ""

    def __post_init__(self):
        # An F-H-1 TrainedNetwork is taken as the LayeredNetwork it is.
        if isinstance(self.network, TrainedNetwork):
            object.__setattr__(self, "network", self.network.layered())


def _path(folder, data, key):
    value = data.get(key)
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        raise DescriptionError(f"{key} is a path, not {value!r}")
    return os.path.join(folder, value)


def flash_and_ram(features, hidden, examples, precision):
    """(flash, RAM) bytes of the arrays an F-H-1 network of two Sigmoid
    layers and its data set take in a precision, the program's code and
    own RAM left out."""
    return layered_flash_and_ram((features, hidden, 1), examples, precision, (SIGMOID, SIGMOID))


def sized_flash_and_ram(features, hidden, examples, precision):
    """(flash, RAM) bytes of the arrays of a sized description's network
    (generated): hidden is H or a list of each hidden layer's nodes, every
    layer a Sigmoid one, one output."""
    nodes = [hidden] if isinstance(hidden, int) else list(hidden)
    return layered_flash_and_ram([features] + nodes + [1], examples, precision,
                                 (SIGMOID,) * (len(nodes) + 1))


# Bytes of one entry of the layer list (trained_layers.h), at most.
LAYER_ENTRY = 32
# int8's: its entry beyond LAYER_ENTRY; a node's multiplier and shift (an
# int32 and a byte, each in an array of its own); a table of levels; a
# layer's tables at most (LeakyRelu's second multipliers count as a node's,
# Softmax's exp table is 256 uint16).
INT8_LAYER_ENTRY = 32
INT8_REQUANTIZATION = 5
INT8_TABLE = 256
INT8_TABLES = 512


def _int8_layer_flash(nodes, activation):
    """Flash of what an int8 layer's kernel reads of the scheme beside its
    weights and biases: each node's multiplier and shift (twice in
    LeakyRelu), Tanh's and Sigmoid's table, Softmax's exp table; with no
    activation known, the costliest of each."""
    if activation is None:
        return nodes * 2 * INT8_REQUANTIZATION + INT8_TABLES
    pairs = 2 if activation == LEAKY_RELU else 1
    tables = {TANH: INT8_TABLE, SIGMOID: INT8_TABLE, SOFTMAX: 2 * INT8_TABLE}
    return nodes * pairs * INT8_REQUANTIZATION + tables.get(activation, 0)


def layered_flash_and_ram(widths, examples, precision, activations=None):
    """(flash, RAM) bytes of the arrays a network of widths [F, H1, ...,
    K] and its data set take in a precision, the program's code and own
    RAM left out; activations: each layer's kind, which int8's tables and
    multipliers depend on (None: the costliest kinds)."""
    size = ELEMENT[precision]
    features, nodes = widths[0], widths[1:]
    flash = (features * examples * size["data"] + examples           # raw_x, raw_y
             + 2 * features * size["data"]                             # offset, scale
             + sum(i * n for i, n in zip(widths, nodes)) * size["weight"]  # syn0, syn1, ...
             + sum(nodes) * size["sum"]                                # bias0, bias1, ...
             + len(nodes) * LAYER_ENTRY)                               # the layer list
    widest = max(widths)
    if precision == INT8:
        # Each layer's multipliers and tables; the folded input's
        # multiplier and offset. The scratch: the sums and two buffers of
        # levels of the widest layer (the record of scales is the file's,
        # not flash's).
        kinds = activations or (None,) * len(nodes)
        flash += (sum(_int8_layer_flash(n, k) for n, k in zip(nodes, kinds))
                  + 2 * features * size["data"] + INT8_LAYER_ENTRY * len(nodes))
        scratch = widest * (size["sum"] + 2 * size["activation"])
    else:
        scratch = 2 * widest * size["sum"]                             # the two scratch buffers
    ram = (features * size["activation"]                               # train_x_eg1
           + sum(nodes) * (size["sum"] + size["activation"])           # z{l}_eg1, a{l}_eg1, out_eg1
           + scratch
           + 2 * features * size["data"]                               # the features read
           + examples * (size["prediction"] + 1))                      # yhat_all, predicted_all
    return flash, ram


def room():
    """(flash, RAM) bytes left for a network and its examples, beside the
    program's code and its own RAM."""
    memory = memory_map()
    return (memory.flash.length - CODE_FLASH,
            memory.ram.length - memory.stack_reserve - memory.heap_reserve - PROGRAM_RAM)


def examples_that_fit(widths, precision, activations=None):
    """How many examples the flash and RAM left over hold in a precision,
    beside a network of widths [F, H1, ..., K] (of these activations)."""
    flash_left, ram_left = room()
    flash0, ram0 = layered_flash_and_ram(widths, 0, precision, activations)
    flash1, ram1 = layered_flash_and_ram(widths, 1, precision, activations)
    fits = min((flash_left - flash0) // (flash1 - flash0), (ram_left - ram0) // (ram1 - ram0))
    return max(fits, 0)


def generated(name, features, hidden, examples, seed=SIZED_SEED):
    """A TrainedDescription of an F-H-1 network (hidden: H) or of one of
    several hidden layers (hidden: [H1, H2, ...]), every layer a Sigmoid
    one, with each layer's weights drawn from [-1, 1] / sqrt(its inputs),
    the hidden biases from [-1, 1], the output's 0, and examples from [-2,
    2], standardised by 0 and 1: a network of these sizes as the fit links
    it, its sums kept away from the sigmoid's flat ends."""
    several = not isinstance(hidden, int)
    nodes = list(hidden) if several else [hidden]
    # An F-H-1 network's draw is seeded as it has always been: the same
    # sizes give the same sources.
    rng = np.random.default_rng([seed, features, *nodes, examples] if several
                                else [seed, features, hidden, examples])

    def drawn(shape, bound):
        return rng.uniform(-bound, bound, shape).round(3).tolist()

    standardisation = {"offset": (0.0,) * features, "scale": (1.0,) * features,
                       "scale_divides": True}
    if several:
        layers = []
        for inputs, count in zip([features] + nodes, nodes):
            layers.append(Layer(tuple(tuple(r) for r in drawn((count, inputs), 1 / inputs ** 0.5)),
                                tuple(drawn(count, 1.0)), SIGMOID))
        layers.append(Layer((tuple(drawn(nodes[-1], 1 / nodes[-1] ** 0.5)),), (0.0,), SIGMOID))
        network = LayeredNetwork(features=features, layers=tuple(layers),
                                 precision_of_graph=FLOAT, name=name, **standardisation)
    else:
        network = TrainedNetwork(
            features=features, hidden=hidden,
            hidden_weights=tuple(tuple(r) for r in drawn((hidden, features),
                                                         1 / features ** 0.5)),
            hidden_bias=tuple(drawn(hidden, 1.0)),
            output_weights=tuple(drawn(hidden, 1 / hidden ** 0.5)), output_bias=0.0,
            precision_of_graph=FLOAT, name=name, **standardisation).layered()
    data = csv_data.DataSet(names=None, examples=tuple(tuple(e) for e in drawn(
        (examples, features), 2.0)), targets=tuple(i % 2 for i in range(examples)))
    return TrainedDescription(name, network, data, None, sized=True)


def _whole(v):
    # The reader makes every JSON number a float; a whole one is taken.
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v == int(v) and v > 0


def _sized(path, name, data):
    unknown = sorted(set(data) - SIZED_KEYS)
    if unknown:
        raise DescriptionError(f"{path}: {unknown[0]!r} is not a key of a sized trained "
                               f"network's description (its keys: {', '.join(sorted(SIZED_KEYS))})")
    sizes = [data.get(k) for k in ("features", "hidden", "examples")]
    hidden = sizes[1]
    layers = hidden if isinstance(hidden, list) and hidden else [hidden]
    if not all(map(_whole, [sizes[0], sizes[2]] + layers)):
        raise DescriptionError(f"{path}: features and examples are positive integers, and "
                               "hidden one or a list of them (each hidden layer's nodes), "
                               f"not {sizes}")
    nodes = [int(v) for v in layers]
    return generated(name, int(sizes[0]), nodes if len(nodes) > 1 else nodes[0],
                     int(sizes[2]))


def _precisions(path, data):
    value = data.get("precisions")
    if value is None:
        return BUILT
    if (not isinstance(value, list) or not value or len(set(map(str, value))) != len(value)
            or not all(isinstance(p, str) and p in BUILT for p in value)):
        raise DescriptionError(f"{path}: precisions is a list of some of {', '.join(BUILT)}, "
                               f"each once, not {value!r}")
    return tuple(p for p in BUILT if p in value)


def load(path, data):
    """The TrainedDescription of a description's JSON object, its model and
    data read and checked."""
    if "features" in data:
        name = data.get("name")
        if not isinstance(name, str) or not NAME.fullmatch(name):
            raise DescriptionError(f"{path}: a name is lower-case letters, digits and _, "
                                   f"starting with a letter, not {name!r}")
        return _sized(path, name, data)
    unknown = sorted(set(data) - KEYS)
    if unknown:
        raise DescriptionError(f"{path}: {unknown[0]!r} is not a key of a trained network's "
                               f"description (its keys: {', '.join(sorted(KEYS))})")
    name = data.get("name")
    if not isinstance(name, str) or not NAME.fullmatch(name):
        raise DescriptionError(f"{path}: a name is lower-case letters, digits and _, starting "
                               f"with a letter, not {name!r}")
    folder = os.path.dirname(os.path.abspath(path))
    model, examples = _path(folder, data, "model"), _path(folder, data, "data")
    if model is None or examples is None:
        raise DescriptionError(f"{path}: a trained network's description names its model "
                               "and its data")
    calibration = _path(folder, data, "calibration")
    # onnx only here: the drawn programs' scheme (calibrate-program) reads
    # this module's record writer, and builds where onnx is not installed.
    from firmware_tools.trained import onnx_import
    try:
        network = onnx_import.load(model)
        data_set = csv_data.read(examples, network.features, network.outputs)
        calibration_set = (csv_data.read(calibration, network.features, network.outputs)
                           if calibration else None)
    except (onnx_import.ModelError, csv_data.DataError) as e:
        raise DescriptionError(str(e)) from None
    return TrainedDescription(name, network, data_set, calibration_set,
                              precisions=_precisions(path, data), model_path=model,
                              data_path=examples)


def misfit(description, precision):
    """Why the network and its data set do not fit the memory left in a
    precision (the network itself, or how many examples would), or None."""
    net, m = description.network, len(description.data.examples)
    kinds = tuple(layer.activation for layer in net.layers)
    fits = examples_that_fit(net.widths, precision, kinds)
    if m <= fits:
        return None
    if fits == 0:
        flash_left, ram_left = room()
        flash, ram = layered_flash_and_ram(net.widths, 0, precision, kinds)
        if flash > flash_left:
            return (f"the weights of a {net.shape} network do not fit in {precision}: they "
                    f"take {flash:,} bytes of flash, and {flash_left:,} are left beside the "
                    "program")
        if ram > ram_left:
            return (f"a {net.shape} network does not fit in {precision}: its sums and "
                    f"activations take {ram:,} bytes of RAM, and {ram_left:,} are left beside "
                    "the program")
        return (f"a {net.shape} network leaves no room in {precision} for an example of "
                f"{net.features} features")
    return (f"{m:,} examples of {net.features} features do not fit beside a {net.shape} "
            f"network in {precision}: at most {fits:,} do")


def check_fit(description, precisions):
    """DescriptionError when the network and its data set are more than
    the memory left holds in one of the precisions (misfit says why)."""
    for precision in precisions:
        why = misfit(description, precision)
        if why:
            raise DescriptionError(why)


# --- what each precision holds ---------------------------------------------------

FLOAT_MAX = float(np.finfo(np.float32).max)


def _in_float(v):
    return math.isfinite(calibration.to_float(float(v)))


def _zero_in_float(v):
    """Whether v is 0 as the float builds divide by it: rounded to float,
    then flushed to zero below the smallest normal."""
    return abs(calibration.to_float(float(v))) < calibration.FLOAT_SMALLEST_NORMAL



def unheld(description, precision):
    """Why a precision cannot hold the network or its data, or None. Double
    holds every finite value. Float holds the data, the standardisation,
    the weights and the biases in float; int8 holds the data and the
    standardisation in float, and each row's weight scale (its largest
    |weight| / 127).
    A Div's scale that is 0 in float divides by 0 there."""
    if precision == DOUBLE:
        return None
    net, data = description.network, description.data
    model = description.model_path or net.name
    where = f"in which the {precision} build holds its"
    limit = f"past float's range (±{FLOAT_MAX:.7g})"
    for name, values in (("offset", net.offset), ("scale", net.scale)):
        for i, v in enumerate(values or ()):
            if not _in_float(v):
                return f"{model}: the {name} {v:g} of input {i} is {limit}, {where} {name}s"
    if net.scale is not None and net.scale_divides:
        for i, v in enumerate(net.scale):
            if _zero_in_float(v):
                return (f"{model}: the Div's scale {v:g} of input {i} is 0 in float, a division "
                        f"by 0 in the {precision} build")
    # An F-H-1 network's layers by the names they have always had.
    named = len(net.layers) == 2 and net.outputs == 1
    layers = [(("the hidden layer's", "the output node's")[n] if named
               else f"layer {n + 1}'s", layer.weights, layer.bias)
              for n, layer in enumerate(net.layers)]
    for layer, rows, biases in layers:
        for k, row in enumerate(rows):
            if precision == FLOAT:
                for i, w in enumerate(row):
                    if not _in_float(w):
                        return (f"{model}: {layer} weight {w:g} (node {k}, input {i}) is "
                                f"{limit}, {where} weights")
                if not _in_float(biases[k]):
                    return (f"{model}: {layer} bias {biases[k]:g} (node {k}) is {limit}, "
                            f"{where} biases")
            elif not _in_float(max(abs(w) for w in row) / calibration.WEIGHT_MOST):
                return (f"{model}: {layer} weights of node {k}, up to "
                        f"{max(abs(w) for w in row):g}, need a weight scale {limit}, {where} "
                        "scales")
    source = description.data_path or "the data"
    first_line = 2 if data.names is not None else 1
    for m, example in enumerate(data.examples):
        for i, v in enumerate(example):
            if not _in_float(v):
                return (f"{source}: line {m + first_line}, column {i + 1}: {v:g} is {limit}, "
                        f"{where} data")
    return None


def check_held(description, precisions):
    """DescriptionError when one of the precisions cannot hold the network
    or its data (unheld says why)."""
    for precision in precisions:
        why = unheld(description, precision)
        if why:
            raise DescriptionError(why)


def buildable(description, precisions=BUILT):
    """The precisions, of those given, that hold the network and its data
    and fit them in the memory left."""
    return tuple(p for p in precisions
                 if unheld(description, p) is None and misfit(description, p) is None)


# --- the header and its data -------------------------------------------------------

def _double(v):
    return float(v).hex()


def _float(v):
    return float(np.float32(v)).hex() + "f"


LITERALS = {DOUBLE: ("double", _double), FLOAT: ("float", _float)}


def _array(declaration, values, literal, columns=4, placed=""):
    values = list(values)
    rows = [values[i:i + columns] for i in range(0, len(values), columns)]
    body = "".join("    " + ", ".join(literal(v) for v in row) + ",\n" for row in rows)
    return f"extern const {declaration}[{len(values)}]{placed} = {{\n{body}}};\n"


# The tools' own data (the linker script's .tool_data): in the ELF file, not
# in flash; kept though the program never reads it.
TOOL_DATA = ' __attribute__((section(".tool_data"), used))'


KINDS = {NONE: "none", RELU: "relu", LEAKY_RELU: "leaky_relu", TANH: "tanh",
         SIGMOID: "sigmoid", SOFTMAX: "softmax"}


def _first(name, count):
    """How a first example's global of count values is named where it is
    taken: a layer of one node has a scalar, as the F-H-1 output node has."""
    return f"&{name}" if count == 1 else name


def _floating_arrays(description, precision):
    type_, literal = LITERALS[precision]
    net, data = description.network, description.data
    raw_x = [v for row in data.feature_major() for v in row]
    parts = [_array(f"{type_} raw_x", raw_x, literal)]
    for n, layer in enumerate(net.layers):
        parts.append(_array(f"{type_} syn{n}", [w for row in layer.weights for w in row],
                            literal))
    for n, layer in enumerate(net.layers):
        if layer.nodes == 1:
            parts.append(f"extern const {type_} bias{n} = {literal(layer.bias[0])};\n")
        else:
            parts.append(_array(f"{type_} bias{n}", layer.bias, literal))
    for name, values in (("feature_offset", net.offset), ("feature_scale", net.scale)):
        if values is not None:
            parts.append(_array(f"{type_} {name}", values, literal))
    entries = []
    for n, layer in enumerate(net.layers):
        last = n == len(net.layers) - 1
        activations = ("nullptr" if last and net.outputs == 1 else "out_eg1" if last
                       else _first(f"a{n + 1}_eg1", layer.nodes))
        entries.append(
            f"    {{.weights = syn{n}, .biases = {_first(f'bias{n}', layer.nodes)}, "
            f".inputs = {layer.inputs}, .nodes = {layer.nodes},\n"
            f"     .activation = activation_kind::{KINDS[layer.activation]}, "
            f".alpha = {literal(layer.alpha)},\n"
            f"     .first_sums = {_first(f'z{n + 1}_eg1', layer.nodes)}, "
            f".first_activations = {activations}}},\n")
    parts.append(f"extern const trained_layer layers[NUM_OF_LAYERS] = {{\n{''.join(entries)}}};\n")
    return "".join(parts)


def _int(v):
    return str(int(v))


def int8_record(declaration, p):
    """The definition of deployed_kernels.h's int8_parameters_of from
    calibration's Int8Parameters p, every member by its name (designated
    initializers, so a member moved in the header is a compile error here,
    never a value in the wrong place)."""
    hidden, out = p.hidden, p.output

    def floats(values):
        return "{" + ", ".join(_float(v) for v in values) + "}"

    def requantization(pair):
        multiplier, shift = pair
        return f"{{.multiplier = {int(multiplier)}, .shift = {int(shift)}}}"

    def table(values):
        return "{" + ", ".join(str(int(v)) for v in values) + "}"

    members = (
        ("input", f"{{.scale = {_float(p.input_scale)}, .zero_point = {int(p.input_zero_point)}}}"),
        ("hidden_weight_scales", floats(hidden.weight_scales)),
        ("output_weight_scale", _float(out.weight_scales[0])),
        ("hidden_table_scale", _float(hidden.table_scale)),
        ("output_table_scale", _float(out.table_scale)),
        ("output_sum_scale", _float(p.output_sum_scale)),
        ("hidden_requantization",
         "{" + ", ".join(requantization(r) for r in hidden.requantization) + "}"),
        ("output_requantization", requantization(out.requantization[0])),
        ("hidden_table", table(hidden.table)),
        ("output_table", table(out.table)),
    )
    body = "".join(f"    .{name} = {value},\n" for name, value in members)
    return f"{declaration} = {{\n{body}}};\n"


def _level(v):
    # -2^31 as a literal would be the negation of a number too large for int32.
    return "-2147483647 - 1" if int(v) == -2**31 else str(int(v))


def _sums(values):
    return "{" + ", ".join(f"int8_sum{{{_level(v)}}}" for v in values) + "}"


def _int8_arrays(description):
    """The int8 build's arrays: the data in float, each feature's
    standardisation and the input scale folded into its multiplier and
    offset, each layer's weight levels, folded biases, multipliers and
    table, and the layer list (calibration.calibrate_layers on the
    calibration examples, else on the data); and, for gdb and the picture
    alone, in the file but not in flash, what the levels stand for: each
    feature's scale and centre, and each layer's layer{n}_scales (its rows'
    weight and sum scales, its activations' scale and zero point). An F-H-1
    network of two Sigmoid layers also holds int8_parameters, the record of
    its scales in the shipped program's form; its layers' multipliers and
    tables are that record's."""
    net, data = description.network, description.data
    examples = (description.calibration or data).examples
    scheme = calibration.calibrate_layers(net, examples)
    pair = net.sigmoid_pair()
    raw_x = [v for row in data.feature_major() for v in row]
    parts = [_array("float raw_x", raw_x, _float)]
    for n, layer in enumerate(scheme.layers):
        parts.append(_array(f"std::int8_t syn{n}", [w for row in layer.weights for w in row],
                            _int, columns=16))
    for n, layer in enumerate(scheme.layers):
        if len(layer.folded_biases) == 1:
            parts.append(f"extern const int8_sum bias{n} = int8_sum{{"
                         f"{_level(layer.folded_biases[0])}}};\n")
        else:
            parts.append(f"extern const int8_sum bias{n}[{len(layer.folded_biases)}] = "
                         f"{_sums(layer.folded_biases)};\n")
    for name, values in (("feature_offset", net.offset), ("feature_scale", net.scale)):
        if values is not None:
            parts.append(_array(f"float {name}", values, _float))
    multipliers, offsets = calibration.folded_for(scheme, net)
    parts.append(_array("float input_multiplier", multipliers, _float))
    parts.append(_array("float input_offset", offsets, _float))
    # What a level of each feature stands for, for gdb and the tools alone:
    # in the file, not in flash.
    for name, values in (("input_scales", scheme.input_scales),
                         ("input_centres", scheme.input_centres)):
        parts.append(_array(f"float {name}", values, _float, placed=TOOL_DATA))
    parts.append(f"extern const std::int32_t input_zero_point = {int(scheme.input_zero_point)};\n")
    parts.append(f"extern const float last_sum_scale = {_float(scheme.last_sum_scale)};\n")
    if pair is not None:
        # The F-H-1 form's record, for gdb and the picture alone: in the
        # file, not in flash; its layers' kernels read the arrays below.
        parts.append(int8_record("extern const int8_parameters_of<NUM_OF_HID_NODES> "
                                 f"int8_parameters{TOOL_DATA}", scheme.pair_parameters()))
    parts.append("namespace {\n")
    entries = []

    def split(name, pairs):
        multipliers = ", ".join(str(int(m)) for m, _ in pairs)
        shifts = ", ".join(str(int(s)) for _, s in pairs)
        parts.append(f"constexpr std::int32_t {name}_multipliers[] = {{{multipliers}}};\n"
                     f"constexpr std::int8_t {name}_shifts[] = {{{shifts}}};\n")
        return f"{{.multipliers = {name}_multipliers, .shifts = {name}_shifts}}"

    for n, layer in enumerate(scheme.layers):
        per_channel = split(f"layer{n}", layer.requantization)
        table = exp = "nullptr"
        if layer.table is not None:
            table = f"table{n}"
            parts.append(f"constexpr std::int8_t table{n}[sigmoid_table_entries] = "
                         "{" + ", ".join(str(int(v)) for v in layer.table) + "};\n")
        negative = "{.multipliers = nullptr, .shifts = nullptr}"
        if layer.negative is not None:
            negative = split(f"layer{n}_negative", layer.negative)
        if layer.exp_table is not None:
            exp = f"exp_table{n}"
            parts.append(f"constexpr std::uint16_t {exp}[exp_table_entries] = "
                         "{" + ", ".join(str(int(v)) for v in layer.exp_table) + "};\n")
        nodes, inputs = len(layer.weights), len(layer.weights[0])
        last = n == len(scheme.layers) - 1
        activations = ("nullptr" if last and net.outputs == 1 else "out_eg1" if last
                       else _first(f"a{n + 1}_eg1", nodes))
        entries.append(
            f"    {{.weights = syn{n}, .biases = {_first(f'bias{n}', nodes)},\n"
            f"     .per_channel = {per_channel},\n"
            f"     .negative = {negative},\n"
            f"     .table = {table}, .exp_table = {exp}, .inputs = {inputs}, .nodes = {nodes},\n"
            f"     .activation = activation_kind::{KINDS[layer.activation]},\n"
            f"     .output = {{.scale = {_float(layer.output_scale)}, "
            f".zero_point = {int(layer.output_zero_point)}}},\n"
            f"     .first_sums = {_first(f'z{n + 1}_eg1', nodes)}, "
            f".first_activations = {activations}}},\n")
    parts.append("} // namespace\n")
    parts.append(f"extern const int8_layer layers[NUM_OF_LAYERS] = {{\n{''.join(entries)}}};\n")
    for n, layer in enumerate(scheme.layers):
        parts.append(layer_scales(f"extern const {_layer_scales_type(layer)} "
                                  f"{INT8_LAYER_SCALES.format(n)}{TOOL_DATA}", layer))
    return "".join(parts)


def _layer_scales_type(layer):
    return f"int8_layer_scales_of<{len(layer.weights)}>"


def layer_scales(declaration, layer):
    """The definition of trained_layers.h's int8_layer_scales_of for one
    layer of calibration's LayersScheme, every member by its name: what its
    levels stand for, for gdb and the picture alone."""
    def floats(values):
        return "{" + ", ".join(_float(v) for v in values) + "}"

    scale, zero_point = layer.activations
    return (f"{declaration} = {{\n"
            f"    .weight_scales = {floats(layer.weight_scales)},\n"
            f"    .sum_scales = {floats(layer.sum_scales)},\n"
            f"    .activations = {{.scale = {_float(scale)}, .zero_point = {int(zero_point)}}},\n"
            "};\n")


def _first_globals(net):
    """(type, name, count) of the first example's globals in RAM: the
    inputs standardised, each layer's sums and (but the last's) its
    activations; out_eg1, the outputs, for several."""
    rows = [("input_t", "train_x_eg1", net.features)]
    for n, layer in enumerate(net.layers, start=1):
        rows.append(("sum_t", f"z{n}_eg1", layer.nodes))
        if n < len(net.layers):
            rows.append(("activation_t", f"a{n}_eg1", layer.nodes))
    if net.outputs > 1:
        rows.append(("activation_t", "out_eg1", net.outputs))
    return rows


def _global(type_, name, count):
    return f"{type_} {name}" if count == 1 else f"{type_} {name}[{count}]"


def header(description):
    """The text of trained_network.h: the sizes, and the arrays declared."""
    net, data = description.network, description.data
    form = "divide" if net.scale_divides else "multiply"
    f, m = net.features, len(data.examples)
    last = len(net.layers)
    # One output is predicted 1 from 0.5 after a Sigmoid, from 0 for a logit.
    edge = "0.5" if net.layers[-1].activation == SIGMOID else "0.0"

    def standardisation(name, values):
        if values is None:
            return f"constexpr const data_t *{name} = nullptr;\n"
        return f"extern const data_t {name}[{f}];\n"

    declarations = []
    for n, layer in enumerate(net.layers):
        declarations.append(f"extern const weight_t syn{n}[{layer.nodes * layer.inputs}];\n")
    for n, layer in enumerate(net.layers):
        declarations.append(f"extern const {_global('sum_t', f'bias{n}', layer.nodes)};\n")
    first = "".join(f"extern {_global(*row)};\n" for row in _first_globals(net))
    return (
        f"// The trained network {description.name} ({net.name}, {net.shape}) and its {m} "
        "examples, generated\n// by tools/generate-program; the arrays are trained_network.cpp's, "
        "in flash.\n"
        "#pragma once\n\n#include <cstdint>\n\n#include \"deployed_kernels.h\"\n"
        "#include \"precision.h\"\n#include \"trained_layers.h\"\n\n"
        f"#define NUM_OF_FEATURES {f}\n#define NUM_OF_HID_NODES {net.layers[0].nodes}\n"
        f"#define NUM_OF_LAYERS {last}\n#define NUM_OF_OUTPUTS {net.outputs}\n"
        f"#define WIDEST_LAYER {max(net.widths)}\n#define NUM_OF_EXAMPLES {m}\n"
        f"// The last layer's sums, the first example's: z{last}_eg1.\n"
        f"#define LAST_SUMS_EG1 z{last}_eg1\n\n"
        f"// raw_x: feature f of example e at [f * NUM_OF_EXAMPLES + e]; raw_y: the target, "
        f"{'0 or 1' if net.outputs == 1 else f'a class 0 to {net.outputs - 1}'}.\n"
        f"extern const data_t raw_x[{f * m}];\nextern const std::uint8_t raw_y[{m}];\n"
        "// syn{l}: row k feeds node k of layer l + 1 (syn0, the first layer's, reads the "
        "inputs).\n"
        + "".join(declarations)
        + standardisation("feature_offset", net.offset)
        + standardisation("feature_scale", net.scale)
        + f"inline constexpr scaling_form feature_scaling = scaling_form::{form};\n"
        + f"inline constexpr prediction_t output_edge = {edge};\n\n"
        + "// The first example's values, for the debugger (in RAM).\n" + first
        + "\n#if !defined(NN_PRECISION_INT8)\n"
          "extern const trained_layer layers[NUM_OF_LAYERS];\n#endif\n"
        + INT8_RECORD
        + _int8_layer_scales(net)
        + (INT8_PARAMETERS if net.sigmoid_pair() is not None else ""))


def _int8_layer_scales(net):
    """Each layer's int8_layer_scales_of declared, for the int8 build."""
    declarations = "".join(
        f"extern const int8_layer_scales_of<{layer.nodes}> {INT8_LAYER_SCALES.format(n)};\n"
        for n, layer in enumerate(net.layers))
    return ("// What each layer's levels stand for, for gdb and the tools (in the file).\n"
            f"#if defined(NN_PRECISION_INT8)\n{declarations}#endif\n")


# The int8 build's scheme, deployed_kernels.h's record (the shipped int8
# build's has the same fields, and its biases after them), and each
# feature's standardisation folded with the input scale (quantize_features).
INT8_RECORD = """
#if defined(NN_PRECISION_INT8)
extern const int8_layer layers[NUM_OF_LAYERS];
extern const float input_multiplier[NUM_OF_FEATURES];
extern const float input_offset[NUM_OF_FEATURES];
extern const std::int32_t input_zero_point;
// Each feature's level q stands for input_centres[i] + input_scales[i] * q.
extern const float input_scales[NUM_OF_FEATURES];
extern const float input_centres[NUM_OF_FEATURES];
// The last layer's sums at their real scale: the one output's.
extern const float last_sum_scale;
#endif
"""
# An F-H-1 network of two Sigmoid layers: the record of its scales.
INT8_PARAMETERS = """
#if defined(NN_PRECISION_INT8)
extern const int8_parameters_of<NUM_OF_HID_NODES> int8_parameters;
#endif
"""


def data_source(description):
    """The text of trained_network.cpp: the arrays, one block a precision
    the description is built in; any other precision stops the compiler
    with the name of the network."""
    blocks = []
    for precision in LITERALS:
        if precision in description.precisions:
            test = f"#{'if' if not blocks else 'elif'} defined({precision_macro(precision)})"
            blocks.append(test + "\n" + _floating_arrays(description, precision))
    if INT8 in description.precisions:
        test = f"#{'if' if not blocks else 'elif'} defined({precision_macro(INT8)})"
        blocks.append(test + "\n" + _int8_arrays(description))
    blocks.append(f"#else\n#error \"the trained network {description.name} is not built in "
                  "this precision\"\n#endif\n")
    first = "".join(f"{_global(*row)}{{}};\n" for row in _first_globals(description.network))
    return ("// The arrays of trained_network.h, generated by tools/generate-program.\n"
            "#include \"trained_network.h\"\n\n"
            + _array("std::uint8_t raw_y", description.data.targets, str, columns=16)
            + first + "".join(blocks))


def write(description, folder):
    """Writes trained_network.h and trained_network.cpp into folder, once
    each of the description's precisions is known to hold the network and
    its data, and to fit them."""
    if not description.sized:
        check_held(description, description.precisions)
        check_fit(description, description.precisions)
    output.write(os.path.join(folder, HEADER), header(description))
    output.write(os.path.join(folder, SOURCE), data_source(description))
