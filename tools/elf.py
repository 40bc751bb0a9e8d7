"""Reads a 32-bit little-endian ARM ELF file: its header, section headers,
symbols, and the initial contents of what it places in memory."""

import struct

EM_ARM = 40
PT_LOAD = 1
SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_ALLOC = 0x2


class ElfError(ValueError):
    pass


class Section:
    def __init__(self, name, kind, flags, address, offset, size):
        self.name, self.kind, self.flags = name, kind, flags
        self.address, self.offset, self.size = address, offset, size

    @property
    def end(self):
        return self.address + self.size

    @property
    def allocated(self):
        return bool(self.flags & SHF_ALLOC)

    @property
    def has_contents(self):
        return self.kind != SHT_NOBITS


STT_FUNC = 2
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2


class Symbol:
    def __init__(self, name, value, size, kind, section_index, binding=STB_GLOBAL):
        self.name, self.value, self.size = name, value, size
        self.kind, self.section_index, self.binding = kind, section_index, binding

    @property
    def is_function(self):
        return self.kind == STT_FUNC

    @property
    def address(self):
        """Where it starts: a Thumb function's odd value is not its address."""
        return self.value & ~1 if self.is_function else self.value


def is_arm32(path):
    """Whether path is a 32-bit little-endian ARM ELF file."""
    try:
        with open(path, "rb") as f:
            header = f.read(52)
    except OSError:
        return False
    return (len(header) == 52 and header[:4] == b"\x7fELF" and header[4] == 1
            and header[5] == 1 and struct.unpack_from("<H", header, 18)[0] == EM_ARM)


class Elf:
    def __init__(self, path):
        self.path = path
        if not is_arm32(path):
            raise ElfError(f"{path} is not a 32-bit ARM ELF file")
        with open(path, "rb") as f:
            self.data = f.read()
        self.entry, self.phoff, shoff = struct.unpack_from("<III", self.data, 24)
        self.phentsize, self.phnum, shentsize, shnum, shstrndx = struct.unpack_from(
            "<HHHHH", self.data, 42)
        raw = [struct.unpack_from("<10I", self.data, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = [Section(self._string(names[4], h[0]), h[1], h[2], h[3], h[4], h[5])
                         for h in raw]
        self._raw_sections = raw
        self.symbols = self._read_symbols()

    def _string(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode()

    def _read_symbols(self):
        symbols = {}
        for header in self._raw_sections:
            if header[1] != SHT_SYMTAB:
                continue
            strings = self._raw_sections[header[6]][4]
            for offset in range(header[4], header[4] + header[5], header[9]):
                name, value, size, info, _other, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, offset)
                if name:
                    symbol = Symbol(self._string(strings, name), value, size, info & 0xF, shndx,
                                    info >> 4)
                    symbols.setdefault(symbol.name, symbol)
        return symbols

    def load_address(self, section):
        """Where the image stores a section's contents: its address, or for
        what is copied to RAM at start-up, where the copy comes from."""
        for ph_offset in range(self.phoff, self.phoff + self.phnum * self.phentsize,
                               self.phentsize):
            kind, offset, vaddr, paddr, filesz, _memsz, _flags, _align = struct.unpack_from(
                "<8I", self.data, ph_offset)
            if kind == PT_LOAD and vaddr <= section.address < vaddr + filesz and \
                    section.offset - offset == section.address - vaddr:
                return paddr + section.address - vaddr
        return section.address

    def section(self, name):
        for section in self.sections:
            if section.name == name:
                return section
        raise ElfError(f"{self.path} has no section {name}")

    def symbol(self, name):
        try:
            return self.symbols[name]
        except KeyError:
            raise ElfError(f"{self.path} has no symbol {name}") from None

    def function_at(self, address):
        """The name of the function whose code holds address, or None."""
        for symbol in self.symbols.values():
            if symbol.is_function and symbol.address <= address < symbol.address + symbol.size:
                return symbol.name
        return None

    def initial_bytes(self, address, length):
        """What the image puts at address before the program runs: a
        section's contents, or zeros in a section without contents."""
        for section in self.sections:
            if section.allocated and section.address <= address < section.end:
                if address + length > section.end:
                    raise ElfError(f"{length} bytes at {address:#x} run past {section.name}")
                if not section.has_contents:
                    return bytes(length)
                start = section.offset + address - section.address
                return self.data[start:start + length]
        raise ElfError(f"nothing of {self.path} is placed at {address:#x}")

    def initial_value(self, name):
        """The initial bytes of a symbol, as the image holds them."""
        symbol = self.symbol(name)
        return self.initial_bytes(symbol.value, symbol.size)
