"""The trained program's data: a TrainedNetwork and its examples written as
const arrays, generated sources that src/app/trained.cpp is built with:
trained_network.h (the sizes, the arrays declared) and trained_network.cpp
(their values, one block per precision, in a source of their own so that
the compiler reads them where they lie, in flash, and folds none into
code).

A description names it: {"name": ..., "model": ONNX file, "data": CSV file,
"calibration": CSV file or null}, the paths relative to the description's
folder. The model and the data are read and checked here first: an
unsupported graph, a bad CSV line, or more examples than the flash and RAM
left over hold, refuse the description in one line (DescriptionError).
"""

import dataclasses
import os
import re

import numpy as np

from firmware_tools import output
from firmware_tools.program import DOUBLE, FLOAT, INT8, memory_map
from firmware_tools.trained import calibration, csv_data, onnx_import
from firmware_tools.trained.network import TrainedNetwork

KEYS = {"name", "model", "data", "calibration", "what"}
# A description of sizes alone, for the bench's fit: {"name", "features",
# "hidden", "examples"}, its weights and examples generated.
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
ELEMENT = {
    DOUBLE: dict(data=8, weight=8, sum=8, activation=8, prediction=8),
    FLOAT: dict(data=4, weight=4, sum=4, activation=4, prediction=4),
    INT8: dict(data=4, weight=1, sum=4, activation=1, prediction=4),
}


# The precisions a trained program is built in.
BUILT = (DOUBLE, FLOAT, INT8)


class DescriptionError(ValueError):
    """A description, model or data set that cannot be built: exit 2."""


@dataclasses.dataclass(frozen=True)
class TrainedDescription:
    name: str
    network: object             # TrainedNetwork
    data: object                # csv_data.DataSet
    calibration: object | None  # csv_data.DataSet, or None: calibrate on data
    sized: bool = False         # generated from sizes for the fit: the linker judges the fit


def _path(folder, data, key):
    value = data.get(key)
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        raise DescriptionError(f"{key} is a path, not {value!r}")
    return os.path.join(folder, value)


def flash_and_ram(features, hidden, examples, precision):
    """(flash, RAM) bytes of the arrays a network and its data set take in a
    precision, the program's code and own RAM left out."""
    size = ELEMENT[precision]
    flash = (features * examples * size["data"] + examples   # raw_x, raw_y
             + 2 * features * size["data"]                     # offset, scale
             + (hidden * features + hidden) * size["weight"]   # syn0, syn1
             + (hidden + 1) * size["sum"])                     # bias0, bias1
    if precision == INT8:
        # Per-channel scales and multipliers, and the two tables.
        flash += (hidden + 1) * 12 + 2 * 256
    ram = (2 * (features * max(size["activation"], size["data"]) + hidden * size["sum"]
                + hidden * size["activation"])                 # the first example's and scratch
           + 2 * features * size["data"]                       # the features read and standardised
           + examples * size["prediction"])                    # yhat_all
    return flash, ram


def examples_that_fit(features, hidden, precision):
    """How many examples the flash and RAM left over hold in a precision."""
    memory = memory_map()
    flash_left = memory.flash.length - CODE_FLASH
    ram_left = memory.ram.length - memory.stack_reserve - memory.heap_reserve - PROGRAM_RAM
    flash0, ram0 = flash_and_ram(features, hidden, 0, precision)
    flash1, ram1 = flash_and_ram(features, hidden, 1, precision)
    fits = min((flash_left - flash0) // (flash1 - flash0), (ram_left - ram0) // (ram1 - ram0))
    return max(fits, 0)


def generated(name, features, hidden, examples, seed=SIZED_SEED):
    """A TrainedDescription of an F-H-1 network with weights and biases
    drawn from [-1, 1] and examples from [-2, 2], standardised by 0 and 1:
    a network of these sizes as the fit links it, its sums kept away from
    the sigmoid's flat ends."""
    rng = np.random.default_rng([seed, features, hidden, examples])

    def drawn(shape, bound):
        return rng.uniform(-bound, bound, shape).round(3).tolist()

    network = TrainedNetwork(
        features=features, hidden=hidden, offset=(0.0,) * features, scale=(1.0,) * features,
        scale_divides=True,
        hidden_weights=tuple(tuple(r) for r in drawn((hidden, features), 1 / features ** 0.5)),
        hidden_bias=tuple(drawn(hidden, 1.0)),
        output_weights=tuple(drawn(hidden, 1 / hidden ** 0.5)), output_bias=0.0,
        precision_of_graph=FLOAT, name=name)
    data = csv_data.DataSet(names=None, examples=tuple(tuple(e) for e in drawn(
        (examples, features), 2.0)), targets=tuple(i % 2 for i in range(examples)))
    return TrainedDescription(name, network, data, None, sized=True)


def _sized(path, name, data):
    unknown = sorted(set(data) - SIZED_KEYS)
    if unknown:
        raise DescriptionError(f"{path}: {unknown[0]!r} is not a key of a sized trained "
                               f"network's description (its keys: {', '.join(sorted(SIZED_KEYS))})")
    sizes = [data.get(k) for k in ("features", "hidden", "examples")]
    # The reader makes every JSON number a float; a whole one is taken.
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) and v == int(v) and v > 0
               for v in sizes):
        raise DescriptionError(f"{path}: features, hidden and examples are positive integers, "
                               f"not {sizes}")
    return generated(name, *(int(v) for v in sizes))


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
    try:
        network = onnx_import.load(model)
        data_set = csv_data.read(examples, network.features)
        calibration_set = (csv_data.read(calibration, network.features)
                           if calibration else None)
    except (onnx_import.ModelError, csv_data.DataError) as e:
        raise DescriptionError(str(e)) from None
    return TrainedDescription(name, network, data_set, calibration_set)


