"""How large a hidden layer fits: the formula at the edge in each precision,
and the fit drawn through two linked networks and settled by the linker.
Expected figures are counted by hand from src/app/main.cpp's globals and
precision.h's types."""

import dataclasses
import io
import json
import os
import tempfile
import types
import unittest
import unittest.mock

from bench_rows import BUDGET, DOUBLE, FLOAT, INT8, double_row, fit_row, row
from firmware_tools import program
from firmware_tools.benchmark import derived, results
from firmware_tools.benchmark.fit import ram as fit


# Where a network's RAM ends as the linker lays it out: the 1 KiB stack at
# the bottom, then the globals (fixed bytes and per_node bytes a hidden node)
# padded to 8, then the 512 B heap.
RAM_START, RAM_END = 0x20000000, 0x20020000


# With byte_arrays, that many arrays of a byte a node (int8's levels), each
# padded to the 4-byte words after it.
def heap_end(fixed, per_node, hidden, byte_arrays=0):
    padding = byte_arrays * (-hidden % 4)
    return RAM_START + 1024 + -(-(fixed + per_node * hidden + padding) // 8) * 8 + 512


def largest_that_links(end):
    """The largest hidden layer whose RAM, end(hidden), ends within RAM."""
    low, high = 0, (RAM_END - RAM_START)
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if end(middle) <= RAM_END else (low, middle - 1)
    return low


class ModelLinker:
    """The fit's link() against the layout above: {(precision, features):
    (fixed, per_node[, byte_arrays])}; a network links when its heap ends
    within RAM."""

    def __init__(self, layouts):
        self.layouts, self.calls = layouts, []

    def __call__(self, wanted):
        self.calls.append(sorted(wanted))
        result = {}
        for precision, features, hidden, examples in wanted:
            end = heap_end(*self.layouts[precision, features], hidden)
            result[precision, features, hidden, examples] = None if end > RAM_END else \
                results.LinkedImage(
                    image=f"fit_{features}_{hidden}_x{examples}", ram_end_used=end,
                    ram_end=RAM_END, ram_for_globals=BUDGET,
                    static_ram=end - RAM_START - 1024 - 512, flash=10_000,
                    weight_bytes=features * hidden + hidden, element_bytes=INT8)
        return result


class Fit(unittest.TestCase):
    # A 1-H-1 network on one example holds 8 + 4 H doubles: 64 B, and 32 B
    # more for each hidden node.
    def test_largest_hidden_layer_at_the_edge(self):
        cases = [(64 + 5 * 32, 0, 5), (64 + 5 * 32 - 1, 0, 4), (64 + 5 * 32 + 16, 16, 5),
                 (64 + 5 * 32 + 16, 17, 4), (63, 0, 0), (0, 0, 0)]
        for ram, fixed, expected in cases:
            with self.subTest(ram=ram, fixed=fixed):
                self.assertEqual(derived.largest_hidden(1, 1, ram, fixed), expected)

    def test_fit_of_the_shipped_input_width(self):
        # 2-H-1 on 3 examples: 23 doubles besides the hidden layer, 5 per
        # node; 128 KiB less the 1 KiB stack and 512 B heap, less 48 B of
        # other data: (129536 - 48 - 184) // 40.
        self.assertEqual(derived.largest_hidden(2, 3, 131072 - 1024 - 512, 48), 3232)

    def test_the_sweeps_largest_fixed_part(self):
        rows = [double_row("a", 2, 3, 3, 0), double_row("b", 2, 6, 3, 0),
                double_row("c", 4, 8, 10, 0)]
        rows[1] = dataclasses.replace(rows[1], static_ram=rows[1].network_bytes + 56)  # 8 B more
        self.assertEqual(derived.fixed_ram(rows), 56)

    def test_a_row_whose_globals_break_the_layout_is_named(self):
        rows = [double_row("good", 2, 3, 3, 0), double_row("odd", 4, 8, 3, 0, network_bytes=8)]
        self.assertEqual(derived.layout_mismatches(rows), ["odd"])

    def test_largest_hidden_layer_in_each_precision(self):
        # 64-H-1 on 3 examples, 48 B of other static RAM.
        # double: 64 * 3 * 2 + 3 * 2 + 64 + 1 + 2 = 457 values (3,656 B) besides
        #   the hidden layer, 536 B a node: (129536 - 48 - 3656) // 536 = 234.
        # float: 1,828 B besides, 268 a node: (129536 - 48 - 1828) // 268 = 476.
        # int8: the data set and train_y_eg1, yhat_eg1 in float, (384 + 6 + 2)
        #   * 4 = 1,568 B, train_x_eg1 64 B, z2_eg1 4 B: 1,636 B besides, 70 a
        #   node: (129536 - 48 - 1636) // 70 = 1826.
        for sizes, expected in [(DOUBLE, 234), (FLOAT, 476), (INT8, 1826)]:
            with self.subTest(expected=expected):
                self.assertEqual(derived.largest_hidden(64, 3, BUDGET, 48, element_bytes=sizes),
                                 expected)
        # Without element sizes every element is a double, as before.
        self.assertEqual(derived.largest_hidden(64, 3, BUDGET, 48), 234)

    def test_int8_at_the_edge_of_a_node(self):
        # 2-H-1 on 3 examples in int8: 6 + 3 + 6 + 3 + 1 + 1 floats (80 B),
        # train_x_eg1 2 B, z2_eg1 4 B: 86 B besides, 8 a node.
        base = 86
        for ram, expected in [(base + 8 * 5, 5), (base + 8 * 5 - 1, 4), (base - 1, 0)]:
            with self.subTest(ram=ram):
                self.assertEqual(derived.largest_hidden(2, 3, ram, 0, element_bytes=INT8), expected)

    def test_layout_checked_with_each_rows_element_sizes(self):
        rows = [row("int8", 4, 8, 3), row("float", 4, 8, 3),
                row("int8", 8, 8, 3, network_bytes=program.globals_bytes(8, 8, 3, FLOAT))]
        self.assertEqual(derived.layout_mismatches(rows), ["int8-8-8"])


class LinkedFit(unittest.TestCase):
    # 64-H-1 on 3 examples, 48 B of other static RAM. The line through the
    # probes puts a layer's end within RAM up to a size; the fit takes the
    # largest of the probes' class, a multiple of 8 nodes (16 and 48 are).
    # double: 3,656 B besides the hidden layer, 536 B a node; 16 nodes end at
    #   1024 + 3704 + 8576 + 512 = 13,816 B, 48 at 30,968: (30968 - 13816) / 32
    #   = 536, the line starts at 13816 - 16 * 536 = 5,240, and (131072 -
    #   5240) // 536 = 234, of the class 232; 234 nodes end at 130,664, 235
    #   at 131,200.
    # int8: 1,636 B besides, 70 a node; 1684 + 1120 = 2,804 pads to 2,808,
    #   1684 + 3360 = 5,044 to 5,048: 16 nodes end at 4,344, 48 at 6,584;
    #   (6584 - 4344) / 32 = 70, from 3,224: (131072 - 3224) // 70 = 1826,
    #   of the class 1824.
    # int8 at 16 inputs, 22 B a node, 1,625 B besides: 1625 + 352 = 1,977
    #   pads by 7 to 1,984, so the line starts 7 B high, at 1536 + 1632 =
    #   3,168: (131072 - 3168) // 22 = 5813, of the class 5808, where 1625 +
    #   22 * 5814 = 129,533 still fits the 129,536 B between stack and heap.
    LAYOUTS = {("double", 64): (3656 + 48, 536), ("int8", 64): (1636 + 48, 70),
               ("int8", 16): (1625, 22)}

    def test_the_layout_is_the_linker_scripts(self):
        ram = program.memory_map()
        self.assertEqual((ram.ram.origin, ram.ram.origin + ram.ram.length, ram.stack_reserve,
                          ram.heap_reserve), (RAM_START, RAM_END, 1024, 512))

    def test_the_edge_from_two_linked_networks(self):
        cases = [(("double", 64), 536, 232), (("int8", 64), 70, 1824),
                 (("int8", 16), 22, 5808)]
        for key, per_node, hidden in cases:
            with self.subTest(layout=key):
                fixed, _ = self.LAYOUTS[key]
                first, second = ((h, heap_end(fixed, per_node, h)) for h in fit.PROBES)
                self.assertEqual(fit.edge(first, second, RAM_END), (per_node, hidden))
        # Padding between globals 4 B less at the second network: the slope,
        # 2236 / 32 = 69.9, is still 70 B a node.
        self.assertEqual(fit.edge((16, RAM_START + 4344), (48, RAM_START + 6584 - 4), RAM_END),
                         (70, 1824))
        self.assertEqual(heap_end(3704, 536, 16) - RAM_START, 13816)
        self.assertEqual(heap_end(1684, 70, 48) - RAM_START, 6584)
        with self.assertRaises(ValueError):
            fit.edge((16, RAM_START + 5000), (48, RAM_START + 5000), RAM_END)

    def test_the_estimate_is_never_above_what_links(self):
        # As linked, int8 at 16 inputs: 38 B a node, and the ends of RAM of
        # 16, 17, 18, 19 and 20 nodes at 3,168, 3,216, 3,248, 3,288 and
        # 3,320 B, 0, 10, 4, 6 and 0 B above the line through 16 and 48
        # nodes (its levels' byte arrays pad as their size is 1, 2, 3 or
        # 0 modulo 4). With 32 B more of other globals the line starts at
        # 3168 + 32 - 16 * 38 = 2,592 B: (131072 - 2592) // 38 = 3381 on
        # the line, but 3381 nodes end at 2592 + 128478 + 10 = 131,080 B,
        # past RAM; 3380 end at 131,032. The estimate is 3376, of the class.
        above_line = (0, 10, 4, 6)

        def measured(hidden):
            return RAM_START + 2592 + 38 * hidden + above_line[hidden % 4]

        self.assertEqual([measured(h) - RAM_START - 32 for h in range(16, 21)],
                         [3168, 3216, 3248, 3288, 3320])
        self.assertEqual(largest_that_links(measured), 3380)
        self.assertEqual(fit.edge(*((h, measured(h)) for h in fit.PROBES), RAM_END), (38, 3376))
        # Every layout of this kind: never above what links, less than a
        # period below it.
        for per_node in (22, 37, 38, 70, 86, 268, 536):
            for byte_arrays in range(4):
                for fixed in range(0, 64, 3):
                    def end(hidden):
                        return heap_end(fixed, per_node, hidden, byte_arrays)

                    largest = largest_that_links(end)
                    _, estimate = fit.edge(*((h, end(h)) for h in fit.PROBES), RAM_END)
                    with self.subTest(per_node=per_node, byte_arrays=byte_arrays, fixed=fixed):
                        self.assertLessEqual(estimate, largest)
                        self.assertLess(largest - estimate, fit.PERIOD)

    def test_the_next_network_to_link(self):
        cases = [
            # (the largest that links, the one tried, what is tried next)
            (234, 234, None),   # it links and one node more does not: settled
            (235, 234, 235),    # one node more links too
            (233, 234, 233),    # it does not link
            (0, 1, None),       # not even one node
        ]
        for largest, tried, following in cases:
            with self.subTest(largest=largest, tried=tried):
                self.assertEqual(fit.next_to_link(tried, lambda h: h <= largest), following)

    def test_each_edge_is_linked_and_one_node_more_refused(self):
        linker = ModelLinker(self.LAYOUTS)
        fits = {(f.precision, f.features): f
                for f in fit.find(["double", "int8"], 3, linker, widths=(64,),
                                  progress=io.StringIO())
                if (f.precision, f.features) in self.LAYOUTS}
        self.assertEqual(sorted(fits), [("double", 64), ("int8", 64)])
        for key, hidden in ((("double", 64), (234, 232)), (("int8", 64), (1826, 1824))):
            with self.subTest(layout=key):
                f = fits[key]
                self.assertEqual((f.largest_hidden, f.formula_hidden), hidden)
                self.assertEqual((f.links_at, f.links_above), (True, False))
                self.assertEqual(f.macs, 65 * hidden[0])
                self.assertEqual(f.bytes_per_hidden_node, self.LAYOUTS[key][1])
        # The probes of both, then each estimate and the period above it:
        # two builds.
        self.assertEqual(linker.calls, [
            [("double", 64, 16, 3), ("double", 64, 48, 3), ("int8", 64, 16, 3),
             ("int8", 64, 48, 3)],
            [("double", 64, h, 3) for h in range(232, 241)]
            + [("int8", 64, h, 3) for h in range(1824, 1833)]])

    def test_an_estimate_below_the_edge_is_settled_in_one_build(self):
        linker = ModelLinker(self.LAYOUTS)
        [f] = fit.find(["int8"], 3, linker, widths=(16,), progress=io.StringIO())
        self.assertEqual((f.formula_hidden, f.largest_hidden), (5808, 5814))
        self.assertEqual((f.links_at, f.links_above), (True, False))
        self.assertEqual(linker.calls[1:], [[("int8", 16, h, 3) for h in range(5808, 5817)]])

    def test_a_padded_edge_is_found_by_the_linker(self):
        # Levels in three byte arrays pad the end above the line between the
        # probes' class: the search still ends where the linker does.
        for fixed in range(1600, 1664, 5):
            with self.subTest(fixed=fixed):
                layout = (fixed, 22, 3)
                linker = ModelLinker({("int8", 16): layout})
                [f] = fit.find(["int8"], 3, linker, widths=(16,), progress=io.StringIO())
                largest = largest_that_links(lambda h: heap_end(*layout, h))
                self.assertEqual(f.largest_hidden, largest)
                self.assertEqual((f.links_at, f.links_above), (True, False))
                self.assertEqual(len(linker.calls), 2)

    def test_the_headline_is_at_64_inputs(self):
        fits = [fit_row("int8", features=128, macs=121518),
                fit_row("int8", features=64, macs=118690),
                fit_row("double", features=64, macs=15210)]
        self.assertEqual({p: f.macs for p, f in fit.headline(fits).items()},
                         {"int8": 118690, "double": 15210})

    def test_the_networks_file_is_rewritten_only_when_it_changes(self):
        # A new file configures the build again.
        with tempfile.TemporaryDirectory() as folder:
            networks = [{"name": "fit_64_16_x3", "features": 64, "hidden": 16, "examples": 3,
                         "precisions": ["int8"]}]
            fit.write_networks(folder, networks)
            path = os.path.join(folder, fit.FILE)
            os.utime(path, ns=(1, 1))
            fit.write_networks(folder, networks)
            self.assertEqual(os.stat(path).st_mtime_ns, 1)
            with open(path) as f:
                self.assertEqual(json.load(f), {"networks": networks})
            fit.write_networks(folder, networks + networks)
            self.assertNotEqual(os.stat(path).st_mtime_ns, 1)


# ninja's output of a build of the fit's images with -k 0, as it prints a
# failed step (the lines trimmed): one image past flash, one past RAM (the
# linker script's assertion), one whose object did not compile, so that
# its image was never linked.
BUILD_OUTPUT = """[1/4] Linking CXX executable fit_trained_64_673_673_x3_int8.elf
FAILED: fit_trained_64_673_673_x3_int8.elf
: && /usr/bin/arm-none-eabi-g++ -Os -g -Wl,-Map=fit_trained_64_673_673_x3_int8.map -o fit_trained_64_673_673_x3_int8.elf
/usr/bin/ld: fit_trained_64_673_673_x3_int8.elf section `.text' will not fit in region `FLASH'
/usr/bin/ld: region `FLASH' overflowed by 316 bytes
collect2: error: ld returned 1 exit status
[2/4] Linking CXX executable fit_64_2041_x3.elf
FAILED: fit_64_2041_x3.elf
: && /usr/bin/arm-none-eabi-g++ -Os -o fit_64_2041_x3.elf
/usr/bin/ld: stack, data, bss and heap do not fit in RAM
collect2: error: ld returned 1 exit status
[3/4] Building CXX object CMakeFiles/fit_trained_64_9_x3_float.dir/trained_network.cpp.obj
FAILED: CMakeFiles/fit_trained_64_9_x3_float.dir/trained_network.cpp.obj
/usr/bin/arm-none-eabi-g++ -c trained_network.cpp -o CMakeFiles/fit_trained_64_9_x3_float.dir/trained_network.cpp.obj
trained_network.cpp:3:1: error: 'int8_sum' does not name a type
ninja: build stopped: cannot make progress due to previous errors.
"""


class Refusals(unittest.TestCase):

    def test_only_the_linkers_want_of_room_refuses_a_network(self):
        cases = [("fit_trained_64_673_673_x3_int8.elf", True),
                 ("fit_64_2041_x3.elf", True),
                 # Its object failed: never linked, so no want of room.
                 ("fit_trained_64_9_x3_float.elf", False),
                 # Not in the build's output at all (its generator failed first).
                 ("fit_trained_64_10_x3.elf", False),
                 # A name that is the end of another's is not that one.
                 ("673_x3_int8.elf", False)]
        for elf, refused in cases:
            with self.subTest(elf=elf):
                self.assertEqual(fit.no_room(BUILD_OUTPUT, elf), refused)

    def test_a_trained_network_that_failed_otherwise_ends_the_fit(self):
        # The images as the build names them (suffixed with the precision
        # but double's), none of them linked.
        def image(name, precision):
            suffix = "" if precision == program.DOUBLE else f"_{precision}"
            return types.SimpleNamespace(elf=os.path.join(build, f"{name}{suffix}.elf"))

        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "firmware")
            os.mkdir(build)
            linker = fit.Linker(build, 1)
            ran = types.SimpleNamespace(stdout=BUILD_OUTPUT)
            with unittest.mock.patch.object(fit.subprocess, "run", return_value=ran), \
                    unittest.mock.patch.object(fit.Manifest, "load",
                                               return_value=types.SimpleNamespace(image=image)):
                refused = [(program.INT8, 64, (673, 673), 3, "trained"), (program.INT8, 64, 2041, 3)]
                self.assertEqual(linker.link(refused), {key: None for key in refused})
                # The shipped program's generator refuses what cannot fit
                # RAM itself: not the linker's word, and no failure.
                self.assertEqual(linker.link([(program.INT8, 16, 5869, 3)]),
                                 {(program.INT8, 16, 5869, 3): None})
                with self.assertRaisesRegex(fit.LinkFailed, "fit_trained_64_9_x3 in float"):
                    linker.link([(program.FLOAT, 64, 9, 3, "trained")])

    def test_the_name_of_a_network_of_several_hidden_layers(self):
        self.assertEqual(fit.name(64, (220, 220), 3, "trained"), "fit_trained_64_220_220_x3")
        self.assertEqual(fit.name(64, 220, 3, "trained"), "fit_trained_64_220_x3")


if __name__ == "__main__":
    unittest.main()
