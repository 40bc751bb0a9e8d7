"""What the image costs in flash, stack and heap, measured on the image and
on the emulated board; and what happens when the stack runs out."""

import os
import unittest

from elf import Elf
from emulator import PAINT, RAM_START, Board, exception_name, idle_loop, painted_run, peak_stack
from network_image import ALLOCATOR, GLOBALS, NetworkImage, doubles
from network_model import pass_of, report

FIRMWARE = os.environ["FIRMWARE"]
STACK_OVERFLOW = os.environ["STACK_OVERFLOW"]

STACK_BUDGET = 512  # bytes of the 1 KiB reserve
# The flash the program may take besides its data set, whose initial values
# grow with the network a user sets. 12 KiB is the goal; the C library alone
# (printf with %f, soft double, exp) takes about 11 KiB of it.
CODE_FLASH_BUDGET = 12 * 1024 + 512
FLASH_SECTIONS = (".isr_vector", ".text", ".data", ".tdata")


def untouched_from(memory, start):
    """Offset of the first byte at or after start that differs from the paint."""
    for offset in range(start, len(memory), 4):
        if memory[offset:offset + 4] != PAINT:
            return offset
    return len(memory)


class PaintedRun(unittest.TestCase):
    """RAM is painted before the first instruction; once the core reaches the
    idle loop, what the run overwrote shows how deep the stack went and what
    else it used."""

    @classmethod
    def setUpClass(cls):
        cls.image = NetworkImage(FIRMWARE)
        cls.elf = cls.image.elf
        cls.ram, _, cls.output = painted_run(FIRMWARE, [idle_loop(FIRMWARE)[0]])

    def offset(self, symbol):
        return self.elf.symbol(symbol).value - RAM_START

    def test_peak_stack_within_budget(self):
        peak = peak_stack(self.ram, self.elf.symbol("__stack").value)
        print(f"\npeak stack: {peak} bytes of {self.offset('__stack')}")
        self.assertGreater(peak, 0)
        self.assertLessEqual(peak, STACK_BUDGET)

    def test_heap_and_free_ram_stay_unused(self):
        heap = self.offset("__heap_start")
        self.assertEqual(untouched_from(self.ram, heap), len(self.ram),
                         "something wrote above .bss")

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
        self.assertEqual(ALLOCATOR & set(Elf(FIRMWARE).symbols), set())

    def test_flash_besides_the_data_set_within_budget(self):
        elf = Elf(FIRMWARE)
        flash = sum(s.size for s in elf.sections if s.name in FLASH_SECTIONS)
        data_set = elf.symbol("raw_x").size + elf.symbol("raw_y").size
        print(f"\nflash: {flash} bytes, {data_set} of them the data set")
        self.assertLessEqual(flash - data_set, CODE_FLASH_BUDGET)


class StackOverflow(unittest.TestCase):
    """An image that recurses without bound in an interrupt after the report."""

    def test_overflow_traps_and_spares_the_results(self):
        image = NetworkImage(STACK_OVERFLOW)
        handler = image.elf.symbol("Default_Handler")
        with Board(STACK_OVERFLOW, gdb=True, halted=True) as board:
            raw, registers = board.read_state(GLOBALS, ["sp", "xpsr"],
                                              stop_at=[handler.address])
            output = board.output()

        exception = registers["xpsr"] & 0x1FF
        self.assertIn(exception_name(exception), ("HardFault", "BusFault"))
        self.assertLess(registers["sp"], image.elf.symbol("__stack_limit").value,
                        "the stack never left RAM")
        values = pass_of(image)
        self.assertEqual(output, report(values))
        for name in ("train_x", "train_y", "train_x_eg1", "syn0", "syn1", "z1_eg1", "z2_eg1"):
            self.assertEqual(doubles(raw[name]), values[name], name)


if __name__ == "__main__":
    unittest.main()
