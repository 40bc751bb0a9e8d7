"""The bench's results as the tools' tests build them by hand: a dataclass
of benchmark/results.py with the fields a test gives, its precision always
among them, and every other field it requires neutral (zero, empty, None)."""

import dataclasses
import types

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
