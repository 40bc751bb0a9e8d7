"""The deployed network's requantisation and set-up on the core, where
std::int32_t is long and the 64-bit products, shifts and the C library's
frexp, round and exp are the target's own: a probe image holds them to
hand-worked results and to a plain reference of its own. And the shipped
int8 image's pass, traced: integers only from its last input level to its
output level."""

import math
import os
import re
import struct
import unittest

from firmware_tools.benchmark.tracing.trace import TraceCounter, traced_run
from firmware_tools.board import Board
from firmware_tools.elf.map import object_index
from firmware_tools.manifest import Manifest
from firmware_tools.model.agreement import identical
from firmware_tools.model.ieee import float_exponential
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()
# The C library's copies and fills, as the ABI and the library name them.
MEMORY_ROUTINE = re.compile(r"(__aeabi_)?mem(cpy|move|set|clr)[48]?")

# The probe's cases: 19 worked by hand, 4000 random, 6 multipliers and 4
# table entries, and the random ones again through requantize_sigmoid, in
# 250 batches of 16, 15, 14 and 13 in turn; and through the split form and
# the clamp kind, from the first node in four batches, then from the second
# in four.
CASES = 19 + 4000 + 6 + 4 + sum(16 - b % 4 for b in range(250))
CASES += 2 * sum(16 - b % 4 - b // 4 % 2 for b in range(250))
# And the input levels: 30 features worked at 8 widths, 4 zero points and
# 2 strides, and 500 random ones.
CASES += 30 * 8 * 4 * 2 + 500


class RequantizeOnTheCore(unittest.TestCase):
    def test_requantize_and_its_set_up_agree_with_the_hand_and_the_reference(self):
        image = NetworkImage(MANIFEST.elf("requantize_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            cases, hand, random, setup, first_sum, first_multiplier, first_shift = (
                board.evaluate(name) for name in (
                    "probe_cases", "probe_hand_mismatches", "probe_random_mismatches",
                    "probe_setup_mismatches", "probe_first_sum", "probe_first_multiplier",
                    "probe_first_shift"))
            through_table = board.evaluate("probe_table_mismatches")
            split = board.evaluate("probe_split_mismatches")
            clamped = board.evaluate("probe_clamped_mismatches")
            inputs = board.evaluate("probe_input_mismatches")
        self.assertEqual(cases, CASES, "the probe stopped short")
        self.assertEqual(hand, 0, "a hand-worked case")
        self.assertEqual(random, 0, f"first at sum {first_sum}, multiplier "
                         f"{first_multiplier}, shift {first_shift}")
        self.assertEqual(setup, 0, "a multiplier or a table entry")
        self.assertEqual(through_table, 0, "requantize_sigmoid through an identity table")
        self.assertEqual(split, 0, "requantize_sigmoid's split form through an identity table")
        self.assertEqual(clamped, 0, "dense_clamped's requantisation and clamp")
        self.assertEqual(inputs, 0, "quantize_features against the probe's own rounding")



class ExponentialOnTheCore(unittest.TestCase):
    """The project's e^x as the core computes it, flush-to-zero and all,
    against model/ieee.py's float_exponential, bit for bit."""

    def test_every_probed_input_as_the_model_gives_it(self):
        image = NetworkImage(MANIFEST.elf("exponential_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            xs, es = (struct.unpack(f"<{len(raw) // 4}f", raw)
                      for raw in (board.read_symbol("probe_x"), board.read_symbol("probe_e")))
        self.assertEqual(len(xs), 4016)
        kinds = {"subnormal or zero": 0, "infinite": 0}
        wrong = []
        for x, e in zip(xs, es):
            expected = float_exponential(x)
            if not identical(e, expected):
                wrong.append(f"{x!r}: {e!r}, the model {expected!r}")
            if e == 0.0:
                kinds["subnormal or zero"] += 1
            elif math.isinf(e):
                kinds["infinite"] += 1
        self.assertEqual(wrong, [], f"{len(wrong)} differ")
        # The probe reaches both ends, where the far path runs.
        self.assertTrue(all(kinds.values()), kinds)


class IntegersOnlyOnTheCore(unittest.TestCase):
    """From the last return of quantize_input (the last input level stored)
    to the last instruction of table_sigmoid (the output level stored), the
    shipped int8 image runs no floating-point instruction and nothing of
    the toolchain's libraries (their float routines among them) but the C
    library's copies and fills, integer work that the compiler calls for a
    loop of copies once the layer is long enough (the biases into 30 hidden
    sums), whatever size main.cpp gives the network."""

    def test_no_float_from_the_last_input_level_to_the_output_level(self):
        image = NetworkImage(MANIFEST.elf("shipped", "int8"))
        counter = TraceCounter(stop_at=[image.idle_loop()[0]], keep_sequence=True)
        traced_run(image, counter)
        functions, objects = image.functions, object_index(image)
        owner = [functions.holding(pc) for pc in counter.sequence]
        names = [f.name if f is not None else None for f in owner]
        inputs = max(i for i, n in enumerate(names) if "quantize_input" in (n or ""))
        output = max(i for i, n in enumerate(names) if "table_sigmoid" in (n or ""))
        window = range(inputs + 1, output + 1)
        mnemonics = {i.address: i.mnemonic for i in image.disassembly}
        ran = {names[i] for i in window}
        # The window holds the pass itself: both layers and the requantisation.
        self.assertTrue(any("requantize" in (n or "") for n in ran), ran)
        self.assertTrue(any("multiple_inputs_multiple_outputs_nn" in (n or "") for n in ran), ran)
        floats = sorted({(names[i], mnemonics[counter.sequence[i]]) for i in window
                         if mnemonics[counter.sequence[i]].startswith("v")})
        self.assertEqual(floats, [], "floating-point instructions in the integer pass")
        libraries = sorted({names[i] for i in window
                            if os.path.isabs(objects.at(owner[i].start) or "/")
                            and not MEMORY_ROUTINE.fullmatch(names[i] or "")})
        self.assertEqual(libraries, [], "the toolchain's libraries in the integer pass")


class NothingWorkedOutAtBoot(unittest.TestCase):
    """The shipped int8 image's scheme comes with the image: it links no
    code of the toolchain's libraries (software double, libm's exp and
    roundf, frexp) that the float image does not link for its own pass and
    printf."""

    def test_the_int8_image_links_no_library_code_the_float_image_does_not(self):
        def library_functions(image):
            objects = object_index(image)
            return {name for f in image.functions.functions
                    if os.path.isabs(objects.at(f.start) or "/") for name in f.names}

        int8 = library_functions(NetworkImage(MANIFEST.elf("shipped", "int8")))
        float_ = library_functions(NetworkImage(MANIFEST.elf("shipped", "float")))
        self.assertIn("vfprintf", int8)
        self.assertEqual(sorted(int8 - float_), [])


if __name__ == "__main__":
    unittest.main()
