"""The linker's map of an image: which object file each input section was
read from, and where it was placed, as the profile and the stack bound read
it. GNU ld writes it beside the image (IMAGE.map)."""

import bisect
import os
import re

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
