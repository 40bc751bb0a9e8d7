"""Boots a firmware image on QEMU's netduinoplus2 board and looks inside it.

The board's second serial port is USART2. Its bytes are written to a file that
this module reads as they come. With a gdb stub on a local port, gdb-multiarch
in batch mode halts the core and reads registers and memory back.
"""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-arm")
GDB = os.environ.get("GDB", "gdb-multiarch")
OBJDUMP = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")
NM = os.environ.get("NM", "arm-none-eabi-nm")
SIZE_TOOL = os.environ.get("SIZE", "arm-none-eabi-size")

RAM_START, RAM_END = 0x20000000, 0x20020000
PAINT = bytes.fromhex("5aa5c33c")
# Symbols that show a heap allocator in an image, in picolibc or newlib.
ALLOCATOR = {"malloc", "_malloc_r", "free", "_free_r", "calloc", "realloc",
             "sbrk", "_sbrk", "_sbrk_r", "__malloc_sbrk_base"}

REPORT = re.compile(rb"z2_eg1 :  (-?\d+\.\d{6}) \n\ryhat_eg1 :  (-?\d+\.\d{6})\n\r")


class EmulatorError(RuntimeError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Board:
    """One boot of an image; use it as a context manager.

    gdb: open a gdb stub on a free local port.
    halted: with gdb, leave the core held before its first instruction; the
    first gdb session meets it there, and the core runs once gdb detaches.
    unimp_log: a path where QEMU logs every access to a device it does not
    model (RCC and GPIO on this board).
    """

    def __init__(self, image, gdb=False, halted=False, unimp_log=None, extra_args=()):
        self.image = os.path.abspath(image)
        self.gdb_port = free_port() if gdb else None
        self.halted = halted
        self.unimp_log = unimp_log
        self.extra_args = list(extra_args)
        self.process = None
        self._dir = None

    def __enter__(self):
        if not os.path.isfile(self.image):
            raise EmulatorError(f"no firmware image at {self.image}; build it first")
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
            # Always held at reset, so that gdb meets the core at its first
            # instruction, or sets it going for a board that is not to wait.
            args += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}", "-S"]
        if self.unimp_log is not None:
            args += ["-d", "unimp", "-D", self.unimp_log]
        args += self.extra_args
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if self.gdb_port is not None and not self.halted:
            self._release()
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self._dir, ignore_errors=True)
        return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
        if self.process is not None:
            self.process.wait()
            self.process.stderr.close()

    def _release(self):
        """Starts the core that -S holds at reset: gdb attaches and detaches."""
        self.gdb([])

    def check_alive(self):
        if self.process.poll() is not None:
            err = self.process.stderr.read().decode(errors="replace")
            raise EmulatorError(f"QEMU exited with status {self.process.returncode}: {err}")

    def output(self):
        """Every byte USART2 has sent so far."""
        with open(self.serial_path, "rb") as f:
            return f.read()

    def wait_for(self, predicate, timeout):
        """Polls the output until predicate(bytes) holds; returns the bytes."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.output()
            if predicate(data):
                return data
            self.check_alive()
            if time.monotonic() > deadline:
                raise EmulatorError(f"timed out after {timeout} s; USART2 sent {data!r}")
            time.sleep(0.02)

    def gdb(self, commands, timeout=60):
        """Runs gdb commands against the halted core; returns gdb's output."""
        if self.gdb_port is None:
            raise EmulatorError("this board was started without a gdb stub")
        args = [GDB, "-q", "-nx", "-batch", "-ex", "set confirm off",
                "-ex", "set pagination off",
                "-ex", f"target remote 127.0.0.1:{self.gdb_port}"]
        for command in commands:
            args += ["-ex", command]
        args.append(self.image)
        deadline = time.monotonic() + 10
        while True:
            run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, timeout=timeout)
            # QEMU may not be listening yet just after it started.
            refused = "Connection refused" in run.stderr + run.stdout
            if not refused or time.monotonic() > deadline:
                break
            self.check_alive()
            time.sleep(0.05)
        if run.returncode != 0 or refused:
            raise EmulatorError(f"gdb failed ({run.returncode}): {run.stderr}{run.stdout}")
        return run.stdout

    def gdb_python(self, code):
        """Runs Python inside gdb against the halted core.

        The code sees gdb, json and inferior (the target), and calls
        report(value) once with a JSON-able result, which is returned.
        """
        script = ("python\n"
                  "import gdb, json\n"
                  "inferior = gdb.selected_inferior()\n"
                  "def report(value):\n"
                  "    print('REPORT ' + json.dumps(value))\n"
                  + code + "\nend\n")
        script_path = os.path.join(self._dir, "inspect.gdb")
        with open(script_path, "w") as f:
            f.write(script)
        out = self.gdb([f"source {script_path}"])
        for line in out.splitlines():
            if line.startswith("REPORT "):
                return json.loads(line[len("REPORT "):])
        raise EmulatorError(f"gdb reported nothing: {out}")

    def read_state(self, symbols=(), registers=("pc",), memory=None):
        """Halts the core; returns raw bytes of symbols and of memory ranges
        ({name: (address, length)}), and register values."""
        memory = dict(memory or {})
        state = self.gdb_python(
            f"names = {list(symbols)!r}\n"
            f"regs = {list(registers)!r}\n"
            f"ranges = {memory!r}\n"
            "state = {'symbols': {}, 'memory': {}, 'registers': {}}\n"
            "for name in names:\n"
            "    value = gdb.parse_and_eval(name)\n"
            "    raw = inferior.read_memory(int(value.address), value.type.sizeof)\n"
            "    state['symbols'][name] = bytes(raw).hex()\n"
            "for name, (address, length) in ranges.items():\n"
            "    state['memory'][name] = bytes(inferior.read_memory(address, length)).hex()\n"
            "for reg in regs:\n"
            "    state['registers'][reg] = int(gdb.parse_and_eval('$' + reg)) & 0xffffffff\n"
            "report(state)")
        raw = {k: bytes.fromhex(v) for k, v in state["symbols"].items()}
        raw.update({k: bytes.fromhex(v) for k, v in state["memory"].items()})
        return raw, state["registers"]

    def fill_memory(self, address, length, pattern):
        """Fills memory with a repeated byte pattern through the stub."""
        self.gdb_python(
            f"data = bytes.fromhex({pattern.hex()!r}) * ({length} // {len(pattern)})\n"
            f"inferior.write_memory({address}, data)\n"
            "report(len(data))")


