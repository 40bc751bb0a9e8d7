"""Boots a firmware image on QEMU's netduinoplus2 board and looks inside it.

The board's second serial port is USART2. Its bytes are written to a file that
this module reads as they come. With a gdb stub on a local port, gdb-multiarch
in batch mode halts the core, runs it to breakpoints, and reads registers and
memory back.

Nothing here knows which program the image holds.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from elf import is_arm32

QEMU = os.environ.get("QEMU", "qemu-system-arm")
GDB = os.environ.get("GDB", "gdb-multiarch")
OBJDUMP = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")

# netduinoplus2: an STM32F405 with 128 KiB of SRAM.
RAM_START, RAM_END = 0x20000000, 0x20020000
PAINT = bytes.fromhex("5aa5c33c")

EXCEPTIONS = {0: "thread mode", 2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault",
              6: "UsageFault", 11: "SVCall", 12: "DebugMonitor", 14: "PendSV", 15: "SysTick"}


# How long a gdb session may wait for the core. The firmware reaches its idle
# loop in well under a second; a core that has not got there by this time
# never will, and the test should say so rather than wait.
GDB_TIMEOUT = 20


class EmulatorError(RuntimeError):
    pass


class Timeout(EmulatorError):
    pass


def exception_name(ipsr):
    return EXCEPTIONS.get(ipsr, f"IRQ {ipsr - 16}" if ipsr >= 16 else f"exception {ipsr}")


def check_image(path):
    """Raises EmulatorError unless path is a 32-bit ARM ELF file."""
    if not os.path.isfile(path):
        raise EmulatorError(f"no image at {path}")
    if not is_arm32(path):
        raise EmulatorError(f"{path} is not a 32-bit ARM ELF image")


def _die_with_parent():
    """In a child, before it runs: the kernel kills it when this process
    ends, however it ends (Linux's PR_SET_PDEATHSIG), so that not even a
    killed harness leaves a QEMU behind."""
    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_on_hangup():
    """Turns SIGTERM and SIGHUP into SystemExit, so that every Board's
    context manager stops its QEMU on the way out."""
    def leave(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)


_GDB_PROLOGUE = """\
import gdb, json
inferior = gdb.selected_inferior()
notes = {}
def report(value):
    print('REPORT ' + json.dumps(value))
def register(name):
    return int(gdb.parse_and_eval('$' + name)) & 0xffffffff
def word(address):
    return int.from_bytes(bytes(inferior.read_memory(address, 4)), 'little')
def symbol_bytes(name):
    value = gdb.parse_and_eval(name)
    return bytes(inferior.read_memory(int(value.address), value.type.sizeof)).hex()
def run_to(addresses):
    breakpoints = [gdb.Breakpoint('*%#x' % a, internal=True) for a in addresses]
    gdb.execute('continue', to_string=True)
    for b in breakpoints:
        b.delete()
    return register('pc')
"""


class GdbRun:
    """One batch gdb session against the board, running in the background."""

    def __init__(self, board, args, timeout):
        self.board = board
        self.deadline = time.monotonic() + timeout
        self.timeout = timeout
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        start_new_session=True, preexec_fn=_die_with_parent)

    def done(self):
        return self.process.poll() is not None

    def wait(self):
        """gdb's output once it has finished; Timeout past the deadline."""
        try:
            out, err = self.process.communicate(timeout=max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.kill()
            raise Timeout(f"gdb did not finish within {self.timeout:g} s") from None
        if self.process.returncode != 0:
            raise EmulatorError(f"gdb failed ({self.process.returncode}): {err}{out}")
        return out, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


class Board:
    """One boot of an image; use it as a context manager.

    gdb: open a gdb stub on a free local port. The core is then held before
    its first instruction until the first gdb session lets it go, or, when
    halted is False, until the board starts.
    unimp_log: a path where QEMU logs every access to a device it does not
    model (RCC and GPIO on this board).
    QEMU runs in a session of its own: a Ctrl-C meant for a debugger in the
    same terminal does not reach it.
    """

    def __init__(self, image, gdb=False, halted=False, unimp_log=None, extra_args=()):
        self.image = os.path.abspath(image)
        self.gdb_port = free_port() if gdb else None
        self.halted = halted
        self.unimp_log = unimp_log
        self.extra_args = list(extra_args)
        self.process = None
        self._dir = None
        self._stub_up = False

    def __enter__(self):
        check_image(self.image)
        if shutil.which(QEMU) is None:
            raise EmulatorError(f"{QEMU} is not installed")
        self._dir = tempfile.mkdtemp(prefix="usart2-")
        self.serial_path = os.path.join(self._dir, "usart2.bin")
        open(self.serial_path, "wb").close()
        args = [
            QEMU, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
            "-chardev", f"file,id=usart2,path={self.serial_path}",
            "-serial", "null", "-serial", "chardev:usart2",
            "-kernel", self.image,
        ]
        if self.gdb_port is not None:
            args += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}", "-S"]
        if self.unimp_log is not None:
            args += ["-d", "unimp", "-D", self.unimp_log]
        args += self.extra_args
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            start_new_session=True,
                                            preexec_fn=_die_with_parent)
            if self.gdb_port is not None and not self.halted:
                self.gdb([])  # attach and detach: the core starts
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
        return False

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stderr.close()

    def check_alive(self):
        if self.process.poll() is not None:
            err = self.process.stderr.read().decode(errors="replace").strip()
            raise EmulatorError(f"QEMU exited with status {self.process.returncode}: {err}")

    def output(self):
        """Every byte USART2 has sent so far."""
        with open(self.serial_path, "rb") as f:
            return f.read()

    # --- gdb ---------------------------------------------------------------

    def _gdb_args(self, commands):
        if self.gdb_port is None:
            raise EmulatorError("this board was started without a gdb stub")
        args = [GDB, "-q", "-nx", "-batch", "-ex", "set confirm off",
                "-ex", "set pagination off",
                "-ex", f"target remote 127.0.0.1:{self.gdb_port}"]
        for command in commands:
            args += ["-ex", command]
        return args + [self.image]

    def start_gdb(self, commands, timeout=GDB_TIMEOUT):
        """Starts a batch gdb session with these commands; see GdbRun."""
        self._wait_for_stub()
        return GdbRun(self, self._gdb_args(commands), timeout)

    def gdb(self, commands, timeout=GDB_TIMEOUT):
        """Runs gdb commands against the core and returns gdb's output. gdb
        halts the core while it is attached and lets it go when it detaches."""
        out, _ = self.start_gdb(commands, timeout).wait()
        return out

    def _wait_for_stub(self, timeout=10):
        """QEMU opens its gdb port a moment after it starts. Only the first
        session waits: a connection pauses the core, which is still held at
        reset then."""
        if self._stub_up:
            return
        deadline = time.monotonic() + timeout
        while True:
            self.check_alive()
            try:
                socket.create_connection(("127.0.0.1", self.gdb_port), timeout=1).close()
                self._stub_up = True
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise EmulatorError(f"QEMU's gdb stub never opened port {self.gdb_port}")
                time.sleep(0.02)

    def interactive_gdb(self, commands, after_connect=(), options=()):
        """Runs gdb in the foreground for a person at a terminal: commands
        before it connects, after_connect once it has, then more gdb options.
        Returns gdb's exit status once they quit.

        On a terminal gdb gets a process group of its own and the terminal's
        foreground, so a Ctrl-C reaches gdb alone, which halts the core; not
        this process, nor make above it, nor QEMU. Elsewhere this process
        ignores SIGINT while gdb runs.
        """
        args = [GDB, "-q", "-nx", "-ex", "set pagination off"]
        for command in [*commands, f"target remote 127.0.0.1:{self.gdb_port}", *after_connect]:
            args += ["-ex", command]
        terminal = _controlling_terminal()
        self._wait_for_stub()
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        gdb = None
        try:
            gdb = subprocess.Popen(
                args + list(options) + [self.image],
                preexec_fn=((lambda: _gdb_in_the_foreground(terminal)) if terminal is not None
                            else _die_with_parent))
            return gdb.wait()
        finally:
            if gdb is not None and gdb.poll() is None:
                gdb.kill()
                gdb.wait()
            if terminal is not None:
                _take_foreground(terminal, new_group=False)
                os.close(terminal)
            signal.signal(signal.SIGINT, previous)

    def start_python(self, code, stop_at=(), setup="", timeout=GDB_TIMEOUT):
        """Starts gdb running Python against the core: setup runs where gdb
        meets the core; then, with stop_at, the core runs until it reaches one
        of those addresses (stopped_at holds which); then code runs. The code
        sees gdb, json, inferior, register(name), word(address),
        symbol_bytes(name) (as hex), run_to(list of addresses) and a dict
        notes, and calls report(value) once with a
        JSON-able result.

        Only the first session meets a halted board at reset; every session
        lets the core go when it ends, and a core asleep in wfi stays asleep,
        so what must happen in order belongs in one session."""
        script = _GDB_PROLOGUE + setup + "\n"
        if stop_at:
            script += f"stopped_at = run_to({[int(a) for a in stop_at]!r})\n"
        script += code + "\n"
        script_path = tempfile.NamedTemporaryFile("w", suffix=".py", dir=self._dir,
                                                  delete=False)
        with script_path as f:
            f.write(script)
        return self.start_gdb([f"source {script_path.name}"], timeout)

    @staticmethod
    def reported(run):
        out, err = run.wait()
        for line in out.splitlines():
            if line.startswith("REPORT "):
                return json.loads(line[len("REPORT "):])
        raise EmulatorError(f"gdb reported nothing: {out}{err}")

    def gdb_python(self, code, stop_at=(), setup="", timeout=GDB_TIMEOUT):
        """start_python, waited for: returns what the code reported."""
        return self.reported(self.start_python(code, stop_at, setup, timeout))

    def read_state(self, symbols=(), registers=("pc",), memory=None, stop_at=(), setup="",
                   timeout=GDB_TIMEOUT):
        """Halts the core (at one of stop_at, when given); returns raw bytes of
        symbols and of memory ranges ({name: (address, length)}), and register
        values (with stopped_at among them when stop_at is given). What setup
        put in notes is left in self.notes."""
        memory = dict(memory or {})
        state = self.gdb_python(
            f"names = {list(symbols)!r}\n"
            f"regs = {list(registers)!r}\n"
            f"ranges = {memory!r}\n"
            "state = {'symbols': {}, 'memory': {}, 'registers': {}}\n"
            "for name in names:\n"
            "    state['symbols'][name] = symbol_bytes(name)\n"
            "for name, (address, length) in ranges.items():\n"
            "    state['memory'][name] = bytes(inferior.read_memory(address, length)).hex()\n"
            "for reg in regs:\n"
            "    state['registers'][reg] = register(reg)\n"
            + ("state['registers']['stopped_at'] = stopped_at\n" if stop_at else "")
            + "state['notes'] = notes\n"
            + "report(state)", stop_at=stop_at, setup=setup, timeout=timeout)
        self.notes = state["notes"]
        raw = {k: bytes.fromhex(v) for k, v in state["symbols"].items()}
        raw.update({k: bytes.fromhex(v) for k, v in state["memory"].items()})
        return raw, state["registers"]


