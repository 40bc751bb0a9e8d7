"""The firmware's program source with another network size and data set.

The NUM_OF_ macros and the raw_x and raw_y initialisers of src/app/main.cpp
are the only things that change; everything else is the shipped program.
"""

import json
import math
import re

from firmware_tools.inputs import read_bounded

DIMENSIONS = ("NUM_OF_FEATURES", "NUM_OF_EXAMPLES", "NUM_OF_HID_NODES", "NUM_OF_OUT_NODES")


class SourceError(ValueError):
    pass


def _replace_once(pattern, replacement, text, what):
    result, count = re.subn(pattern, replacement, text, flags=re.S | re.M)
    if count != 1:
        raise SourceError(f"expected one {what} in the source, found {count}")
    return result


def data_value(value):
    """A value of a data set as the double it is, or SourceError: only an int
    or a float is a number (a bool or a string is not), and an integer must
    fit a double. Every value written goes through here (number())."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SourceError(f"{value!r} is not a number")
    try:
        return float(value)
    except OverflowError:
        raise SourceError("an integer beyond a double's range is not a number") from None


def number(value):
    """The literal a user would write for a value of the data set, from a file
    or generated, which the program reads back as exactly that double (and a
    float build as the nearest float to it): the shortest decimal that does, a
    whole number without its point, NAN, -NAN, INFINITY and -INFINITY
    (<cmath>), and -0.0 with its sign."""
    value = data_value(value)
    if math.isnan(value):
        return "-NAN" if math.copysign(1.0, value) < 0 else "NAN"
    if math.isinf(value):
        return "INFINITY" if value > 0 else "-INFINITY"
    text = repr(value)
    return text[:-2] if text.endswith(".0") and value != 0 else text


def initialiser(values, columns):
    """Brace contents, one row of the matrix per line."""
    rows = [values[r:r + columns] for r in range(0, len(values), columns)]
    return "\n" + "".join("    " + ", ".join(number(v) for v in row) + ",\n" for row in rows)


def resized(text, features, hidden, examples, raw_x, raw_y):
    """text with the network's dimensions and data set replaced."""
    if len(raw_x) != features * examples or len(raw_y) != examples:
        raise SourceError("the data set does not have the network's shape")
    for name, value in (("NUM_OF_FEATURES", features), ("NUM_OF_EXAMPLES", examples),
                        ("NUM_OF_HID_NODES", hidden)):
        text = _replace_once(rf"^(#define {name}) +\d+", rf"\g<1> {value}", text, name)
    text = _replace_once(r"^(data_t raw_x\[\] = \{).*?(\};)",
                         lambda m: m.group(1) + initialiser(raw_x, examples) + m.group(2),
                         text, "raw_x initialiser")
    text = _replace_once(r"^(data_t raw_y\[\] = \{).*?(\};)",
                         lambda m: m.group(1) + initialiser(raw_y, examples) + m.group(2),
                         text, "raw_y initialiser")
    return text


def generated_data_set(features, examples, seed):
    """A deterministic data set: features in quarters from 0.25 to 64, targets
    in quarters from 1 to 1000, drawn by a 64-bit LCG started at seed (the
    same on every machine and every Python)."""
    state = seed

    def draw(limit):
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        return (state >> 33) % limit

    raw_x = [(1 + draw(256)) / 4 for _ in range(features * examples)]
    raw_y = [(4 + draw(3997)) / 4 for _ in range(examples)]
    return raw_x, raw_y


# A data set that fits the chip's RAM is far smaller than this as JSON text.
DATA_SET_LIMIT = 16 * 1024 * 1024


class _OutOfRange(str):
    """A number literal beyond a double's range, kept as written."""


def _double(text):
    """A JSON number as a double, its sign kept (-0 too): int or float
    literal alike; one beyond a double's range stays text to be named."""
    value = float(text)
    return value if math.isfinite(value) else _OutOfRange(text)


def _shown(text):
    """A value as the file spells it, cut short when long."""
    return text if len(text) <= 40 else f"{text[:20]}... ({len(text):,} characters)"


def _values(path, data, name):
    """The numbers of data[name], or SourceError naming the first element
    that is none."""
    if name not in data:
        raise SourceError(f"{path} has no {name}")
    values = data[name]
    if not isinstance(values, list):
        raise SourceError(f"{path}: {name} is not a list of numbers")
    for i, v in enumerate(values):
        if type(v) is float:
            continue
        if isinstance(v, _OutOfRange):
            raise SourceError(f"{path}: {name}[{i}] is {_shown(v)}, beyond a double's range")
        if v is None:
            raise SourceError(f"{path}: {name}[{i}] is null, not a number")
        what = {bool: "a boolean", str: "a string", list: "a list", dict: "an object"}[type(v)]
        raise SourceError(f"{path}: {name}[{i}] is {what}, {_shown(json.dumps(v))}, "
                          "not a number")
    return values


def read_json(path, what):
    """The JSON file at path, its numbers as doubles (see _double), NaN,
    Infinity and -Infinity allowed; SourceError names what is wrong with the
    file, a "data set" or a "description"."""
    raw = read_bounded(path, DATA_SET_LIMIT, SourceError, f"a {what}", f"no {what} at {path}",
                       f"{path} is larger than {DATA_SET_LIMIT // 2**20} MiB; no {what} "
                       "that fits the chip is")
    try:
        return json.loads(raw.decode("utf-8"), parse_float=_double, parse_int=_double,
                          parse_constant=float)
    except UnicodeDecodeError:
        raise SourceError(f"{path} is not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise SourceError(f"{path} is not JSON: {e}") from None
    except RecursionError:
        raise SourceError(f"{path} nests too deeply to be a {what}") from None


def data_set(path, data, features, examples):
    """(raw_x, raw_y) from data, an object {"raw_x": [...], "raw_y": [...]}
    read from path, for a network of features on examples; SourceError
    names whatever else it holds."""
    if not isinstance(data, dict):
        raise SourceError(f'{path} holds no data set: {{"raw_x": [...], "raw_y": [...]}}')
    raw_x, raw_y = _values(path, data, "raw_x"), _values(path, data, "raw_y")
    if len(raw_x) != features * examples or len(raw_y) != examples:
        raise SourceError(f"{path}: raw_x has {len(raw_x)} values and raw_y {len(raw_y)}, "
                          f"where {features} features x {examples} examples need "
                          f"{features * examples} and {examples}")
    return raw_x, raw_y


def data_set_file(path, features, examples):
    """(raw_x, raw_y) from a JSON file {"raw_x": [...], "raw_y": [...]} of
    numbers, NaN, Infinity and -Infinity (-0 keeps its sign); SourceError
    names whatever else it holds."""
    return data_set(path, read_json(path, "data set"), features, examples)
