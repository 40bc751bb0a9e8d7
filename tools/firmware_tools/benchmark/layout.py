"""Where an image's code and data sit: section sizes as arm-none-eabi-size
reports them, its functions from the symbol table, and which object file
each input section of the linker's map came from."""

import bisect
import os
import re
import subprocess

from elf import STB_GLOBAL, STB_WEAK, Elf

SIZE_TOOL = os.environ.get("SIZE", "arm-none-eabi-size")
CXXFILT = os.environ.get("CXXFILT", "arm-none-eabi-c++filt")
OBJDUMP = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")

FLASH_SECTIONS = (".isr_vector", ".text", ".data", ".tdata")
RAM_SECTIONS = (".data", ".tdata", ".tbss_space", ".bss")


def section_sizes(image):
    """{section: bytes} from arm-none-eabi-size -A."""
    out = subprocess.run([SIZE_TOOL, "-A", image], capture_output=True, text=True,
                         check=True).stdout
    sizes = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] = int(parts[1])
    return sizes


def flash_bytes(sizes):
    """What the image puts in flash: code, constants and the initial values
    of .data and .tdata."""
    return sum(sizes.get(s, 0) for s in FLASH_SECTIONS)


def static_ram_bytes(sizes):
    return sum(sizes.get(s, 0) for s in RAM_SECTIONS)


def demangled(names):
    """{name: the demangled name} for C++ symbols; other names map to
    themselves. One c++filt run for all of them."""
    names = list(names)
    try:
        out = subprocess.run([CXXFILT], input="\n".join(names) + "\n", capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except OSError:
        return {n: n for n in names}
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


class Function:
    """A function's code: start and end address, the names it goes by."""

    def __init__(self, start, end, names):
        self.start, self.end, self.names = start, end, list(names)

    @property
    def name(self):
        return self.names[0]

    def __repr__(self):
        return f"Function({self.name!r}, {self.start:#x}..{self.end:#x})"


def _preference(symbol):
    """Which of several names at one address to show: a global definition
    before a weak alias, plain names before reserved ones, then the ABI's
    __aeabi_ names (what compiled code calls), then the shortest."""
    binding = {STB_GLOBAL: 0, STB_WEAK: 1}.get(symbol.binding, 2)
    reserved = symbol.name.startswith("_")
    return (binding, reserved, not symbol.name.startswith("__aeabi_"), len(symbol.name),
            symbol.name)


def functions_of(symbols):
    """Functions, one per start address and ordered by it, from ELF symbols.
    A function ends where its symbol's size says; a symbol without a size
    (hand-written assembly) runs to the next function."""
    by_start = {}
    for symbol in symbols:
        if symbol.is_function:
            by_start.setdefault(symbol.address, []).append(symbol)
    starts = sorted(by_start)
    result = []
    for i, start in enumerate(starts):
        group = sorted(by_start[start], key=_preference)
        size = max(s.size for s in group)
        end = start + size if size else (starts[i + 1] if i + 1 < len(starts) else start + 2)
        result.append(Function(start, end, [s.name for s in group]))
    return result


class FunctionIndex:
    """Finds the function an address belongs to: the one that starts last at
    or before it, so that code inside a larger symbol with an entry of its
    own (libgcc's __aeabi_dsub falls into __adddf3) counts for the inner one."""

    def __init__(self, functions):
        self.functions = sorted(functions, key=lambda f: f.start)
        self._starts = [f.start for f in self.functions]

    def at(self, address):
        i = bisect.bisect_right(self._starts, address) - 1
        return self.functions[i] if i >= 0 else None

    def named(self, name):
        for function in self.functions:
            if name in function.names:
                return function
        raise KeyError(name)


def image_functions(image):
    return FunctionIndex(functions_of(Elf(image).symbols.values()))


_INPUT = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def input_sections(map_text):
    """[(section, address, size, object)] of what the linker placed, from a
    GNU ld map file; a long section name stands on a line of its own above
    its address."""
    start = map_text.find("Linker script and memory map")
    if start < 0:
        raise ValueError("no memory map in this map file")
    placed = []
    pending = None
    for line in map_text[start:].splitlines():
        name_only = re.match(r"^ (\.\S+)$", line)
        if name_only:
            pending = name_only.group(1)
            continue
        m = _INPUT.match(line)
        if m and (m.group(1) or pending):
            address, size = int(m.group(2), 16), int(m.group(3), 16)
            if size and address:
                placed.append((m.group(1) or pending, address, size, m.group(4).strip()))
        pending = None
    return placed


class ObjectIndex:
    """Which object file the code at an address came from."""

    def __init__(self, placed):
        self._placed = sorted((a, a + s, obj) for _, a, s, obj in placed)
        self._starts = [p[0] for p in self._placed]

    def at(self, address):
        i = bisect.bisect_right(self._starts, address) - 1
        if i >= 0 and address < self._placed[i][1]:
            return self._placed[i][2]
        return None


def object_index(map_path):
    with open(map_path) as f:
        return ObjectIndex(input_sections(f.read()))


def member_name(obj):
    """The file name of an object: an archive member's own name, or the
    object's base name."""
    m = re.match(r"^(.*)\((.*)\)$", obj)
    return m.group(2) if m else os.path.basename(obj)


_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][\w.]*)\s*(.*?)\s*(?:@.*)?$")


def disassembly(image):
    """[(address, mnemonic, operands)] of the image's code, from objdump."""
    listing = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", image],
                             capture_output=True, text=True, check=True).stdout
    result = []
    for line in listing.splitlines():
        m = _INSTRUCTION.match(line)
        if m and not m.group(2).startswith("."):
            result.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return result
