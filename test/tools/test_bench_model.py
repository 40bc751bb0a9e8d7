"""The benchmark's model of the line: when the last stop bit leaves USART2,
given the instruction count at which each byte was handed over."""

import unittest

from benchmark import line

BYTE = line.BITS_PER_BYTE / line.BAUD
INSTRUCTION = line.CYCLES_PER_INSTRUCTION / line.CLOCK_HZ


class LineModel(unittest.TestCase):
    def test_bytes_handed_at_once_are_paced_by_the_line(self):
        self.assertAlmostEqual(line.line_model([0] * 43), 43 * BYTE)
        self.assertAlmostEqual(line.wire_time(43), 43 * BYTE)

    def test_computing_longer_than_a_byte_delays_the_next(self):
        # One byte, then a pause far longer than its frame, then another.
        pause = 100_000
        expected = pause * INSTRUCTION + BYTE
        self.assertAlmostEqual(line.line_model([0, pause]), expected)

    def test_data_register_takes_a_byte_while_the_last_one_shifts(self):
        # The second byte waits in the data register while the first shifts,
        # so the core goes on at once: a frame and a half of work before the
        # third byte hides behind the line. Without that register the core
        # would start the work one frame later and finish half a frame late.
        frame_and_a_half = int(1.5 * BYTE / INSTRUCTION)
        self.assertAlmostEqual(line.line_model([0, 1, 1 + frame_and_a_half]), 3 * BYTE,
                               places=6)

    def test_first_byte_waits_for_the_work_before_it(self):
        self.assertAlmostEqual(line.line_model([16_000]), 16_000 * INSTRUCTION + BYTE)


if __name__ == "__main__":
    unittest.main()
