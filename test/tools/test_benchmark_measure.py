"""What the bench reads off a run: the heap's high-water mark, the printed
numbers, the values held to the model, units in the last place of each
type, and the steps found through overloads."""

import math
import struct
import unittest

from firmware_tools.benchmark import measure
from firmware_tools.board.paint import PAINT
from firmware_tools.elf.image import Function, FunctionIndex
from firmware_tools.program import memory_map


RAM_START = memory_map().ram.origin
REPORT = b"z2_eg1 :  0.532129 \n\ryhat_eg1 :  0.629980\n\r"


def bump(x, ulps=1):
    """The double ulps above x (x positive)."""
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", x))[0]
                                           + ulps))[0]


def float_of(x, ulps=0):
    """The float nearest x, then ulps floats above it (x positive)."""
    (bits,) = struct.unpack("<i", struct.pack("<f", x))
    return struct.unpack("<f", struct.pack("<i", bits + ulps))[0]


# Where a network's RAM ends as the linker lays it out: the 1 KiB stack at
# the bottom, then the globals (fixed bytes and per_node bytes a hidden node)
# padded to 8, then the 512 B heap.
RAM_START, RAM_END = 0x20000000, 0x20020000


class Heap(unittest.TestCase):
    def test_the_highest_word_written_above_the_heap_start(self):
        ram = bytearray(PAINT * 16)             # 64 bytes, the heap from offset 16
        self.assertEqual(measure.heap_used(bytes(ram), RAM_START + 16), 0)
        ram[24:28] = bytes(4)                   # a low word
        ram[40:44] = b"\x01\x00\x00\x00"        # the highest one: 40 + 4 - 16
        self.assertEqual(measure.heap_used(bytes(ram), RAM_START + 16), 28)
        ram[4:8] = bytes(4)                     # below the heap: not heap
        self.assertEqual(measure.heap_used(bytes(ram), RAM_START + 16), 28)


class Printed(unittest.TestCase):
    def test_numbers_of_a_whole_and_of_a_line_buffered_report(self):
        expected = (b"0.532129", b"0.629980")
        self.assertEqual(measure.printed_numbers(REPORT), expected)
        # newlib-nano's final carriage return stays in its line buffer.
        self.assertEqual(measure.printed_numbers(REPORT[:-1]), expected)
        self.assertTrue(measure.REPORT.fullmatch(REPORT))
        self.assertIsNone(measure.REPORT.fullmatch(REPORT[:-1]))

    def test_no_numbers_from_a_cut_report(self):
        for output in (b"", REPORT[:20], b"z2_eg1 :  0.532129 \n\r"):
            with self.subTest(output=output):
                self.assertIsNone(measure.printed_numbers(output))


class HeldToTheModel(unittest.TestCase):
    def test_bit_for_bit_before_exp_and_within_its_rounding_after(self):
        expected = {"syn0": [0.1, 0.2], "a1_eg1": [0.6, 0.7]}
        cases = [
            ({"syn0": [0.1, 0.2], "a1_eg1": [0.6, 0.7]}, {"syn0": 0, "a1_eg1": 0}, True),
            # An activation two ulps off is exp's rounding; a weight one ulp off is wrong.
            ({"syn0": [0.1, 0.2], "a1_eg1": [0.6, bump(0.7, 2)]}, {"syn0": 0, "a1_eg1": 2},
             True),
            ({"syn0": [0.1, bump(0.2)], "a1_eg1": [0.6, 0.7]}, {"syn0": 1, "a1_eg1": 0},
             False),
            ({"syn0": [0.1], "a1_eg1": [0.6, 0.7]}, {"syn0": None, "a1_eg1": 0}, False),
        ]
        for values, ulps, agree in cases:
            with self.subTest(values=values):
                self.assertEqual(measure.model_check(values, expected), (ulps, agree))

    def test_a_float_image_is_held_to_floats_bounds(self):
        # In float steps: an activation two floats off is expf's rounding,
        # three are not; after the activations a relative 1e-6 is within
        # float's 1e-5: 1.5e-6 above 1.5 is 12.6 of its 2^-23 steps, 13 once
        # rounded to a float (and far outside double's 1e-12 and its ulps).
        types = dict.fromkeys(("syn0", "a1_eg1", "z2_eg1"), ("float", 4))
        expected = {"syn0": [float_of(0.1)], "a1_eg1": [float_of(0.6)],
                    "z2_eg1": [float_of(1.5)]}
        near = float_of(1.5 * (1 + 1e-6))
        cases = [
            ({"syn0": [float_of(0.1)], "a1_eg1": [float_of(0.6, 2)], "z2_eg1": [near]},
             {"syn0": 0, "a1_eg1": 2, "z2_eg1": 13}, True),
            ({"syn0": [float_of(0.1)], "a1_eg1": [float_of(0.6, 3)], "z2_eg1": [near]},
             {"syn0": 0, "a1_eg1": 3, "z2_eg1": 13}, False),
            ({"syn0": [float_of(0.1, 1)], "a1_eg1": [float_of(0.6)],
              "z2_eg1": [float_of(1.5)]}, {"syn0": 1, "a1_eg1": 0, "z2_eg1": 0}, False),
        ]
        for values, ulps, agree in cases:
            with self.subTest(values=values):
                self.assertEqual(measure.model_check(values, expected, "float", types),
                                 (ulps, agree))


class UlpsInTheirOwnType(unittest.TestCase):
    def test_steps_of_each_type(self):
        one_float_up = 1.0000001192092896  # 1 + 2^-23
        cases = [
            (1.0, 1.0 + 2 ** -52, "float", 8, 1),
            (1.0, one_float_up, "float", 4, 1),
            # 1.0 is the float 0x3F800000 steps above zero, either way.
            (-1.0, one_float_up, "float", 4, 2 * 0x3F800000 + 1),
            (0.0, -0.0, "float", 4, 0),
            (5, 3, "signed", 1, 2),
            (-7, 120, "signed", 4, 127),
            (math.nan, math.nan, "float", 4, 0),
            (math.nan, -math.nan, "float", 4, math.inf),  # NaNs of two signs
            (-math.nan, -math.nan, "float", 8, 0),
            (math.nan, 1.0, "float", 8, math.inf),
        ]
        for a, b, kind, size, expected in cases:
            with self.subTest(a=a, b=b, kind=kind, size=size):
                self.assertEqual(measure.ulps_in_type(a, b, kind, size), expected)


class StepsThroughOverloads(unittest.TestCase):
    def test_every_overload_stands_under_its_plain_name(self):
        functions = FunctionIndex([
            Function(0x100, 0x110, ["_Z7sigmoidd"]), Function(0x200, 0x210, ["_Z7sigmoidf"]),
            Function(0x300, 0x310, ["_Z7sigmoidl"]), Function(0x400, 0x410, ["main"])])
        names = {"_Z7sigmoidd": "sigmoid(double)", "_Z7sigmoidf": "sigmoid(float)",
                 "_Z7sigmoidl": "sigmoid(long)", "main": "main"}
        by_name = measure.starts_by_name(functions, names)
        self.assertEqual(by_name, {"sigmoid": [0x100, 0x200, 0x300], "main": [0x400]})

    def test_a_step_begins_with_the_first_overload_to_run(self):
        first = {0x200: 50, 0x300: 40, 0x400: 7}
        steps = [("activations", [0x100, 0x200, 0x300]), ("main", [0x400]),
                 ("never", [0x500])]
        self.assertEqual(measure.step_starts(first, steps), {"activations": 40, "main": 7})


if __name__ == "__main__":
    unittest.main()