def painted_run(image, done, settle=0.3, timeout=30):
    """Boots with all of RAM painted before the first instruction.

    Once done(output) holds and settle seconds have passed, halts the core and
    returns (RAM contents, registers, output).
    """
    with Board(image, gdb=True, halted=True) as board:
        board.fill_memory(RAM_START, RAM_END - RAM_START, PAINT)
        board.gdb([])  # detach: the core starts from reset
        board.wait_for(done, timeout=timeout)
        time.sleep(settle)
        raw, registers = board.read_state(memory={"ram": (RAM_START, RAM_END - RAM_START)})
        return raw["ram"], registers, board.output()


def peak_stack(ram, symbols):
    """Bytes of stack used: the stack grows down from __stack, and the lowest
    word that is no longer paint marks the deepest point."""
    top = symbols["__stack"] - RAM_START
    deepest = next((o for o in range(0, top, 4) if ram[o:o + 4] != PAINT), top)
    return top - deepest


def symbol_table(image):
    """Addresses of the image's symbols, by name."""
    listing = subprocess.run([NM, image], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def doubles(raw):
    """Little-endian IEEE-754 doubles from raw target memory."""
    return list(struct.unpack(f"<{len(raw) // 8}d", raw))


def idle_loop(image):
    """Address range [first, last] of main's endless idle loop.

    The loop is the backward branch in main whose body holds the wfi.
    """
    listing = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", image],
                             capture_output=True, text=True, check=True).stdout
    in_main = False
    wfi = None
    for line in listing.splitlines():
        if re.match(r"^[0-9a-f]+ <main>:", line):
            in_main = True
            continue
        if in_main and re.match(r"^[0-9a-f]+ <", line):
            break
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not (in_main and m):
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        if mnemonic == "wfi":
            wfi = address
        target = re.match(r"^([0-9a-f]+) <", operands)
        if wfi is not None and mnemonic in ("b", "b.n", "b.w") and target:
            start = int(target.group(1), 16)
            if start <= wfi:
                return start, address
    raise EmulatorError("no idle loop found in main")
