"""The bench of a trained network on hand-made rows and traces: the traced
turn of the examples' loop and its sigmoid step, the MACs, the predictions
that differ from double's, the goals' met and missed, the sweep's
saturated rows, and the fit with weights in flash on sizes worked by hand."""

import dataclasses
import math
import types
import unittest

from bench_rows import build, sweep_row
from firmware_tools.benchmark import derived, results, trained
from firmware_tools.benchmark.fit import flash
from firmware_tools.benchmark.reporting import report
from firmware_tools.benchmark.reporting import trained as trained_report
from firmware_tools.benchmark.tracing import windows
from firmware_tools.elf.memory import MemoryMap, Region
from firmware_tools.program import DOUBLE, FLOAT, INT8


def trace(pcs):
    """QEMU's execution log of one instruction a line at these addresses."""
    return b"".join(b"Trace 0: 0x1 [00000000/%08x/01000000/ff020000] main\n" % pc
                    for pc in pcs)


# A run with a store at 0x300 at the end of each example's turn: boot, then
# example 0 (the feature load at 0x210 twice, one load at 0x220 serving both
# layers, one a row), example 1, example 2, then the idle loop. The turn of
# example 2 runs from the second run of 0x300 to the third.
BOOT = [0x100, 0x102]


def example(second_layer_rows=2):
    return ([0x200, 0x210, 0x212, 0x210, 0x212]   # the features
            + [0x220, 0x222] * 3                   # layer 1, three rows
            + [0x230] + [0x220, 0x222] * second_layer_rows + [0x240, 0x300, 0x302])


RUN = BOOT + example() + example() + example(3) + [0x400, 0x402]
MARKS = [windows.Mark("opening", 0x300, 2), windows.Mark("input", 0x210, 1),
         windows.Mark("layer 1", 0x220, 1), windows.Mark("layer 2", 0x220, 4),
         windows.Mark("closing", 0x300, 1)]


