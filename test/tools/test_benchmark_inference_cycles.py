"""One inference's cycles on hand-made traces: each layer product's call
found by where it was entered from and priced apart, the pass of a
generated program cut at its first printf, the trained program's first
turn, the milliseconds at each clock with the flash's wait states, an
unpriced instruction's one line, and the goals met or missed. Every
expected figure is priced by hand from the Cortex-M4's tables (cycles.py's
rules) in the comments."""

import contextlib
import io
import os
import types
import unittest
from unittest import mock

from bench_rows import build
from firmware_tools.benchmark.pricing import cycles, inference_cycles
from firmware_tools.benchmark import measure, results, sweep
from firmware_tools.benchmark.reporting import report
from firmware_tools.benchmark import run as bench
from firmware_tools.elf.disassembly import Instruction

MAIN = [(0x100, "movs", "r0, #1"), (0x102, "bl", "200 <hidden>"), (0x106, "bl", "300 <output>"),
        (0x10a, "bl", "500 <printf>"), (0x10e, "bl", "600 <sigmoid>"), (0x112, "nop", "")]
# The hidden layer's kernel hands its rows to a function of its own.
HIDDEN = [(0x200, "push", "{r4, lr}"), (0x202, "bl", "400 <rows>"), (0x206, "pop", "{r4, pc}")]
ROWS = [(0x400, "ldr", "r1, [r0]"), (0x402, "ldr", "r2, [r0, #4]"), (0x404, "bx", "lr")]
OUTPUT = [(0x300, "vmla.f32", "s0, s1, s2"), (0x304, "bx", "lr")]
PRINTF = [(0x500, "bx", "lr")]
SIGMOID = [(0x600, "vdiv.f32", "s0, s0, s1"), (0x604, "bx", "lr")]
BY_NAME = {"multiple_inputs_multiple_outputs_nn": [0x200],
           "multiple_inputs_single_output_nn": [0x300], "printf": [0x500], "sigmoid": [0x600]}

# From the bl that enters the hidden layer to the output node's sigmoid.
PCS = [0x102, 0x200, 0x202, 0x400, 0x402, 0x404, 0x206, 0x106, 0x300, 0x304, 0x10a, 0x500,
       0x10e, 0x600, 0x604, 0x112]


def image(*code, features=2, hidden=3):
    """What pricing asks of an image: its disassembly and the sizes of the
    first example's inputs and hidden sums."""
    sizes = {"train_x_eg1": features, "z1_eg1": hidden}
    return types.SimpleNamespace(
        disassembly=[Instruction(*row) for rows in code for row in rows],
        element_count=sizes.__getitem__, symbols={})


FACTS = types.SimpleNamespace(network="2-3-1", examples=3, precision="float")


