"""Data sets a user may write that IEEE-754 arithmetic turns into NaN,
infinities and signed zeros (data_sets/*.json): on the emulated board, in
every precision, every global of the pass and the two report lines follow
the model of the pass, which follows IEEE-754 as the target does."""

import json
import os
import struct
import unittest

from firmware_tools.board import Board
from firmware_tools.model import agrees, forward_pass, pass_of, report
from firmware_tools.network import GLOBALS, NetworkImage
from firmware_tools.source import generated_data_set

with open(os.environ["DATA_SET_IMAGES"]) as f:
    IMAGES = json.load(f)
FIRMWARE = os.environ["FIRMWARE"]
DATA_SETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data_sets")


class OnTheEmulatedBoard(unittest.TestCase):
    def test_every_data_set_follows_the_model(self):
        self.assertTrue(IMAGES, "no data set images")
        for key, path in sorted(IMAGES.items()):
            name, precision = key.split("@")
            with self.subTest(data_set=name, precision=precision):
                image = NetworkImage(path)
                self.assertEqual(image.precision, precision)
                with open(os.path.join(DATA_SETS, name + ".json")) as f:
                    written = json.load(f)
                # The image holds the data set as it was written, signed
                # zeros and NaN included.
                self.assertEqual([repr(v) for v in image.data_set()[0]],
                                 [repr(float(v)) for v in written["raw_x"]])
                self.assertEqual([repr(v) for v in image.data_set()[1]],
                                 [repr(float(v)) for v in written["raw_y"]])
                model = pass_of(image, precision)
                with Board(image, gdb=True) as board:
                    board.run_to(image.idle_loop()[0])
                    target = image.read_globals(board)
                    output = board.output()
                self.assertEqual(output, report(model, precision))
                for global_name in GLOBALS:
                    for i, (a, e) in enumerate(zip(target[global_name], model[global_name],
                                                   strict=True)):
                        self.assertTrue(agrees(global_name, a, e, precision),
                                        f"{global_name}[{i}]: {a!r} != {e!r}")


class WhateverDataMainFinds(unittest.TestCase):
    """The pass reads the data set where start-up leaves it: written into the
    shipped image's raw_x and raw_y as the core reaches main, another data
    set gives the model's values for that data set."""

    def test_a_data_set_written_at_main_follows_the_model(self):
        image = NetworkImage(FIRMWARE)
        shape = image.shape
        raw_x, raw_y = generated_data_set(shape.features, shape.examples, seed=5)
        raw_x[-1] = -raw_x[-1]  # and a negative value, last
        self.assertNotEqual((raw_x, raw_y), image.data_set())
        model = forward_pass(raw_x, raw_y, shape.features, shape.hidden, shape.examples)
        with Board(image, gdb=True) as board:
            board.run_to(image.address("main"))
            board.write_symbol("raw_x", struct.pack(f"<{len(raw_x)}d", *raw_x))
            board.write_symbol("raw_y", struct.pack(f"<{len(raw_y)}d", *raw_y))
            board.run_to(image.idle_loop()[0])
            target = image.read_globals(board)
            output = board.output()
        self.assertEqual(output, report(model))
        for name in GLOBALS:
            for i, (a, e) in enumerate(zip(target[name], model[name], strict=True)):
                self.assertTrue(agrees(name, a, e), f"{name}[{i}]: {a!r} != {e!r}")


class WhatTheDataSetsShow(unittest.TestCase):
    """What each data set is for, worked out by hand from IEEE-754."""

    def test_zeros_scale_to_nan_and_zero_targets_leave_the_report(self):
        zeros = pass_of(NetworkImage(IMAGES["zeros@double"]))
        self.assertTrue(all(v != v for v in zeros["train_x"] + zeros["yhat_eg1"]))
        shipped_features = pass_of(NetworkImage(IMAGES["zero_targets@double"]))
        self.assertTrue(all(v != v for v in shipped_features["train_y"]))
        self.assertEqual(report(shipped_features),
                         b"z2_eg1 :  0.532129 \n\ryhat_eg1 :  0.629980\n\r")

    def test_signed_zeros_and_a_nan_feature(self):
        values = pass_of(NetworkImage(IMAGES["nan_and_signed_zeros@double"]))
        train_x, train_y = values["train_x"], values["train_y"]
        # 7, unique and last, is the largest feature; NaN stays NaN.
        self.assertEqual(train_x[1:], [2 / 7, 1 / 7, 3 / 7, 0.5 / 7, 1.0])
        self.assertNotEqual(train_x[0], train_x[0])
        # -0 comes first and +0 is not greater, so the targets divide by -0:
        # 0 / -0 is NaN both times, -1 / -0 is +infinity.
        self.assertTrue(train_y[0] != train_y[0] and train_y[1] != train_y[1])
        self.assertEqual(train_y[2], float("inf"))


if __name__ == "__main__":
    unittest.main()
