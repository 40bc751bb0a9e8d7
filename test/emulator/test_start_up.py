"""The reset path on the emulated core: what SystemInit leaves behind, the
memory layout the vector table and the linker script promise, the globals'
start values from any RAM contents, and the fault handler that never returns."""

import os
import unittest

from firmware_tools.board import Board
from firmware_tools.network import NetworkImage
from firmware_tools.program import GLOBALS, memory_map
from firmware_tools.model import identical, pass_of, report
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
FIRMWARE = MANIFEST.elf("shipped")
FIRMWARE_FLOAT = MANIFEST.elf("shipped", "float")
FIRMWARE_INT8 = MANIFEST.elf("shipped", "int8")
FAULT_BEFORE_REPORT = MANIFEST.elf("fault_before_report")
VECTOR_PROBE = MANIFEST.elf("vector_probe")

SCB_VTOR = 0xE000ED08
SCB_CPACR = 0xE000ED88
CPACR_CP10_CP11_FULL = 0x00F00000
# The FPU's status (ARMv7-M): FPDSCR, what a handler's floating-point context
# starts with; in it and FPSCR, the modes AHP (26), DN (25), FZ (24), RMode (23:22).
FPU_FPDSCR = 0xE000EF3C
FPSCR_MODES = 0x07C00000
FPSCR_FZ = 0x01000000
# The chip's memory, as the linker script sets it.
CHIP = memory_map()
FLASH_START, FLASH_END = CHIP.flash.origin, CHIP.flash.end
RAM_START, RAM_END = CHIP.ram.origin, CHIP.ram.end
STACK_RESERVE, HEAP_RESERVE = CHIP.stack_reserve, CHIP.heap_reserve

# The vector table as the STM32F411's reference manual (RM0383) draws it:
# the core's exceptions 1 to 15, then IRQ 0 to 85, each with its handler's
# name; the slots not named here are reserved and hold zero.
SYSTEM_EXCEPTIONS = {1: "Reset", 2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault",
                     6: "UsageFault", 11: "SVC", 12: "DebugMon", 14: "PendSV", 15: "SysTick"}
IRQS = {
    0: "WWDG", 1: "PVD", 2: "TAMP_STAMP", 3: "RTC_WKUP", 4: "FLASH", 5: "RCC",
    6: "EXTI0", 7: "EXTI1", 8: "EXTI2", 9: "EXTI3", 10: "EXTI4",
    **{11 + n: f"DMA1_Stream{n}" for n in range(7)}, 18: "ADC",
    23: "EXTI9_5", 24: "TIM1_BRK_TIM9", 25: "TIM1_UP_TIM10", 26: "TIM1_TRG_COM_TIM11",
    27: "TIM1_CC", 28: "TIM2", 29: "TIM3", 30: "TIM4", 31: "I2C1_EV", 32: "I2C1_ER",
    33: "I2C2_EV", 34: "I2C2_ER", 35: "SPI1", 36: "SPI2", 37: "USART1", 38: "USART2",
    40: "EXTI15_10", 41: "RTC_Alarm", 42: "OTG_FS_WKUP", 47: "DMA1_Stream7", 49: "SDIO",
    50: "TIM5", 51: "SPI3", **{56 + n: f"DMA2_Stream{n}" for n in range(5)}, 67: "OTG_FS",
    **{68 + n: f"DMA2_Stream{5 + n}" for n in range(3)}, 71: "USART6", 72: "I2C3_EV",
    73: "I2C3_ER", 81: "FPU", 84: "SPI4", 85: "SPI5",
}


def handler_name(slot):
    """The handler the manual puts in a slot, or None for a reserved one."""
    if slot in SYSTEM_EXCEPTIONS:
        return SYSTEM_EXCEPTIONS[slot] + "_Handler"
    if slot - 16 in IRQS:
        return IRQS[slot - 16] + "_IRQHandler"
    return None


VECTOR_WORDS = 16 + 86


