"""run-emulator: boots the firmware on QEMU's netduinoplus2 and shows what
USART2 sends.

The run ends on the program's state, not on its text: once the core reaches
main's idle loop, it exits 0; when the core faults first, or does not get
there within the time limit, it exits 1 and says why. A missing image or a
file that is no 32-bit ARM ELF image exits 2.
"""

import argparse
import sys
import time

from firmware_tools import summary
from firmware_tools.board import Board, EmulatorError, TargetMemoryError, end_on_hangup, \
    exception_name
from firmware_tools.image import ImageError
from firmware_tools.network import NetworkImage

# The words an exception pushes onto the stack: r0-r3, r12, lr, then the
# return address (the instruction that was running when the fault came) and
# xPSR.
FRAME_RETURN_ADDRESS = 6 * 4


class Run:
    def __init__(self, image, timeout, out=sys.stdout.buffer, err=sys.stderr):
        self.image = image
        self.timeout = timeout
        self.idle, _ = image.idle_loop()
        self.out, self.err = out, err
        self.shown = 0
        self.last = b""

    def show(self, data):
        self.out.write(data[self.shown:])
        self.out.flush()
        self.shown = len(data)
        self.last = data[-1:] or self.last

    def fail(self, message):
        # Start on a line of its own when the output stopped halfway.
        fresh = self.shown == 0 or self.last in (b"\n", b"\r")
        print(("" if fresh else "\n") + f"run-emulator: {message}", file=self.err)
        return 1

    def __call__(self):
        with Board(self.image, gdb=True) as board:
            run = board.start_run_to([self.idle] + self.image.fault_handlers,
                                     timeout=self.timeout + 5)
            deadline = time.monotonic() + self.timeout
            while not run.done():
                self.show(board.output())
                board.check_alive()
                if time.monotonic() > deadline:
                    self.show(board.output())
                    return self.fail(f"the core did not reach main's idle loop within "
                                     f"{self.timeout:g} s ({self.shown} bytes came)")
                time.sleep(0.01)
            pc = run.result()
            self.show(board.output())
            if pc == self.idle:
                return 0
            state = board.registers("xpsr", "sp")
            try:
                where = board.word(state["sp"] + FRAME_RETURN_ADDRESS)
            except TargetMemoryError:
                where = None
        place = f" at {where:#010x}" if where is not None else ""
        function = self.image.function_at(where & ~1) if where is not None else None
        place += f" in {self.image.demangled.get(function, function)}" if function else ""
        name = exception_name(state["xpsr"] & 0x1FF)
        article = "an" if name.startswith(("IRQ", "NMI", "exception")) else "a"
        return self.fail(f"the core took {article} {name}{place} before reaching main's "
                         "idle loop")


def seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a time limit in seconds (0 or more)")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="run-emulator", description=summary(__doc__))
    parser.add_argument("image", help="firmware ELF")
    parser.add_argument("--timeout", type=seconds, default=20.0,
                        help="seconds to wait for the idle loop (default 20)")
    args = parser.parse_args(argv)
    end_on_hangup()

    try:
        run = Run(NetworkImage(args.image), args.timeout)
    except ImageError as e:
        print(f"run-emulator: {e}", file=sys.stderr)
        return 2
    try:
        return run()
    except EmulatorError as e:
        return run.fail(str(e))
    except KeyboardInterrupt:
        return run.fail("interrupted")
