"""The shipped firmware on the emulated board, around its forward pass: the
generator's draws behind its weights, the clock, pin and USART bring-up, and
the idle loop it rests in after the report (test_programs holds the report
and the globals to the model)."""

import os
import re
import struct
import tempfile
import time
import unittest

from firmware_tools.board import Board
from firmware_tools.network import NetworkImage
from firmware_tools.program import BAUD_DIVISOR, USART2_BRR
from firmware_tools.model import PicolibcRand
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
FIRMWARE = MANIFEST.elf("shipped")
TENTHS = [k / 10 for k in range(10)]
FLASH_VECTORS = 0x08000000
SCB_VTOR = 0xE000ED08


# What the start-up and the console bring-up do to the clock controller and
# port A, as QEMU logs it for devices it does not model: (device, operation,
# register offset, value written). Reads return 0 there.
CLOCK_AND_PIN_ACCESSES = [
    # SystemInit: back to the 16 MHz internal oscillator.
    ("RCC", "read", 0x00, None), ("RCC", "write", 0x00, 0x00000001),  # CR: HSION
    ("RCC", "write", 0x08, 0x00000000),                               # CFGR: HSI, no prescalers
    ("RCC", "read", 0x00, None), ("RCC", "write", 0x00, 0x00000000),  # CR: HSE, CSS, PLL off
    ("RCC", "write", 0x04, 0x24003010),                               # PLLCFGR reset value
    ("RCC", "read", 0x00, None), ("RCC", "write", 0x00, 0x00000000),  # CR: HSEBYP off
    ("RCC", "write", 0x0C, 0x00000000),                               # CIR: no clock interrupts
    # USART2_Init, steps 1 to 4; each clock enable is read back before the
    # peripheral is touched.
    ("RCC", "read", 0x40, None), ("RCC", "write", 0x40, 0x00020000),      # APB1ENR: USART2EN
    ("RCC", "read", 0x40, None),                                          #   read back
    ("RCC", "read", 0x30, None), ("RCC", "write", 0x30, 0x00000001),      # AHB1ENR: GPIOAEN
    ("RCC", "read", 0x30, None),                                          #   read back
    ("GPIOA", "read", 0x20, None), ("GPIOA", "write", 0x20, 0x00000000),  # AFRL: clear PA2/PA3
    ("GPIOA", "read", 0x20, None), ("GPIOA", "write", 0x20, 0x00007700),  # AFRL: AF7
    ("GPIOA", "read", 0x00, None), ("GPIOA", "write", 0x00, 0x00000000),  # MODER: clear PA2/PA3
    ("GPIOA", "read", 0x00, None), ("GPIOA", "write", 0x00, 0x000000A0),  # MODER: alternate
]

UNIMP_ACCESS = re.compile(
    r"^(\w+): unimplemented device (read|write)\s+\(size 4, offset (0x[0-9a-f]+)"
    r"(?:, value (0x[0-9a-f]+))?\)", re.M)


