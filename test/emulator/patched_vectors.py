"""Writes a copy of a firmware image with one word of its vector table
changed, and its linker map beside it: the initial stack pointer
(--stack-pointer ADDRESS) or the reset vector (--reset SYMBOL, a function of
the image). Builds the test images whose core starts where it should not.

    patched_vectors.py IMAGE OUTPUT --stack-pointer 0x30000000
"""

import argparse
import os
import shutil
import sys

from firmware_tools import output
from firmware_tools.elf.image import Image

WORD = 4


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("output")
    change = parser.add_mutually_exclusive_group(required=True)
    change.add_argument("--stack-pointer", type=lambda text: int(text, 0))
    change.add_argument("--reset")
    args = parser.parse_args()

    image = Image(args.image)
    vectors = image.section(".isr_vector")
    if args.stack_pointer is not None:
        slot, value = 0, args.stack_pointer
    else:
        # A Thumb function's address with its low bit set, as the core wants it.
        slot, value = 1, image.address(args.reset) | 1
    with open(args.image, "rb") as f:
        data = bytearray(f.read())
    at = vectors.offset + slot * WORD
    data[at:at + WORD] = value.to_bytes(WORD, "little")
    output.write(args.output, bytes(data))
    shutil.copyfile(os.path.splitext(args.image)[0] + ".map",
                    os.path.splitext(args.output)[0] + ".map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
