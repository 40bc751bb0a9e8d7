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
    halted: with gdb, hold the core before its first instruction.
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
            args += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}"]
            if self.halted:
                args.append("-S")
        if self.unimp_log is not None:
            args += ["-d", "unimp", "-D", self.unimp_log]
        args += self.extra_args
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if self.gdb_port is not None:
            self._wait_for_stub()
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

    def _wait_for_stub(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._check_alive()
            try:
                with socket.create_connection(("127.0.0.1", self.gdb_port), timeout=0.2):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # QEMU's stub takes one client at a time; give it a moment to see
            # this probe close before gdb connects.
            time.sleep(0.1)
            return
        raise EmulatorError("QEMU's gdb stub did not open")

    def _check_alive(self):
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
            self._check_alive()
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
        run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=timeout)
        if run.returncode != 0:
            raise EmulatorError(f"gdb failed ({run.returncode}): {run.stderr}{run.stdout}")
        return run.stdout

    def read_state(self, symbols, registers=("pc",)):
        """Halts the core and reads raw bytes of symbols and register values."""
        script = (
            "python\n"
            "import json, gdb\n"
            f"names = {list(symbols)!r}\n"
            f"regs = {list(registers)!r}\n"
            "inferior = gdb.selected_inferior()\n"
            "state = {'symbols': {}, 'registers': {}}\n"
            "for name in names:\n"
            "    value = gdb.parse_and_eval(name)\n"
            "    memory = inferior.read_memory(int(value.address), value.type.sizeof)\n"
            "    state['symbols'][name] = bytes(memory).hex()\n"
            "for reg in regs:\n"
            "    state['registers'][reg] = int(gdb.parse_and_eval('$' + reg)) & 0xffffffff\n"
            "print('STATE ' + json.dumps(state))\n"
            "end\n"
        )
        script_path = os.path.join(self._dir, "read_state.gdb")
        with open(script_path, "w") as f:
            f.write(script)
        out = self.gdb([f"source {script_path}"])
        for line in out.splitlines():
            if line.startswith("STATE "):
                state = json.loads(line[len("STATE "):])
                return (
                    {k: bytes.fromhex(v) for k, v in state["symbols"].items()},
                    state["registers"],
                )
        raise EmulatorError(f"gdb printed no state: {out}")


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
