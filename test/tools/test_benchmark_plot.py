"""The plot's data: one block per precision and number of examples."""

import unittest

from bench_rows import row
from firmware_tools.benchmark.reporting import plot


class PlotBlocks(unittest.TestCase):
    def test_one_block_per_precision_and_examples(self):
        rows = [row("double", 4, 8, 3, instructions_to_idle=1),
                row("int8", 8, 16, 3, instructions_to_idle=1),
                row("int8", 4, 8, 3, instructions_to_idle=1),
                row("double", 4, 8, 10, instructions_to_idle=1)]
        data, index = plot.data_blocks(rows, 3)
        self.assertEqual(index, [(0, "double", True), (1, "int8", True), (2, "double", False)])
        blocks = data.split("\n\n\n")
        self.assertEqual(len(blocks), 3)
        # int8's block in order of MACs: 4-8-1 (40) before 8-16-1 (144).
        self.assertEqual([line.split()[0] for line in blocks[1].splitlines()], ["40", "144"])
        gp = plot.script(3, index)
        self.assertIn("index 1 using 1:2 with linespoints", gp)
        self.assertIn("title 'pass, int8'", gp)
        self.assertIn("title 'static RAM, double, more examples'", gp)


if __name__ == "__main__":
    unittest.main()
