"""draw-network: Draws the network as the emulated board holds it after the pass.

Boots the image held at reset, runs it to main's idle loop, reads the pass's
globals through gdb and has Graphviz draw them: OUTPUT.dot, OUTPUT.svg and
OUTPUT.png (by default build/network.*). The layout is picture.py's; the
source names neato and pins every node, so dot renders it as it is.

    draw-network build/firmware/firmware.elf
    draw-network build/firmware-bench/network_32_64_1_x3.elf --output build/network-32-64-1
"""

import argparse
import os
import shutil
import subprocess
import sys

from firmware_tools import summary
from firmware_tools.board import Board, EmulatorError, end_on_hangup
from firmware_tools.image import ImageError
from firmware_tools.network import NetworkImage
from firmware_tools.picture import dot

DOT = os.environ.get("DOT", "dot")


def target_values(image):
    """{global: numbers} as the core holds them in the idle loop."""
    with Board(image, gdb=True) as board:
        board.run_to(image.idle_loop()[0])
        return image.read_globals(board)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="draw-network", description=summary(__doc__))
    parser.add_argument("image", help="firmware ELF")
    parser.add_argument("--output", default="build/network",
                        help="path of the drawings without .dot, .svg or .png")
    parser.add_argument("--max-nodes", type=int, default=16, help="nodes drawn per layer")
    parser.add_argument("--max-edges", type=int, default=24,
                        help="input-to-hidden edges drawn at most")
    args = parser.parse_args(argv)
    end_on_hangup()
    try:
        image = NetworkImage(args.image)
        if shutil.which(DOT) is None:
            raise EmulatorError("Graphviz's dot is not installed (Debian package graphviz)")
        shape = image.shape
        # An int8 build's integers, drawn as the values they stand for.
        values = image.dequantized(target_values(image))
    except (ImageError, EmulatorError) as e:
        print(f"draw-network: {e}", file=sys.stderr)
        return 1
    title = (f"{shape} in {image.precision} after the pass, as {args.image} holds it on the "
             "emulated board")
    source = dot(values, title, args.max_nodes, args.max_edges)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output + ".dot", "w") as f:
        f.write(source)
    for kind in ("svg", "png"):
        subprocess.run([DOT, f"-T{kind}", "-o", f"{args.output}.{kind}", args.output + ".dot"],
                       check=True)
    print(f"draw-network: {args.output}.svg and {args.output}.png")
    return 0

