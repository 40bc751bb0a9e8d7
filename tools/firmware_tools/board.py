"""Boots a firmware image on QEMU's netduinoplus2 board and looks inside it.

The board's second serial port is USART2. Its bytes are written to a file that
this module reads as they come. With a gdb stub on a local port, one
gdb-multiarch per board loads the gdb-side module (gdb_server.py) once and
answers typed requests: run to an address, read and write memory and
symbols, evaluate an expression or call a function, read registers, step.

Nothing here knows which program the image holds.
"""

import ctypes
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-arm")
GDB = os.environ.get("GDB", "gdb-multiarch")
GDB_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_server.py")

# netduinoplus2: an STM32F405 with 128 KiB of SRAM, as the F411.
RAM_START, RAM_END = 0x20000000, 0x20020000

EXCEPTIONS = {0: "thread mode", 2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault",
              6: "UsageFault", 11: "SVCall", 12: "DebugMonitor", 14: "PendSV", 15: "SysTick"}

# How long one request may wait for the core. The firmware reaches its idle
# loop in well under a second; a core that has not got there by this time
# never will, and the caller should say so rather than wait.
GDB_TIMEOUT = 20


class EmulatorError(RuntimeError):
    pass


class Timeout(EmulatorError):
    pass


class TargetMemoryError(EmulatorError):
    """The core has nothing at an address gdb was asked to read or write."""


class Lockup(EmulatorError):
    """The core locked up: a fault it could not take (QEMU stops on it)."""


# What QEMU prints, and then aborts, when the core locks up: a fault at the
# priority of HardFault or NMI, which no handler can take.
LOCKUP = re.compile(r"Lockup: (.*)")
# QEMU's own messages are short; more than this of them is not read.
QEMU_LOG_LIMIT = 64 * 1024


def exception_name(ipsr):
    """The exception an IPSR value names: IRQ n from 16 on."""
    return EXCEPTIONS.get(ipsr, f"IRQ {ipsr - 16}" if ipsr >= 16 else f"exception {ipsr}")


def _die_with_parent():
    """In a child, before it runs: the kernel kills it when this process
    ends, however it ends (Linux's PR_SET_PDEATHSIG), so that not even a
    killed harness leaves a QEMU behind."""
    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def _qemu_child():
    """In QEMU, before it runs: dies with this process, and leaves no core
    file when it aborts (as it does on a lock-up)."""
    _die_with_parent()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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


class Pending:
    """A request sent to the gdb session whose answer has not been read."""

    def __init__(self, session, what, timeout):
        self.session, self.what = session, what
        self.deadline = time.monotonic() + timeout
        self.timeout = timeout

    def done(self):
        return bool(select.select([self.session.replies], [], [], 0)[0])

    def result(self):
        """The answer; Timeout past the deadline (the session is then ended)."""
        return self.session.answer(self)


