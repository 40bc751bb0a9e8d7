"""The program's facts as the tools hold them (firmware_tools/program.py),
each against what the built images say: the precisions and the names of
their images against the build's manifest and each image's debug
information, the globals against what main.cpp's compilation unit defines,
the report's formats against the bytes of the images' constants, the baud
rate against USART2 after the bring-up, the int8 scales against what the
int8 image computes from levels written into it, and the memory map against
the images' symbols and sections."""

import os
import struct
import unittest

from firmware_tools import program
from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()
SHIPPED = {precision: NetworkImage(MANIFEST.elf(program.SHIPPED, precision))
           for precision in MANIFEST.precisions(program.SHIPPED)}
MAIN_SOURCE = "src/app/main.cpp"
# What main.cpp defines besides the pass's values: the idle loop's count of
# wake-ups.
NOT_OF_THE_PASS = {"idle_wakeups"}


def f32(x):
    """x rounded to a float, as the int8 build's arithmetic holds it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def level(x):
    """A float to its int8 level, halves away from zero (lroundf)."""
    whole = int(abs(x) + 0.5)
    return whole if x >= 0 else -whole


def values_after_the_pass(image, stop=None, written=None):
    """(output, {global: numbers}) of a boot of image run to its idle loop;
    written: {global: numbers}, each stored as its type holds it when the
    core first reaches the address stop."""
    with Board(image, gdb=True) as board:
        if stop is not None:
            board.run_to(stop)
            for name, numbers in written.items():
                _, kind, size = image.variable(name)
                code = {("float", 4): "f", ("float", 8): "d", ("signed", 1): "b",
                        ("signed", 4): "i"}[kind, size]
                board.write_symbol(name, struct.pack(f"<{len(numbers)}{code}", *numbers))
        board.run_to(image.idle_loop()[0])
        return board.output(), image.read_globals(board)


def start_of(image, plain_name):
    """The address of the function of that name (without its parameters)."""
    [function] = [f for f in image.functions.functions
                  if image.demangled.get(f.name, f.name).split("(")[0] == plain_name]
    return function.start


class Precisions(unittest.TestCase):
    def test_the_build_makes_the_shipped_program_in_each_precision(self):
        # The manifest lists what CMake's list of precisions made, in its order.
        self.assertEqual(MANIFEST.precisions(program.SHIPPED), list(program.PRECISIONS))
        self.assertEqual(program.REFERENCE, MANIFEST.image(program.SHIPPED).precision)

    def test_each_precisions_globals_have_its_types(self):
        for precision, image in SHIPPED.items():
            with self.subTest(precision=precision):
                self.assertEqual(image.variable("z2_eg1")[1:],
                                 program.ELEMENT_TYPES[precision]["z2_eg1"])
                self.assertEqual({name: image.variable(name)[1:] for name in program.GLOBALS},
                                 program.ELEMENT_TYPES[precision])
                self.assertEqual(image.precision, precision)

    def test_every_image_is_named_as_the_build_names_it(self):
        debug_images = 0
        for entry in MANIFEST.entries:
            with self.subTest(target=entry.target):
                name = program.image_name(entry.program, entry.precision, entry.c_library)
                self.assertEqual(entry.target, name)
                self.assertEqual(os.path.basename(entry.elf), name + ".elf")
                if entry.debug is not None:
                    debug_images += 1
                    self.assertEqual(os.path.basename(entry.debug), name + ".elf")
        self.assertEqual(debug_images, len(program.PRECISIONS))


class Globals(unittest.TestCase):
    def test_the_globals_are_what_main_defines(self):
        for precision, image in SHIPPED.items():
            with self.subTest(precision=precision):
                self.assertEqual(set(image.defined_in(MAIN_SOURCE)) - NOT_OF_THE_PASS,
                                 set(program.GLOBALS))


class Report(unittest.TestCase):
    def test_each_format_is_a_string_of_the_image(self):
        for precision, image in SHIPPED.items():
            code = image.section(".text")
            constants = image.initial_bytes(code.address, code.size)
            for text in program.REPORT_FORMATS:
                with self.subTest(precision=precision, text=text):
                    self.assertIn(text.encode() + b"\0", constants)

    def test_the_report_of_two_numbers_is_the_images_line(self):
        # The report's text around what the image printed: its numbers.
        output, _ = values_after_the_pass(SHIPPED[program.DOUBLE])
        numbers = output.replace(b"\n", b" ").replace(b"\r", b" ").split()[2::3]
        self.assertEqual(program.report([n.decode() for n in numbers]), output)


class Line(unittest.TestCase):
    def test_the_divisor_is_what_the_bring_up_leaves_in_usart2(self):
        image = SHIPPED[program.DOUBLE]
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0])
            brr = board.word(program.USART2_BRR)
        self.assertEqual(brr, program.BAUD_DIVISOR)
        self.assertEqual(program.BAUD, program.CLOCK_HZ / brr)


class Int8Scales(unittest.TestCase):
    """Levels written into the int8 image before the step that scales them,
    and what it computes of them."""

    def test_an_input_is_its_fraction_of_the_largest_times_the_levels(self):
        # The resized network: five inputs to write.
        image = NetworkImage(MANIFEST.elf("resized_network", program.INT8))
        shape = image.shape
        # The first example's features the data set's largest value and
        # fractions of it, one twice as large the other way (beyond the
        # levels); every other value smaller.
        fractions = [1.0, 0.9, -2.0, 0.25, -0.5]
        self.assertEqual(shape.features, len(fractions))
        raw_x = [1.0] * (shape.features * shape.examples)
        for f, fraction in enumerate(fractions):
            raw_x[f * shape.examples] = 10.0 * fraction
        _, values = values_after_the_pass(image, image.address("main"), {"raw_x": raw_x})
        levels, most = f32(program.INT8_ACTIVATION.levels), program.INT8_MAX_LEVEL
        self.assertEqual(values["train_x_eg1"],
                         [max(-most, min(most, level(f32(f32(x / 10.0) * levels))))
                          + program.INT8_ACTIVATION.offset for x in raw_x[::shape.examples]])

    def test_a_weight_level_is_the_double_builds_weight_in_its_steps(self):
        _, int8 = values_after_the_pass(SHIPPED[program.INT8])
        _, double = values_after_the_pass(SHIPPED[program.DOUBLE])
        for name in program.WEIGHTS:
            with self.subTest(name=name):
                self.assertEqual([program.INT8_SCALES[name].real(q) for q in int8[name]],
                                 double[name])

    def test_a_sum_prints_as_its_levels_over_the_sums_levels(self):
        image = SHIPPED[program.INT8]
        hidden = image.shape.hidden
        output_node = start_of(image, "multiple_inputs_single_output_nn")
        # One activation and one weight, at their own scales' unit and
        # below it: the sum of their product.
        for activation, weight in ((program.INT8_MAX_LEVEL, int(program.INT8_WEIGHT.levels)),
                                   (50, 7)):
            with self.subTest(activation=activation, weight=weight):
                output, values = values_after_the_pass(image, output_node, {
                    "a1_eg1": [activation] + [0] * (hidden - 1),
                    "syn1": [weight] + [0] * (hidden - 1)})
                z2 = activation * weight
                self.assertEqual(values["z2_eg1"], [z2])
                scale = program.INT8_SUM
                printed = "%f" % f32(f32(z2 - scale.offset) / f32(scale.levels))
                self.assertTrue(output.startswith(f"z2_eg1 :  {printed} ".encode()), output)
        self.assertEqual(program.INT8_SUM.levels,
                         program.INT8_ACTIVATION.levels * program.INT8_WEIGHT.levels)


class Memory(unittest.TestCase):
    def test_the_linker_scripts_memory_is_the_images(self):
        chip = program.memory_map()
        for precision, image in SHIPPED.items():
            with self.subTest(precision=precision):
                self.assertEqual(image.address("__stack_limit"), chip.ram.origin)
                self.assertEqual(image.address("__ram_end"), chip.ram.end)
                self.assertEqual(image.address("__stack") - image.address("__stack_limit"),
                                 chip.stack_reserve)
                self.assertEqual(image.address("__heap_end") - image.address("__heap_start"),
                                 chip.heap_reserve)
                self.assertEqual(image.section(".isr_vector").address, chip.flash.origin)
                for section in image.sections:
                    if not section.allocated or not section.size:
                        continue
                    region = chip.flash if section.has_contents and \
                        section.address < chip.ram.origin else chip.ram
                    self.assertTrue(region.origin <= section.address and
                                    section.end <= region.end, section.name)
                    load = image.load_address(section)
                    if section.has_contents:
                        self.assertTrue(chip.flash.origin <= load and
                                        load + section.size <= chip.flash.end, section.name)


if __name__ == "__main__":
    unittest.main()
