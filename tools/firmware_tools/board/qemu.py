"""The QEMU process of one board: netduinoplus2 booting an image, its
second serial port (USART2) written to a file read as it comes, its own
messages in a log, a lock-up told from any other end, and the gdb stub it
may open on a local port, with the core held before its first instruction.

QEMU runs in a session of its own: a Ctrl-C meant for a debugger in the same
terminal does not reach it.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from firmware_tools.board.errors import EmulatorError, Lockup, Timeout
from firmware_tools.board.process import die_with_parent

QEMU = os.environ.get("QEMU", "qemu-system-arm")

# What QEMU prints, and then aborts, when the core locks up: a fault at the
# priority of HardFault or NMI, which no handler can take.
LOCKUP = re.compile(r"Lockup: (.*)")
# QEMU's own messages are short; more than this of them is not read.
QEMU_LOG_LIMIT = 64 * 1024


def _qemu_child():
    """In QEMU, before it runs: dies with this process, and leaves no core
    file when it aborts (as it does on a lock-up)."""
    die_with_parent()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Qemu:
    """One run of QEMU on an image. gdb_port: open a gdb stub there and hold
    the core at reset; unimp_log: a path where QEMU logs every access to a
    device it does not model (RCC and GPIO on this board); extra_args: more
    of QEMU's options. start() starts it in a folder of its own (USART2's
    bytes, QEMU's log and gdb's), close() stops it and removes the folder."""

    def __init__(self, image_path, gdb_port=None, unimp_log=None, extra_args=()):
        self.image_path = image_path
        self.gdb_port = gdb_port
        self.unimp_log = unimp_log
        self.extra_args = list(extra_args)
        self.process = None
        self.directory = None
        self._stub_up = False
        self._read_to = 0

    def start(self):
        if shutil.which(QEMU) is None:
            raise EmulatorError(f"{QEMU} is not installed")
        self.directory = tempfile.mkdtemp(prefix="usart2-")
        self.serial_path = os.path.join(self.directory, "usart2.bin")
        open(self.serial_path, "wb").close()
        # QEMU's messages go to a file, never a pipe nobody reads while it runs.
        self.log_path = os.path.join(self.directory, "qemu.log")
        args = [
            QEMU, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
            "-chardev", f"file,id=usart2,path={self.serial_path}",
            "-serial", "null", "-serial", "chardev:usart2",
            "-kernel", os.path.abspath(self.image_path),
        ]
        if self.gdb_port is not None:
            args += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}", "-S"]
        if self.unimp_log is not None:
            args += ["-d", "unimp", "-D", self.unimp_log]
        args += self.extra_args
        try:
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log,
                                                start_new_session=True,
                                                preexec_fn=_qemu_child)
        except BaseException:
            self.close()
            raise

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def close(self):
        self.stop()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)

    def log(self):
        """What QEMU has printed, up to QEMU_LOG_LIMIT bytes of it."""
        with open(self.log_path, "rb") as f:
            return f.read(QEMU_LOG_LIMIT).decode(errors="replace")

    def check_alive(self):
        """Raises Lockup when the core has locked up, EmulatorError when
        QEMU has ended otherwise."""
        lockup = LOCKUP.search(self.log())
        if lockup:
            raise Lockup(f"the core locked up: {lockup.group(1).strip()}")
        if self.process.poll() is not None:
            lines = self.log().strip().splitlines()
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

    def wait_for_stub(self, timeout=10):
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
