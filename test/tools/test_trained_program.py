"""tools/generate-program on a trained network's description: the sources
it writes (trained_network.h and .cpp) for a network the test builds, and
each description, graph or data set it refuses in one line with exit 2,
writing nothing."""

import json
import os
import subprocess
import tempfile
import unittest

from firmware_tools.trained import csv_data, onnx_export
from firmware_tools.trained.network import FLOAT, TrainedNetwork

GENERATE = os.path.join(os.environ["SOURCE_DIR"], "tools", "generate-program")

# A 2-3-1 network whose constants are short binary fractions, so each is
# written as a literal that is easy to check by hand.
NETWORK = TrainedNetwork(
    features=2, hidden=3, offset=(0.5, -1.0), scale=(2.0, 4.0), scale_divides=True,
    hidden_weights=((1.5, -0.25), (0.0, 2.0), (-3.0, 0.125)), hidden_bias=(0.5, -0.5, 1.0),
    output_weights=(1.0, -2.0, 0.75), output_bias=-0.125, precision_of_graph=FLOAT,
    name="small.onnx")


class TrainedDescriptions(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        onnx_export.write(os.path.join(self.dir, "small.onnx"), NETWORK)
        csv_data.write(os.path.join(self.dir, "data.csv"), ["a", "b", "t"],
                       [(1.0, 2.0), (-0.5, 0.25), (3.0, -4.0)], [1, 0, 1])

    def generate(self, description):
        path = os.path.join(self.dir, "description.json")
        with open(path, "w") as f:
            json.dump(description, f)
        return subprocess.run([GENERATE, path, self.out], capture_output=True, text=True,
                              timeout=60)

    def test_the_sources_hold_the_network_and_data_as_written(self):
        run = self.generate({"name": "small", "model": "small.onnx", "data": "data.csv",
                             "calibration": None})
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            data = f.read()
        for line in ("#define NUM_OF_FEATURES 2", "#define NUM_OF_HID_NODES 3",
                     "#define NUM_OF_EXAMPLES 3",
                     "scaling_form feature_scaling = scaling_form::divide"):
            self.assertIn(line, header)
        double = data[data.index("NN_PRECISION_DOUBLE"):data.index("NN_PRECISION_FLOAT")]
        # raw_x feature-major: feature 0 of the three examples, then feature 1.
        self.assertIn("raw_x[6] = {\n    0x1.0000000000000p+0, -0x1.0000000000000p-1, "
                      "0x1.8000000000000p+1, 0x1.0000000000000p+1,\n    "
                      "0x1.0000000000000p-2, -0x1.0000000000000p+2,\n}", double)
        # syn0 row by row, as H rows of F.
        self.assertIn("syn0[6] = {\n    0x1.8000000000000p+0, -0x1.0000000000000p-2, "
                      "0x0.0p+0, 0x1.0000000000000p+1,\n    -0x1.8000000000000p+1, "
                      "0x1.0000000000000p-3,\n}", double)
        self.assertIn("bias1 = -0x1.0000000000000p-3;", double)
        self.assertIn("raw_y[3] = {\n    1, 0, 1,\n}", data)

    def test_what_cannot_be_built_is_refused_in_one_line(self):
        with open(os.path.join(self.dir, "bad.csv"), "w") as f:
            f.write("a,b,t\n1,2,1\n1,2,3\n")
        good = {"name": "small", "model": "small.onnx", "data": "data.csv"}
        cases = [
            ({**good, "weights": "x"}, "'weights' is not a key"),
            ({**good, "name": "Small"}, "a name is lower-case letters"),
            ({"name": "small", "model": "small.onnx"}, "names its model and its data"),
            ({**good, "model": "data.csv"}, "data.csv"),
            ({**good, "data": "bad.csv"}, "line 3, column 3"),
            ({**good, "calibration": "bad.csv"}, "line 3, column 3"),
        ]
        for description, message in cases:
            with self.subTest(description=description):
                run = self.generate(description)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(self.out), [])


    def test_a_network_of_sizes_alone_for_the_fit(self):
        sized = {"name": "fit_trained_3_2_x4", "features": 3, "hidden": 2, "examples": 4}
        run = self.generate(sized)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "trained_network.h")) as f:
            header = f.read()
        for line in ("#define NUM_OF_FEATURES 3", "#define NUM_OF_HID_NODES 2",
                     "#define NUM_OF_EXAMPLES 4"):
            self.assertIn(line, header)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            first = f.read()
        # The same sizes draw the same weights and examples.
        self.assertEqual(self.generate(sized).returncode, 0)
        with open(os.path.join(self.out, "trained_network.cpp")) as f:
            self.assertEqual(f.read(), first)
        for bad, message in [({**sized, "hidden": 0}, "positive integers"),
                             ({**sized, "examples": 2.5}, "positive integers"),
                             ({**sized, "hidden": True}, "positive integers"),
                             ({**sized, "seed": 1}, "'seed' is not a key")]:
            with self.subTest(bad=bad):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                run = self.generate(bad)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    unittest.main()