class Session:
    """One gdb-multiarch against the board's stub, running gdb_server.py."""

    def __init__(self, image_path, port, directory):
        request_read, self._request_write = os.pipe()
        self._reply_read, reply_write = os.pipe()
        env = dict(os.environ, BOARD_REQUESTS_FD=str(request_read),
                   BOARD_REPLIES_FD=str(reply_write))
        self._log = open(os.path.join(directory, "gdb.log"), "w+")
        try:
            self.process = subprocess.Popen(
                [GDB, "-q", "-nx", "-batch", "-ex", "set confirm off",
                 "-ex", "set pagination off", "-ex", f"target remote 127.0.0.1:{port}",
                 "-x", GDB_SERVER, "--", os.path.abspath(image_path)],
                stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
                env=env, pass_fds=(request_read, reply_write), start_new_session=True,
                preexec_fn=_die_with_parent)
        finally:
            os.close(request_read)
            os.close(reply_write)
        self.requests = os.fdopen(self._request_write, "w")
        self.replies = os.fdopen(self._reply_read, "r")
        self.pending = None

    def send(self, op, timeout=GDB_TIMEOUT, **arguments):
        """Sends a request; returns its Pending answer."""
        if self.pending is not None:
            raise EmulatorError(f"gdb is still answering {self.pending.what}")
        try:
            self.requests.write(json.dumps({"op": op, **arguments}) + "\n")
            self.requests.flush()
        except BrokenPipeError:
            raise EmulatorError(f"gdb has ended: {self.log()}") from None
        self.pending = Pending(self, op, timeout)
        return self.pending

    def request(self, op, timeout=GDB_TIMEOUT, **arguments):
        return self.send(op, timeout, **arguments).result()

    def answer(self, pending):
        remaining = max(0.0, pending.deadline - time.monotonic())
        if not select.select([self.replies], [], [], remaining)[0]:
            self.close()
            raise Timeout(f"gdb did not answer {pending.what} within {pending.timeout:g} s")
        line = self.replies.readline()
        self.pending = None
        if not line:
            self.close()
            raise EmulatorError(f"gdb ended during {pending.what}: {self.log()}")
        reply = json.loads(line)
        if "error" in reply:
            error = TargetMemoryError if reply["kind"] == "memory" else EmulatorError
            raise error(f"{pending.what}: {reply['error']}")
        return reply["result"]

    def log(self):
        self._log.seek(0)
        return self._log.read().strip()

    def close(self):
        for f in (self.requests, self.replies):
            try:
                f.close()
            except OSError:
                pass
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


