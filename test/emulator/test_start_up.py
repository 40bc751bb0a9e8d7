"""The reset path on the emulated core: what SystemInit leaves behind, the
memory layout the vector table and the linker script promise, the globals'
start values from any RAM contents, and the fault handler that never returns."""

import os
import unittest

from elf import Elf
from emulator import RAM_END, RAM_START, Board, fill_memory_code, idle_loop
from network_image import GLOBALS, NetworkImage, doubles
from network_model import forward_pass, report

FIRMWARE = os.environ["FIRMWARE"]
FAULT_BEFORE_REPORT = os.environ["FAULT_BEFORE_REPORT"]

SCB_VTOR = 0xE000ED08
SCB_CPACR = 0xE000ED88
CPACR_CP10_CP11_FULL = 0x00F00000
FLASH_START = 0x08000000
STACK_RESERVE = 0x400
HEAP_RESERVE = 0x200


class WhenSystemInitReturns(unittest.TestCase):
    """Stopped at the C library's entry, before it sets up anything itself."""

    def test_vector_table_at_flash_and_fpu_fully_granted(self):
        elf = Elf(FIRMWARE)
        with Board(FIRMWARE, gdb=True, halted=True) as board:
            state = board.gdb_python(
                f"before = [word({SCB_VTOR}), word({SCB_CPACR})]\n"
                f"run_to([{elf.symbol('_start').address}])\n"
                f"report(before + [word({SCB_VTOR}), word({SCB_CPACR})])")
        vtor_at_reset, cpacr_at_reset, vtor, cpacr = state
        # The emulated core starts with neither, so SystemInit set both.
        self.assertEqual((vtor_at_reset, cpacr_at_reset & CPACR_CP10_CP11_FULL), (0, 0))
        self.assertEqual(vtor, FLASH_START)
        self.assertEqual(cpacr & CPACR_CP10_CP11_FULL, CPACR_CP10_CP11_FULL)


class MemoryLayout(unittest.TestCase):
    """The section headers against the vector table and the core at reset."""

    @classmethod
    def setUpClass(cls):
        cls.elf = Elf(FIRMWARE)
        with Board(FIRMWARE, gdb=True, halted=True) as board:
            cls.at_reset = board.gdb_python(
                f"report([register('sp'), word({FLASH_START}), word({FLASH_START + 4})])")

    def ram_sections(self):
        return [s for s in self.elf.sections if s.allocated and RAM_START <= s.address < RAM_END]

    def test_initial_stack_pointer_is_the_top_of_the_stack_reserve(self):
        stack = self.elf.section(".stack")
        sp, first_word, reset_vector = self.at_reset
        self.assertEqual(first_word, stack.end, "vector 0 is not the end of .stack")
        self.assertEqual(sp, stack.end, "the core did not load its SP from vector 0")
        self.assertEqual(reset_vector & ~1, self.elf.symbol("Reset_Handler").address)

    def test_stack_reserve_is_1_kib_at_the_bottom_of_ram_overlapped_by_nothing(self):
        stack = self.elf.section(".stack")
        self.assertEqual((stack.address, stack.size), (RAM_START, STACK_RESERVE))
        for section in self.ram_sections():
            if section is not stack and section.size:
                self.assertTrue(section.address >= stack.end or section.end <= stack.address,
                                f"{section.name} overlaps the stack")

    def test_heap_reserve_is_512_bytes_and_everything_fits_in_ram(self):
        heap = self.elf.section(".heap")
        self.assertEqual(heap.size, HEAP_RESERVE)
        self.assertEqual(self.elf.symbol("__heap_end").value - self.elf.symbol(
            "__heap_start").value, HEAP_RESERVE)
        for section in self.ram_sections():
            self.assertLessEqual(section.end, RAM_END, section.name)
        by_address = sorted((s for s in self.ram_sections() if s.size), key=lambda s: s.address)
        for lower, upper in zip(by_address, by_address[1:]):
            self.assertLessEqual(lower.end, upper.address,
                                 f"{lower.name} and {upper.name} overlap")


class FromAnyRam(unittest.TestCase):
    """RAM holds something else at every power-up. Ten boots, each from RAM
    filled with another pattern before the first instruction."""

    PATTERNS = [bytes([0xA5 ^ n, 0x5A + n, 0xFF - n, n + 1]) for n in range(9)] + [b"\xff" * 4]

    def test_globals_start_from_their_initial_values_and_the_report_holds(self):
        image = NetworkImage(FIRMWARE)
        shape = image.shape
        values = forward_pass(*image.data_set(), shape.features, shape.hidden, shape.examples)
        expected_start = {name: image.initial(name) for name in GLOBALS}
        self.assertEqual(expected_start["raw_x"], values["raw_x"])
        self.assertTrue(all(v == 0.0 for name in GLOBALS[2:] for v in expected_start[name]))
        main, idle = image.address("main"), idle_loop(FIRMWARE)[0]
        for pattern in self.PATTERNS:
            with self.subTest(pattern=pattern.hex()):
                with Board(FIRMWARE, gdb=True, halted=True) as board:
                    board.read_state(stop_at=[idle], setup=(
                        fill_memory_code(RAM_START, RAM_END - RAM_START, pattern)
                        + f"notes['paint'] = word({RAM_START + 0x8000})\n"
                        + f"run_to([{main}])\n"
                        + f"notes['start'] = {{n: symbol_bytes(n) for n in {list(GLOBALS)!r}}}\n"))
                    output = board.output()
                self.assertEqual(board.notes["paint"].to_bytes(4, "little"), pattern)
                start = {n: doubles(bytes.fromhex(v)) for n, v in board.notes["start"].items()}
                self.assertEqual(start, expected_start)
                self.assertEqual(output, report(values))


class DefaultHandler(unittest.TestCase):
    """A fault ends in Default_Handler, which keeps reading the interrupt
    state register and never returns."""

    def test_stays_in_its_loop_reading_icsr(self):
        elf = Elf(FAULT_BEFORE_REPORT)
        handler = elf.symbol("Default_Handler")
        read = elf.symbol("_ZN4mmio4readEm")
        steps = 40
        with Board(FAULT_BEFORE_REPORT, gdb=True, halted=True) as board:
            trace = board.gdb_python(
                f"run_to([{handler.address}])\n"
                "trace = []\n"
                f"for _ in range({steps}):\n"
                "    gdb.execute('stepi', to_string=True)\n"
                "    trace.append([register('pc'), register('r0')])\n"
                "report(trace)")
        inside = [handler.address <= pc < handler.address + handler.size or
                  read.address <= pc < read.address + read.size for pc, _ in trace]
        self.assertTrue(all(inside), [hex(pc) for pc, _ in trace])
        reads = [r0 for pc, r0 in trace if pc == read.address]
        self.assertGreaterEqual(len(reads), 3, "the loop does not read a register")
        self.assertEqual(set(reads), {0xE000ED04}, "the loop reads something other than ICSR")


if __name__ == "__main__":
    unittest.main()
