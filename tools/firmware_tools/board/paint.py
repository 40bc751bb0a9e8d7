"""Painted RAM: every word of RAM filled with a pattern before the core's
first instruction, so that what a run wrote shows as the words that lost
the paint (the deepest the stack went, the heap's high-water mark)."""

from firmware_tools.board import Board
from firmware_tools.board.gdb_session import GDB_TIMEOUT
from firmware_tools.program import memory_map

PAINT = bytes.fromhex("5aa5c33c")


def painted_run(image, stop_at, timeout=GDB_TIMEOUT, pattern=PAINT):
    """Boots with all of RAM (the linker script's) painted before the first
    instruction, runs to one of the stop_at addresses and returns (RAM
    contents, registers, output)."""
    ram = memory_map().ram
    with Board(image, gdb=True) as board:
        board.fill_memory(ram.origin, ram.length, pattern)
        board.run_to(*stop_at, timeout=timeout)
        return board.read_memory(ram.origin, ram.length), board.registers("pc", "sp"), \
            board.output()


def touched(memory, start, end, pattern=PAINT, last=False):
    """Offset of the first (or with last, the last) word of memory[start:end]
    that no longer holds the paint; None when all of them do."""
    offsets = range(start, end - 3, 4)
    for offset in (reversed(offsets) if last else offsets):
        if memory[offset:offset + 4] != pattern:
            return offset
    return None


def peak_stack(ram, stack_top, pattern=PAINT):
    """Bytes of a descending stack used below stack_top in ram (RAM as
    painted_run read it): the lowest word that no longer holds the paint
    marks the deepest point."""
    top = stack_top - memory_map().ram.origin
    deepest = touched(ram, 0, top, pattern)
    return 0 if deepest is None else top - deepest
