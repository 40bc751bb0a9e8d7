"""What the bench's report says, on rows made by hand: each figure named for
what it divides and at the width it was measured, the fit's RAM left per
row and its headline width, the line model's time for double alone, one
label per image, the plot's labels apart, and the document's paths. Every
expected figure is worked by hand in the test."""

import math
import os
import re
import unittest

from bench_rows import build, fit_row, measurement, sweep_row
from firmware_tools.benchmark import derived, results
from firmware_tools.benchmark.fit import ram as fit
from firmware_tools.benchmark.reporting import plot, report, targets
from firmware_tools.benchmark import run as bench
from firmware_tools.benchmark.sweep import progress_line
from firmware_tools.program import GLOBALS, TOP, globals_bytes


def swept(precision, features, hidden, hidden_layer, output_node=0, examples=3, **more):
    """A sweep row whose hidden layer and output node steps took the given
    instructions."""
    macs = features * hidden + hidden
    steps = {"hidden layer": hidden_layer, "output node": output_node, "weights": macs}
    sizes = dict.fromkeys(GLOBALS, 4)
    fields = {"network": f"{features}-{hidden}-1", "features": features, "hidden": hidden,
              "outputs": 1, "examples": examples, "macs": macs, "parameters": macs,
              "instructions": 100 * macs, "steps": steps, "element_bytes": sizes,
              "network_bytes": globals_bytes(features, hidden, examples, sizes), **more}
    r = measurement(precision, **fields)
    return sweep_row(precision, per_mac=derived.per_mac_split(r), **fields)


def cell(lines, header, column, first):
    """The cell of a report table under column, in the row whose first
    cell is first: columns are split at runs of two spaces."""
    heads = re.split(r"\s{2,}", lines[header].strip())
    for text in lines[header + 1:]:
        cells = re.split(r"\s{2,}", text.strip())
        if cells[0] == first:
            return cells[heads.index(column)]
    raise AssertionError(f"no row {first!r}")


class LayerFigures(unittest.TestCase):
    # int8 64-128-1: the hidden layer 12,288 instructions over its 8,192
    # MACs is 1.50; with the output node's 1,024 the two steps are 13,312
    # over 8,320 MACs, 1.6.
    ROW = swept("int8", 64, 128, 12288, 1024)

    def test_the_sweep_shows_the_hidden_layer_apart_from_both_layers(self):
        lines = report.scaling([self.ROW], "qemu")
        header = next(i for i, text in enumerate(lines) if text.startswith("network"))
        self.assertEqual(cell(lines, header, "hidden/MAC", "64-128-1"), "1.50")
        self.assertEqual(cell(lines, header, "layer/MAC", "64-128-1"), "1.6")
        self.assertIn("hidden/MAC: the hidden layer's step alone over its features x hidden "
                      "MACs", lines[-1])
        self.assertIn("layer/MAC: the hidden layer and output node steps together", lines[-1])

    def test_near_the_limit_the_figure_is_the_hidden_layers_alone(self):
        figures = targets.near_limit([self.ROW], 3, [])
        [int8] = [f for f in figures if f.key == "int8_layer_per_mac"]
        self.assertAlmostEqual(int8.figure, 12288 / 8192)
        self.assertEqual(int8.what, "hidden layer's product alone, per MAC of it")

    def test_the_slope_names_both_layers(self):
        # 700 instructions a MAC in all, 100 of them the two layers'.
        rows = [swept("float", f, h, 100 * (f * h + h)) for f, h in [(2, 3), (4, 8), (8, 16)]]
        text = "\n".join(report.marginal(derived.marginal_costs(rows, 3), None))
        self.assertIn("100.0 (the hidden layer and the output node together, per MAC)", text)


