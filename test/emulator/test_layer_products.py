"""The float and int8 layer products, unrolled and in assembly, run only on
the target: a probe image holds them to plain loops of its own."""

import unittest

from firmware_tools.board import Board
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage

MANIFEST = Manifest.of_tests()


class LayerProductsOnTheCore(unittest.TestCase):
    """The float and int8 layer products, unrolled and in assembly, run only
    on the target: a probe image holds them to plain loops of its own at
    every input length from 0 to 140, 0 to 8 nodes and four weight offsets."""

    def test_every_shape_sums_as_the_plain_loops_do(self):
        image = NetworkImage(MANIFEST.elf("layer_product_probe"))
        with Board(image, gdb=True) as board:
            board.run_to(image.idle_loop()[0], timeout=60)
            cases, mismatches, first = (board.evaluate(name) for name in (
                "probe_cases", "probe_mismatches", "probe_first_mismatch"))
        self.assertEqual(cases, 141 * 9 * 4)
        self.assertEqual(mismatches, 0, f"first at {first // 1000} inputs, "
                         f"{first // 10 % 100} nodes, offset {first % 10}")


if __name__ == "__main__":
    unittest.main()
