"""The float and int8 layer products, tuned for the core, run only on the
target: a probe image holds them to the plain loops of kernel_templates.h,
and another, traced, shows that the tuned paths take the lengths at their
edges."""

import unittest

from firmware_tools.benchmark.tracing.trace import TraceCounter, traced_run
from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()


class LayerProductsOnTheCore(unittest.TestCase):
    """The float and int8 layer products, tuned for the core, run only on the
    target: a probe image holds them to the plain loops of kernel_templates.h
    at every input length from 0 to 140, 0 to 17 nodes and four weight
    offsets, and checks that a float sum's NaN wins over a product's."""

    def test_every_shape_sums_as_the_plain_loops_do(self):
        image = NetworkImage(MANIFEST.elf("layer_product_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            cases, mismatches, first, flips = (board.evaluate(name) for name in (
                "probe_cases", "probe_mismatches", "probe_first_mismatch",
                "probe_nan_sign_flips"))
        self.assertEqual(cases, 141 * 18 * 4)
        self.assertEqual(mismatches, 0, f"first at {first // 1000} inputs, "
                         f"{first // 10 % 100} nodes, offset {first % 10}")
        self.assertEqual(flips, 0, "a float sum's NaN lost to a product's")



class TunedPathsAtTheirEdges(unittest.TestCase):
    """The tuned paths at the lengths where they begin: exactly eight float
    nodes left go through the eight-row block, exactly one whole 64-input
    chunk of int8 inputs through the whole-chunk one. Counted in
    instructions, not timed: neither kernel branches on its values, so a
    block of a path costs the same each time it runs (the second block
    costs what the first did), and the tuned block costs less per node, or
    per input, than its neighbour that cannot take it (seven nodes one at a
    time, a chunk of 60 inputs cut short). Had the edge length fallen to the
    slower path, the first block would cost more than the second (for int8,
    64 inputs would cost more than 60)."""

    SHAPES = ("float_nodes_0", "float_nodes_7", "float_nodes_8", "float_nodes_16",
              "int8_inputs_0", "int8_inputs_60", "int8_inputs_64", "int8_inputs_128")

    @classmethod
    def setUpClass(cls):
        image = NetworkImage(MANIFEST.elf("layer_product_paths_probe"))
        starts = [image.address(f"probe_{shape}") for shape in cls.SHAPES]
        starts.append(image.address("probe_paths_done"))
        counter = TraceCounter(milestones=starts, stop_at=[image.idle_loop()[0]])
        traced_run(image, counter)
        # Each shape's instructions, from its function's first instruction
        # to the next one's (a call and a return more, the same for each).
        cls.cost = {shape: counter.first[b] - counter.first[a]
                    for shape, a, b in zip(cls.SHAPES, starts, starts[1:])}

    def test_exactly_eight_float_nodes_take_the_eight_row_block(self):
        cost = {n: self.cost[f"float_nodes_{n}"] for n in (0, 7, 8, 16)}
        first_block, second_block = cost[8] - cost[0], cost[16] - cost[8]
        self.assertEqual(first_block, second_block, cost)
        self.assertLess(first_block / 8, (cost[7] - cost[0]) / 7, cost)

    def test_exactly_one_whole_chunk_of_int8_inputs_takes_the_whole_chunk_path(self):
        # Under four inputs the kernel takes the plain loop, so 0 inputs
        # measures no part of the SIMD path: its fixed cost is in both 60
        # and 64. The whole chunk runs its 16 groups in one straight run,
        # the chunk cut short its 15 through a loop: 64 inputs cost less
        # than 60 only on the whole-chunk path.
        cost = {n: self.cost[f"int8_inputs_{n}"] for n in (0, 60, 64, 128)}
        self.assertLess(cost[64], cost[60], cost)


if __name__ == "__main__":
    unittest.main()
