"""A second image, built from the firmware's own source with another network
size and data set (tools/generate-program from its description, at build
time), holds the data set its description draws, and run-emulator prints
the model's report of it."""

import json
import os
import subprocess
import unittest

from firmware_tools.network import NetworkImage, Shape
from firmware_tools.model import forward_pass, report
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
    # test_programs holds its globals to the model of the data set the image
    # holds; here that data set and the report are the description's.
    def test_image_has_the_size_and_data_it_was_built_with(self):
        image = NetworkImage(RESIZED)
        self.assertEqual(image.shape, Shape(FEATURES, HIDDEN, EXAMPLES, 1))
        self.assertEqual(image.data_set(), generated_data_set(FEATURES, EXAMPLES, SEED))

    def test_run_emulator_prints_the_models_report_of_the_description(self):
        values = forward_pass(*generated_data_set(FEATURES, EXAMPLES, SEED),
                              FEATURES, HIDDEN, EXAMPLES)
        result = subprocess.run([RUN, RESIZED], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, report(values)))


if __name__ == "__main__":
    unittest.main()