def check_fit(description, precisions):
    """DescriptionError when the data set is more than the memory left holds
    in one of the precisions, naming how many examples would fit."""
    net, m = description.network, len(description.data.examples)
    for precision in precisions:
        fits = examples_that_fit(net.features, net.hidden, precision)
        if m > fits:
            raise DescriptionError(
                f"{m:,} examples of {net.features} features do not fit beside a {net.shape} "
                f"network in {precision}: at most {fits:,} do")


# --- the header and its data -------------------------------------------------------

def _double(v):
    return float(v).hex()


def _float(v):
    return float(np.float32(v)).hex() + "f"


LITERALS = {DOUBLE: ("double", _double), FLOAT: ("float", _float)}
MACROS = {DOUBLE: "NN_PRECISION_DOUBLE", FLOAT: "NN_PRECISION_FLOAT"}


def _array(declaration, values, literal, columns=4):
    values = list(values)
    rows = [values[i:i + columns] for i in range(0, len(values), columns)]
    body = "".join("    " + ", ".join(literal(v) for v in row) + ",\n" for row in rows)
    return f"extern const {declaration}[{len(values)}] = {{\n{body}}};\n"


def _floating_arrays(description, precision):
    type_, literal = LITERALS[precision]
    net, data = description.network, description.data
    raw_x = [v for row in data.feature_major() for v in row]
    parts = [
        _array(f"{type_} raw_x", raw_x, literal),
        _array(f"{type_} syn0", [w for row in net.hidden_weights for w in row], literal),
        _array(f"{type_} syn1", net.output_weights, literal),
        _array(f"{type_} bias0", net.hidden_bias, literal),
        f"extern const {type_} bias1 = {literal(net.output_bias)};\n",
    ]
    for name, values in (("feature_offset", net.offset), ("feature_scale", net.scale)):
        if values is not None:
            parts.append(_array(f"{type_} {name}", values, literal))
    return "".join(parts)


def _int(v):
    return str(int(v))


