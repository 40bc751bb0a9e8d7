"""The memory a linker script gives an image: its regions (FLASH and RAM,
ORIGIN and LENGTH) and the stack and heap it reserves (__stack_size,
__heap_size). The one reader of the script; what the tools and tests know
of the chip's memory comes from here, never from a copy."""

import dataclasses
import re


class LinkerScriptError(ValueError):
    """A linker script that cannot be read, or that sets no value asked for."""


@dataclasses.dataclass(frozen=True)
class Region:
    name: str
    origin: int
    length: int

    @property
    def end(self):
        return self.origin + self.length


@dataclasses.dataclass(frozen=True)
class MemoryMap:
    flash: Region
    ram: Region
    stack_reserve: int
    heap_reserve: int


_REGION = re.compile(r"^\s*(\w+)\s*\(\w*\)\s*:\s*ORIGIN\s*=\s*(\w+)\s*,\s*LENGTH\s*=\s*(\w+)\s*$",
                     re.M)


def _number(path, text):
    """A linker script's number: decimal or 0x hex, with an optional K or M."""
    m = re.fullmatch(r"(0x[0-9a-fA-F]+|[0-9]+)([KM]?)", text)
    if m is None:
        raise LinkerScriptError(f"{path}: cannot read {text!r} as a number")
    return int(m.group(1), 0) * {"": 1, "K": 1024, "M": 1024 * 1024}[m.group(2)]


def read(path):
    """The MemoryMap the linker script at path sets; LinkerScriptError says
    what it lacks."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise LinkerScriptError(f"cannot read the linker script {path}: {e}") from None
    memory = re.search(r"^MEMORY\s*\{(.*?)^\}", text, re.M | re.S)
    regions = {m.group(1): Region(m.group(1), _number(path, m.group(2)), _number(path, m.group(3)))
               for m in _REGION.finditer(memory.group(1) if memory else "")}

    def region(name):
        if name not in regions:
            raise LinkerScriptError(f"{path} sets no {name} region")
        return regions[name]

    def symbol(name):
        m = re.search(rf"^\s*{name}\s*=\s*(\w+)\s*;", text, re.M)
        if m is None:
            raise LinkerScriptError(f"{path} sets no {name}")
        return _number(path, m.group(1))

    return MemoryMap(region("FLASH"), region("RAM"), symbol("__stack_size"),
                     symbol("__heap_size"))


def main(argv=None):
    """python3 -m firmware_tools.elf.memory SCRIPT: the flash's and the RAM's
    first and one-past-last addresses, decimal, on one line, for the shell
    tools (flash-dfu); a script that cannot be read is one line, exit 1."""
    import sys
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python3 -m firmware_tools.elf.memory LINKER_SCRIPT", file=sys.stderr)
        return 2
    try:
        layout = read(argv[0])
    except LinkerScriptError as e:
        print(f"memory: {e}", file=sys.stderr)
        return 1
    print(layout.flash.origin, layout.flash.end, layout.ram.origin, layout.ram.end)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
