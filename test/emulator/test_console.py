"""The standard streams on the target: every byte reaches USART2 untouched."""

import os
import unittest

from elf import Elf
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
            b"|99 112 0 -1 1 0 0 0|\n\r"  # fputc and putchar return the character,
                                  # fputs succeeds, stdin is at its end and
                                  # not in error, nor is any other stream
        )
        with Board(PROBE, gdb=True, halted=True) as board:
            board.read_state(stop_at=[idle_loop(PROBE)[0]])
            self.assertEqual(board.output(), expected)

    def test_each_standard_stream_is_its_own_record_with_its_handle(self):
        # Read once the C library's start-up has copied the records to RAM.
        main = Elf(PROBE).symbol("main").address
        with Board(PROBE, gdb=True, halted=True) as board:
            streams = board.gdb_python(stop_at=[main], code=
                "names = ['stdin', 'stdout', 'stderr']\n"
                "report({n: [int(gdb.parse_and_eval(n)),\n"
                "            int(gdb.parse_and_eval('&__' + n)),\n"
                "            int(gdb.parse_and_eval('__' + n + '.handle'))] for n in names})")
        for handle, name in enumerate(("stdin", "stdout", "stderr")):
            pointer, record, record_handle = streams[name]
            self.assertEqual(pointer, record, f"{name} does not point at __{name}")
            self.assertEqual(record_handle, handle, f"__{name}'s handle")


if __name__ == "__main__":
    unittest.main()
