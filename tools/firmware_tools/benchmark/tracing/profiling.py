"""Where the instructions go: QEMU's count per address, attributed to the
image's functions and to the part of the program or C library each function
came from."""

import re

from firmware_tools.benchmark.results import FunctionCount, GroupCount
from firmware_tools.elf.disassembly import CALL, JUMP, operation
from firmware_tools.elf.map import member_name
from firmware_tools.network import REGISTER_ACCESS as ACCESSOR_PREFIX

# What an object file is, by its name; the first rule that matches wins.
# Objects from our build tree are our code, except the register accessors,
# which are told apart by their functions' names.
GROUPS = (
    ("software double (libgcc)", re.compile(r"libgcc\.a\(.*df.*\)$")),
    ("64-bit integer (libgcc)", re.compile(r"libgcc\.a\(")),
    ("exp (libm)", re.compile(r"\(libm_")),
    ("printf (stdio)", re.compile(r"\(libc_(tinystdio|string)_")),
    ("rand", re.compile(r"\(libc_stdlib_s?rand(om)?\.")),
    ("start-up and copying (C library)",
     re.compile(r"crt0\.o$|\((memcpy|memset|libc_misc_init|libc_picolib_machine_arm_.*)\.")),
)
REGISTER_ACCESS = f"register access ({ACCESSOR_PREFIX})"
OURS = "our code"
OTHER = "other library code"




def group_of(obj, function_name):
    """The group a function belongs to, from its object and its name."""
    if obj is not None and not obj.startswith("/"):
        return REGISTER_ACCESS if function_name.startswith(ACCESSOR_PREFIX) else OURS
    for name, pattern in GROUPS:
        if obj is not None and pattern.search(obj):
            return name
    return OTHER


def attribute(counts, functions, objects=None, names=None):
    """Per-function totals of {address: times executed}.

    functions: a FunctionIndex; objects: an ObjectIndex or None; names:
    {symbol: name to show} (demangled). Returns [FunctionCount] sorted by
    instructions, most first."""
    names = names or {}
    seen = {}  # function start: [symbol, object, instructions, calls]
    total = sum(counts.values())
    for address, n in counts.items():
        function = functions.at(address)
        key = function.start if function else None
        if key not in seen:
            seen[key] = [function.name if function else "(outside any function)",
                         objects.at(address) if objects is not None else None, 0, 0]
        seen[key][2] += n
        if function and address == function.start:
            seen[key][3] = n
    rows = []
    for symbol, obj, instructions, calls in seen.values():
        shown = names.get(symbol, symbol)
        rows.append(FunctionCount(
            name=shown, symbol=symbol, object=member_name(obj) if obj else None,
            group=group_of(obj, shown), instructions=instructions, calls=calls,
            share=instructions / total if total else 0.0))
    return sorted(rows, key=lambda r: (-r.instructions, r.name))


def by_group(rows):
    """[GroupCount]: instructions and share per group of [FunctionCount],
    most first."""
    groups = {}
    for row in rows:
        g = groups.setdefault(row.group, [0, 0.0, 0])
        g[0] += row.instructions
        g[1] += row.share
        g[2] += 1
    return sorted((GroupCount(group, instructions, share, functions)
                   for group, (instructions, share, functions) in groups.items()),
                  key=lambda g: (-g.instructions, g.group))


def steps(first, order, end_count):
    """Instructions of each step of a run that moves through its steps in
    order: first holds the instruction count at which each step's address
    first ran, and the last step lasts until end_count. A step that never
    ran is left out; a step ends where the next one that ran begins."""
    reached = [(name, first[address]) for name, address in order if address in first]
    result = {}
    for i, (name, start) in enumerate(reached):
        stop = reached[i + 1][1] if i + 1 < len(reached) else end_count
        result[name] = stop - start
    return result


def branches_of(instructions):
    """{address: (kind, size)} for inclusive(): calls (bl, blx) and the
    other branches, from a disassembly [Instruction]. A bl, or a blx to a
    label, is four bytes; a blx to a register two."""
    result = {}
    for instruction in instructions:
        op, operands = operation(instruction), instruction.operands
        if CALL.match(op):
            result[instruction.address] = ("call", 4 if "<" in operands else 2)
        elif JUMP.match(op) and operands != "lr":
            result[instruction.address] = ("jump", 4 if instruction.mnemonic.endswith(".w")
                                           else 2)
    return result


def inclusive(sequence, functions, branches):
    """{function start: instructions run in it or in what it called} from
    the addresses of a run in order.

    branches: {address: (kind, size)} of the instructions that can enter
    another function, kind "call" (bl, blx) or "jump" (a branch that may
    be a tail call). A call that lands on a function's first instruction
    opens a frame returning after the call; a jump to a first instruction
    opens one returning where the jumping function's frame would; reaching
    a frame's return address closes it and every frame opened above it.
    """
    frames = []  # (function start, return address)
    totals = {}
    previous = None
    for address in sequence:
        if frames and any(r == address for _, r in frames):
            while frames and frames[-1][1] != address:
                frames.pop()
            while frames and frames[-1][1] == address:
                frames.pop()
        elif previous is not None and previous in branches:
            kind, size = branches[previous]
            function = functions.at(address)
            if function is not None and address == function.start:
                if kind == "call" and address != previous + size:
                    frames.append((address, previous + size))
                elif kind == "jump" and frames:
                    frames.append((address, frames[-1][1]))
        here = functions.at(address)
        credited = {start for start, _ in frames}
        if here is not None:
            credited.add(here.start)
        for start in credited:
            totals[start] = totals.get(start, 0) + 1
        previous = address
    return totals
