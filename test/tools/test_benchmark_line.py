"""The benchmark's model of the line: when the last stop bit leaves USART2,
given the instruction count at which the transmitter was enabled (it sends
an idle frame first) and each byte was handed over."""

import unittest

from firmware_tools.benchmark.pricing import line

BYTE = line.BITS_PER_BYTE / line.BAUD
INSTRUCTION = line.CYCLES_PER_INSTRUCTION / line.CLOCK_HZ


class LineModel(unittest.TestCase):
    def test_bytes_handed_at_once_are_paced_by_the_line(self):
        # The idle frame, then the 43 bytes of the report back to back.
        self.assertAlmostEqual(line.line_model([0] * 43), 44 * BYTE)
        self.assertAlmostEqual(line.wire_time(43), 44 * BYTE)
        self.assertEqual(line.frames_on_wire(43), 44)

    def test_the_floor_of_the_report_is_44_frames_at_9598_baud(self):
        # 16 MHz / 1667 = 9598.08 baud; 44 frames of 10 bits: 440 * 1667 / 16e6 s.
        self.assertAlmostEqual(line.BAUD, 9598.08, places=2)
        self.assertAlmostEqual(line.wire_time(43) * 1000, 45.8425, places=4)

    def test_a_byte_handed_during_the_idle_frame_waits_for_its_end(self):
        # 100 instructions are 7.8 us, far inside the 1.04 ms idle frame.
        self.assertAlmostEqual(line.line_model([100]), 2 * BYTE)
        # The idle frame starts when the transmitter is enabled.
        self.assertAlmostEqual(line.line_model([100], enabled=50), 50 * INSTRUCTION + 2 * BYTE)

    def test_computing_longer_than_a_byte_delays_the_next(self):
        # One byte, then a pause far longer than its frame, then another.
        pause = 100_000
        expected = pause * INSTRUCTION + BYTE
        self.assertAlmostEqual(line.line_model([0, pause]), expected)

    def test_data_register_takes_a_byte_while_the_last_one_shifts(self):
        # The first byte waits in the data register behind the idle frame,
        # so the core hands the second only when that ends, one frame in.
        # The second then waits in the register while the first shifts, and
        # the core goes on at once: a frame and a half of work before the
        # third byte hides behind the line, which ends after the idle frame
        # and three bytes. Without that register the core would start the
        # work one frame later and finish half a frame late.
        frame_and_a_half = int(1.5 * BYTE / INSTRUCTION)
        self.assertAlmostEqual(line.line_model([0, 1, 1 + frame_and_a_half]), 4 * BYTE,
                               places=6)

    def test_first_byte_waits_for_the_work_before_it(self):
        # 16,000 instructions take 1.25 ms: the idle frame is over by then.
        self.assertAlmostEqual(line.line_model([16_000]), 16_000 * INSTRUCTION + BYTE)


if __name__ == "__main__":
    unittest.main()
