"""The float and int8 layer products, tuned for the core, run only on the
target: a probe image holds them to the plain loops of kernel_templates.h."""

import unittest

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


if __name__ == "__main__":
    unittest.main()
