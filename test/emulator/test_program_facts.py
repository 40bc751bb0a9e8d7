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

from firmware_tools import program, resize
from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.model import pass_of
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()
SHIPPED = {precision: NetworkImage(MANIFEST.elf(program.SHIPPED, precision))
           for precision in MANIFEST.precisions(program.SHIPPED)}
MAIN_SOURCE = "src/app/main.cpp"
# What main.cpp defines besides the pass's values: the idle loop's count of
# wake-ups.
NOT_OF_THE_PASS = {"idle_wakeups"}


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
                own = set(program.INT8_OWN_GLOBALS) if precision == program.INT8 else set()
                self.assertEqual(set(image.defined_in(MAIN_SOURCE)) - NOT_OF_THE_PASS,
                                 set(program.GLOBALS) | own)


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
    """The int8 image's scheme, generated before the build and held in
    flash, against the model's scheme of the image's own drawn weights and
    data set, every member found by its name."""

    def test_the_record_is_the_models_scheme_of_the_images_data(self):
        for key in (program.SHIPPED, "resized_network", "data_set_zeros"):
            image = NetworkImage(MANIFEST.elf(key, program.INT8))
            with self.subTest(program=key), Board(image, gdb=True) as board:
                board.run_to(image.idle_loop()[0])
                raw = board.read_symbol(program.INT8_RECORD)
                printed_by_gdb = image.read_int8_scheme(board)
            scheme = pass_of(image, program.INT8)["scheme"]
            # In flash, as the image holds it before it runs.
            self.assertTrue(image.is_constant(program.INT8_RECORD))
            self.assertEqual(raw, image.initial_value(program.INT8_RECORD))
            # The tools' members, by DWARF offsets and by gdb's print.
            self.assertEqual(image.int8_scheme(raw), scheme.record())
            self.assertEqual(printed_by_gdb, scheme.record())

            def member(path):
                return image.field(program.INT8_RECORD, path).values(raw)

            # The rest: z2's printing scale, the multipliers and shifts, the
            # two tables. (The folded biases are the sums' starts, which the
            # pass's tests hold to the model.)
            self.assertEqual(member("output_sum_scale"), [scheme.output_sum_scale])
            for layer, of in (("hidden", scheme.hidden), ("output", scheme.output)):
                pairs = zip(member(f"{layer}_requantization.multiplier"),
                            member(f"{layer}_requantization.shift"), strict=True)
                self.assertEqual(list(pairs), list(of.multipliers))
                table = member(f"{layer}_table")
                self.assertEqual(table, list(of.table))
                # sigmoid(0) is one half: level 0 at index 0.
                self.assertEqual(table[128], 0)

    def test_resize_networks_ram_estimate_counts_the_int8_globals(self):
        chip = program.memory_map()
        for key in (program.SHIPPED, "resized_network"):
            image = NetworkImage(MANIFEST.elf(key, program.INT8))
            shape = image.shape
            with self.subTest(program=key):
                # The scheme takes no RAM: what of it the image keeps (the
                # compiler may fold a bias into code) is const, in flash.
                self.assertEqual([name for name in program.INT8_SCHEME_GLOBALS
                                  if name in image.symbols and not image.is_constant(name)], [])
                linked = sum(image.symbol(name).size
                             for name in program.GLOBALS + tuple(program.INT8_RAM_GLOBALS))
                needed = resize.ram_needed(shape.features, shape.hidden, shape.examples)
                self.assertEqual(needed[program.INT8] - chip.stack_reserve - chip.heap_reserve,
                                 linked)


class RecordByName(unittest.TestCase):
    """The int8 record's readers on a probe whose copy of deployed_kernels.h
    swaps hidden_table_scale and output_table_scale: each finds every
    member where that copy puts it."""

    def test_every_reader_finds_each_member_where_the_header_puts_it(self):
        probe = NetworkImage(MANIFEST.elf("swapped_record_probe"))
        record = program.INT8_RECORD
        swapped = ("hidden_table_scale", "output_table_scale")

        def places(image):
            return [image.field(record, path).offset for path in swapped]

        # The shipped header puts hidden_table_scale first, the probe's copy second.
        self.assertLess(*places(SHIPPED[program.INT8]))
        self.assertGreater(*places(probe))
        expected = program.Int8Scheme(
            input_scale=0.5, input_zero_point=-3, hidden_weight_scales=(0.25, 0.125),
            output_weight_scale=2.0, hidden_table_scale=8.0, output_table_scale=4.0)
        # The tools, by the debug information's offsets.
        self.assertEqual(probe.int8_scheme(), expected)
        raw = probe.initial_value(record)

        def member(path):
            return probe.field(record, path).values(raw)

        self.assertEqual([member(p) for p in ("output_sum_scale",
                                              "hidden_requantization.multiplier",
                                              "hidden_requantization.shift",
                                              "output_requantization.shift")],
                         [[16.0], [1 << 30, 3 << 29], [-1, -2], [-3]])
        self.assertEqual(member("hidden_table")[:4] + member("output_table")[:4],
                         [1, 2, 3, 0, -1, -2, -3, 0])
        # gdb, printing each member by its name; and its sizeof, the symbol's.
        with Board(probe, gdb=True) as board:
            board.run_to(probe.idle_loop()[0])
            self.assertEqual(probe.read_int8_scheme(board), expected)
            self.assertEqual(board.evaluate(f"sizeof {record}"), probe.symbol(record).size)
        # The tools' count of the record's bytes is the compiler's, whatever the
        # order of its members.
        for image in (probe, SHIPPED[program.INT8]):
            self.assertEqual(program.int8_record_bytes(image.field(record, "hidden_weight_scales")
                                                       .count), image.symbol(record).size)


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
