"""The bench's results as the tools' tests build them by hand: a dataclass
of benchmark/results.py with the fields a test gives, its precision always
among them, and every other field it requires neutral (zero, empty, None);
and measured rows of a shape, their figures counted by hand from
src/app/main.cpp's globals and precision.h's types."""

import dataclasses
import types

from firmware_tools import program
from firmware_tools.benchmark import results


def _neutral(kind):
    if isinstance(kind, types.UnionType) and type(None) in kind.__args__:
        return None
    if dataclasses.is_dataclass(kind):
        return build(kind)
    return {str: str, int: int, float: float, bool: bool, dict: dict, list: list}[kind]()


def build(cls, **given):
    """A cls of the given fields, the rest of those it requires neutral."""
    rest = {f.name: _neutral(f.type) for f in dataclasses.fields(cls)
            if f.name not in given and f.default is dataclasses.MISSING}
    return cls(**rest, **given)


def measurement(precision, **given):
    return build(results.Measurement, precision=precision, **given)


def sweep_row(precision, **given):
    return build(results.SweepRow, precision=precision, **given)


def fit_row(precision, **given):
    return build(results.FitRow, precision=precision, **given)


# Every global a double.
DOUBLES = dict.fromkeys(program.GLOBALS, 8)


def double_row(label, features, hidden, examples, instructions, **more):
    """A double sweep row as measure.measure() makes one, with what the tests
    need."""
    macs = features * hidden + hidden
    values = 2 * features * examples + 2 * examples + features + 1 + macs + 2 * hidden + 2
    fields = {"label": label, "network": f"{features}-{hidden}-1", "features": features,
              "hidden": hidden, "outputs": 1, "examples": examples, "macs": macs,
              "parameters": macs, "instructions": instructions,
              "instructions_to_idle": instructions + 2000, "network_bytes": 8 * values,
              "element_bytes": DOUBLES, "static_ram": 8 * values + 48,
              "flash": 12_000 + 8 * (features + 1) * examples,
              "stack_reserve": 1024, "heap_reserve": 512,
              "steps": {"weights": 500 * macs, "hidden layer": 90 * macs,
                        "output node": 10 * macs, "activations": 40 * hidden}}
    fields.update(more)
    return measurement("double", **fields)


# Bytes per element of each global, as precision.h types them (test_programs
# holds the images' debug types to the table these come from).
SIZES = {p: program.element_bytes(p) for p in program.PRECISIONS}
DOUBLE, FLOAT, INT8 = (SIZES[p] for p in (program.DOUBLE, program.FLOAT, program.INT8))
BUDGET = 131072 - 1024 - 512  # 128 KiB less the stack and heap reserves


def row(precision, features, hidden, examples, padding=48, **more):
    """A measured row in a precision, its globals taking what the layout
    says plus padding bytes of other static RAM."""
    sizes = SIZES[precision]
    network = program.globals_bytes(features, hidden, examples, sizes)
    macs = features * hidden + hidden
    fields = {"label": f"{precision}-{features}-{hidden}",
              "network": f"{features}-{hidden}-1", "features": features, "hidden": hidden,
              "outputs": 1, "examples": examples, "macs": macs, "parameters": macs,
              "element_bytes": sizes, "network_bytes": network,
              "static_ram": network + padding,
              "flash": 10_000 + features * examples * sizes["raw_x"] + examples * sizes["raw_y"],
              "stack_reserve": 1024, "heap_reserve": 512, "instructions": 100 * macs,
              "steps": {}}
    fields.update(more)
    return measurement(precision, **fields)
