"""What the image costs in flash, stack and heap, measured on the image and
on the emulated board; and what happens when the stack runs out."""

import os
import subprocess
import time
import unittest

from data_set import RAW, SCALED
from emulator import (ALLOCATOR, PAINT, RAM_START, REPORT, Board, doubles, painted_run,
                      peak_stack, symbol_table)

FIRMWARE = os.environ["FIRMWARE"]
STACK_OVERFLOW = os.environ["STACK_OVERFLOW"]
SIZE = os.environ.get("SIZE", "arm-none-eabi-size")

STACK_BUDGET = 512  # bytes of the 1 KiB reserve
# The flash the image may take. 12 KiB is the goal; the C library alone
# (printf with %f, soft double, exp) takes about 11 KiB of it.
FLASH_BUDGET = 12 * 1024 + 512


def untouched_from(memory, start):
    """Offset of the first byte at or after start that differs from the paint."""
    for offset in range(start, len(memory), 4):
        if memory[offset:offset + 4] != PAINT:
            return offset
    return len(memory)


class PaintedRun(unittest.TestCase):
    """RAM is painted before the first instruction; after the report, what
    the run overwrote shows how deep the stack went and what else it used."""

    @classmethod
    def setUpClass(cls):
        cls.symbols = symbol_table(FIRMWARE)
        cls.ram, _, _ = painted_run(FIRMWARE, REPORT.search)

    def offset(self, symbol):
        return self.symbols[symbol] - RAM_START

    def test_peak_stack_within_budget(self):
        self.assertEqual(self.offset("__stack_limit"), 0, "stack not at the bottom of RAM")
        peak = peak_stack(self.ram, self.symbols)
        print(f"\npeak stack: {peak} bytes of {self.offset('__stack')}")
        self.assertGreater(peak, 0)
        self.assertLessEqual(peak, STACK_BUDGET)

    def test_heap_and_free_ram_stay_unused(self):
        heap = self.offset("__heap_start")
        self.assertEqual(self.offset("__heap_end") - heap, 512)
        self.assertEqual(untouched_from(self.ram, heap), len(self.ram),
                         "something wrote above .bss")

    def test_bss_is_zeroed_and_data_copied(self):
        start, end = self.offset("__bss_start"), self.offset("__bss_end")
        bss = self.ram[start:end]
        self.assertNotIn(PAINT, [bss[o:o + 4] for o in range(0, len(bss) - 3, 4)],
                         ".bss still holds paint")
        raw_x = self.offset("raw_x")
        self.assertEqual(doubles(self.ram[raw_x:raw_x + 48]), RAW["raw_x"])


class ImageContents(unittest.TestCase):
    def test_no_heap_allocator_is_linked(self):
        linked = ALLOCATOR & set(symbol_table(FIRMWARE))
        self.assertEqual(linked, set())

    def test_flash_within_budget(self):
        text, data = subprocess.run([SIZE, FIRMWARE], capture_output=True, text=True,
                                    check=True).stdout.splitlines()[1].split()[:2]
        flash = int(text) + int(data)
        print(f"\nflash: {flash} bytes (text {text}, data {data})")
        self.assertLessEqual(flash, FLASH_BUDGET)


class StackOverflow(unittest.TestCase):
    """An image that recurses without bound after the report."""

    def test_overflow_traps_and_spares_the_results(self):
        symbols = symbol_table(STACK_OVERFLOW)
        with Board(STACK_OVERFLOW, gdb=True) as board:
            output = board.wait_for(REPORT.search, timeout=20)
            time.sleep(1.5)  # the interrupt that starts the recursion is due by then
            raw, registers = board.read_state(
                list(SCALED) + ["z2_eg1", "yhat_eg1"], ["pc", "sp", "xpsr"])

        exception = registers["xpsr"] & 0x1FF
        self.assertIn(exception, (3, 5), f"not in a fault: IPSR {exception}")  # HardFault, BusFault
        self.assertLess(registers["sp"], symbols["__stack_limit"], "the stack never left RAM")
        handler = symbols["Default_Handler"]
        self.assertTrue(handler <= registers["pc"] < handler + 16,
                        f"pc {registers['pc']:#x} not in Default_Handler")

        g = {name: doubles(value) for name, value in raw.items()}
        printed = REPORT.search(output)
        for name, expected in SCALED.items():
            self.assertEqual(g[name], expected, name)
        self.assertEqual(b"%f" % g["z2_eg1"][0], printed.group(1))
        self.assertEqual(b"%f" % g["yhat_eg1"][0], printed.group(2))


if __name__ == "__main__":
    unittest.main()