def _int8_arrays(description):
    """The int8 build's arrays: the data and the standardisation in float,
    the weights as levels, the folded biases, and int8_parameters, the
    scheme's record (calibration.calibrate on the calibration examples,
    else on the data)."""
    net, data = description.network, description.data
    examples = (description.calibration or data).examples
    p = calibration.calibrate(net, examples)
    hidden, out = p.hidden, p.output
    raw_x = [v for row in data.feature_major() for v in row]

    def level(v):
        # -2^31 as a literal would be the negation of a number too large for int32.
        return "-2147483647 - 1" if int(v) == -2**31 else str(int(v))

    def sums(values):
        return "{" + ", ".join(f"int8_sum{{{level(v)}}}" for v in values) + "}"

    def requantizations(pairs):
        return ", ".join(f"{{{int(m)}, {int(s)}}}" for m, s in pairs)

    def floats(values):
        return ", ".join(_float(v) for v in values)

    def table(values):
        return ", ".join(str(int(v)) for v in values)

    parts = [
        _array("float raw_x", raw_x, _float),
        _array("std::int8_t syn0", [w for row in hidden.weights for w in row], _int, columns=16),
        _array("std::int8_t syn1", out.weights[0], _int, columns=16),
        f"extern const int8_sum bias0[{net.hidden}] = {sums(hidden.folded_biases)};\n",
        f"extern const int8_sum bias1 = int8_sum{{{level(out.folded_biases[0])}}};\n",
    ]
    for name, values in (("feature_offset", net.offset), ("feature_scale", net.scale)):
        if values is not None:
            parts.append(_array(f"float {name}", values, _float))
    multipliers, offsets = calibration.folded_inputs(net, p.input_scale)
    parts.append(_array("float input_multiplier", multipliers, _float))
    parts.append(_array("float input_offset", offsets, _float))
    parts.append(
        "extern const int8_parameters_of<NUM_OF_HID_NODES> int8_parameters = {\n"
        f"    {{{_float(p.input_scale)}, {int(p.input_zero_point)}}},\n"
        f"    {{{floats(hidden.weight_scales)}}},\n"
        f"    {_float(out.weight_scales[0])},\n"
        f"    {_float(hidden.table_scale)},\n"
        f"    {_float(out.table_scale)},\n"
        f"    {_float(p.output_sum_scale)},\n"
        f"    {{{requantizations(hidden.requantization)}}},\n"
        f"    {requantizations(out.requantization)},\n"
        f"    {{{table(hidden.table)}}},\n"
        f"    {{{table(out.table)}}},\n"
        "};\n")
    return "".join(parts)


def header(description):
    """The text of trained_network.h: the sizes, and the arrays declared."""
    net, data = description.network, description.data
    form = "divide" if net.scale_divides else "multiply"
    f, h, m = net.features, net.hidden, len(data.examples)

    def standardisation(name, values):
        if values is None:
            return f"constexpr const data_t *{name} = nullptr;\n"
        return f"extern const data_t {name}[{f}];\n"

    return (
        f"// The trained network {description.name} ({net.name}, {net.shape}) and its {m} "
        "examples, generated\n// by tools/generate-program; the arrays are trained_network.cpp's, "
        "in flash.\n"
        "#pragma once\n\n#include <cstdint>\n\n#include \"deployed_kernels.h\"\n"
        "#include \"precision.h\"\n\n"
        f"#define NUM_OF_FEATURES {f}\n#define NUM_OF_HID_NODES {h}\n#define NUM_OF_EXAMPLES {m}\n\n"
        "// raw_x: feature f of example e at [f * NUM_OF_EXAMPLES + e]; raw_y: 0 or 1.\n"
        f"extern const data_t raw_x[{f * m}];\nextern const std::uint8_t raw_y[{m}];\n"
        f"// syn0: row k feeds hidden node k.\nextern const weight_t syn0[{h * f}];\n"
        f"extern const weight_t syn1[{h}];\n"
        f"extern const sum_t bias0[{h}];\nextern const sum_t bias1;\n"
        + standardisation("feature_offset", net.offset)
        + standardisation("feature_scale", net.scale)
        + f"inline constexpr scaling_form feature_scaling = scaling_form::{form};\n"
        + INT8_RECORD)


# The int8 build's scheme, deployed_kernels.h's record (the shipped int8
# build's has the same fields, and its biases after them), and each
# feature's standardisation folded with the input scale (quantize_features).
INT8_RECORD = """
#if defined(NN_PRECISION_INT8)
extern const int8_parameters_of<NUM_OF_HID_NODES> int8_parameters;
extern const float input_multiplier[NUM_OF_FEATURES];
extern const float input_offset[NUM_OF_FEATURES];
#endif
"""


def data_source(description):
    """The text of trained_network.cpp: the arrays, one block a precision."""
    blocks = []
    for precision, macro in MACROS.items():
        blocks.append(f"#{'if' if not blocks else 'elif'} defined({macro})\n"
                      + _floating_arrays(description, precision))
    blocks.append("#elif defined(NN_PRECISION_INT8)\n" + _int8_arrays(description) + "#endif\n")
    return ("// The arrays of trained_network.h, generated by tools/generate-program.\n"
            "#include \"trained_network.h\"\n\n"
            + _array("std::uint8_t raw_y", description.data.targets, str, columns=16)
            + "".join(blocks))


def write(description, folder, precisions=BUILT):
    """Writes trained_network.h and trained_network.cpp into folder, once the
    data is known to fit."""
    if not description.sized:
        check_fit(description, precisions)
    output.write(os.path.join(folder, HEADER), header(description))
    output.write(os.path.join(folder, SOURCE), data_source(description))