class Windows(unittest.TestCase):

    def count(self, pcs, marks=MARKS, pieces=1, **more):
        counter = windows.MarkCounter(marks, **more)
        lines = trace(pcs).splitlines(keepends=True)
        size = -(-len(lines) // pieces)
        for at in range(0, len(lines), size):
            counter.feed(b"".join(lines[at:at + size]))
        return counter

    def test_example_2s_turn_and_its_steps(self):
        # Counted by hand on example(3) and the two instructions after
        # example 1's store: 0x300 (opening) 0x302 | 0x200 | 0x210 (input)
        # 0x212 0x210 0x212 | 0x220 (layer 1) ... 3 rows, 0x230 | 0x220
        # (layer 2, the fourth run of 0x220 after the opening) ... 3 rows,
        # 0x240 | 0x300 (closing).
        for pieces in (1, 4, len(RUN)):
            with self.subTest(pieces=pieces):
                counter = self.count(RUN, pieces=pieces)
                self.assertTrue(counter.done)
                self.assertEqual(counter.span("opening", "closing"), 2 + 5 + 7 + 7)
                self.assertEqual(counter.span("input", "layer 1"), 4)
                self.assertEqual(trained.layer_steps(counter, 2), [7, 7])

    def test_a_mark_is_its_own_run_of_the_instruction(self):
        # The third run of 0x220 after the opening is layer 1's last row, not
        # layer 2: marked there, layer 1 holds two rows.
        marks = MARKS[:3] + [windows.Mark("layer 2", 0x220, 3)] + MARKS[4:]
        self.assertEqual(trained.layer_steps(self.count(RUN, marks), 2), [4, 10])

    def test_the_named_step_and_the_sequence_from_the_opening(self):
        counter = self.count(RUN, step=(0x230, 0x240), keep_sequence=True)
        # 0x230 and three rows before the first 0x240 after it.
        self.assertEqual(counter.step, 7)
        self.assertEqual(counter.sequence[0], 0x300)
        self.assertEqual(counter.sequence[-1], 0x300)
        self.assertEqual(len(counter.sequence), counter.span("opening", "closing") + 1)

    def test_a_trace_that_ends_inside_the_turn_is_not_done(self):
        counter = self.count(RUN[:-8])
        self.assertFalse(counter.done)
        self.assertIsNone(counter.span("opening", "closing"))
        self.assertEqual(trained.layer_steps(counter, 2), [])

    def test_the_instruction_a_watchpoint_stopped_after(self):
        image = types.SimpleNamespace(path="x.elf", disassembly=[
            types.SimpleNamespace(address=a) for a in (0x100, 0x102, 0x106, 0x108)])
        for pc, before in ((0x106, 0x102), (0x108, 0x106), (0x10a, 0x108)):
            with self.subTest(pc=hex(pc)):
                self.assertEqual(windows.instruction_before(image, pc), before)
        with self.assertRaises(ValueError):
            windows.instruction_before(image, 0x100)


def row(precision, instructions=0, step=None, correct=111, yhat=(), features=30, hidden=64,
        examples=114, **more):
    return trained.TrainedRow(
        program="trained_default", precision=precision, image="net.elf", features=features, hidden=hidden,
        examples=examples, macs=derived.macs(features, hidden), flash_bytes=0,
        static_ram_bytes=0, const_in_flash_bytes=0, weight_bytes=0,
        instructions_per_inference=instructions, sigmoid_step_instructions=step,
        correct=correct, calibrated_on=None, yhat_all=list(yhat), **more)


class Figures(unittest.TestCase):

    def test_macs_are_both_layers(self):
        for features, hidden, macs in ((2, 3, 9), (30, 64, 1984), (64, 6296, 409_240)):
            with self.subTest(network=f"{features}-{hidden}-1"):
                self.assertEqual(derived.macs(features, hidden), macs)

    def test_macs_of_any_depth_are_the_sum_over_layers(self):
        for widths, macs in (((30, 64, 1), 1984), ((64, 64, 10), 4736),
                             ((64, 128, 64, 10), 8192 + 8192 + 640), ((13, 1), 13)):
            with self.subTest(widths=widths):
                self.assertEqual(derived.layer_macs(widths), macs)

    def test_several_classes_are_held_to_doubles_classes(self):
        # The classes differ in one example; the chosen outputs by 0.25 at most,
        # and a 0.6 against 0.4 is no difference of class where classes are given.
        found = trained.against_double([0.6, 0.5, 0.9], [0.4, 0.75, 0.9],
                                       [3, 1, 2], [3, 0, 2])
        self.assertEqual(found, (1, 0.25))

    def test_the_confusion_shows_a_class_never_predicted(self):
        # Targets 0, 0, 1, 2, 2; predicted 0, 2, 2, 2 and a NaN output (3).
        matrix = trained.confusion([0, 0, 1, 2, 2], [0, 2, 2, 2, 3], 3)
        self.assertEqual(matrix, [[1, 0, 1, 0], [0, 0, 1, 0], [0, 0, 1, 1]])
        self.assertEqual([sum(r[k] for r in matrix) for k in range(3)], [1, 0, 3])

    def test_predictions_against_double(self):
        nan = math.nan
        cases = [
            # (yhat, double's, differing, largest |difference|)
            ([0.25, 0.75], [0.5, 0.75], 1, 0.25),
            ([0.5, 0.125], [0.5, 0.25], 0, 0.125),
            # NaN predicts 0, as the program counts it, and is infinitely far.
            ([nan, 0.75], [0.25, 0.75], 0, math.inf),
            ([nan], [0.5], 1, math.inf),
        ]
        for yhat, double, differing, largest in cases:
            with self.subTest(yhat=yhat, double=double):
                self.assertEqual(trained.against_double(yhat, double), (differing, largest))
        with self.assertRaises(ValueError):
            trained.against_double([0.5], [0.5, 0.5])

    def test_rows_held_to_the_double_row(self):
        rows = trained.with_double([row(DOUBLE, yhat=[0.25, 0.75]),
                                    row(INT8, yhat=[0.5, 0.5])])
        self.assertEqual([(r.differing_from_double, r.largest_yhat_difference) for r in rows],
                         [(0, 0.0), (1, 0.25)])


def verdicts(lines):
    """{goal: (figure, verdict)} of the report's goals table."""
    at = lines.index("Goals (a benchmark, not a test)")
    result = {}
    for line in lines[at + 2:]:
        goal, figure, verdict = [c for c in line.split("  ") if c.strip()]
        result[goal.strip()] = (figure.strip(), verdict.strip())
    return result


class Goals(unittest.TestCase):
    # 30-64-1: 1984 MACs; 2.5 a MAC is 4960 instructions, 4 is 7936; 16 a
    # hidden node is 1024; 8 a feature is 240.
    def cases(self):
        return [
            ("on every bound", dict(
                float_instructions=7936, int8_instructions=4960, int8_step=1024, int8_input=240,
                float_yhat=[0.25, 0.75], int8_yhat=[0.25, 0.78125], int8_correct=110),
             {"float at most 4 instructions a MAC, sigmoid included": ("4.00", "met"),
              "int8 whole inference at most 2.5 instructions a MAC": ("2.50", "met"),
              "int8 requantisation + table at most 16 instructions a node": ("16.0", "met"),
              "int8 input quantisation at most 8 instructions a feature, at 30 features": ("8.0", "met"),
              "float's predictions equal double's on every example": ("0 differ", "met"),
              "int8's accuracy within 1 point of float's": ("-0.88 points", "met"),
              "int8: largest |yhat - double's| at most 0.05": ("0.0312", "met")}),
            ("one past each", dict(
                float_instructions=7937, int8_instructions=4961, int8_step=1025, int8_input=241,
                float_yhat=[0.5, 0.75], int8_yhat=[0.5, 0.25], int8_correct=109),
             {"float at most 4 instructions a MAC, sigmoid included": ("4.00", "MISSED"),
              "int8 whole inference at most 2.5 instructions a MAC": ("2.50", "MISSED"),
              "int8 requantisation + table at most 16 instructions a node": ("16.0", "MISSED"),
              "int8 input quantisation at most 8 instructions a feature, at 30 features": ("8.0", "MISSED"),
              "float's predictions equal double's on every example": ("1 differ", "MISSED"),
              "int8's accuracy within 1 point of float's": ("-1.75 points", "MISSED"),
              "int8: at most 2 predictions differ from double's": ("2 differ", "met"),
              "int8: largest |yhat - double's| at most 0.05": ("0.5000", "MISSED")}),
        ]

    def test_met_and_missed(self):
        for name, given, expected in self.cases():
            with self.subTest(name):
                rows = trained.with_double([
                    row(DOUBLE, yhat=[0.25, 0.75]),
                    row(FLOAT, given["float_instructions"], yhat=given["float_yhat"]),
                    row(INT8, given["int8_instructions"], given["int8_step"],
                        correct=given["int8_correct"], yhat=given["int8_yhat"],
                        input_step_instructions=given["int8_input"])])
                found = verdicts(trained_report.report(rows))
                for goal, figure in expected.items():
                    self.assertEqual(found[goal], figure, goal)

    def test_another_network_is_held_to_the_fit_goals_alone(self):
        rows = trained.with_double([
            dataclasses.replace(row(p, 10_000, 10_000, yhat=[0.25]), program="model_0")
            for p in (DOUBLE, FLOAT, INT8)])
        fit = flash.FlashFit(INT8, 64, 3, 6154, derived.macs(64, 6154), "flash")
        lines = trained_report.report(rows, [fit])
        self.assertIn("set on trained_default", "\n".join(lines))
        at = next(i for i, line in enumerate(lines) if line.startswith("Goals"))
        self.assertEqual([line.split()[0] for line in lines[at + 2:]], ["int8:"])

    def test_fit_goals_at_64_inputs_only(self):
        fits = [flash.FlashFit(INT8, 64, 3, 6769, derived.macs(64, 6769), "flash"),
                flash.FlashFit(INT8, 64, 3, 6770, derived.macs(64, 6770), "flash"),
                flash.FlashFit(FLOAT, 30, 3, 100, derived.macs(30, 100), "flash")]
        found = [(g.figure, g.met) for g in trained.goals([], fits)]
        # 65 · 6769 = 439,985 and 65 · 6770 = 440,050.
        self.assertEqual(found, [("439,985 MACs", False), ("440,050 MACs", True)])

    def test_a_model_benchs_own_time_is_a_goal_of_twenty_seconds(self):
        found = [(g.figure, g.met) for g in map(trained.bench_time_goal, (2.04, 20.0, 20.06))]
        self.assertEqual(found, [("2.0 s", True), ("20.0 s", True), ("20.1 s", False)])
        lines = trained_report.goal_lines([trained.bench_time_goal(31.0)])
        self.assertEqual(lines[-1].split(), ["make", "bench", "MODEL=", "DATA=", "at", "most",
                                             "20", "s,", "warm", "31.0", "s", "MISSED"])


def digits_row(precision, widths, instructions, yhat, classes, targets, **more):
    return trained.TrainedRow(
        program="digits", precision=precision, image="d.elf", features=widths[0],
        hidden=widths[1], examples=len(targets), macs=derived.layer_macs(widths),
        flash_bytes=0, static_ram_bytes=0, const_in_flash_bytes=0, weight_bytes=0,
        instructions_per_inference=instructions, sigmoid_step_instructions=None,
        correct=sum(c == t for c, t in zip(classes, targets)), calibrated_on=None,
        yhat_all=list(yhat), widths=list(widths), predicted_all=list(classes),
        confusion=trained.confusion(targets, classes, widths[-1]), **more)


class DigitsGoals(unittest.TestCase):
    # 64-64-10: 4,736 MACs, 2.5 a MAC is 11,840 instructions; 64-128-64-10:
    # 17,024 MACs, 2.0 a MAC is 34,048. Ten examples, targets 0..9.
    TARGETS = list(range(10))

    def rows(self, widths, int8_instructions, float_yhat, int8_classes):
        right = self.TARGETS
        double = digits_row(DOUBLE, widths, 10**6, [0.5] * 10, right, self.TARGETS)
        single = digits_row(FLOAT, widths, 20_000, float_yhat, right, self.TARGETS)
        int8 = digits_row(INT8, widths, int8_instructions, [0.5] * 10, int8_classes,
                          self.TARGETS)
        return trained.with_double([double, single, int8])

    def test_met_and_missed_at_their_bounds(self):
        wrong_one = [0, 1, 2, 3, 4, 5, 6, 7, 8, 8]
        cases = [
            ((64, 64, 10), 11_840, [0.5 + 1e-5] + [0.5] * 9, self.TARGETS,
             [("0 differ", True), ("1.00e-05", True), ("+0.00 points", True), ("2.50", True)]),
            # 1e-5 past the bound; one class in ten wrong is 10 points.
            ((64, 64, 10), 11_841, [0.5 + 2e-5] + [0.5] * 9, wrong_one,
             [("0 differ", True), ("2.00e-05", False), ("-10.00 points", False),
              ("2.50", False)]),
            ((64, 128, 64, 10), 34_048, [0.5] * 10, self.TARGETS, [("2.00", True)]),
            ((64, 128, 64, 10), 34_049, [0.5] * 10, self.TARGETS, [("2.00", False)]),
            # Not a digits network: no goals of its own.
            ((64, 32, 10), 1, [0.5] * 10, self.TARGETS, []),
        ]
        for widths, instructions, float_yhat, int8_classes, expected in cases:
            with self.subTest(widths=widths, instructions=instructions):
                rows = self.rows(widths, instructions, float_yhat, int8_classes)
                self.assertEqual([(g.figure, g.met) for g in trained.other_goals(rows)],
                                 expected)

    def test_a_refused_precision_is_a_line_and_its_goals_not_measured(self):
        rows = self.rows((64, 64, 10), 0, [0.5] * 10, self.TARGETS)[:2]
        refused = {INT8: "model.onnx: int8 runs F-H-1 networks for now"}
        lines = trained_report.report(rows, refused=refused)
        self.assertIn("int8  refused: model.onnx: int8 runs F-H-1 networks for now", lines)
        found = verdicts(lines)
        self.assertEqual(found["64-64-10: int8 whole inference at most 2.5 instructions a MAC"],
                         ("not measured: int8 refuses it", "not measured"))
        self.assertEqual(found["64-64-10: float's predictions equal double's on every "
                               "held-out example"], ("0 differ", "met"))

    def test_each_layers_share_and_a_class_never_predicted(self):
        widths = (64, 64, 10)
        never_nine = [0, 1, 2, 3, 4, 5, 6, 7, 8, 8]
        rows = [digits_row(FLOAT, widths, 1000, [0.5] * 10, never_nine, self.TARGETS,
                           input_step_instructions=100, layer_instructions=[600, 250])]
        lines = trained_report.report(rows)
        # 100, 600 and 250 of 1,000 instructions.
        header = next(i for i, line in enumerate(lines) if line.startswith("precision  cycles"))
        shares = lines[header + 1]
        self.assertEqual(shares.split()[3:], ["100", "(10.0", "%)", "600", "(60.0", "%)",
                                              "250", "(25.0", "%)"])
        self.assertIn("never predicted: class 9", lines)
        nine = next(line for line in lines if line.startswith("class 9"))
        self.assertEqual(nine.split()[2:], ["0"] * 8 + ["1", "0", "0", "0.0", "%"])


class ProductGoals(unittest.TestCase):

    def test_each_64_row_layer_is_held_to_the_kernel_and_the_output_layer_not(self):
        # 64 x 64 = 4,096 MACs: 3.591 x 1.1 = 3.9501 a MAC is 16,179.6 cycles.
        kernels = {(FLOAT, 64): 3.591}
        for high, met in ((16_179, True), (16_180, False)):
            with self.subTest(high=high):
                r = digits_row(FLOAT, (64, 64, 64, 10), 30_000, [0.5] * 10, list(range(10)),
                               list(range(10)),
                               products=[[64, 64, 0, 14_000], [64, 64, 0, high],
                                         [64, 10, 0, 9_999]])
                found = [(g.figure, g.met) for g in trained.other_goals([r], None, kernels)]
                self.assertEqual(found, [("3.418", True), (f"{high / 4096:.3f}", met)])
        # Without the sweep (make bench MODEL=): printed, not measured.
        self.assertEqual([g.met for g in trained.product_goals([r], {})], [None, None])


class DeepFit(unittest.TestCase):
    # Double, 64-H-H-1 on 3 examples: raw_x 1,536 B, raw_y 3, offset and
    # scale 1,024, the layer list 96, the biases 16 H + 8, the weights
    # 8 (64 H + H^2 + H): 2,667 + 8 H^2 + 536 H.
    # int8: raw_x 768 (floats), raw_y 3, offset and scale 512, the biases
    # 4 (2 H + 1), the weights 64 H + H^2 + H, each node's multiplier and
    # shift 5 (2 H + 1), three Sigmoid tables 768, the folded input's
    # multiplier and offset 512, three entries of the layer list 3 (32 +
    # 32): 2,764 + H^2 + 83 H. Its RAM: the first example's input levels 64,
    # its sums and levels 5 (2 H + 1), the scratch sums and two buffers of
    # levels 6 H (H >= 64), the features twice 512, yhat_all and
    # predicted_all 15: 596 + 16 H.
    def test_the_largest_two_layer_network_by_the_arrays_sizes(self):
        small_ram = MemoryMap(Region("FLASH", 0x08000000, 524288),
                              Region("RAM", 0x20000000, 8192), stack_reserve=1024,
                              heap_reserve=512)
        cases = [
            # precision, memory, code's flash, largest H, what stops it
            # H = 81 takes 98,571 B, H = 82 100,411 B.
            (DOUBLE, MEMORY, 0, 81, "flash"),
            (DOUBLE, MEMORY, 1, 81, "flash"),
            (DOUBLE, MEMORY, 2 * 8 * 81 + 600, 80, "flash"),
            # H = 273 takes 99,952 B, H = 274 100,582 B.
            (INT8, MEMORY, 0, 273, "flash"),
            (INT8, MEMORY, 49, 272, "flash"),
            # 8,192 - 1,024 - 512 - 596 = 6,060 B of RAM: 16 H of it, H = 378.
            (INT8, small_ram, 0, 378, "RAM"),
        ]
        for precision, memory, code, hidden, limit in cases:
            with self.subTest(precision=precision, code=code, limit=limit):
                fit = flash.deep_fit(precision, code, 0, memory=memory)
                self.assertEqual((fit.largest_hidden, fit.limit, fit.layers),
                                 (hidden, limit, 2))
                self.assertEqual(fit.macs, 64 * hidden + hidden * hidden + hidden)
                self.assertEqual(fit.widths, [64, hidden, hidden, 1])

    def test_its_own_table_and_no_goal_of_the_f_h_1_fit(self):
        fits = [flash.FlashFit(INT8, 64, 3, 6875, derived.macs(64, 6875), "flash", True, False),
                flash.FlashFit(INT8, 64, 3, 600, 64 * 600 + 600 * 600 + 600, "flash", True,
                               False, layers=2)]
        found = [(g.figure, g.met) for g in trained.goals([], fits)]
        self.assertEqual(found, [("446,875 MACs", True)])
        rows = [dataclasses.replace(row(INT8, 10_000, 10_000, yhat=[0.25]), program="model_0")]
        lines = trained_report.report(rows, fits)
        at = next(i for i, line in enumerate(lines) if line.startswith("The largest 64-H-H-1"))
        self.assertEqual(lines[at + 2].split(),
                         ["int8", "64", "600", "399,000", "flash", "yes", "yes"])
        single = next(i for i, line in enumerate(lines) if line.startswith("The largest network"))
        self.assertEqual(lines[single + 3], "")


class Saturation(unittest.TestCase):

    def rows(self, doubles_yhat):
        errors = {"z2_eg1": results.Errors(absolute=2.0, relative=0.004),
                  "yhat_eg1": results.Errors(absolute=0.0, relative=0.0)}
        out = "z2_eg1 :  500.000000 \n\ryhat_eg1 :  {}\n\r"
        return [sweep_row(DOUBLE, network="64-128-1", examples=3,
                          output=out.format(doubles_yhat)),
                sweep_row(INT8, network="64-128-1", examples=3, vs_double=errors,
                          output=out.format("1.000000"))]

    def test_a_saturated_row_heads_with_z2(self):
        for doubles, headline in (("1.000000", ["0.004", "z2_eg1,", "saturated"]),
                                  ("0.999999", ["0", "yhat_eg1"])):
            with self.subTest(double_prints=doubles):
                table = report.errors_by_size(self.rows(doubles))
                self.assertEqual(table[2].split()[-len(headline):], headline)


class FitInFlash(unittest.TestCase):
    # int8 at 64 inputs and 3 examples, worked from the layout: raw_x 64·3·4
    # B, raw_y 3, offset and scale 2·64·4, the output node's bias 4 and its
    # multiplier and shift 4 + 1, the two tables 2·256, the two entries of
    # the layer list 2·(32 + 32) at most, each feature's folded multiplier
    # and offset 2·64·4 (the record of scales lies in the file, not in
    # flash); a node its row of 64 weights, its output weight, its bias of
    # 4, its multiplier of 4 and its shift of 1. Flash: 2444 + 74 H.
    # RAM: the first example's input levels 64 and its sums and levels 5 (H
    # + 1), the scratch sums and two buffers of levels of the widest layer
    # 6 H (H >= 64), the features twice 2·64·4, yhat_all and predicted_all
    # 3·5: 596 + 11 H.
    def memory(self, flash, ram):
        return MemoryMap(Region("FLASH", 0x08000000, flash), Region("RAM", 0x20000000, ram),
                         stack_reserve=1024, heap_reserve=512)

    def test_the_largest_hidden_layer(self):
        cases = [
            # flash, RAM, code's flash, program's RAM, largest H, what stops it
            # (524288 - 32768 - 2444) // 74 = 6609
            (524288, 131072, 32768, 4096, 6609, "flash"),
            # 2444 + 74 · 10 = 3184 B of arrays exactly: 10 fit, 11 do not.
            (3184 + 1000, 131072, 1000, 4096, 10, "flash"),
            # (16384 - 1024 - 512 - 4096 - 596) // 11 = 923
            (524288, 16384, 32768, 4096, 923, "RAM"),
        ]
        for flash_bytes, ram, code, program_ram, hidden, limit in cases:
            with self.subTest(flash=flash_bytes, ram=ram):
                fit = flash.flash_fit(64, INT8, code, program_ram,
                                      memory=self.memory(flash_bytes, ram))
                self.assertEqual((fit.largest_hidden, fit.limit), (hidden, limit))
                self.assertEqual(fit.macs, 65 * hidden)


MEMORY = MemoryMap(Region("FLASH", 0x08000000, 100_000), Region("RAM", 0x20000000, 131072),
                   stack_reserve=1024, heap_reserve=512)


class LinkedFit(unittest.TestCase):
    # int8 at 64 inputs and 3 examples: 2444 + 74 H bytes of arrays (above)
    # beside CODE bytes of code; a network links while that is within flash.
    CODE = 10_000

    def link(self, wanted):
        self.asked.append(sorted(h for _, _, h, _, _ in wanted))
        result = {}
        for key in wanted:
            precision, features, hidden, examples, program = key
            self.assertEqual((precision, features, examples, program), (INT8, 64, 3, "trained"))
            flash = self.CODE + 2444 + 74 * hidden
            result[key] = (build(results.LinkedImage, flash=flash, static_ram=2000)
                           if flash <= MEMORY.flash.length else None)
        return result

    def test_settled_where_one_links_and_one_more_does_not(self):
        # The edge: (100000 - 10000 - 2444) // 74 = 1183.
        cases = [
            ("the estimate's", 1183, [[1183, 1184]]),
            # 1000 and 1001 link: 1001's own code gives 1183 next.
            ("below the edge", 1000, [[1000, 1001], [1183, 1184]]),
            # 1185 and 1186 do not: one node less, then one less again.
            ("above the edge", 1185, [[1185, 1186], [1184], [1183]]),
        ]
        for name, estimate, asked in cases:
            with self.subTest(name):
                self.asked = []
                fit = flash.FlashFit(INT8, 64, 3, estimate, 0, "flash")
                [row] = flash.settle([fit], self.link, MEMORY)
                self.assertEqual((row.largest_hidden, row.links_at, row.links_above),
                                 (1183, True, False))
                self.assertEqual(row.macs, 65 * 1183)
                self.assertEqual(self.asked, asked)

    def deep_link(self, wanted):
        # int8's 64-H-H-1 on 3 examples: 2,764 + H^2 + 83 H bytes of arrays
        # (DeepFit) beside CODE; its F-H-1 keys as link() has them.
        result = {}
        for key in wanted:
            precision, features, hidden, examples, program = key
            if isinstance(hidden, int):
                self.asked.append(hidden)
                flash = self.CODE + 2444 + 74 * hidden
            else:
                self.assertEqual(hidden, (hidden[0], hidden[0]))
                self.asked.append(hidden)
                h = hidden[0]
                flash = self.CODE + 2764 + h * h + 83 * h
            result[key] = (build(results.LinkedImage, flash=flash, static_ram=2000)
                           if flash <= MEMORY.flash.length else None)
        return result

    def test_two_layers_settled_beside_one_in_the_same_links(self):
        # The edge of 64-H-H-1: 256^2 + 83 · 256 = 86,784 of the 87,236 B left
        # beside the code and the fixed arrays; 257 takes 87,380.
        cases = [
            ("the estimate's", 256, [[(256, 256), (257, 257), 1183, 1184]]),
            ("below the edge", 200, [[(200, 200), (201, 201), 1183, 1184],
                                     [(256, 256), (257, 257)]]),
            ("above the edge", 258, [[(258, 258), (259, 259), 1183, 1184],
                                     [(257, 257)], [(256, 256)]]),
        ]
        for name, estimate, asked in cases:
            with self.subTest(name):
                calls = []

                def link(wanted):
                    self.asked = []
                    found = self.deep_link(wanted)
                    calls.append(self.asked)
                    return found

                fits = [flash.FlashFit(INT8, 64, 3, estimate, 0, "flash", layers=2),
                        flash.FlashFit(INT8, 64, 3, 1183, 0, "flash")]
                deep, single = flash.settle(fits, link, MEMORY)
                self.assertEqual((deep.largest_hidden, deep.links_at, deep.links_above,
                                  deep.layers), (256, True, False, 2))
                self.assertEqual(deep.macs, 64 * 256 + 256 * 256 + 256)
                self.assertEqual((single.largest_hidden, single.links_at, single.links_above),
                                 (1183, True, False))
                self.assertEqual(calls, asked)

    def test_left_unsettled_after_its_rounds(self):
        self.asked = []
        fit = flash.FlashFit(INT8, 64, 3, 1183 + flash.FIT_ROUNDS + 1, 0, "flash")
        [row] = flash.settle([fit], self.link, MEMORY)
        self.assertFalse(row.links_at)


if __name__ == "__main__":
    unittest.main()
