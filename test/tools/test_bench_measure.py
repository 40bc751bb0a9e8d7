"""What the benchmark reads from one run: the heap's high-water mark in
painted RAM, the numbers a report printed (also when a C library keeps its
last byte), and the target's globals held to the host's model. Small
fixtures, worked by hand."""

import struct
import unittest

from firmware_tools.benchmark import measure
from firmware_tools.board.paint import PAINT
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


if __name__ == "__main__":
    unittest.main()
