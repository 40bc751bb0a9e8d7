"""An image's code as objdump lists it, parsed in one place: the
instructions, and which of them branch, call or jump, and where to.

objdump (arm-none-eabi-objdump, or $OBJDUMP) runs once per image, when
something first asks for its code (elf.image.Image.disassembly)."""

import os
import re
import subprocess

OBJDUMP = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")

# The condition codes a Thumb instruction may carry.
CONDITIONS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
              "lt", "gt", "le", "al")
_CONDITION = "|".join(CONDITIONS)
# A branch with link (bl, blx): a call.
CALL = re.compile(rf"^blx?(?:{_CONDITION})?$")
# A branch without link that names its target: b, cbz, cbnz, b<cond>.
DIRECT_JUMP = re.compile(rf"^(?:b|cbn?z|b(?:{_CONDITION}))$")
# Any branch without link, also through a register (bx).
JUMP = re.compile(rf"^(?:b|bx|cbn?z|b(?:{_CONDITION})|bx(?:{_CONDITION}))$")

_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][\w.]*)\s*(.*?)\s*(?:@.*)?$")
_TARGET = re.compile(r"^([0-9a-f]+) <[^>]+>$")


class Instruction:
    def __init__(self, address, mnemonic, operands):
        self.address, self.mnemonic, self.operands = address, mnemonic, operands

    def __iter__(self):  # unpacks as (address, mnemonic, operands)
        return iter((self.address, self.mnemonic, self.operands))


def operation(instruction):
    """A mnemonic without its width suffix: b.w and b.n are b."""
    return instruction.mnemonic.split(".")[0]


def branch_target(instruction):
    """The address a direct branch or call goes to, or None; cbz and cbnz
    name the register they test before it."""
    operands = instruction.operands
    if operation(instruction) in ("cbz", "cbnz"):
        operands = operands.partition(", ")[2]
    m = _TARGET.match(operands)
    return int(m.group(1), 16) if m else None


def parse_disassembly(listing):
    """[Instruction] from objdump -d --no-show-raw-insn."""
    result = []
    for line in listing.splitlines():
        m = _INSTRUCTION.match(line)
        if m and not m.group(2).startswith("."):
            result.append(Instruction(int(m.group(1), 16), m.group(2), m.group(3)))
    return result


def disassemble(path):
    """[Instruction] of the code of the ELF at path, from one run of objdump."""
    listing = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", "--", path],
                             capture_output=True, text=True, check=True).stdout
    return parse_disassembly(listing)
