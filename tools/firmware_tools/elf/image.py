"""One firmware image, read once: its sections, symbols and their initial
values, where each section is stored, its functions, the variables its
debug information describes, and its code.

The ELF is read with pyelftools (Debian's python3-pyelftools); the code
comes from one run of objdump (elf.disassembly), when something first asks
for it. Open an image once and hand the object to whoever asks about it.
"""

import bisect
import functools
import os
import struct
import subprocess

from elftools.common.exceptions import DWARFError, ELFError
from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile

from firmware_tools.elf.disassembly import branch_target, disassemble

CXXFILT = os.environ.get("CXXFILT", "arm-none-eabi-c++filt")

STT_FUNC = "STT_FUNC"
STB_LOCAL, STB_GLOBAL, STB_WEAK = "STB_LOCAL", "STB_GLOBAL", "STB_WEAK"

# What goes to flash: the vector table, code and constants, and the initial
# values of what start-up copies to RAM. What takes RAM besides the stack and
# heap reserves.
FLASH_SECTIONS = (".isr_vector", ".text", ".data", ".tdata")
RAM_SECTIONS = (".data", ".tdata", ".tbss_space", ".bss")

# DWARF base type encodings.
DW_ATE_FLOAT = 0x04
DW_ATE_SIGNED = (0x05, 0x06)  # signed, signed char


class ImageError(ValueError):
    pass


class Field:
    """A member of a global struct, as the debug information lays it out:
    its offset in the struct, its element count (1 for a scalar), the
    stride between its elements, and its number type (kind "float",
    "signed" or "unsigned", and bytes)."""

    def __init__(self, offset, count, stride, kind, size):
        self.offset, self.count, self.stride, self.kind, self.size = (
            offset, count, stride, kind, size)

    def values(self, raw):
        """The member's numbers in the struct's raw bytes."""
        code = _CODES[(self.kind, self.size)]
        return [struct.unpack_from(f"<{code}", raw, self.offset + i * self.stride)[0]
                for i in range(self.count)]

    def __repr__(self):
        return (f"Field(offset={self.offset}, count={self.count}, stride={self.stride}, "
                f"kind={self.kind!r}, size={self.size})")


# struct's codes of the number types.
_CODES = {("float", 8): "d", ("float", 4): "f", ("signed", 1): "b", ("signed", 2): "h",
          ("signed", 4): "i", ("unsigned", 1): "B", ("unsigned", 2): "H", ("unsigned", 4): "I"}


