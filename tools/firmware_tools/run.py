"""run-emulator: boots the firmware on QEMU's netduinoplus2 and shows what
USART2 sends.

The run ends on the program's state, not on its text: once the core reaches
main's idle loop, it exits 0; when the core faults first, locks up, or does
not get there within the time limit, it exits 1 and says why. A wrong
argument, a missing image or a file that is no 32-bit ARM ELF image exits 2.
At most the first MiB of what USART2 sends is shown; the run says how much
more came.
"""

import sys
import time

from firmware_tools import summary
from firmware_tools.arguments import Parser, add_timeout
from firmware_tools.board import Board, exception_name
from firmware_tools.board.errors import EmulatorError, TargetMemoryError, Timeout
from firmware_tools.board.process import end_on_hangup
from firmware_tools.elf.image import ImageError
from firmware_tools.network import NetworkImage

# The words an exception pushes onto the stack: r0-r3, r12, lr, then the
# return address (the instruction that was running when the fault came) and
# xPSR.
FRAME_RETURN_ADDRESS = 6 * 4

# A handler entered on a stack that is not there locks the core up at its
# first push; this many of its instructions show whether it can run at all.
HANDLER_STEPS = 4

# What a run shows of the program's output, at most.
OUTPUT_LIMIT = 1024 * 1024


def describe_fault(board, image, pc, goal):
    """Why a core stopped at a fault handler (pc) never reached goal, as
    one sentence. Raises Lockup when the handler itself cannot run."""
    state = board.registers("xpsr", "sp")
    try:
        where = board.word(state["sp"] + FRAME_RETURN_ADDRESS)
    except TargetMemoryError:
        where = None
    try:
        board.step_instructions(HANDLER_STEPS)
    except EmulatorError as e:
        raise board.explain(e) from None
    ipsr = state["xpsr"] & 0x1FF
    if ipsr == 0:
        # By its own name, not one of the weak aliases at the same address.
        function = image.functions.at(pc)
        handler = function.name if function is not None else f"{pc:#010x}"
        return f"the core ran into {handler} with no exception taken before reaching {goal}"
    place = f" at {where:#010x}" if where is not None else ""
    function = image.functions.holding(where & ~1) if where is not None else None
    place += f" in {image.demangled.get(function.name, function.name)}" if function else ""
    name = exception_name(ipsr)
    article = "an" if name.startswith(("IRQ", "NMI", "exception")) else "a"
    return f"the core took {article} {name}{place} before reaching {goal}"


def already_at(board, addresses):
    """The pc when the core, held at reset, is at one of the addresses
    already (a reset vector that names a handler), else None: a breakpoint
    where the core stands is stepped over, not reported."""
    pc = board.register("pc")
    return pc if pc in addresses else None


def reach(board, image, address, goal, timeout):
    """Runs the core to address (goal names it). Raises EmulatorError saying
    why when the core faults, locks up or does not get there in time."""
    stops = [address, *image.fault_handlers]
    try:
        pc = already_at(board, stops)
        if pc is None:
            pc = board.run_to(*stops, timeout=timeout)
    except Timeout:
        raise EmulatorError(f"the core did not reach {goal} within {timeout:g} s") from None
    except EmulatorError as e:
        raise board.explain(e) from None
    if pc != address:
        raise EmulatorError(describe_fault(board, image, pc, goal))


class Run:
    def __init__(self, image, timeout, out=sys.stdout.buffer, err=sys.stderr):
        self.image = image
        self.timeout = timeout
        self.idle, _ = image.idle_loop()
        self.out, self.err = out, err
        self.shown = 0
        self.beyond = 0
        self.last = b""

    def take(self, board):
        """Shows what USART2 sent since the last look, up to OUTPUT_LIMIT in
        all; counts the rest unread."""
        data, self.beyond = board.new_output(OUTPUT_LIMIT - self.shown)
        if data:
            self.out.write(data)
            self.out.flush()
            self.shown += len(data)
            self.last = data[-1:]

    def note(self, message):
        # Start on a line of its own when the output stopped halfway.
        fresh = self.shown == 0 or self.last in (b"\n", b"\r")
        print(("" if fresh else "\n") + f"run-emulator: {message}", file=self.err)
        self.last = b"\n"

    def end(self, message=None):
        """Says how much output was cut, then why the run failed; the exit
        status."""
        if self.beyond:
            self.note(f"the output was cut after its first {OUTPUT_LIMIT // 2**20} MiB; "
                      f"{self.beyond:,} bytes more came")
        if message is None:
            return 0
        self.note(message)
        return 1

    def __call__(self):
        goal = "main's idle loop"
        with Board(self.image, gdb=True) as board:
            try:
                stops = [self.idle] + self.image.fault_handlers
                pc = already_at(board, stops)
                if pc is not None:
                    return self.end(describe_fault(board, self.image, pc, goal))
                run = board.start_run_to(stops, timeout=self.timeout + 5)
                deadline = time.monotonic() + self.timeout
                while not run.done():
                    self.take(board)
                    board.check_alive()
                    if time.monotonic() > deadline:
                        self.take(board)
                        return self.end(f"the core did not reach {goal} within "
                                        f"{self.timeout:g} s "
                                        f"({self.shown + self.beyond:,} bytes came)")
                    time.sleep(0.01)
                pc = run.result()
                self.take(board)
                if pc == self.idle:
                    return self.end()
                return self.end(describe_fault(board, self.image, pc, goal))
            except EmulatorError as e:
                self.take(board)
                return self.end(str(board.explain(e)))


def main(argv=None):
    parser = Parser(prog="run-emulator", description=summary(__doc__))
    parser.add_argument("image", help="firmware ELF")
    add_timeout(parser, "the idle loop")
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
        return run.end(str(e))
    except KeyboardInterrupt:
        return run.end("interrupted")
