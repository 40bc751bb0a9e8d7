"""draw-network: Draws the network as the emulated board holds it after the pass.

Boots the image held at reset, runs it to main's idle loop, reads the pass's
globals through gdb and has Graphviz draw them: OUTPUT.dot, OUTPUT.svg and
OUTPUT.png (by default build/network.*), each written whole or not at all,
into a folder that must exist. The layout is picture.py's; the source names
neato and pins every node, so dot renders it as it is.

    draw-network build/firmware/firmware.elf
    draw-network build/firmware/network_32_64_1_x3.elf --output build/network-32-64-1

A wrong argument or image exits 2; a fault, a lock-up, a time limit passed
or a drawing that cannot be written exits 1.
"""

import os
import shutil
import subprocess
import sys

from firmware_tools import output, summary
from firmware_tools.arguments import Parser, add_timeout, counted
from firmware_tools.board import Board
from firmware_tools.board.errors import EmulatorError
from firmware_tools.board.process import end_on_hangup
from firmware_tools.elf.image import ImageError
from firmware_tools.network import NetworkImage
from firmware_tools.picture import ACTIVATION_WORDS, dot, layered_dot
from firmware_tools.program import SchemeError
from firmware_tools.run import reach

DOT = os.environ.get("DOT", "dot")
KINDS = ("svg", "png")
# Far more than a legible picture holds; a bound, so the layout stays small.
MOST_DRAWN = 10_000
# What a trained int8 image's drawing says of its numbers.
INT8_NOTE = ("int8: every level drawn as the real number it stands for, by the scales of its "
             "layer (the image's layer{n}_scales, input_scales and input_centres)")


def target_values(image, idle, timeout, layers=0):
    """({global: numbers}, the int8 scheme or None, the layers' activation
    kinds) as the core holds them in the idle loop (idle); the kinds of a
    trained image's list of layers (none for an image without the list),
    each asked of gdb by its enumerator's name. A trained int8 image's
    scheme is its layers' scales, which its file holds; the shipped
    program's record is read as the core holds it."""
    with Board(image, gdb=True) as board:
        reach(board, image, idle, "main's idle loop", timeout)
        kinds = [next((kind for kind in ACTIVATION_WORDS if board.evaluate(
                      f"layers[{n}].activation == activation_kind::{kind}")), None)
                 for n in range(layers if "layers" in image.symbols else 0)]
        if None in kinds:
            raise ImageError(f"{image.path}: layer {kinds.index(None)}'s activation is none "
                             f"of {', '.join(ACTIVATION_WORDS)}, which the picture draws")
        scheme = image.int8_layers or image.read_int8_scheme(board)
        return image.read_globals(board), scheme, kinds


def drawn_by_layers(image, kinds):
    """Whether a trained image is drawn column by column: any but the F-H-1
    form of two Sigmoid layers and one output, which is drawn as the
    shipped network is (and alone in int8, with its scheme)."""
    return bool(kinds) and not (kinds == ["sigmoid", "sigmoid"]
                                and image.element_count("z2_eg1") == 1)


def render(source, path, kind):
    """Has dot render source into path, through a name of this tool's own in
    path's folder, which dot runs in."""
    with output.replacing(path) as (folder, name):
        try:
            done = subprocess.run([DOT, f"-T{kind}", "-o", name], input=source.encode(),
                                  cwd=folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        except OSError as e:
            raise output.OutputError(f"could not run {DOT}: {e.strerror or e}") from None
        if done.returncode != 0:
            said = done.stderr.decode(errors="replace").strip().splitlines()
            raise output.OutputError(f"{DOT} could not draw {path} (exit status "
                                     f"{done.returncode}{': ' + said[0] if said else ''})")


def main(argv=None):
    parser = Parser(prog="draw-network", description=summary(__doc__))
    parser.add_argument("image", help="firmware ELF")
    parser.add_argument("--output", default="build/network",
                        help="path of the drawings without .dot, .svg or .png")
    parser.add_argument("--max-nodes", type=counted(1, MOST_DRAWN), default=16,
                        help="nodes drawn per layer")
    parser.add_argument("--max-edges", type=counted(1, MOST_DRAWN), default=24,
                        help="input-to-hidden edges drawn at most")
    add_timeout(parser, "the idle loop")
    args = parser.parse_args(argv)
    # The drawings are OUTPUT plus a suffix: an empty last part would make
    # hidden files (.dot, .svg, .png) in a folder.
    wanted = "give the drawings' path without .dot, .svg or .png"
    if not os.path.basename(args.output):
        parser.error(f"--output names no file: {args.output!r}; {wanted}, such as build/network")
    if os.path.isdir(args.output):
        parser.error(f"--output names a folder: {args.output!r}; {wanted}, such as "
                     f"{os.path.join(args.output, 'network')!r}")
    end_on_hangup()
    paths = {kind: f"{args.output}.{kind}" for kind in ("dot", *KINDS)}
    try:
        for path in paths.values():
            output.check(path)
        image = NetworkImage(args.image)
        shape, idle = image.shape, image.idle_loop()[0]
        layers = image.trained_layers
        # A trained int8 image's scales, before a boot: one without them
        # cannot be drawn by its real values.
        layered_int8 = image.int8_layers is not None
    except (ImageError, SchemeError, output.NoFolder) as e:
        print(f"draw-network: {e}", file=sys.stderr)
        return 2
    try:
        if shutil.which(DOT) is None:
            raise EmulatorError("Graphviz's dot is not installed (Debian package graphviz)")
        # An int8 build's integers, drawn as the values they stand for.
        held, scheme, kinds = target_values(image, idle, args.timeout, layers)
        values = image.real_values(held, scheme)
        if not drawn_by_layers(image, kinds):
            title = (f"{shape} in {image.precision} after the pass, as {args.image} holds it "
                     "on the emulated board")
            source = dot(values, title, args.max_nodes, args.max_edges)
        else:
            widths = [image.element_count("train_x_eg1"), *(
                image.element_count(f"z{n + 1}_eg1") for n in range(layers))]
            words = ", ".join(ACTIVATION_WORDS[kind] or "none" for kind in kinds)
            title = (f"a {'-'.join(map(str, widths))} network of {words} in "
                     f"{image.precision} after the pass, as {args.image} holds it on the "
                     "emulated board")
            source = layered_dot(values, kinds, title, args.max_nodes, args.max_edges,
                                 note=INT8_NOTE if layered_int8 else None)
        output.write(paths["dot"], source)
        for kind in KINDS:
            render(source, paths[kind], kind)
    except (ImageError, SchemeError) as e:
        print(f"draw-network: {e}", file=sys.stderr)
        return 2
    except (EmulatorError, output.OutputError) as e:
        print(f"draw-network: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("draw-network: interrupted", file=sys.stderr)
        return 1
    print(f"draw-network: {paths['svg']} and {paths['png']}")
    return 0
