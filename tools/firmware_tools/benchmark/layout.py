"""Where an image's code came from: which object file each input section of
the linker's map was read from, and the branches of the Thumb code, as the
profile and the stack bound both read them."""

import bisect
import os
import re

from firmware_tools.image import Instruction

# The condition codes a Thumb branch may carry.
CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# A branch with link (bl, blx): a call.
CALL = re.compile(rf"^blx?(?:{CONDITIONS})?$")
# A branch without link that names its target: b, cbz, cbnz, b<cond>.
DIRECT_JUMP = re.compile(rf"^(?:b|cbn?z|b(?:{CONDITIONS}))$")
# Any branch without link, also through a register (bx).
JUMP = re.compile(rf"^(?:b|bx|cbn?z|b(?:{CONDITIONS})|bx(?:{CONDITIONS}))$")


def operation(instruction):
    """A mnemonic without its width suffix: b.w and b.n are b."""
    return instruction.mnemonic.split(".")[0]


def branch_target(instruction):
    """The address a direct branch goes to, or None; cbz and cbnz name the
    register they test before it."""
    target = instruction.branch_target
    if target is None and operation(instruction) in ("cbz", "cbnz"):
        _, _, label = instruction.operands.partition(", ")
        target = Instruction(instruction.address, "b", label).branch_target
    return target


_INPUT = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
# An archive member as the map names it: archive(member).
_MEMBER = re.compile(r"^(.*)\((.*)\)$")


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


def map_path(image):
    """The linker's map beside an image."""
    return os.path.splitext(image.path)[0] + ".map"


def object_index(image):
    with open(map_path(image)) as f:
        return ObjectIndex(input_sections(f.read()))


def archive_member(obj):
    """(archive, member) when the map names an archive member, else None."""
    m = _MEMBER.match(obj)
    return m.groups() if m else None


def member_name(obj):
    """The file name of an object: an archive member's own name, or the
    object's base name."""
    member = archive_member(obj)
    return member[1] if member else os.path.basename(obj)