def _controlling_terminal():
    """A descriptor of this process's controlling terminal when standard
    input is that terminal and this process is in its foreground, else None."""
    try:
        if not os.isatty(0) or os.tcgetpgrp(0) != os.getpgrp():
            return None
        return os.open(os.ttyname(0), os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None


def _gdb_in_the_foreground(terminal):
    _die_with_parent()
    _take_foreground(terminal)


def _take_foreground(terminal, new_group=True):
    """Makes this process's group (a new one, with new_group) the terminal's
    foreground process group, as a shell does for a job it starts."""
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        if new_group:
            os.setpgid(0, 0)
        os.tcsetpgrp(terminal, os.getpgrp())
    finally:
        signal.signal(signal.SIGTTOU, previous)


def fill_memory_code(address, length, pattern):
    """gdb Python that fills memory with a repeated byte pattern."""
    return (f"inferior.write_memory({address}, "
            f"bytes.fromhex({pattern.hex()!r}) * ({length} // {len(pattern)}))\n")


def painted_run(image, stop_at, timeout=GDB_TIMEOUT, pattern=PAINT):
    """Boots with all of RAM painted before the first instruction, runs to one
    of the stop_at addresses and returns (RAM contents, registers, output)."""
    with Board(image, gdb=True, halted=True) as board:
        raw, registers = board.read_state(
            memory={"ram": (RAM_START, RAM_END - RAM_START)}, registers=("pc", "sp"),
            stop_at=stop_at, setup=fill_memory_code(RAM_START, RAM_END - RAM_START, pattern),
            timeout=timeout)
        return raw["ram"], registers, board.output()


def peak_stack(ram, stack_top, pattern=PAINT):
    """Bytes of a descending stack used below stack_top: the lowest word that
    no longer holds the paint marks the deepest point."""
    top = stack_top - RAM_START
    deepest = next((o for o in range(0, top, 4) if ram[o:o + 4] != pattern), top)
    return top - deepest


def idle_loop(image, function="main"):
    """Address range [first, last] of the endless loop around a wfi in a
    function: the backward branch over the wfi, and where it goes."""
    listing = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", image],
                             capture_output=True, text=True, check=True).stdout
    inside = False
    wfi = None
    for line in listing.splitlines():
        if re.match(rf"^[0-9a-f]+ <{re.escape(function)}>:", line):
            inside = True
            continue
        if inside and re.match(r"^[0-9a-f]+ <", line):
            break
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not (inside and m):
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        if mnemonic == "wfi":
            wfi = address
        target = re.match(r"^([0-9a-f]+) <", operands)
        if wfi is not None and mnemonic in ("b", "b.n", "b.w") and target:
            start = int(target.group(1), 16)
            if start <= wfi:
                return start, address
    raise EmulatorError(f"no idle loop (a wfi in an endless loop) in {function}")
