"""Data sets as CSV files: the DATA and CALIBRATION files a user gives, and
the ones make train writes.

One example a line: its F features, then its target: 0 or 1 for a network
of one output, a class from 0 to K - 1 for one of K outputs, written as any
decimal equal to that integer (1, 1.0, 1e0). The
first line holds names when none of its fields reads as a number. Line ends
are LF or CRLF, blanks around a value are dropped, and a UTF-8 byte-order
mark is skipped. Anything else refuses the file, in one line that names the
line and the column (the value's place in its line, from 1): a missing,
extra or empty value, one that is no number, NaN, infinite or past a
double's range, a target that is no class of the network, an empty line. No quoting: a
comma always separates.

The values are the exact doubles that their decimals round to. DataSet
keeps them example-major (examples[m][i]: feature i of example m, as
scikit-learn and TrainedNetwork take them); feature_major() gives them as
raw_x holds them, one row per feature.
"""

import dataclasses
import re

from firmware_tools import output
from firmware_tools.inputs import read_bounded
from firmware_tools.arguments import DECIMAL
from firmware_tools.trained import one_line

NOT_A_NUMBER = re.compile(r"[+-]?nan", re.IGNORECASE)
INFINITE = re.compile(r"[+-]?inf(inity)?", re.IGNORECASE)
BLANKS = " \t"
# A data set that fits the board is far smaller; this only stops a wrong
# file (a disk image, a log) from being read whole.
LARGEST_FILE = 256 * 1024 * 1024


class DataError(ValueError):
    """A data file that cannot be taken: the user's to fix (exit 2). The
    path and anything quoted from the file are shown with every character
    that is not printable escaped, so the message stays one line."""

    def __init__(self, message):
        super().__init__(one_line(message))


@dataclasses.dataclass(frozen=True)
class DataSet:
    names: tuple[str, ...] | None          # F feature names and the target's, if the file has them
    examples: tuple[tuple[float, ...], ...]  # M examples of F features each
    targets: tuple[int, ...]               # M targets: 0 or 1, or a class 0 .. K - 1

    @property
    def features(self):
        return len(self.examples[0])

    def feature_major(self):
        """F rows of M values: feature i of every example, then feature i + 1."""
        return tuple(zip(*self.examples))


def _reads_as_number(field):
    return bool(DECIMAL.fullmatch(field) or NOT_A_NUMBER.fullmatch(field)
                or INFINITE.fullmatch(field))


def _holds(features):
    if features is None:
        return "a line holds at least one feature and the target"
    return f"a line holds {features} feature{'s' if features != 1 else ''} and the target"


def _classes(outputs):
    return "0 nor 1" if outputs == 1 else f"a class from 0 to {max(outputs, 2) - 1}"


def _value(field, line, column, path, target, outputs=1):
    where = f"{path}: line {line}, column {column}"
    if field == "":
        raise DataError(f"{where}: no value")
    if NOT_A_NUMBER.fullmatch(field):
        raise DataError(f"{where}: {field!r} is NaN; values are finite numbers")
    if INFINITE.fullmatch(field):
        raise DataError(f"{where}: {field!r} is infinite; values are finite numbers")
    if not DECIMAL.fullmatch(field):
        raise DataError(f"{where}: {field!r} is not a number")
    value = float(field)
    if value in (float("inf"), float("-inf")):
        raise DataError(f"{where}: {field!r} is past a double's range")
    if target and (value != int(value) or not 0 <= value <= max(outputs - 1, 1)):
        raise DataError(f"{where}: the target {field!r} is neither {_classes(outputs)}"
                        if outputs == 1 else
                        f"{where}: the target {field!r} is not {_classes(outputs)}")
    return value


def _count(fields, line, path, features, what):
    """Refuses a line of the wrong length, naming the first column missing
    or the first one too many."""
    if features is None:
        if len(fields) < 2:
            raise DataError(f"{path}: line {line}, column {len(fields) + 1}: missing; "
                            f"{_holds(None)}")
        return
    if len(fields) < features + 1:
        raise DataError(f"{path}: line {line}, column {len(fields) + 1}: missing; "
                        f"{_holds(features)}")
    if len(fields) > features + 1:
        raise DataError(f"{path}: line {line}, column {features + 2}: an extra {what} "
                        f"({fields[features + 1]!r}); {_holds(features)}")


def _text(path):
    raw = read_bounded(path, LARGEST_FILE, DataError, "a data file", f"no data file {path}",
                       f"{path} is larger than {LARGEST_FILE // 2**20} MiB; it is no data set")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise DataError(f"{path}: not UTF-8 text (byte {e.start})") from None


def parse(text, path, features=None, outputs=1):
    """The DataSet in text; features, when known (from a model), is F,
    otherwise the first example's line sets it; outputs, the network's K
    (1: a target is 0 or 1)."""
    lines = text.removeprefix("\ufeff").split("\n")
    if lines[-1] == "":
        lines.pop()  # the last line's end
    if not lines:
        raise DataError(f"{path}: no examples; the file is empty")
    rows = [[field.strip(BLANKS) for field in line.removesuffix("\r").split(",")]
            for line in lines]
    names = None
    if not any(_reads_as_number(field) for field in rows[0]) and rows[0] != [""]:
        names = tuple(rows[0])
    first = 1 if names is not None else 0
    if first == len(rows):
        raise DataError(f"{path}: names on line 1 and no examples")
    if names is not None and features is not None:
        _count(list(names), 1, path, features, "name")
    examples, targets = [], []
    for number, fields in enumerate(rows[first:], start=first + 1):
        if fields == [""]:
            raise DataError(f"{path}: line {number}, column 1: an empty line; "
                            f"{_holds(features)}")
        _count(fields, number, path, features, "value")
        if features is None:
            features = len(fields) - 1
            if names is not None:
                _count(list(names), 1, path, features, "name")
        values = [_value(field, number, column, path, column == features + 1, outputs)
                  for column, field in enumerate(fields, start=1)]
        examples.append(tuple(values[:-1]))
        targets.append(int(values[-1]))
    return DataSet(names, tuple(examples), tuple(targets))


def read(path, features=None, outputs=1):
    """The DataSet in the file at path; DataError names what is wrong."""
    return parse(_text(path), path, features, outputs)


def text(names, examples, targets):
    """A data set as CSV text that parse() reads back to the same doubles:
    repr gives the shortest decimal that rounds back to each one. names
    (F + 1 of them, none reading as a number and none holding a comma) go
    on the first line."""
    names = list(names)
    if len(names) != len(examples[0]) + 1 or any(
            _reads_as_number(n.strip(BLANKS)) or "," in n or "\n" in n or "\r" in n
            for n in names):
        raise ValueError(f"names that parse() cannot tell from data: {names!r}")
    lines = [",".join(names)]
    for example, target in zip(examples, targets, strict=True):
        if target != int(target) or not 0 <= target <= 255:
            raise ValueError(f"a target of {target!r}")
        lines.append(",".join([*(repr(float(v)) for v in example), str(int(target))]))
    return "\n".join(lines) + "\n"


def write(path, names, examples, targets):
    """Writes the data set to path whole (output.write), or raises
    output.OutputError."""
    output.write(path, text(names, examples, targets))