class AfterTheForwardPass(unittest.TestCase):
    """One boot: the generator's draws on the target, then the pass run to the
    idle loop and the halted core's globals."""

    @classmethod
    def setUpClass(cls):
        cls.image = NetworkImage(FIRMWARE)
        cls.shape = cls.image.shape
        cls.idle = cls.image.idle_loop()
        draws = cls.shape.hidden * cls.shape.features
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "unimp.log")
            with Board(cls.image, gdb=True, unimp_log=log) as board:
                # The generator's first draws after srand(1), taken on the
                # target itself once the C run time is up. main re-seeds it
                # before it draws the weights.
                board.run_to(cls.image.address("main"))
                board.call("srand", 1)
                cls.draws = [board.evaluate("rand()") for _ in range(draws)]
                board.run_to(cls.idle[0])
                cls.g = cls.image.read_globals(board)
                cls.usart2 = struct.unpack("<4I", board.read_memory(USART2_BRR, 16))
                # Left alone a while, then attached again: where the core rests.
                board.detach()
                time.sleep(0.2)
                cls.resting = board.registers("pc")
            with open(log) as f:
                cls.unimp = f.read()

    def test_usart2_holds_what_the_bring_up_wrote(self):
        brr, cr1, cr2, cr3 = self.usart2
        self.assertEqual((brr, cr1, cr2, cr3), (BAUD_DIVISOR, 0x200C, 0x0000, 0x0000))

    def test_clock_and_pin_set_up_in_order(self):
        accesses = [(device, op, int(offset, 16), int(value, 16) if value else None)
                    for device, op, offset, value in UNIMP_ACCESS.findall(self.unimp)]
        self.assertEqual(accesses, CLOCK_AND_PIN_ACCESSES)

    def test_core_rests_in_the_idle_loop(self):
        first, last = self.idle
        pc = self.resting["pc"]
        self.assertTrue(first <= pc <= last,
                        f"pc {pc:#x} outside the idle loop {first:#x}..{last:#x}")

    def test_weights_are_the_generators_draws_reduced_to_tenths(self):
        model_draws = PicolibcRand(1)
        self.assertEqual(self.draws, [model_draws.rand() for _ in self.draws],
                         "the model's generator is not the target's")
        syn0, syn1 = self.g["syn0"], self.g["syn1"]
        self.assertEqual(syn0, [(d % 10) / 10.0 for d in self.draws])
        self.assertTrue(all(w in TENTHS for w in syn0 + syn1), syn0 + syn1)
        self.assertEqual(syn1, syn0[:self.shape.hidden])


class IdleLoop(unittest.TestCase):
    """After the report the core sleeps in the idle loop and passes through it
    once per wake-up. When it gets there, gdb gives it a SysTick whose
    handler (in RAM, beside a vector table there) only returns, and reads the
    count at the loop's first instruction each time the core comes back.

    A tick that lands while gdb steps over its breakpoint returns to the
    breakpoint before the pass is done, so one stop may see the count of the
    one before; never more than one pass between two stops."""

    RAM_TABLE = 0x2001F000  # free RAM, aligned for a table of 102 vectors
    RETURN_STUB = 0x2001FE00  # bx lr
    SYST_CSR, SYST_RVR, SYST_CVR = 0xE000E010, 0xE000E014, 0xE000E018
    STOPS = 6

    def test_each_wake_up_passes_the_loop_once_and_is_counted(self):
        image = NetworkImage(FIRMWARE)
        idle = image.idle_loop()
        counter = image.symbol("idle_wakeups").value
        with Board(image, gdb=True) as board:
            board.run_to(idle[0])
            trace = [(board.register("pc"), board.word(counter))]
            table = bytearray(board.read_memory(FLASH_VECTORS, 4 * 102))
            table[4 * 15:4 * 16] = (self.RETURN_STUB | 1).to_bytes(4, "little")
            board.write_memory(self.RAM_TABLE, table)
            board.write_memory(self.RETURN_STUB, bytes.fromhex("7047"))
            # gdb's own writes do not reach QEMU's devices: the image's accessor does.
            for address, value in [(SCB_VTOR, self.RAM_TABLE), (self.SYST_RVR, 0xFFFFFF),
                                   (self.SYST_CVR, 0), (self.SYST_CSR, 7)]:
                board.call("mmio::write", address, value)
            for _ in range(self.STOPS):
                board.run_to(idle[0])
                trace.append((board.register("pc"), board.word(counter)))
        self.assertEqual([pc for pc, _ in trace], [idle[0]] * (self.STOPS + 1))
        counts = [count for _, count in trace]
        self.assertEqual(counts[0], 0, "counted before any wake-up")
        self.assertTrue(all(b - a in (0, 1) for a, b in zip(counts, counts[1:])), counts)
        self.assertGreaterEqual(counts[-1], self.STOPS // 2, f"the loop does not count: {counts}")


if __name__ == "__main__":
    unittest.main()
