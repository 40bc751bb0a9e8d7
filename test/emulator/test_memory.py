"""What the image costs in flash, stack and heap, measured on the image and
on the emulated board; and what happens when the stack runs out."""

import os
import struct
import unittest

from firmware_tools.board import Board, exception_name
from firmware_tools.board.paint import PAINT, painted_run, peak_stack, touched
from firmware_tools.elf.disassembly import branch_target
from firmware_tools.elf.image import FLASH_SECTIONS
from firmware_tools.elf.map import object_index
from firmware_tools.network import ALLOCATOR, NetworkImage
from firmware_tools.model import agrees, pass_of, report
from firmware_tools.manifest import Manifest
from firmware_tools.program import memory_map

MANIFEST = Manifest.of_tests()
FIRMWARE = MANIFEST.elf("shipped")
STACK_OVERFLOW = MANIFEST.elf("stack_overflow")
RAM_START, RAM_END = memory_map().ram.origin, memory_map().ram.end

STACK_BUDGET = 512  # bytes of the 1 KiB reserve
# The flash the program may take besides its data set, whose initial values
# grow with the network a user sets. 12 KiB is the goal; the C library alone
# (printf with %f, soft double, exp) takes about 11 KiB of it.
CODE_FLASH_BUDGET = 12 * 1024 + 512


class PaintedRun(unittest.TestCase):
    """RAM is painted before the first instruction; once the core reaches the
    idle loop, what the run overwrote shows how deep the stack went and what
    else it used."""

    @classmethod
    def setUpClass(cls):
        cls.image = NetworkImage(FIRMWARE)
        cls.elf = cls.image
        cls.ram, _, cls.output = painted_run(cls.image, [cls.image.idle_loop()[0]])

    def offset(self, symbol):
        return self.elf.symbol(symbol).value - RAM_START

    def test_peak_stack_within_budget(self):
        peak = peak_stack(self.ram, self.elf.symbol("__stack").value)
        print(f"\npeak stack: {peak} bytes of {self.offset('__stack')}")
        self.assertGreater(peak, 0)
        self.assertLessEqual(peak, STACK_BUDGET)

    def test_painted_ram_reaches_the_end_of_the_images_ram(self):
        # The paint covers what the linker script gives the program, to the
        # last byte; a shorter paint would leave the top of RAM unchecked.
        self.assertEqual(RAM_START + len(self.ram), self.elf.symbol("__ram_end").value)
        self.assertEqual(RAM_END, self.elf.symbol("__ram_end").value)

    def test_heap_and_free_ram_stay_unused(self):
        heap = self.offset("__heap_start")
        self.assertIsNone(touched(self.ram, heap, len(self.ram)), "something wrote above .bss")

    def test_bss_is_zeroed_and_data_copied(self):
        start, end = self.offset("__bss_start"), self.offset("__bss_end")
        bss = self.ram[start:end]
        self.assertNotIn(PAINT, [bss[o:o + 4] for o in range(0, len(bss) - 3, 4)],
                         ".bss still holds paint")
        raw_x = self.elf.symbol("raw_x")
        self.assertEqual(self.ram[raw_x.value - RAM_START:][:raw_x.size],
                         self.elf.initial_value("raw_x"))

    def test_report_is_unchanged_by_the_paint(self):
        values = pass_of(self.image)
        self.assertEqual(self.output, report(values))


class ImageContents(unittest.TestCase):
    def test_no_heap_allocator_is_linked(self):
        self.assertEqual(ALLOCATOR & set(NetworkImage(FIRMWARE).symbols), set())

    def test_flash_besides_the_data_set_within_budget(self):
        elf = NetworkImage(FIRMWARE)
        flash = sum(s.size for s in elf.sections if s.name in FLASH_SECTIONS)
        data_set = elf.symbol("raw_x").size + elf.symbol("raw_y").size
        print(f"\nflash: {flash} bytes, {data_set} of them the data set")
        self.assertLessEqual(flash - data_set, CODE_FLASH_BUDGET)


def unreferenced_functions_of_ours(image):
    """Functions of the image from our own objects (the map names them by
    paths in the build folder, the toolchain's libraries by absolute paths)
    that no direct branch reaches and whose address no word of the image
    holds: the code --gc-sections drops."""
    objects = object_index(image)
    branched_to = {branch_target(i) for i in image.disassembly}
    held = set()
    for section in image.sections:
        if section.allocated and section.has_contents:
            data = image.initial_bytes(section.address, section.size // 4 * 4)
            held |= {word & ~1 for (word,) in struct.iter_unpack("<I", data)}
    return [f.name for f in image.functions.functions
            if not os.path.isabs(objects.at(f.start) or "/")
            and f.start not in branched_to and f.start not in held]


class OnlyReachedCode(unittest.TestCase):
    """Each image links only the code its program reaches, whatever its C
    library: picolibc's specs collect the unused sections, newlib-nano's
    leave that to the firmware's own link options."""

    def test_no_function_of_ours_that_nothing_reaches(self):
        images = MANIFEST.select(program="shipped")
        self.assertEqual({(e.precision, e.c_library) for e in images},
                         {("double", "picolibc"), ("float", "picolibc"), ("int8", "picolibc"),
                          ("double", "newlib-nano")})
        for entry in images:
            with self.subTest(image=entry.target):
                image = NetworkImage(entry.elf)
                self.assertEqual(unreferenced_functions_of_ours(image), [])


class StackOverflow(unittest.TestCase):
    """An image that recurses without bound in an interrupt after the report."""

    def test_overflow_traps_and_spares_the_results(self):
        image = NetworkImage(STACK_OVERFLOW)
        handler = image.symbol("Default_Handler")
        with Board(image, gdb=True) as board:
            board.run_to(handler.address)
            registers = board.registers("sp", "xpsr")
            results = image.read_globals(board)
            output = board.output()

        exception = registers["xpsr"] & 0x1FF
        self.assertIn(exception_name(exception), ("HardFault", "BusFault"))
        self.assertLess(registers["sp"], image.symbol("__stack_limit").value,
                        "the stack never left RAM")
        values = pass_of(image)
        self.assertEqual(output, report(values))
        for name in ("train_x", "train_y", "train_x_eg1", "syn0", "syn1", "z1_eg1", "z2_eg1"):
            self.assertEqual(len(results[name]), len(values[name]), name)
            for i, (a, e) in enumerate(zip(results[name], values[name])):
                self.assertTrue(agrees(name, a, e), f"{name}[{i}]: {a!r} != {e!r}")


if __name__ == "__main__":
    unittest.main()
