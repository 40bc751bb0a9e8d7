"""The standard streams on the target: every byte reaches USART2 untouched."""

import os
import unittest

from emulator import Board, idle_loop

PROBE = os.environ["CONSOLE_PROBE"]


class StandardStreams(unittest.TestCase):
    def test_every_stream_reaches_usart2_byte_for_byte(self):
        expected = (
            b"out\n\r"            # printf: LF then CR, no translation
            b"err 2\n\r"          # fprintf to stderr
            b"c"                  # fputc to stderr
            b"p"                  # putchar
            b"\xb0\xff"           # bytes above 0x7F are data
            b"|99 112 0 -1 0 0|\n\r"  # fputc and putchar return the character,
                                  # fputs succeeds, stdin is at its end, no
                                  # stream is marked in error
        )
        with Board(PROBE, gdb=True, halted=True) as board:
            board.read_state(stop_at=[idle_loop(PROBE)[0]])
            self.assertEqual(board.output(), expected)


if __name__ == "__main__":
    unittest.main()
