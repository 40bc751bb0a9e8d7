"""resize-network: writes the firmware's program with another network size
and a generated data set, for test images and the benchmark's sweep.

    resize-network --features 5 --hidden 7 --examples 4 SOURCE OUTPUT

A size whose globals fit no precision's RAM is refused, and nothing is
written; one that fits only some of them is written with a warning naming
the others (make test builds every precision). A wrong argument, source or
data set exits 2; an output that cannot be written exits 1.
"""

import sys

from firmware_tools import output, summary
from firmware_tools.arguments import Parser, counted
from firmware_tools.elf.memory import LinkerScriptError
from firmware_tools.inputs import read_bounded
from firmware_tools.program import (INT8, PRECISIONS, element_bytes, globals_bytes,
                                    int8_own_ram_bytes, memory_map)
from firmware_tools.source import SourceError, data_set_file, generated_data_set, resized

# A program's source is a few KiB.
SOURCE_LIMIT = 1024 * 1024
LARGEST_SIZE = 10**9


class Refused(ValueError):
    """Something the user gave that cannot be resized: exit 2."""


class TreeError(RuntimeError):
    """The tree's own linker script cannot be read: exit 1."""


def memory():
    """The chip's memory (program.memory_map()); TreeError when the tree's
    linker script cannot be read."""
    try:
        return memory_map()
    except LinkerScriptError as e:
        raise TreeError(str(e)) from None


def ram_needed(features, hidden, examples):
    """{precision: bytes of RAM its globals (int8's output level among
    them; its scheme is in flash) and the reserves take}. A rough
    bound: the C library's and start-up's own few dozen bytes, and the
    padding between globals, are not counted, so a size within about a
    hundred bytes of the limit may still fail to link; the linker's assert
    is the final word."""
    chip = memory()
    return {precision: globals_bytes(features, hidden, examples, element_bytes(precision))
            + (int8_own_ram_bytes() if precision == INT8 else 0)
            + chip.stack_reserve + chip.heap_reserve for precision in PRECISIONS}


def fit(features, hidden, examples):
    """The precisions whose RAM the network does not fit, or Refused when it
    fits none."""
    ram = memory().ram.length
    needed = ram_needed(features, hidden, examples)
    over = [p for p, n in needed.items() if n > ram]
    network = f"a {features}-{hidden}-1 network on {examples} examples"
    if len(over) == len(needed):
        least = min(needed.values())
        raise Refused(f"{network} fits no precision's {ram // 1024} KiB of RAM: its globals and "
                      f"the stack and heap reserves take {least:,} bytes even in the smallest")
    return over, network


def read_source(path):
    raw = read_bounded(path, SOURCE_LIMIT, Refused, "a source", f"no source at {path}",
                       f"{path} is larger than {SOURCE_LIMIT // 1024} KiB; it is no program")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"{path} is not UTF-8 text") from None


def write_program(source, path, features, hidden, examples, raw_x, raw_y):
    """Writes the program at source resized to a network and data set into
    path; returns the warning for the precisions whose RAM it does not fit,
    or None. Raises Refused, SourceError or output.NoFolder for what the
    user gave, TreeError or output.OutputError for what fails around it;
    nothing is written then."""
    output.check(path)
    over, network = fit(features, hidden, examples)
    text = resized(read_source(source), features, hidden, examples, raw_x, raw_y)
    output.write(path, text)
    if not over:
        return None
    return (f"warning: {network} does not fit the RAM in {' or '.join(over)}, and will not "
            "link there; make test, which builds every precision, needs a size that fits all "
            "three")


def main(argv=None):
    parser = Parser(prog="resize-network", description=summary(__doc__))
    size = counted(1, LARGEST_SIZE)
    parser.add_argument("--features", type=size, required=True)
    parser.add_argument("--hidden", type=size, required=True)
    parser.add_argument("--examples", type=size, required=True)
    parser.add_argument("--seed", type=counted(0, 2**64 - 1), default=1,
                        help="of the generated data set")
    parser.add_argument("--data", metavar="JSON",
                        help='this data set instead of a generated one: {"raw_x": [...], '
                             '"raw_y": [...]}, flat lists of numbers: feature 0 of every '
                             'example, then feature 1, ...; NaN, Infinity and -Infinity allowed')
    parser.add_argument("source", help="the program, src/app/main.cpp")
    parser.add_argument("output", help="where to write the resized program")
    args = parser.parse_args(argv)

    try:
        output.check(args.output)
        fit(args.features, args.hidden, args.examples)
        read_source(args.source)
        if args.data:
            raw_x, raw_y = data_set_file(args.data, args.features, args.examples)
        else:
            raw_x, raw_y = generated_data_set(args.features, args.examples, args.seed)
        warning = write_program(args.source, args.output, args.features, args.hidden,
                                args.examples, raw_x, raw_y)
    except (Refused, SourceError, output.NoFolder) as e:
        print(f"resize-network: {e}", file=sys.stderr)
        return 2
    except (TreeError, output.OutputError) as e:
        print(f"resize-network: {e}", file=sys.stderr)
        return 1
    if warning:
        print(f"resize-network: {warning}", file=sys.stderr)
    return 0