class Section:
    def __init__(self, name, address, size, offset, allocated, has_contents, writable=True):
        self.name, self.address, self.size, self.offset = name, address, size, offset
        self.allocated, self.has_contents, self.writable = allocated, has_contents, writable

    @property
    def end(self):
        return self.address + self.size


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
    """Functions, one per start address and ordered by it, from symbols. A
    function ends where its symbol's size says; a symbol without a size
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

    def holding(self, address):
        """The function whose own code holds address (start <= address <
        end), the one that starts last among several; None in a gap."""
        for i in range(bisect.bisect_right(self._starts, address) - 1, -1, -1):
            if address < self.functions[i].end:
                return self.functions[i]
        return None

    def named(self, name):
        for function in self.functions:
            if name in function.names:
                return function
        raise KeyError(name)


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


# No image for a chip of 512 KiB of flash comes near this, debug information
# and all; a larger file is refused before anything of it is read.
MAX_IMAGE_BYTES = 64 * 1024 * 1024

# The parts of an ELF32 file this module checks itself (the sizes the ELF
# format sets), so that pyelftools never reads past the file.
_HEADER = struct.Struct("<16sHHIIIIIHHHHHH")
_SECTION_HEADER = struct.Struct("<IIIIIIIIII")
_PROGRAM_HEADER = struct.Struct("<IIIIIIII")
_SYMBOL_BYTES = 16
SHT_SYMTAB, SHT_NOBITS = 2, 8
PT_LOAD = 1
EM_ARM = 40


def _read_at(f, offset, length):
    f.seek(offset)
    return f.read(length)


def _check_structure(path, f, size):
    """Raises ImageError unless the file is a 32-bit little-endian ARM ELF
    whose header, section and program header tables, and every section
    with contents, lie within its size bytes."""
    header = _read_at(f, 0, _HEADER.size)
    if len(header) < _HEADER.size or header[:4] != b"\x7fELF" or header[4:6] != b"\x01\x01":
        raise ImageError(f"{path} is not a 32-bit ARM ELF image")
    (_, _, machine, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
     shstrndx) = _HEADER.unpack(header)
    if machine != EM_ARM:
        raise ImageError(f"{path} is not a 32-bit ARM ELF image")

    def within(what, offset, length):
        if offset + length > size:
            raise ImageError(f"{path} is cut short: {what} ends at byte {offset + length:,}, "
                             f"past its {size:,} bytes")

    if shnum == 0:
        raise ImageError(f"{path} has no section headers")
    if shentsize != _SECTION_HEADER.size:
        raise ImageError(f"{path}: its section headers are {shentsize} bytes each, "
                         f"not {_SECTION_HEADER.size}")
    within(f"its table of {shnum:,} section headers", shoff, shnum * shentsize)
    if shstrndx >= shnum:
        raise ImageError(f"{path}: its section names are in section {shstrndx}, "
                         f"of {shnum} sections")
    table = _read_at(f, shoff, shnum * shentsize)
    sections = [_SECTION_HEADER.unpack_from(table, i * shentsize) for i in range(shnum)]
    _, strings_type, _, _, strings_offset, strings_size, *_ = sections[shstrndx]
    if strings_type == SHT_NOBITS:
        raise ImageError(f"{path}: its section names are in a section without contents")
    within(f"its section names ({strings_size:,} bytes at offset {strings_offset:,})",
           strings_offset, strings_size)
    names = _read_at(f, strings_offset, strings_size)

    def name(index):
        end = names.find(b"\0", index)
        return names[index:end if end >= 0 else None].decode(errors="replace")

    for i, (name_at, kind, _, _, offset, length, link, _, _, entsize) in enumerate(sections):
        what = f"section {i} ({name(name_at) or 'unnamed'}, {length:,} bytes at offset {offset:,})"
        if kind != SHT_NOBITS:
            within(what, offset, length)
        if link >= shnum:
            raise ImageError(f"{path}: {what} links to section {link}, of {shnum} sections")
        if kind == SHT_SYMTAB and entsize != _SYMBOL_BYTES:
            raise ImageError(f"{path}: the symbols of {what} are {entsize} bytes each, "
                             f"not {_SYMBOL_BYTES}")
    if phnum:
        if phentsize != _PROGRAM_HEADER.size:
            raise ImageError(f"{path}: its program headers are {phentsize} bytes each, "
                             f"not {_PROGRAM_HEADER.size}")
        within(f"its table of {phnum} program headers", phoff, phnum * phentsize)
        programs = _read_at(f, phoff, phnum * phentsize)
        for i in range(phnum):
            kind, offset, _, _, length, *_ = _PROGRAM_HEADER.unpack_from(programs, i * phentsize)
            if kind == PT_LOAD:
                within(f"segment {i} ({length:,} bytes at offset {offset:,})", offset, length)


def check_image(path):
    """Raises ImageError unless path is a 32-bit little-endian ARM ELF file
    of a sane size whose every part lies within it."""
    if not os.path.isfile(path):
        raise ImageError(f"no image at {path}")
    try:
        size = os.path.getsize(path)
        if size > MAX_IMAGE_BYTES:
            raise ImageError(f"{path} is {size:,} bytes; no image for this chip is larger "
                             f"than {MAX_IMAGE_BYTES // 2**20} MiB")
        with open(path, "rb") as f:
            _check_structure(path, f, size)
    except OSError as e:
        raise ImageError(f"cannot read {path}: {e.strerror or e}") from None


class Image:
    """A 32-bit ARM ELF image. Raises ImageError for anything else. Without
    debug_info, its variables are not read: what only the sections and
    symbols say is read many times faster."""

    def __init__(self, path, debug_info=True):
        check_image(path)
        self.path = path
        self._debug_info = debug_info
        try:
            with open(path, "rb") as f:
                self._read(ELFFile(f))
        except (ELFError, DWARFError) as e:
            # What the checks above leave: a table inside the file whose
            # contents make no sense (a symbol table or DWARF cut off inside).
            raise ImageError(f"{path} is a malformed ELF image: {e}") from None
        except OSError as e:
            raise ImageError(f"cannot read {path}: {e.strerror or e}") from None

    def _read(self, elf):
        self.entry = elf["e_entry"]
        # An object file's symbols are offsets into their sections.
        self.relocatable = elf["e_type"] == "ET_REL"
        self.sections = [
            Section(s.name, s["sh_addr"], s["sh_size"], s["sh_offset"],
                    bool(s["sh_flags"] & SH_FLAGS.SHF_ALLOC), s["sh_type"] != "SHT_NOBITS",
                    bool(s["sh_flags"] & SH_FLAGS.SHF_WRITE))
            for s in elf.iter_sections()]
        self._segments = [(p["p_offset"], p["p_vaddr"], p["p_paddr"], p["p_filesz"])
                          for p in elf.iter_segments() if p["p_type"] == "PT_LOAD"]
        self.symbols = {}
        table = elf.get_section_by_name(".symtab")
        for s in table.iter_symbols() if table is not None else ():
            if s.name and s["st_info"]["type"] not in ("STT_SECTION", "STT_FILE"):
                self.symbols.setdefault(s.name, Symbol(
                    s.name, s["st_value"], s["st_size"], s["st_info"]["type"],
                    s["st_shndx"], s["st_info"]["bind"]))
        self._variables, self._defined, self._structs = (
            self._read_variables(elf) if self._debug_info and elf.has_dwarf_info()
            else ({}, {}, {}))

    # --- sections and symbols ------------------------------------------------

    def section(self, name):
        for section in self.sections:
            if section.name == name:
                return section
        raise ImageError(f"{self.path} has no section {name}")

    def symbol(self, name):
        try:
            return self.symbols[name]
        except KeyError:
            raise ImageError(f"{self.path} has no symbol {name}") from None

    def address(self, name):
        return self.symbol(name).address

    @property
    def sizes(self):
        """{section: bytes} of the allocated sections."""
        return {s.name: s.size for s in self.sections if s.allocated}

    @property
    def flash_bytes(self):
        return sum(s.size for s in self.sections if s.name in FLASH_SECTIONS)

    @property
    def static_ram_bytes(self):
        return sum(s.size for s in self.sections if s.name in RAM_SECTIONS)

    def load_address(self, section):
        """Where the image stores a section's contents: its address, or for
        what is copied to RAM at start-up, where the copy comes from."""
        for offset, vaddr, paddr, filesz in self._segments:
            if vaddr <= section.address < vaddr + filesz and \
                    section.offset - offset == section.address - vaddr:
                return paddr + section.address - vaddr
        return section.address

    def initial_bytes(self, address, length):
        """What the image puts at address before the program runs: a
        section's contents, or zeros in a section without contents."""
        for section in self.sections:
            if section.allocated and section.address <= address < section.end:
                if address + length > section.end:
                    raise ImageError(f"{length} bytes at {address:#x} run past {section.name}")
                if not section.has_contents:
                    return bytes(length)
                # Read as asked: the checks keep every section within the file.
                with open(self.path, "rb") as f:
                    data = _read_at(f, section.offset + address - section.address, length)
                if len(data) != length:
                    raise ImageError(f"{self.path} changed while it was read")
                return data
        raise ImageError(f"nothing of {self.path} is placed at {address:#x}")

    def _unloaded_section(self, symbol):
        """The section of a linked image's symbol when it is one of contents
        that is not loaded (the tools' own data), else None."""
        index = symbol.section_index
        if not isinstance(index, int) or not 0 < index < len(self.sections):
            return None
        section = self.sections[index]
        if section.allocated or not section.has_contents:
            return None
        if not section.address <= symbol.value <= symbol.value + symbol.size <= section.end:
            raise ImageError(f"{self.path}: {symbol.name} runs past {section.name}")
        return section

    def is_constant(self, name):
        """Whether a symbol lies in a section the program cannot write (in
        flash, or in the file alone): its initial value is its value for good."""
        symbol = self.symbol(name)
        return self._unloaded_section(symbol) is not None or any(
            s.allocated and not s.writable and s.address <= symbol.value < s.end
            for s in self.sections)

    def initial_value(self, name):
        """The initial bytes of a symbol, as the image (or an object file)
        holds them."""
        symbol = self.symbol(name)
        if not self.relocatable:
            held = self._unloaded_section(symbol)
            if held is None:
                return self.initial_bytes(symbol.value, symbol.size)
            with open(self.path, "rb") as f:
                data = _read_at(f, held.offset + symbol.value - held.address, symbol.size)
            if len(data) != symbol.size:
                raise ImageError(f"{self.path} changed while it was read")
            return data
        if not isinstance(symbol.section_index, int) or \
                not 0 < symbol.section_index < len(self.sections):
            raise ImageError(f"{self.path}: {name} is defined in no section of it")
        section = self.sections[symbol.section_index]
        if symbol.value + symbol.size > section.size:
            raise ImageError(f"{self.path}: {name} runs past {section.name}")
        if not section.has_contents:
            return bytes(symbol.size)
        with open(self.path, "rb") as f:
            data = _read_at(f, section.offset + symbol.value, symbol.size)
        if len(data) != symbol.size:
            raise ImageError(f"{self.path} changed while it was read")
        return data

    def variable(self, name):
        """(elements, kind, bytes per element) of a global variable, from the
        debug information: kind is "float", "signed" or "unsigned"; a scalar
        has one element. An element that is a struct of one member (the int8
        build's sums) counts as the number it holds."""
        try:
            return self._variables[name]
        except KeyError:
            raise ImageError(f"{self.path} has no debug information for {name}") from None

    def field(self, name, path):
        """The Field of a global struct's member, by its path as C++ names
        it ("input.scale", "hidden_requantization.shift"), from the debug
        information; ImageError for a global or member it does not describe."""
        try:
            fields = self._structs[name]
        except KeyError:
            raise ImageError(f"{self.path} has no debug information for a struct "
                             f"{name}") from None
        try:
            return fields[path]
        except KeyError:
            raise ImageError(f"{self.path}: {name} has no member {path}") from None

    def defined_in(self, source):
        """The names of the variables a compilation unit defines, in its
        order, by the unit's source as the debug information names it
        (src/app/main.cpp); ImageError when no unit is that source."""
        try:
            return list(self._defined[source])
        except KeyError:
            raise ImageError(f"{self.path} has no debug information for {source}") from None

    def element_count(self, name):
        return self.variable(name)[0]

    def decode(self, name, raw):
        """A global's raw bytes as Python numbers, by its element type."""
        count, kind, size = self.variable(name)
        code = _CODES[(kind, size)]
        return list(struct.unpack(f"<{len(raw) // size}{code}", raw))

    def initial(self, name):
        """A global's value before the program runs, as numbers."""
        return self.decode(name, self.initial_value(name))

    @staticmethod
    def _read_variables(elf):
        """({global variable: (elements, kind, bytes per element)} for the
        variables of number types the debug information describes, {unit's
        source: [variables the unit defines]}, {global struct: {member
        path: Field}})."""
        def type_of(die):
            return (die.get_DIE_from_attribute("DW_AT_type")
                    if "DW_AT_type" in die.attributes else None)

        def through(die, tags):
            while die is not None and die.tag in tags:
                die = type_of(die)
            return die

        def size_of(die):
            size = die.attributes.get("DW_AT_byte_size")
            return size.value if size is not None else None

        def number(die):
            """The base type an element is: through qualifiers and a struct
            of one member that fills it (the int8 build's sums); None for
            anything else."""
            die = through(die, qualifiers)
            while die is not None and die.tag == "DW_TAG_structure_type":
                members = [m for m in die.iter_children() if m.tag == "DW_TAG_member"]
                inner = through(type_of(members[0]), qualifiers) if len(members) == 1 else None
                die = inner if inner is not None and size_of(inner) == size_of(die) else None
            return die

        def count_of(array):
            count = 1
            for bound in array.iter_children():
                if "DW_AT_count" in bound.attributes:
                    count *= bound.attributes["DW_AT_count"].value
                elif "DW_AT_upper_bound" in bound.attributes:
                    count *= bound.attributes["DW_AT_upper_bound"].value + 1
            return count

        def kind_of(base):
            encoding = base.attributes["DW_AT_encoding"].value
            return ("float" if encoding == DW_ATE_FLOAT else
                    "signed" if encoding in DW_ATE_SIGNED else "unsigned")

        def location(member):
            at = member.attributes.get("DW_AT_data_member_location")
            if at is None:
                return 0
            if isinstance(at.value, int):
                return at.value
            # An expression: DW_OP_plus_uconst and its operand, in old DWARF.
            return at.value[1] if at.value and at.value[0] == 0x23 else 0

        def fields_of(die):
            """{member path: Field} of a struct type, base classes' members
            in place and a nested struct's as "outer.inner"; an array of
            structs gives each inner number member one Field over the array."""
            fields = {}
            for member in die.iter_children():
                if member.tag not in ("DW_TAG_member", "DW_TAG_inheritance"):
                    continue
                offset = location(member)
                kind = through(type_of(member), qualifiers)
                count, stride = 1, 0
                if kind is not None and kind.tag == "DW_TAG_array_type":
                    count = count_of(kind)
                    kind = through(type_of(kind), qualifiers)
                    stride = size_of(kind) if kind is not None else 0
                if kind is None:
                    continue
                if member.tag == "DW_TAG_inheritance":
                    fields.update({path: Field(offset + f.offset, f.count, f.stride, f.kind,
                                               f.size)
                                   for path, f in fields_of(kind).items()})
                    continue
                name = member.attributes["DW_AT_name"].value.decode()
                if kind.tag == "DW_TAG_base_type":
                    fields[name] = Field(offset, count, stride, kind_of(kind), size_of(kind))
                elif kind.tag == "DW_TAG_structure_type":
                    for path, f in fields_of(kind).items():
                        if count == 1:
                            fields[f"{name}.{path}"] = Field(offset + f.offset, f.count,
                                                             f.stride, f.kind, f.size)
                        elif f.count == 1:
                            fields[f"{name}.{path}"] = Field(offset + f.offset, count, stride,
                                                             f.kind, f.size)
            return fields

        qualifiers = ("DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_typedef")
        variables, defined, structs = {}, {}, {}
        for unit in elf.get_dwarf_info().iter_CUs():
            top = unit.get_top_DIE()
            source = top.attributes["DW_AT_name"].value.decode() \
                if "DW_AT_name" in top.attributes else None
            in_unit = defined.setdefault(source, [])
            for die in top.iter_children():
                if die.tag != "DW_TAG_variable" or "DW_AT_name" not in die.attributes \
                        or "DW_AT_type" not in die.attributes:
                    continue
                if "DW_AT_location" in die.attributes:
                    in_unit.append(die.attributes["DW_AT_name"].value.decode())
                kind = through(die.get_DIE_from_attribute("DW_AT_type"), qualifiers)
                name = die.attributes["DW_AT_name"].value.decode()
                count = 1
                if kind is not None and kind.tag == "DW_TAG_array_type":
                    count = count_of(kind)
                    kind = type_of(kind)
                elif kind is not None and kind.tag == "DW_TAG_structure_type" \
                        and name not in structs:
                    structs[name] = fields_of(kind)
                kind = number(kind)
                if kind is None or kind.tag != "DW_TAG_base_type":
                    continue
                variables.setdefault(name, (count, kind_of(kind),
                                            kind.attributes["DW_AT_byte_size"].value))
        return variables, defined, structs

    # --- code ------------------------------------------------------------------

    @functools.cached_property
    def functions(self):
        return FunctionIndex(functions_of(self.symbols.values()))

    @functools.cached_property
    def disassembly(self):
        """[Instruction] of the image's code, from one run of objdump."""
        return disassemble(self.path)

    def instructions_of(self, name):
        symbol = self.symbol(name)
        end = symbol.address + symbol.size
        return [i for i in self.disassembly if symbol.address <= i.address < end]

    def idle_loop(self, function="main"):
        """Address range [first, last] of the endless loop around a wfi in a
        function: the backward branch over the wfi, and where it goes."""
        wfi = None
        for instruction in self.instructions_of(function):
            if instruction.mnemonic == "wfi":
                wfi = instruction.address
            target = branch_target(instruction)
            if wfi is not None and instruction.mnemonic in ("b", "b.n", "b.w") and \
                    target is not None and target <= wfi:
                return target, instruction.address
        raise ImageError(f"no idle loop (a wfi in an endless loop) in {function}")

    @functools.cached_property
    def demangled(self):
        """{symbol: demangled name} of every function symbol."""
        return demangled(n for f in self.functions.functions for n in f.names)
