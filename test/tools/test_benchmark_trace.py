"""Counting QEMU's execution log: instructions per address, when given
addresses first ran, the stores to a watched register, and the stop, however
the log is cut into pieces on its way through the pipe."""

import unittest

from firmware_tools.benchmark.tracing.trace import TraceCounter, feed_lines

LOG = b"""\
Trace 0: 0x7f5260000100 [00800408/08000100/00000110/ff000201] main
Trace 0: 0x7f52600002c0 [00800408/08000102/00000110/ff000201] main
Trace 0: 0x7f5260000400 [00800408/08000200/00000110/ff000201] _ZN4mmio5writeEmm
memory_region_ops_write cpu 0 mr 0x5610daa03670 addr 0x40004404 value 0x7a size 4 name 'usart'
Trace 0: 0x7f52600005c0 [00800408/08000202/00000110/ff000201] _ZN4mmio5writeEmm
Trace 0: 0x7f5260000100 [00800408/08000100/00000110/ff000201] main
memory_region_ops_write cpu 0 mr 0x5610db7460e0 addr 0x40023800 value 0x1 size 4 name 'RCC'
Trace 0: 0x7f5260000400 [00800408/08000200/00000110/ff000201] _ZN4mmio5writeEmm
memory_region_ops_write cpu 0 mr 0x5610daa03670 addr 0x40004404 value 0x7b size 4 name 'usart'
Trace 0: 0x7f5260000740 [00800408/08000300/00000110/ff000201] main
Trace 0: 0x7f5260000780 [00800408/08000302/00000110/ff000201] main
Trace 0: 0x7f5260000400 [00800408/08000200/00000110/ff000201] _ZN4mmio5writeEmm
"""


def counter():
    return TraceCounter(milestones=[0x08000200, 0x08000202, 0x08000999],
                        stop_at=[0x08000300, 0x08000302], watch=0x40004404)


class Counting(unittest.TestCase):
    def check(self, c):
        # Six instructions run before the first one of the idle loop.
        self.assertEqual(c.total, 6)
        self.assertEqual(c.counts(), {0x08000100: 2, 0x08000102: 1, 0x08000200: 2,
                                      0x08000202: 1})
        self.assertEqual(c.first, {0x08000200: 2, 0x08000202: 3, 0x08000300: 6})
        # Each store counts itself: the first byte leaves with the 3rd instruction.
        self.assertEqual(c.writes, [3, 6])
        self.assertEqual(c.stopped_at, 0x08000300)
        self.assertTrue(c.done)

    def test_whole_log(self):
        c = counter()
        c.feed(LOG)
        self.check(c)
        c.feed(LOG)  # nothing after the stop counts
        self.check(c)

    def test_log_cut_anywhere(self):
        for size in (1, 7, 40, 83, 200, len(LOG)):
            with self.subTest(size=size):
                c = counter()
                feed_lines(c, (LOG[i:i + size] for i in range(0, len(LOG), size)))
                self.check(c)

    def test_sequence_in_order_when_asked(self):
        c = TraceCounter(stop_at=[0x08000302], keep_sequence=True)
        c.feed(LOG)
        self.assertEqual(c.sequence, [0x08000100, 0x08000102, 0x08000200, 0x08000202,
                                      0x08000100, 0x08000200, 0x08000300])
        self.assertIsNone(TraceCounter().sequence)

    def test_sequence_from_the_first_run_of_an_address(self):
        # 0x08000200 first runs third; what ran before the instruction
        # before it is left out, its later run kept. The mark may lie in any
        # piece of the log, and the instruction before it in the one before.
        for size in (1, 40, 200, len(LOG)):
            with self.subTest(size=size):
                c = TraceCounter(stop_at=[0x08000302], keep_from=[0x08000200, 0x08000999])
                feed_lines(c, (LOG[i:i + size] for i in range(0, len(LOG), size)))
                self.assertEqual(c.sequence, [0x08000102, 0x08000200, 0x08000202,
                                              0x08000100, 0x08000200, 0x08000300])


class Window(unittest.TestCase):
    # The window opens at the first run of 0x08000200 or 0x08000202 and
    # closes at the first run of 0x08000100 after that: the 3rd to 4th
    # instructions (0x08000200, 0x08000202), not the 0x08000100 before or
    # after them, nor the later 0x08000200.
    def check(self, c):
        self.assertEqual(c.window_counts(), {0x08000200: 1, 0x08000202: 1})
        self.assertEqual(c.total, 6)

    def counter(self):
        return TraceCounter(stop_at=[0x08000300], watch=0x40004404,
                            window=([0x08000202, 0x08000200], [0x08000100]))

    def test_whole_log_and_cut_anywhere(self):
        c = self.counter()
        c.feed(LOG)
        self.check(c)
        for size in (1, 7, 40, 83, 200):
            with self.subTest(size=size):
                c = self.counter()
                feed_lines(c, (LOG[i:i + size] for i in range(0, len(LOG), size)))
                self.check(c)

    def test_a_window_never_closed_runs_to_the_stop(self):
        c = TraceCounter(stop_at=[0x08000300], window=([0x08000200], [0x08000999]))
        c.feed(LOG)
        self.assertEqual(c.window_counts(), {0x08000200: 2, 0x08000202: 1, 0x08000100: 1})
        self.assertEqual(TraceCounter().window_counts(), {})


if __name__ == "__main__":
    unittest.main()
