"""The standard streams on the target: every byte reaches USART2 untouched."""

import unittest

from firmware_tools.board import Board
from firmware_tools.elf.image import Image
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
PROBE = MANIFEST.elf("console_probe")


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
        image = Image(PROBE)
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0])
            self.assertEqual(board.output(), expected)

    def test_each_standard_stream_is_its_own_record_with_its_handle(self):
        # Read once the C library's start-up has copied the records to RAM.
        image = Image(PROBE)
        with Board(image, gdb=True) as board:
            board.run_to(image.address("main"))
            streams = {n: [board.evaluate(n), board.evaluate(f"&__{n}"),
                           board.evaluate(f"__{n}.handle")]
                       for n in ("stdin", "stdout", "stderr")}
        for handle, name in enumerate(("stdin", "stdout", "stderr")):
            pointer, record, record_handle = streams[name]
            self.assertEqual(pointer, record, f"{name} does not point at __{name}")
            self.assertEqual(record_handle, handle, f"__{name}'s handle")


if __name__ == "__main__":
    unittest.main()
