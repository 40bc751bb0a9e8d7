"""debug-emulator: debugs the firmware on QEMU's netduinoplus2. The board
waits at reset with its gdb stub on a local port, and gdb-multiarch starts
with the image's symbols and tools/network.gdb loaded, stopped at main.

Ctrl-C in gdb halts the core and leaves the session as it is. When gdb quits,
it shows what USART2 sent and exits with gdb's status. Arguments after -- go
to gdb (for example -batch -ex network). When the core faults, locks up or
does not reach main within the time limit, no gdb starts: it says why and
exits 1; a wrong argument or image exits 2.
"""

import argparse
import os
import sys

from firmware_tools import summary
from firmware_tools.arguments import Parser, add_timeout
from firmware_tools.board import Board
from firmware_tools.board.errors import EmulatorError
from firmware_tools.board.process import end_on_hangup
from firmware_tools.elf.image import ImageError
from firmware_tools.network import NetworkImage
from firmware_tools.run import reach

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(TOOLS)


def main(argv=None):
    parser = Parser(prog="debug-emulator", description=summary(__doc__))
    parser.add_argument("image", help="firmware ELF")
    add_timeout(parser, "main")
    parser.add_argument("gdb_args", nargs=argparse.REMAINDER,
                        help="after --: more arguments for gdb")
    args = parser.parse_args(argv)
    extra = args.gdb_args[1:] if args.gdb_args[:1] == ["--"] else args.gdb_args
    end_on_hangup()

    try:
        image = NetworkImage(args.image)
        main_at = image.address("main")
    except ImageError as e:
        print(f"debug-emulator: {e}", file=sys.stderr)
        return 2
    # gdb's Python finds the network command's module here.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (TOOLS, os.environ.get("PYTHONPATH")) if p))
    try:
        with Board(image, gdb=True) as board:
            # The tool's own session takes the core to main first, so that a
            # fault or a hang before it is reported here; then it leaves the
            # core halted for the person's gdb.
            reach(board, image, main_at, "main", args.timeout)
            board.hold()
            print(f"debug-emulator: gdb stub on 127.0.0.1:{board.gdb_port}; Ctrl-C halts "
                  "the core, the command network prints the network's state", file=sys.stderr)
            # The image names its sources from the top of the tree; quitting
            # asks nothing, the session is the emulator's. The tree's paths
            # go to gdb as arguments, never inside a command.
            status = board.interactive_gdb(
                ["set confirm off"], after_connect=["break main", "jump *$pc"],
                options=["-d", TOP, "-x", os.path.join(TOOLS, "network.gdb"), *extra],
                env=env)
            sent = board.output()
        print(f"debug-emulator: USART2 sent {sent!r}", file=sys.stderr)
        return status
    except EmulatorError as e:
        print(f"debug-emulator: {e}", file=sys.stderr)
        return 1
