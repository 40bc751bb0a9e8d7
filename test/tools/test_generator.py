"""tools/generate-program: a network description in, the program out. A
description's sizes and data set reach the program's NUM_OF_ macros and
initialisers as written; anything that is no description is one line and
exit 2, and nothing is written."""

import json
import os
import re
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
GENERATE = os.path.join(SOURCE_DIR, "tools", "generate-program")


def generate(description, text=None):
    """Runs the command on a description (an object, or its text) in a
    folder of its own: (run, the program written or None, the folder)."""
    tmp = tempfile.TemporaryDirectory()
    path = os.path.join(tmp.name, "network.json")
    with open(path, "w") as f:
        f.write(text if text is not None else json.dumps(description))
    out = os.path.join(tmp.name, "out")
    os.mkdir(out)
    run = subprocess.run([GENERATE, path, out], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    program = os.path.join(out, "main.cpp")
    written = None
    if os.path.exists(program):
        with open(program) as f:
            written = f.read()
    listed = os.listdir(out)
    tmp.cleanup()
    return run, written, path, listed


def define(text, name):
    return int(re.search(rf"^#define {name} +(\d+)", text, re.M).group(1))


def initialiser(text, array):
    body = re.search(rf"^data_t {array}\[\] = \{{(.*?)\}};", text, re.S | re.M).group(1)
    return body.replace(",", " ").split()


class Descriptions(unittest.TestCase):
    def test_sizes_and_a_data_set_reach_the_program_as_written(self):
        run, text, _, _ = generate(None, text='{"what": "a test", "features": 2, "hidden": 4, '
                                              '"examples": 3, "data": {"raw_x": [1.5, -0.0, '
                                              'NaN, 7, 1e-310, -Infinity], "raw_y": [1, 2, 3]}}')
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual([define(text, n) for n in ("NUM_OF_FEATURES", "NUM_OF_HID_NODES",
                                                    "NUM_OF_EXAMPLES")], [2, 4, 3])
        self.assertEqual(initialiser(text, "raw_x"),
                         ["1.5", "-0.0", "NAN", "7", "1e-310", "-INFINITY"])
        self.assertEqual(initialiser(text, "raw_y"), ["1", "2", "3"])

    def test_a_seed_draws_the_data_set(self):
        # The generator's first draws from seed 3 (source.generated_data_set's
        # LCG, worked by hand): state = 3 * 6364136223846793005 +
        # 1442695040888963407 mod 2^64, whose top 31 bits mod 256, plus one,
        # over four is the first feature.
        state = (3 * 6364136223846793005 + 1442695040888963407) % 2**64
        first = (1 + (state >> 33) % 256) / 4
        run, text, _, _ = generate({"features": 1, "hidden": 1, "examples": 1, "seed": 3})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(float(initialiser(text, "raw_x")[0]), first)
        _, other, _, _ = generate({"features": 1, "hidden": 1, "examples": 1, "seed": 4})
        self.assertNotEqual(initialiser(other, "raw_x"), initialiser(text, "raw_x"))

    def test_what_is_no_description_is_one_line_and_exit_2(self):
        sizes = {"features": 2, "hidden": 3, "examples": 3}
        cases = [
            ({**sizes, "seed": 1, "seeds": 2},
             "'seeds' is not a key of a description (its keys: data, examples, features, "
             "hidden, seed, what)"),
            ({"features": 2, "hidden": 3, "seed": 1}, "{path} has no examples"),
            ({**sizes}, "{path} has neither seed nor data; a description has one"),
            ({**sizes, "seed": 1, "data": {"raw_x": [], "raw_y": []}},
             "{path} has both seed and data; a description has one"),
            ({**sizes, "hidden": 2.5, "seed": 1}, "{path}: hidden is not a whole number: 2.5"),
            ({**sizes, "hidden": True, "seed": 1}, "{path}: hidden is not a whole number: True"),
            ({**sizes, "hidden": "3", "seed": 1}, "{path}: hidden is not a whole number: '3'"),
            ({**sizes, "features": 0, "seed": 1},
             "{path}: features is a whole number from 1 to 1,000,000,000, not 0"),
            ({**sizes, "seed": -1},
             "{path}: seed is a whole number from 0 to 18,446,744,073,709,551,615, not -1"),
            ({**sizes, "data": {"raw_x": [1, 2], "raw_y": [1, 2, 3]}},
             "{path}: raw_x has 2 values and raw_y 3, where 2 features x 3 examples need 6 "
             "and 3"),
            ({**sizes, "data": [1, 2]},
             '{path} holds no data set: {{"raw_x": [...], "raw_y": [...]}}'),
            ([1, 2], "{path} holds no description: a JSON object of features, hidden, "
                     "examples, and seed or data"),
            ({"features": 10**6, "hidden": 10**6, "examples": 1, "seed": 1},
             "a 1000000-1000000-1 network on 1 examples fits no precision's"),
        ]
        for description, message in cases:
            with self.subTest(description=description):
                run, text, path, listed = generate(description)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(message.format(path=path), run.stderr)
                self.assertTrue(run.stderr.startswith("generate-program: "), run.stderr)
                self.assertEqual(listed, [], "wrote something all the same")

    def test_a_missing_folder_or_description_is_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "none.json")
            run = subprocess.run([GENERATE, missing, tmp], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual((run.returncode, run.stderr),
                             (2, f"generate-program: no description at {missing}\n"))
            path = os.path.join(tmp, "d.json")
            with open(path, "w") as f:
                json.dump({"features": 1, "hidden": 1, "examples": 1, "seed": 1}, f)
            folder = os.path.join(tmp, "no")
            run = subprocess.run([GENERATE, path, folder], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual((run.returncode, run.stderr),
                             (2, f"generate-program: no folder {folder} for the program\n"))
            self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