class LayerSplit(unittest.TestCase):
    def test_each_layer_products_call_over_its_macs(self):
        shipped = image(MAIN, HIDDEN, ROWS, OUTPUT, PRINTF, SIGMOID)
        r = measure.pass_cycles(shipped, "2-3-1 in float", FACTS, PCS, BY_NAME)
        hidden, output = r.layers
        # The hidden layer's call, the rows' function in it: push 3; bl 1
        # and a refill (low 1, high 3); ldr 2; ldr after ldr low 1, high 2;
        # bx 1 and a refill; pop of pc 3 and a refill. Low 3+2+2+1+2+4 = 14,
        # high 3+4+2+2+4+6 = 21, over 2 x 3 MACs.
        self.assertEqual((hidden.instructions, hidden.low, hidden.high), (6, 14, 21))
        self.assertEqual((hidden.macs, hidden.low_per_mac, hidden.high_per_mac),
                         (6, 14 / 6, 21 / 6))
        # The output node's: vmla 3; bx low 2, high 4; over 3 MACs.
        self.assertEqual((output.instructions, output.low, output.high), (2, 5, 7))
        self.assertEqual((output.macs, output.high_per_mac), (3, 7 / 3))
        # The inference: both calls, the bls of the output node and of
        # printf between them (2 and 4 each), then the sigmoid's call after
        # printf: vdiv 14, bx 2 or 4. Low 14+2+5+2+16 = 39, high
        # 21+4+7+4+18 = 54; printf left out.
        self.assertEqual((r.instructions, r.low, r.high), (12, 39, 54))

    def test_int8s_output_node_through_the_hidden_layers_kernel(self):
        # The int8 pass calls the hidden layer's kernel for both layers, and
        # the kernel tail-calls the matrix product, which returns to main.
        # Its output level is stored before printf: no sigmoid after it.
        main = [(0x100, "movs", "r0, #1"), (0x102, "bl", "200 <hidden>"),
                (0x106, "bl", "200 <hidden>"), (0x10a, "bl", "500 <printf>"),
                (0x10e, "nop", "")]
        kernel = [(0x200, "b.w", "700 <product>")]
        product = [(0x700, "ldr", "r1, [r0]"), (0x702, "bx", "lr")]
        by_name = {"multiple_inputs_multiple_outputs_nn": [0x200],
                   "matrix_vector_multiplication": [0x700], "printf": [0x500]}
        pcs = [0x102, 0x200, 0x700, 0x702, 0x106, 0x200, 0x700, 0x702, 0x10a, 0x500, 0x10e]
        int8 = types.SimpleNamespace(network="2-3-1", examples=3, precision="int8")
        r = measure.pass_cycles(image(main, kernel, product, PRINTF), "2-3-1 in int8", int8,
                                pcs, by_name)
        hidden, output = r.layers
        # Each call: b.w 1 and a refill (low 2, high 4); ldr 2; bx 1 and a
        # refill (2 or 4). Low 6, high 10 over 6 and over 3 MACs.
        self.assertEqual((hidden.instructions, hidden.low, hidden.high), (3, 6, 10))
        self.assertEqual((output.instructions, output.low, output.high, output.macs),
                         (3, 6, 10, 3))
        # The inference: both calls, the bl between them and the bl to
        # printf (2 or 4 each): low 6+2+6+2 = 16, high 10+4+10+4 = 28.
        self.assertEqual((r.instructions, r.low, r.high), (8, 16, 28))

    def test_a_call_ends_where_it_returns_to_its_caller(self):
        after = inference_cycles.following_address(
            cycles.by_address(Instruction(*row) for row in MAIN + HIDDEN + ROWS + OUTPUT))
        # The rows' function returns into the hidden layer's, not to main:
        # the hidden call runs on to the return to 0x106.
        self.assertEqual(inference_cycles.call_span(PCS, after, [0x200]), (1, 7))
        self.assertEqual(inference_cycles.call_span(PCS, after, [0x400]), (3, 6))
        self.assertEqual(inference_cycles.call_span(PCS, after, [0x300], 7), (8, 10))
        with self.assertRaisesRegex(ValueError, "0x00000300"):
            inference_cycles.call_span(PCS, after, [0x300], 9)


class Unpriced(unittest.TestCase):
    def test_one_line_naming_the_image_the_instruction_and_its_address(self):
        trapped = image(MAIN, HIDDEN, ROWS, OUTPUT, PRINTF, [(0x600, "bkpt", "0x0001"),
                                                             (0x602, "bx", "lr")])
        pcs = PCS[:13] + [0x600, 0x602, 0x112]
        with self.assertRaises(cycles.UnpricedInstruction) as caught:
            measure.pass_cycles(trapped, "2-3-1 in float", FACTS, pcs, BY_NAME)
        self.assertEqual(str(caught.exception),
                         "2-3-1 in float: no issue timing for bkpt at 0x00000600 "
                         "(bkpt 0x0001); extend cycles.TIMINGS")

    def test_the_bench_stops_on_it_with_that_line(self):
        shipped = os.path.join(os.environ["SOURCE_DIR"], "build", "firmware", "firmware.elf")
        self.assertTrue(os.path.isfile(shipped), f"no {shipped}; make test builds it")
        line = "shipped in double: no issue timing for bkpt at 0x08000200 (bkpt 0x0001)"
        stderr = io.StringIO()
        with mock.patch.object(sweep, "run_all", side_effect=cycles.UnpricedInstruction(line)), \
                contextlib.redirect_stderr(stderr):
            status = bench.main(["--picolibc", shipped, "--jobs", "1"])
        self.assertEqual((status, stderr.getvalue()), (1, f"bench: {line}\n"))