class WhenSystemInitReturns(unittest.TestCase):
    """Stopped at the C library's entry, before it sets up anything itself."""

    def test_vector_table_at_flash_and_fpu_fully_granted(self):
        image = NetworkImage(FIRMWARE)
        with Board(image, gdb=True) as board:
            vtor_at_reset, cpacr_at_reset = board.word(SCB_VTOR), board.word(SCB_CPACR)
            board.run_to(image.address("_start"))
            vtor, cpacr = board.word(SCB_VTOR), board.word(SCB_CPACR)
        # The emulated core starts with neither, so SystemInit set both.
        self.assertEqual((vtor_at_reset, cpacr_at_reset & CPACR_CP10_CP11_FULL), (0, 0))
        self.assertEqual(vtor, FLASH_START)
        self.assertEqual(cpacr & CPACR_CP10_CP11_FULL, CPACR_CP10_CP11_FULL)


class WhenMainStarts(unittest.TestCase):
    """The FPU's modes as main finds them, in every precision's image:
    flush-to-zero on, rounding to nearest, NaNs as IEEE-754 has them, for the
    program and for any handler's floating-point context."""

    def test_the_fpu_flushes_subnormals_to_zero(self):
        for path in (FIRMWARE, FIRMWARE_FLOAT, FIRMWARE_INT8):
            image = NetworkImage(path)
            with self.subTest(precision=image.precision):
                with Board(image, gdb=True) as board:
                    at_reset = board.register("fpscr"), board.word(FPU_FPDSCR)
                    board.run_to(image.address("main"))
                    fpscr, fpdscr = board.register("fpscr"), board.word(FPU_FPDSCR)
                # The emulated core starts with neither.
                self.assertEqual(at_reset, (0, 0))
                self.assertEqual(fpscr & FPSCR_MODES, FPSCR_FZ, f"FPSCR {fpscr:#010x}")
                self.assertEqual(fpdscr, FPSCR_FZ, f"FPDSCR {fpdscr:#010x}")


def vector_table(board):
    """The words of the vector table in the core's flash."""
    table = board.read_memory(FLASH_START, 4 * VECTOR_WORDS)
    return [int.from_bytes(table[4 * i:4 * i + 4], "little") for i in range(VECTOR_WORDS)]


