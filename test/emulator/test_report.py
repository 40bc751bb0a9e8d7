"""The firmware on the emulated board: its two report lines and what it leaves
in memory after the forward pass."""

import math
import os
import re
import struct
import tempfile
import time
import unittest

from data_set import RAW, SCALED
from emulator import REPORT, Board, doubles, idle_loop

FIRMWARE = os.environ["FIRMWARE"]

GLOBALS = ["raw_x", "raw_y", "train_x", "train_y", "train_x_eg1", "train_y_eg1",
           "syn0", "syn1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1"]
TENTHS = [k / 10 for k in range(10)]
USART2_BRR = 0x40004408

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
    # USART2_Init, steps 1 to 4.
    ("RCC", "read", 0x40, None), ("RCC", "write", 0x40, 0x00020000),      # APB1ENR: USART2EN
    ("RCC", "read", 0x30, None), ("RCC", "write", 0x30, 0x00000001),      # AHB1ENR: GPIOAEN
    ("GPIOA", "read", 0x20, None), ("GPIOA", "write", 0x20, 0x00000000),  # AFRL: clear PA2/PA3
    ("GPIOA", "read", 0x20, None), ("GPIOA", "write", 0x20, 0x00007700),  # AFRL: AF7
    ("GPIOA", "read", 0x00, None), ("GPIOA", "write", 0x00, 0x00000000),  # MODER: clear PA2/PA3
    ("GPIOA", "read", 0x00, None), ("GPIOA", "write", 0x00, 0x000000A0),  # MODER: alternate
]

UNIMP_ACCESS = re.compile(
    r"^(\w+): unimplemented device (read|write)\s+\(size 4, offset (0x[0-9a-f]+)"
    r"(?:, value (0x[0-9a-f]+))?\)", re.M)


def within_ulps(a, b, ulps=1):
    return abs(a - b) <= ulps * math.ulp(max(abs(a), abs(b)))


def sigmoid(x):
    return 1.0 / (math.exp(-x) + 1.0)


class AfterTheForwardPass(unittest.TestCase):
    """One boot: the bytes on the line, then the halted core's globals."""

    @classmethod
    def setUpClass(cls):
        log = tempfile.NamedTemporaryFile(prefix="unimp-", suffix=".log", delete=False)
        log.close()
        with Board(FIRMWARE, gdb=True, halted=True, unimp_log=log.name) as board:
            # The generator's first six draws after srand(1), taken on the
            # target itself once the C run time is up. main re-seeds it
            # before it draws the weights.
            draws = board.gdb(["break main", "continue", "call (void) srand(1)"] +
                              ["printf \"draw %d\\n\", rand()"] * 6)
            board.wait_for(REPORT.search, timeout=20)
            time.sleep(0.3)  # time enough to reach the idle loop
            raw, registers = board.read_state(
                GLOBALS, ["pc"], memory={"usart2": (USART2_BRR, 16)})
            cls.output = board.output()
        with open(log.name) as f:
            cls.unimp = f.read()
        os.unlink(log.name)
        cls.usart2 = struct.unpack("<4I", raw.pop("usart2"))
        cls.pc = registers["pc"]
        cls.g = {name: doubles(value) for name, value in raw.items()}
        cls.draws = [int(line.split()[1]) for line in draws.splitlines()
                     if line.startswith("draw ")]

    def test_output_is_exactly_the_two_report_lines(self):
        z2, yhat = self.g["z2_eg1"][0], self.g["yhat_eg1"][0]
        expected = b"z2_eg1 :  %s \n\ryhat_eg1 :  %s\n\r" % (
            b"%f" % z2, b"%f" % yhat)
        self.assertEqual(self.output, expected)
        self.assertTrue(REPORT.fullmatch(self.output))

    def test_usart2_holds_what_the_bring_up_wrote(self):
        brr, cr1, cr2, cr3 = self.usart2
        self.assertEqual((brr, cr1, cr2, cr3), (0x0683, 0x200C, 0x0000, 0x0000))

    def test_clock_and_pin_set_up_in_order(self):
        accesses = [(device, op, int(offset, 16), int(value, 16) if value else None)
                    for device, op, offset, value in UNIMP_ACCESS.findall(self.unimp)]
        self.assertEqual(accesses, CLOCK_AND_PIN_ACCESSES)

    def test_core_rests_in_the_idle_loop(self):
        first, last = idle_loop(FIRMWARE)
        self.assertTrue(first <= self.pc <= last,
                        f"pc {self.pc:#x} outside the idle loop {first:#x}..{last:#x}")

    def test_data_set_is_scaled_by_each_matrix_maximum(self):
        for name, expected in {**RAW, **SCALED}.items():
            self.assertEqual(self.g[name], expected, name)

    def test_weights_are_the_generators_first_six_draws(self):
        syn0, syn1 = self.g["syn0"], self.g["syn1"]
        self.assertEqual(len(self.draws), 6)
        self.assertEqual(syn0, [(d % 10) / 10.0 for d in self.draws])
        self.assertTrue(all(w in TENTHS for w in syn0), syn0)
        self.assertGreater(len(set(syn0)), 1, f"one value repeated: {syn0}")
        self.assertEqual(syn1, syn0[:3])

    def test_pass_follows_from_the_images_own_weights(self):
        g = self.g
        x, syn0, syn1 = g["train_x_eg1"], g["syn0"], g["syn1"]
        # Products rounded, then summed in index order onto zero.
        z1 = []
        for k in range(3):
            acc = 0.0
            for i in range(2):
                acc = x[i] * syn0[k * 2 + i] + acc
            z1.append(acc)
        self.assertEqual(g["z1_eg1"], z1)

        # exp may differ from the host's by one unit in the last place.
        for z, a in zip(g["z1_eg1"], g["a1_eg1"]):
            self.assertTrue(within_ulps(a, sigmoid(z)), (z, a, sigmoid(z)))

        z2 = 0.0
        for k in range(3):
            z2 = g["a1_eg1"][k] * syn1[k] + z2
        self.assertEqual(g["z2_eg1"], [z2])
        self.assertTrue(within_ulps(g["yhat_eg1"][0], sigmoid(z2)))

        printed = REPORT.fullmatch(self.output)
        self.assertEqual(printed.group(1), b"%f" % z2)
        self.assertEqual(printed.group(2), b"%f" % sigmoid(z2))


class EveryBoot(unittest.TestCase):
    def test_ten_boots_send_the_same_bytes(self):
        outputs = set()
        for _ in range(10):
            with Board(FIRMWARE) as board:
                board.wait_for(REPORT.search, timeout=20)
                time.sleep(0.1)
                outputs.add(board.output())
        self.assertEqual(len(outputs), 1, outputs)
        self.assertTrue(REPORT.fullmatch(outputs.pop()))


if __name__ == "__main__":
    unittest.main()