class OtherWidths(unittest.TestCase):
    """The widths of the sweep at which a layer figure comes out the other
    way from the largest row's; the bound is int8's 1.5."""

    def test_the_widths_named(self):
        # Hidden layer per MAC: 32-64-1 2048 MACs, 64-128-1 8192,
        # 100-150-1 15000.
        at_32_missed = swept("int8", 32, 64, 2048 * 163 // 100)     # 1.63
        at_32_met = swept("int8", 32, 64, 2048 * 3 // 2)            # 1.50
        at_64_met = swept("int8", 64, 128, 8192 * 149 // 100)       # 1.49
        at_100_missed = swept("int8", 100, 150, 23475)              # 1.565
        other_examples = swept("int8", 16, 32, 512 * 3, examples=128)  # 3.00, not compared
        cases = [
            ([at_32_missed, at_64_met], "  int8: met at 64 inputs, not at every width: "
             "1.63 at 32 inputs (hidden/MAC in the sweep)"),
            ([at_32_met, at_64_met, other_examples],
             "  int8: the hidden layer per MAC is met at every width of the sweep"),
            ([at_64_met, at_100_missed], "  int8: missed at 100 inputs, not at every width: "
             "1.49 at 64 inputs (hidden/MAC in the sweep)"),
        ]
        for rows, expected in cases:
            with self.subTest(expected=expected):
                lines = report.near_limit(targets.near_limit(rows, 3, []), rows)
                int8 = [text for text in lines if text.startswith("  int8:")]
                self.assertEqual(int8, [expected])


class FitTable(unittest.TestCase):
    RESERVES = 131072 - 1024 - 512  # RAM less the stack and the heap: 129,536 B

    def edge(self, features, hidden, static_ram):
        e = fit.Edge("double", features, 3)
        image = build(results.LinkedImage, static_ram=static_ram,
                      ram_for_globals=self.RESERVES)
        e.linked = {h: image for h in (*fit.PROBES, hidden)} | {hidden + 1: None}
        e.hidden = e.formula = hidden
        e.per_node = 536
        return e.row()

    def test_ram_left_is_each_rows_own(self):
        rows = [self.edge(16, 845, 129456), self.edge(64, 234, 129128)]
        self.assertEqual([r.ram_left for r in rows], [80, 408])
        lines = report.fit_table(rows)
        header = next(i for i, text in enumerate(lines) if text.startswith("precision"))
        left = [re.split(r"\s{2,}", text)[8] for text in lines[header + 1:header + 3]]
        self.assertEqual(left, ["80", "408"])
        self.assertTrue(any("less the row's static RAM" in text for text in lines))

    def test_the_largest_is_said_at_its_width(self):
        # More MACs fit at 128 inputs than at 64: the headline says 64.
        fits = [fit_row("int8", features=64, examples=3, largest_hidden=1826, macs=118690,
                        links_at=True, links_above=False),
                fit_row("int8", features=128, examples=3, largest_hidden=942, macs=121518,
                        links_at=True, links_above=False),
                fit_row("double", features=64, examples=3, largest_hidden=234, macs=15210,
                        links_at=True, links_above=False)]
        text = "\n".join(report.fit_table(fits))
        self.assertIn("largest in int8 at 64 inputs: 64-1826-1", text)
        self.assertNotIn("128-942-1", text)
        lines = report.near_limit(targets.near_limit([], 3, fits))
        ratio = next(text for text in lines if text.startswith("int8       MACs"))
        self.assertIn("largest network in 128 KiB of RAM at 64 inputs", ratio)


class LineModel(unittest.TestCase):
    """The line model's cycles per instruction are double's: a float or
    int8 image gets no time."""

    def shipped(self, precision):
        # 43 bytes handed at once at reset: the idle frame and 43 frames.
        return measurement(precision, handed=[0] * 43, bytes_on_line=43,
                           instructions_to_idle=16000, profile=[])

    def test_only_double_is_timed(self):
        frame = 10 / (16_000_000 / 0x683)
        cases = [("double", 44 * frame, 16000 * 1.25 / 16e6), ("float", None, None),
                 ("int8", None, None)]
        for precision, to_last_stop_bit, core in cases:
            with self.subTest(precision=precision):
                r = bench.comparison_row("picolibc", self.shipped(precision))
                access = bench.register_access(self.shipped(precision))
                self.assertAlmostEqual(r.wire_time_s, 44 * frame)
                if to_last_stop_bit is None:
                    self.assertIsNone(r.modelled_time_to_last_stop_bit_s)
                    self.assertIsNone(r.ratio_to_line_limit)
                    self.assertIsNone(access.core_time_s)
                    self.assertIn("the run's time is not estimated",
                                  "\n".join(report.register_access(access)))
                else:
                    self.assertAlmostEqual(r.modelled_time_to_last_stop_bit_s, to_last_stop_bit)
                    self.assertAlmostEqual(access.core_time_s, core)
                    self.assertIn("double's 1.25 cycles per instruction",
                                  "\n".join(report.register_access(access)))
        self.assertIn("double's 1.25 cycles per instruction",
                      report.comparison([bench.comparison_row("picolibc",
                                                              self.shipped("double"))])[-1])


class Labels(unittest.TestCase):
    def test_one_label_an_image_in_its_progress_line(self):
        cases = [(("shipped", "double", "picolibc"), "shipped in double"),
                 (("shipped", "float", "picolibc"), "shipped in float"),
                 (("shipped", "double", "newlib-nano"), "shipped in double on newlib-nano"),
                 (("network_4_8_1_x3", "int8", "picolibc"), "network_4_8_1_x3 in int8")]
        for (program, precision, library), expected in cases:
            with self.subTest(expected=expected):
                name = bench.label(program, precision, library)
                self.assertEqual(name, expected)
                r = measurement(precision, label=name, network="2-3-1", examples=3,
                                instructions_to_idle=10951, matches_model=True)
                self.assertEqual(progress_line(3, 22, r),
                                 f"bench: [3/22] {expected}: 2-3-1 on 3 examples, 10,951 "
                                 "instructions to the idle loop, matches the host model")


class PlotLabels(unittest.TestCase):
    """The double line's labels and the point on more examples beside them,
    placed as gnuplot places them: at the point, moved by the offset in lines
    of text. On the plot's log axis (1,000 to 10^7 over about 360 pixels, 90
    a decade) a line of the labels' 8-point font is 11 pixels, 0.12 of a
    decade: two labels at the same MACs overlap when nearer than that."""

    LINE = 0.12

    def test_labels_at_one_number_of_macs_stand_apart(self):
        rows = [swept("double", 16, 32, 0, instructions=464157, instructions_to_idle=1),
                swept("double", 32, 64, 0, instructions=1584923, instructions_to_idle=1),
                swept("double", 32, 64, 0, examples=128, instructions=1955288,
                      instructions_to_idle=1),
                swept("float", 32, 64, 0, instructions=77503, instructions_to_idle=1)]
        data, index = plot.data_blocks(rows, 3)
        blocks = data.split("\n\n\n")
        placed = []  # (MACs, log10 of where the label's middle is, text)
        for m in re.finditer(r"ARG1 index (\d+) using 1:2:6 with labels offset "
                             r"(-?[\d.]+),(-?[\d.]+)", plot.script(3, index)):
            block, dy = int(m.group(1)), float(m.group(3))
            for text in blocks[block].splitlines():
                macs, instructions, *_ = text.split()
                placed.append((int(macs), math.log10(int(instructions)) + dy * self.LINE,
                               text.split('"')[1]))
        self.assertEqual(sorted(p[2] for p in placed), ["16-32-1", "32-64-1", "32-64-1 x128"])
        for a in placed:
            for b in placed:
                if a is not b and a[0] == b[0]:
                    self.assertGreaterEqual(abs(a[1] - b[1]), self.LINE, (a, b))


class Paths(unittest.TestCase):
    def test_the_documents_paths_from_the_top_of_the_tree(self):
        cases = [(os.path.join(TOP, "build", "firmware", "firmware.elf"),
                  "build/firmware/firmware.elf"),
                 (os.path.join(TOP, "build", "..", "build", "x.elf"), "build/x.elf"),
                 ("/elsewhere/firmware.elf", "/elsewhere/firmware.elf"),
                 (TOP + "-other/firmware.elf", TOP + "-other/firmware.elf")]
        for path, shown in cases:
            with self.subTest(path=path):
                self.assertEqual(bench.from_top(path), shown)


if __name__ == "__main__":
    unittest.main()
