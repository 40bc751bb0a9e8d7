"""Boots a firmware image on QEMU's netduinoplus2 board and looks inside it.

A Board is one boot: the QEMU process (qemu.py), with USART2's bytes read
as they come, and, with a gdb stub, one gdb session (gdb_session.py) that
answers typed requests through the gdb-side module (gdb_server.py); a
person's gdb runs in the terminal's foreground (terminal.py). painted RAM
is paint.py's; what goes wrong, errors.py's. Each name is imported from the
module that defines it; Board from here.

Nothing here knows which program the image holds.
"""

import os

from firmware_tools.board.errors import EmulatorError
from firmware_tools.board.gdb_session import GDB, GDB_TIMEOUT, Session
from firmware_tools.board.qemu import Qemu, free_port
from firmware_tools.board.terminal import run_in_the_foreground

EXCEPTIONS = {0: "thread mode", 2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault",
              6: "UsageFault", 11: "SVCall", 12: "DebugMonitor", 14: "PendSV", 15: "SysTick"}


def exception_name(ipsr):
    """The exception an IPSR value names: IRQ n from 16 on."""
    return EXCEPTIONS.get(ipsr, f"IRQ {ipsr - 16}" if ipsr >= 16 else f"exception {ipsr}")


class Board:
    """One boot of an image (a firmware_tools.elf.image.Image); use it as a
    context manager.

    gdb: open a gdb stub on a free local port, with the core held before its
    first instruction until the session lets it run (run_to). unimp_log: a
    path where QEMU logs every access to a device it does not model (RCC and
    GPIO on this board).

    The typed methods (run_to, read_memory, read_symbol, registers, ...) all
    go through one gdb session, started on first use and kept for the
    board's life.
    """

    def __init__(self, image, gdb=False, unimp_log=None, extra_args=()):
        self.image = image
        self.gdb_port = free_port() if gdb else None
        self.qemu = Qemu(image.path, self.gdb_port, unimp_log, extra_args)
        self._session = None

    def __enter__(self):
        self.qemu.start()
        return self

    def __exit__(self, *exc):
        # QEMU first: a gdb still waiting on the core then ends at once.
        self.qemu.stop()
        self.detach()
        self.qemu.close()
        return False

    # --- QEMU ------------------------------------------------------------------

    def stop(self):
        self.qemu.stop()

    def check_alive(self):
        """Raises Lockup when the core has locked up, EmulatorError when
        QEMU has ended otherwise."""
        self.qemu.check_alive()

    def explain(self, error, grace=2.0):
        """Why a request failed: QEMU's reason when it ended, else error."""
        return self.qemu.explain(error, grace)

    def output(self):
        """Every byte USART2 has sent so far."""
        return self.qemu.output()

    def new_output(self, limit):
        """(bytes USART2 has sent since the last call, at most limit; how many
        more came beyond them)."""
        return self.qemu.new_output(limit)

    # --- the gdb session -------------------------------------------------------

    @property
    def session(self):
        if self.gdb_port is None:
            raise EmulatorError("this board was started without a gdb stub")
        if self._session is None:
            self.qemu.wait_for_stub()
            self._session = Session(self.image.path, self.gdb_port, self.qemu.directory)
        return self._session

    def detach(self):
        """Ends the gdb session: the core runs on by itself until the next
        request attaches a new one, which halts it wherever it is."""
        if self._session is not None:
            self._session.close()
            self._session = None

    def hold(self):
        """Ends the gdb session with the core halted where it is, for
        another debugger to take over: gdb is killed before it can detach,
        and QEMU's stub keeps the core stopped until the next connects."""
        if self._session is not None:
            self._session.abandon()
            self._session = None

    def start_run_to(self, addresses, timeout=GDB_TIMEOUT):
        """Lets the core run until it reaches one of the addresses; returns a
        Pending whose result() is the pc there."""
        return self.session.send("run_to", timeout, addresses=[int(a) for a in addresses])

    def run_to(self, *addresses, timeout=GDB_TIMEOUT):
        return self.start_run_to(addresses, timeout).result()

    def count_runs(self, addresses):
        """From here on, counts the runs of each address; run_to_access
        gives the counts."""
        self.session.request("count_runs", addresses=[int(a) for a in addresses])

    def run_to_access(self, ranges, kind="write", timeout=GDB_TIMEOUT):
        """Lets the core run until an instruction writes (kind "write") or
        reads ("read") a byte of one of the ranges [(address, length)]:
        (the pc of the instruction after it, {address: runs since
        count_runs})."""
        found = self.session.request("run_to_access", timeout,
                                     ranges=[[int(a), int(n)] for a, n in ranges], kind=kind)
        return found["pc"], {int(a): n for a, n in found["runs"].items()}

    def read_memory(self, address, length):
        return bytes.fromhex(self.session.request("read_memory", address=address,
                                                  length=length))

    def write_memory(self, address, data):
        self.session.request("write_memory", address=address, data=bytes(data).hex())

    def fill_memory(self, address, length, pattern):
        """Fills memory with a repeated byte pattern."""
        self.session.request("fill_memory", address=address, length=length,
                             pattern=bytes(pattern).hex())

    def word(self, address):
        return int.from_bytes(self.read_memory(address, 4), "little")

    def read_symbol(self, name):
        """A variable's bytes, as its type sizes it."""
        return bytes.fromhex(self.session.request("read_symbol", name=name))

    def write_symbol(self, name, data):
        """Stores bytes into a variable, from its first byte."""
        self.write_memory(self.evaluate(f"&{name}"), data)

    def registers(self, *names):
        return self.session.request("registers", names=list(names))

    def register(self, name):
        return self.registers(name)[name]

    def evaluate(self, expression, timeout=GDB_TIMEOUT):
        """An expression in the program's language: an int, a float, or None
        for void. A function call in it runs on the core."""
        return self.session.request("evaluate", timeout, expression=expression)

    def call(self, function, *arguments, timeout=GDB_TIMEOUT):
        """Calls a function of the image on the core with integer arguments."""
        return self.evaluate(f"{function}({', '.join(str(int(a)) for a in arguments)})",
                             timeout)

    def step_instructions(self, count, registers=("pc",)):
        """Single-steps count instructions: [{register: value}] after each."""
        return self.session.request("step_instructions", count=count,
                                    registers=list(registers))

    # --- a person's gdb --------------------------------------------------------

    def interactive_gdb(self, commands, after_connect=(), options=(), env=None):
        """Runs gdb in the terminal's foreground for a person (terminal.py):
        commands before it connects, after_connect once it has, then more
        gdb options. Returns gdb's exit status once they quit. The image goes
        last, after --, so that gdb reads no name as one of its options."""
        args = [GDB, "-q", "-nx", "-ex", "set pagination off"]
        for command in [*commands, f"target remote 127.0.0.1:{self.gdb_port}", *after_connect]:
            args += ["-ex", command]
        self.qemu.wait_for_stub()
        return run_in_the_foreground(
            args + list(options) + ["--", os.path.abspath(self.image.path)], env=env)
