"""generate-program: writes the program a network description describes,
for the build's generated programs (the tests' resized network and data
sets, the bench's sweep and fit).

    generate-program DESCRIPTION OUTPUT_DIR

A description is a JSON object: the network's "features", "hidden" and
"examples", and either "seed", for a data set drawn from it, or "data",
{"raw_x": [...], "raw_y": [...]} as resize-network --data takes it; "what"
says what the program is for. The program is src/app/main.cpp resized to
it by resize-network's function, written into OUTPUT_DIR (a folder that
exists) as main.cpp.

A trained network's description is {"name", "model", "data",
"calibration", and optionally "precisions"} instead, or {"name",
"features", "hidden", "examples"} for one of generated weights
(trained/program_data.py): its network and examples are written into
OUTPUT_DIR as trained_network.h, the const data that src/app/trained.cpp
includes, in each precision listed (every one by default).

A wrong argument or description, an unsupported graph, a bad CSV line or
data that does not fit exits 2; a program that cannot be written, or a tree
whose linker script cannot be read, 1.
"""

import dataclasses
import os
import sys

from firmware_tools import output, summary
from firmware_tools.arguments import Parser
from firmware_tools.elf.memory import LinkerScriptError
from firmware_tools.program import TOP, LayoutError
from firmware_tools.resize import LARGEST_SIZE, Refused, TreeError, write_program
from firmware_tools.source import SourceError, data_set, generated_data_set, read_json

PROGRAM = os.path.join(TOP, "src", "app", "main.cpp")
SIZES = ("features", "hidden", "examples")
KEYS = {*SIZES, "seed", "data", "what"}
LARGEST_SEED = 2**64 - 1


@dataclasses.dataclass(frozen=True)
class Description:
    """A network: its sizes, and the seed of its data set or the data set."""

    features: int
    hidden: int
    examples: int
    seed: int | None = None
    raw_x: list | None = None
    raw_y: list | None = None

    def data_set(self):
        """(raw_x, raw_y): the description's own, or the one drawn from its
        seed."""
        if self.seed is None:
            return self.raw_x, self.raw_y
        return generated_data_set(self.features, self.examples, self.seed)


def _whole(path, data, key, least, most):
    """data[key] as a whole number from least to most, or SourceError. The
    reader makes every JSON number a float; a whole one is taken."""
    value = data[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        raise SourceError(f"{path}: {key} is not a whole number: {value!r}")
    if not least <= value <= most:
        raise SourceError(f"{path}: {key} is a whole number from {least:,} to {most:,}, "
                          f"not {int(value):,}")
    return int(value)


def _program_data():
    """trained/program_data.py, for a trained network's description only:
    it loads numpy and onnx, which a description of sizes does without."""
    from firmware_tools.trained import program_data

    return program_data


def _trained_refusals():
    """The refusals of program_data, once a description has loaded it."""
    loaded = sys.modules.get("firmware_tools.trained.program_data")
    return (loaded.DescriptionError,) if loaded is not None else ()


def load(path):
    """The Description in the JSON file at path; SourceError names what is
    wrong with it."""
    data = read_json(path, "description")
    if not isinstance(data, dict):
        raise SourceError(f"{path} holds no description: a JSON object of features, hidden, "
                          "examples, and seed or data")
    # A trained network's description has a name: a model, or sizes alone.
    if "model" in data or "name" in data:
        return _program_data().load(path, data)
    unknown = sorted(set(data) - KEYS)
    if unknown:
        raise SourceError(f"{path}: {unknown[0]!r} is not a key of a description (its keys: "
                          f"{', '.join(sorted(KEYS))})")
    for key in SIZES:
        if key not in data:
            raise SourceError(f"{path} has no {key}")
    features, hidden, examples = (_whole(path, data, key, 1, LARGEST_SIZE) for key in SIZES)
    if ("seed" in data) == ("data" in data):
        raise SourceError(f"{path} has {'both' if 'seed' in data else 'neither'} seed "
                          f"{'and' if 'seed' in data else 'nor'} data; a description has one")
    if "seed" in data:
        return Description(features, hidden, examples,
                           seed=_whole(path, data, "seed", 0, LARGEST_SEED))
    raw_x, raw_y = data_set(path, data["data"], features, examples)
    return Description(features, hidden, examples, raw_x=raw_x, raw_y=raw_y)


def write(description, folder, source=PROGRAM):
    """Writes the program of a Description into folder as main.cpp (a
    trained one's data as trained_network.h); returns resize-network's
    warning, or None (see resize.write_program)."""
    if not isinstance(description, Description):
        _program_data().write(description, folder)
        return None
    raw_x, raw_y = description.data_set()
    return write_program(source, os.path.join(folder, "main.cpp"), description.features,
                         description.hidden, description.examples, raw_x, raw_y)


def main(argv=None):
    parser = Parser(prog="generate-program", description=summary(__doc__))
    parser.add_argument("description", help="the network description (JSON)")
    parser.add_argument("folder", help="where to write the program (main.cpp)")
    args = parser.parse_args(argv)
    try:
        if not os.path.isdir(args.folder):
            raise output.NoFolder(f"no folder {args.folder} for the program")
        warning = write(load(args.description), args.folder)
    except (Refused, SourceError, output.NoFolder, *_trained_refusals()) as e:
        print(f"generate-program: {e}", file=sys.stderr)
        return 2
    except (TreeError, LinkerScriptError, LayoutError, output.OutputError) as e:
        print(f"generate-program: {e}", file=sys.stderr)
        return 1
    if warning:
        print(f"generate-program: {args.description}: {warning}", file=sys.stderr)
    return 0