class Clocks(unittest.TestCase):
    # (low, high, weight bytes in flash, [(MHz, wait states, wait cycles,
    # low ms, high ms)]): no wait states at 16 MHz; at 100 MHz 3 a line of
    # 16 bytes started, added to both estimates; ms = cycles / (MHz x 1000).
    CASES = [
        (16000, 32000, 0, [(16, 0, 0, 1.0, 2.0), (100, 3, 0, 0.16, 0.32)]),
        (16000, 32000, 160, [(16, 0, 0, 1.0, 2.0), (100, 3, 30, 0.1603, 0.3203)]),
        (16000, 32000, 161, [(16, 0, 0, 1.0, 2.0), (100, 3, 33, 0.16033, 0.32033)]),
    ]

    def test_milliseconds_at_16_and_100_mhz(self):
        for low, high, weights, expected in self.CASES:
            with self.subTest(weights=weights):
                times = inference_cycles.clock_times(low, high, weights)
                self.assertEqual([(t.mhz, t.wait_states, t.wait_cycles) for t in times],
                                 [e[:3] for e in expected])
                for t, e in zip(times, expected):
                    self.assertAlmostEqual(t.low_ms, e[3], places=9)
                    self.assertAlmostEqual(t.high_ms, e[4], places=9)


    def test_the_section_says_it_is_an_estimate_and_times_each_row(self):
        layer = build(results.LayerCycles, low_per_mac=1.5, high_per_mac=2.25)
        row = build(results.InferenceCycles, network="30-64-1 trained", precision="int8",
                    features=30, low=16000, high=32000, layers=[layer, layer],
                    weight_bytes_in_flash=160,
                    clocks=inference_cycles.clock_times(16000, 32000, 160))
        lines = report.cycle_estimates([row])
        self.assertIn("an estimate from the Cortex-M4's instruction timing tables, not a "
                      "measurement on silicon", lines[0])
        # 16,000 to 32,000 cycles: 1 to 2 ms at 16 MHz; at 100 MHz 30 wait
        # cycles on ten lines of weights, 0.160 to 0.320 ms.
        self.assertRegex(lines[2], r"^30-64-1 trained +int8 +1\.500-2\.250 +1\.500-2\.250 +"
                                   r"16,000-32,000 +160 +1\.000-2\.000 \(0\) +0\.160-0\.320 \(30\)$")


def estimated(precision, features, high_per_mac):
    layer = build(results.LayerCycles, high_per_mac=high_per_mac)
    return build(results.InferenceCycles, precision=precision, features=features,
                 network=f"{features}-64-1", layers=[layer, layer])


class Goals(unittest.TestCase):
    # (precision, inputs, the hidden layer's high cycles per MAC, the line
    # or None): at most 3.6 in float and 1.7 in int8, at 64 and 128 inputs.
    CASES = [
        ("float", 64, 3.6, "goal: the layer product at most 3.6 cycles per MAC in float at 64 "
                           "inputs, high estimate: 3.600 (64-64-1), met"),
        ("float", 128, 3.6004, "goal: the layer product at most 3.6 cycles per MAC in float at "
                               "128 inputs, high estimate: 3.600 (128-64-1), MISSED"),
        ("int8", 128, 1.69, "goal: the layer product at most 1.7 cycles per MAC in int8 at 128 "
                            "inputs, high estimate: 1.690 (128-64-1), met"),
        ("int8", 64, 1.949, "goal: the layer product at most 1.7 cycles per MAC in int8 at 64 "
                            "inputs, high estimate: 1.949 (64-64-1), MISSED"),
        ("int8", 100, 9.0, None),
        ("float", 30, 9.0, None),
        ("double", 64, 150.0, None),
    ]

    def test_met_or_missed_at_the_goals_widths_alone(self):
        for precision, features, figure, line in self.CASES:
            with self.subTest(precision=precision, features=features):
                lines = inference_cycles.goal_lines([estimated(precision, features, figure)])
                self.assertEqual(lines, [line] if line else [])


if __name__ == "__main__":
    unittest.main()
