"""A second image, built from the firmware's own source with another network
size and data set (tools/generate-program from its description, at build
time), checked end to end against the model of the pass."""

import json
import os
import subprocess
import unittest

from firmware_tools.board import Board
from firmware_tools.network import NetworkImage, Shape
from firmware_tools.program import GLOBALS
from firmware_tools.model import agrees, forward_pass, report
from firmware_tools.source import generated_data_set
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
RESIZED = MANIFEST.elf("resized_network")
RUN = os.path.join(os.environ["SOURCE_DIR"], "tools", "run-emulator")
# As its description (test/emulator/programs/) sizes it.
with open(MANIFEST.image("resized_network").description) as f:
    DESCRIPTION = json.load(f)
FEATURES, HIDDEN, EXAMPLES, SEED = (DESCRIPTION[k] for k in ("features", "hidden", "examples",
                                                             "seed"))


class ResizedNetwork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = NetworkImage(RESIZED)
        with Board(cls.image, gdb=True) as board:
            board.run_to(cls.image.idle_loop()[0])
            cls.g = cls.image.read_globals(board)

    def test_image_has_the_size_and_data_it_was_built_with(self):
        self.assertEqual(self.image.shape, Shape(FEATURES, HIDDEN, EXAMPLES, 1))
        self.assertEqual(self.image.data_set(), generated_data_set(FEATURES, EXAMPLES, SEED))

    def test_every_global_and_the_report_follow_the_model(self):
        values = forward_pass(*generated_data_set(FEATURES, EXAMPLES, SEED),
                              FEATURES, HIDDEN, EXAMPLES)
        for name in GLOBALS:
            self.assertEqual(len(self.g[name]), len(values[name]), name)
            for i, (a, e) in enumerate(zip(self.g[name], values[name])):
                self.assertTrue(agrees(name, a, e), f"{name}[{i}]: {a!r} != {e!r}")
        result = subprocess.run([RUN, RESIZED], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, report(values)))


if __name__ == "__main__":
    unittest.main()