class Board:
    """One boot of an image (a firmware_tools.elf.image.Image); use it as a
    context manager.

    gdb: open a gdb stub on a free local port, with the core held before its
    first instruction until the session lets it run (run_to). unimp_log: a
    path where QEMU logs every access to a device it does not model (RCC and
    GPIO on this board). QEMU runs in a session of its own: a Ctrl-C meant
    for a debugger in the same terminal does not reach it.

    The typed methods (run_to, read_memory, read_symbol, registers, ...) all
    go through one gdb session, started on first use and kept for the
    board's life.
    """

    def __init__(self, image, gdb=False, unimp_log=None, extra_args=()):
        self.image = image
        self.gdb_port = free_port() if gdb else None
        self.unimp_log = unimp_log
        self.extra_args = list(extra_args)
        self.process = None
        self.directory = None
        self._stub_up = False
        self._session = None
        self._read_to = 0

    def __enter__(self):
        if shutil.which(QEMU) is None:
            raise EmulatorError(f"{QEMU} is not installed")
        self.directory = tempfile.mkdtemp(prefix="usart2-")
        self.serial_path = os.path.join(self.directory, "usart2.bin")
        open(self.serial_path, "wb").close()
        # QEMU's messages go to a file, never a pipe nobody reads while it runs.
        self.qemu_log_path = os.path.join(self.directory, "qemu.log")
        args = [
            QEMU, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
            "-chardev", f"file,id=usart2,path={self.serial_path}",
            "-serial", "null", "-serial", "chardev:usart2",
            "-kernel", os.path.abspath(self.image.path),
        ]
        if self.gdb_port is not None:
            args += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}", "-S"]
        if self.unimp_log is not None:
            args += ["-d", "unimp", "-D", self.unimp_log]
        args += self.extra_args
        try:
            with open(self.qemu_log_path, "wb") as log:
                self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log,
                                                start_new_session=True,
                                                preexec_fn=_qemu_child)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # QEMU first: a gdb still waiting on the core then ends at once.
        self.stop()
        self.detach()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
        return False

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def qemu_log(self):
        """What QEMU has printed, up to QEMU_LOG_LIMIT bytes of it."""
        with open(self.qemu_log_path, "rb") as f:
            return f.read(QEMU_LOG_LIMIT).decode(errors="replace")

    def check_alive(self):
        """Raises Lockup when the core has locked up, EmulatorError when
        QEMU has ended otherwise."""
        lockup = LOCKUP.search(self.qemu_log())
        if lockup:
            raise Lockup(f"the core locked up: {lockup.group(1).strip()}")
        if self.process.poll() is not None:
            lines = self.qemu_log().strip().splitlines()
            raise EmulatorError(f"QEMU exited with status {self.process.returncode}"
                                + (f": {lines[0]}" if lines else ""))

    def explain(self, error, grace=2.0):
        """The error that says why a request failed: when gdb lost the board
        because QEMU ended (on a lock-up, say), QEMU's reason, once it has
        ended; else error itself."""
        if not isinstance(error, Timeout):
            try:
                self.process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            self.check_alive()
        except EmulatorError as reason:
            return reason
        return error

    def output(self):
        """Every byte USART2 has sent so far."""
        with open(self.serial_path, "rb") as f:
            return f.read()

    def new_output(self, limit):
        """(bytes USART2 has sent since the last call, at most limit of them;
        how many more have come beyond those): each byte is read once."""
        with open(self.serial_path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            f.seek(self._read_to)
            data = f.read(max(0, min(limit, size - self._read_to)))
        self._read_to += len(data)
        return data, size - self._read_to

    # --- the gdb session -------------------------------------------------------

    @property
    def session(self):
        if self.gdb_port is None:
            raise EmulatorError("this board was started without a gdb stub")
        if self._session is None:
            self._wait_for_stub()
            self._session = Session(self.image.path, self.gdb_port, self.directory)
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
            self._session.process.kill()
            self._session.process.wait()
            self._session.close()
            self._session = None

    def start_run_to(self, addresses, timeout=GDB_TIMEOUT):
        """Lets the core run until it reaches one of the addresses; returns a
        Pending whose result() is the pc there."""
        return self.session.send("run_to", timeout, addresses=[int(a) for a in addresses])

    def run_to(self, *addresses, timeout=GDB_TIMEOUT):
        return self.start_run_to(addresses, timeout).result()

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

    def _wait_for_stub(self, timeout=10):
        """QEMU opens its gdb port a moment after it starts."""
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

    # --- a person's gdb --------------------------------------------------------

    def interactive_gdb(self, commands, after_connect=(), options=(), env=None):
        """Runs gdb in the foreground for a person at a terminal: commands
        before it connects, after_connect once it has, then more gdb options.
        Returns gdb's exit status once they quit. The image goes last, after
        --, so that gdb reads no name as one of its options.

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
                args + list(options) + ["--", os.path.abspath(self.image.path)], env=env,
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


# --- painted RAM ---------------------------------------------------------------

PAINT = bytes.fromhex("5aa5c33c")


def painted_run(image, stop_at, timeout=GDB_TIMEOUT, pattern=PAINT):
    """Boots with all of RAM painted before the first instruction, runs to one
    of the stop_at addresses and returns (RAM contents, registers, output)."""
    with Board(image, gdb=True) as board:
        board.fill_memory(RAM_START, RAM_END - RAM_START, pattern)
        board.run_to(*stop_at, timeout=timeout)
        ram = board.read_memory(RAM_START, RAM_END - RAM_START)
        return ram, board.registers("pc", "sp"), board.output()


def touched(memory, start, end, pattern=PAINT, last=False):
    """Offset of the first (or with last, the last) word of memory[start:end]
    that no longer holds the paint; None when all of them do."""
    offsets = range(start, end - 3, 4)
    for offset in (reversed(offsets) if last else offsets):
        if memory[offset:offset + 4] != pattern:
            return offset
    return None


def peak_stack(ram, stack_top, pattern=PAINT):
    """Bytes of a descending stack used below stack_top: the lowest word that
    no longer holds the paint marks the deepest point."""
    top = stack_top - RAM_START
    deepest = touched(ram, 0, top, pattern)
    return 0 if deepest is None else top - deepest
