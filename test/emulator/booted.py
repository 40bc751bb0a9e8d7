"""The programs the build makes from a network description, and the shipped
one, each booted at most once per test process: a test of any behaviour
reads the same run."""

import functools
import json
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage
from firmware_tools.program import SHIPPED
from firmware_tools.trained.program_data import SOURCE as TRAINED_SOURCE

MANIFEST = Manifest.of_tests()


def trained(entry):
    """Whether the entry is a trained network's program: its description
    names a model, or is one of sizes alone whose source the trained
    program's generator wrote (test_trained.py holds those to their own
    models)."""
    with open(entry.description, encoding="utf-8") as file:
        return ("model" in json.load(file)
                or os.path.basename(entry.source or "") == TRAINED_SOURCE)


# (program, precision): the shipped program and every one the build writes
# from a description of the shipped program's shape (test/emulator/programs/,
# data_sets/), on picolibc.
PROGRAMS = {(e.program, e.precision): e for e in MANIFEST.entries
            if e.c_library == "picolibc"
            and (e.program == SHIPPED or (e.group == "test" and e.description
                                          and not trained(e)))}


@dataclass(frozen=True)
class Run:
    """An image run to its idle loop: the globals its core holds there and
    the bytes it sent."""

    image: NetworkImage
    globals: dict
    output: bytes


@functools.cache
def run(program, precision):
    image = NetworkImage(PROGRAMS[program, precision].elf)
    with Board(image, gdb=True) as board:
        board.run_to(image.idle_loop()[0])
        return Run(image, image.read_globals(board), board.output())


def run_all(keys=None):
    """{(program, precision): Run}, the boots a core each, four at least at
    a time; each board is its own QEMU and gdb."""
    keys = sorted(PROGRAMS if keys is None else keys)
    with ThreadPoolExecutor(max_workers=max(4, len(os.sched_getaffinity(0)))) as pool:
        return dict(zip(keys, pool.map(lambda key: run(*key), keys)))