class MemoryLayout(unittest.TestCase):
    """The section headers against the vector table and the core at reset."""

    @classmethod
    def setUpClass(cls):
        cls.elf = NetworkImage(FIRMWARE)
        with Board(cls.elf, gdb=True) as board:
            registers = board.registers("sp", "pc")
            cls.at_reset = (registers["sp"], registers["pc"], vector_table(board))

    def ram_sections(self):
        return [s for s in self.elf.sections if s.allocated and RAM_START <= s.address < RAM_END]

    def test_initial_stack_pointer_is_the_top_of_the_stack_reserve(self):
        stack = self.elf.section(".stack")
        sp, _, vectors = self.at_reset
        self.assertEqual(vectors[0], stack.end, "vector 0 is not the end of .stack")
        self.assertEqual(sp, stack.end, "the core did not load its SP from vector 0")

    def test_reset_starts_the_reset_handler(self):
        _, pc, vectors = self.at_reset
        reset = self.elf.symbol("Reset_Handler").address
        self.assertEqual(self.elf.section(".isr_vector").size, 4 * VECTOR_WORDS)
        self.assertEqual(vectors[1], reset | 1, "the reset vector")
        self.assertEqual((pc, self.elf.entry & ~1), (reset, reset), "reset does not start there")

    def test_every_vector_is_its_handler_or_reserved_zero(self):
        # The firmware handles nothing itself, so its slots all hold
        # Default_Handler; the probe's own handlers must each land in the
        # slot the manual gives them.
        for path in (FIRMWARE, VECTOR_PROBE):
            elf = NetworkImage(path)
            default = elf.symbol("Default_Handler").address
            own = {n for n, s in elf.symbols.items()
                   if s.is_function and n.endswith("Handler") and s.address != default}
            if path == VECTOR_PROBE:
                self.assertGreater(len(own), 10, "the probe defines no handlers")
            with Board(elf, gdb=True) as board:
                vectors = vector_table(board)
            for slot in range(2, VECTOR_WORDS):
                name = handler_name(slot)
                if name is None:
                    expected = 0
                elif name in own:
                    expected = elf.symbol(name).address | 1  # Thumb state
                else:
                    expected = default | 1
                self.assertEqual(vectors[slot], expected,
                                 f"{os.path.basename(path)}: slot {slot} ({name or 'reserved'}) "
                                 f"at {4 * slot:#05x}")

    def test_code_and_initial_values_lie_in_flash_from_its_start(self):
        self.assertEqual(self.elf.section(".isr_vector").address, FLASH_START)
        for section in self.elf.sections:
            if section.allocated and section.has_contents:
                load = self.elf.load_address(section)
                self.assertTrue(FLASH_START <= load and load + section.size <= FLASH_END,
                                f"{section.name} loads at {load:#x}")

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
        elf = image
        values = pass_of(image)
        expected_start = {name: image.initial(name) for name in GLOBALS}
        self.assertTrue(identical(expected_start["raw_x"], values["raw_x"]))
        self.assertTrue(all(v == 0.0 for name in GLOBALS[2:] for v in expected_start[name]))
        # What the C library's start-up owes main: .data and .tdata copied
        # from flash, .tbss and .bss zeroed, the thread pointer (picolibc's
        # __tls) at the TLS block, as far below it as ARM's layout puts it.
        copied = [s for s in elf.sections if s.name in (".data", ".tdata") and s.size]
        zeroed = [s for s in elf.sections if s.name in (".tbss", ".bss") and s.size]
        tls = elf.symbols.get("__tls")
        main, idle = image.address("main"), image.idle_loop()[0]
        # The first boot that goes wrong ends the test: a core that never
        # gets to main would otherwise be waited for ten times.
        for pattern in self.PATTERNS:
            with Board(image, gdb=True) as board:
                board.fill_memory(RAM_START, RAM_END - RAM_START, pattern)
                paint = board.read_memory(RAM_START + 0x8000, 4)
                board.run_to(main)
                start = image.read_globals(board)
                contents = {s.name: board.read_memory(s.address, s.size) for s in copied + zeroed}
                board.run_to(idle)
                output = board.output()
            where = f"RAM filled with {pattern.hex()}"
            self.assertEqual(paint, pattern, where)
            for section in copied:
                self.assertEqual(contents[section.name],
                                 elf.initial_bytes(section.address, section.size),
                                 f"{section.name} not copied; {where}")
            for section in zeroed:
                expected = bytearray(section.size)
                if tls is not None and section.address <= tls.value < section.end:
                    # Set by the C library once .bss is zeroed.
                    tdata = elf.section(".tdata")
                    pointer = tdata.address - elf.symbol("__arm32_tls_tcb_offset").value
                    offset = tls.value - section.address
                    expected[offset:offset + 4] = pointer.to_bytes(4, "little")
                self.assertEqual(contents[section.name], bytes(expected),
                                 f"{section.name} not zeroed, or the thread pointer off the "
                                 f"TLS block; {where}")
            for name in GLOBALS:
                self.assertTrue(identical(start[name], expected_start[name]),
                                f"{name}: {start[name]!r} != {expected_start[name]!r}; {where}")
            self.assertEqual(output, report(values), where)


class DefaultHandler(unittest.TestCase):
    """A fault ends in Default_Handler, which keeps reading the interrupt
    state register and never returns."""

    def test_stays_in_its_loop_reading_icsr(self):
        elf = NetworkImage(FAULT_BEFORE_REPORT)
        handler = elf.symbol("Default_Handler")
        read = elf.symbol("_ZN4mmio4readEm")
        with Board(elf, gdb=True) as board:
            board.run_to(handler.address)
            trace = [(r["pc"], r["r0"]) for r in board.step_instructions(40, ("pc", "r0"))]
        inside = [handler.address <= pc < handler.address + handler.size or
                  read.address <= pc < read.address + read.size for pc, _ in trace]
        self.assertTrue(all(inside), [hex(pc) for pc, _ in trace])
        reads = [r0 for pc, r0 in trace if pc == read.address]
        self.assertGreaterEqual(len(reads), 3, "the loop does not read a register")
        self.assertEqual(set(reads), {0xE000ED04}, "the loop reads something other than ICSR")


if __name__ == "__main__":
    unittest.main()
