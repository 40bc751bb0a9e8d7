"""resize-network: writes the firmware's program with another network size
and a generated data set, for test images and the benchmark's sweep.

    resize-network --features 5 --hidden 7 --examples 4 SOURCE OUTPUT
"""

import argparse
import os
import sys

from firmware_tools import summary
from firmware_tools.source import SourceError, data_set_file, generated_data_set, resized


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not a positive size")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="resize-network", description=summary(__doc__))
    parser.add_argument("--features", type=positive, required=True)
    parser.add_argument("--hidden", type=positive, required=True)
    parser.add_argument("--examples", type=positive, required=True)
    parser.add_argument("--seed", type=int, default=1, help="of the generated data set")
    parser.add_argument("--data", metavar="JSON",
                        help='this data set instead of a generated one: {"raw_x": [...], '
                             '"raw_y": [...]}, flat lists: feature 0 of every example, then feature '
                             '1, ...; NaN and Infinity allowed')
    parser.add_argument("source", help="the program, src/app/main.cpp")
    parser.add_argument("output", help="where to write the resized program")
    args = parser.parse_args(argv)

    try:
        with open(args.source) as f:
            text = f.read()
        if args.data:
            raw_x, raw_y = data_set_file(args.data, args.features, args.examples)
        else:
            raw_x, raw_y = generated_data_set(args.features, args.examples, args.seed)
        text = resized(text, args.features, args.hidden, args.examples, raw_x, raw_y)
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        with open(args.output, "w") as f:
            f.write(text)
    except (OSError, SourceError) as e:
        print(f"resize-network: {e}", file=sys.stderr)
        return 1
    return 0

