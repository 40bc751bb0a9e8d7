"""make run (and make bench) MODEL= DATA= in a fresh copy of the tree, whose board tools are
stand-ins that record what they are handed: a graph or data the program
cannot take is refused in one line with exit 2 before anything is
configured or built; a model that can is built as an image of its own,
named by its files' bytes, and handed to the tool in its precision, a warm
run saying nothing on the way."""

import itertools
import json
import os
import subprocess
import tempfile
import unittest

import onnx
from onnx import TensorProto, helper

from firmware_tools.elf.image import Image
from firmware_tools.manifest import Manifest
from firmware_tools.trained import csv_data, onnx_export, program_data
from scratch_tree import copy_tree
from test_make import RECORDER, clean_environment

SOURCE_DIR = os.environ["SOURCE_DIR"]
FIXTURES = os.path.join(SOURCE_DIR, "test", "tools", "fixtures")
TORCH_MODEL = os.path.join(FIXTURES, "torch_linear_sigmoid.onnx")
TORCH_DATA = os.path.join(FIXTURES, "torch_linear_sigmoid.csv")


def relu_model(path):
    """A 2-1 graph whose hidden layer is a Relu: a form the program does not take."""
    w = helper.make_tensor("w", TensorProto.FLOAT, [2, 1], [0.5, -0.5])
    nodes = [helper.make_node("MatMul", ["x", "w"], ["s"], name="hidden_product"),
             helper.make_node("Relu", ["s"], ["y"], name="hidden_relu")]
    graph = helper.make_graph(nodes, "relu", [helper.make_tensor_value_info(
        "x", TensorProto.FLOAT, [1, 2])], [helper.make_tensor_value_info(
            "y", TensorProto.FLOAT, [1, 1])], [w])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def logit_model(path):
    """A 4-3-1 graph, a Relu layer then a logit."""
    w0 = helper.make_tensor("w0", TensorProto.FLOAT, [3, 4],
                            [0.5, -0.25, 1.0, 0.0, -1.0, 0.5, 0.25, 2.0, 0.75, 0.0, -0.5, 1.5])
    w1 = helper.make_tensor("w1", TensorProto.FLOAT, [1, 3], [1.0, -2.0, 0.5])
    nodes = [helper.make_node("Gemm", ["x", "w0"], ["z1"], name="first", transB=1),
             helper.make_node("Relu", ["z1"], ["a1"], name="first_relu"),
             helper.make_node("Gemm", ["a1", "w1"], ["y"], name="logit", transB=1)]
    graph = helper.make_graph(nodes, "logit", [helper.make_tensor_value_info(
        "x", TensorProto.FLOAT, ["N", 4])], [helper.make_tensor_value_info(
            "y", TensorProto.FLOAT, ["N", 1])], [w0, w1])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


class TrainedMake:
    """A fresh copy of the tree for each class: the refusals see no build."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="make-trained-")
        cls.top = os.path.join(cls.tmp.name, "tree")
        copy_tree(SOURCE_DIR, cls.top)
        for tool, text in (("run-emulator", RECORDER), ("install-deps", "#!/bin/sh\n")):
            path = os.path.join(cls.top, "tools", tool)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        cls.files = os.path.join(cls.tmp.name, "files")
        os.mkdir(cls.files)
        relu_model(os.path.join(cls.files, "relu.onnx"))
        logit_model(os.path.join(cls.files, "logit.onnx"))
        with open(TORCH_DATA) as f:
            lines = f.read().splitlines()
        with open(os.path.join(cls.files, "bad.csv"), "w") as f:
            f.write("\n".join([*lines[:3], "0.5,1.5,x,2.0,1", *lines[3:]]) + "\n")
        # More examples than the flash and RAM left over hold beside the 4-5-1 network.
        csv_data.write(os.path.join(cls.files, "large.csv"), ["a", "b", "c", "d", "t"],
                       [(0.25, 0.5, 0.75, 1.0)] * 40_000, [1] * 40_000)
        # A value float cannot hold: double takes it, float and int8 do not.
        csv_data.write(os.path.join(cls.files, "past-float.csv"), ["a", "b", "c", "d", "t"],
                       [(0.25, 1e39, 0.75, 1.0), (0.5, 0.5, 0.5, 0.5)], [1, 0])
        # A 30-3000-1 network: its weights fit int8's flash and float's, not double's.
        wide = program_data.generated("wide", 30, 3000, 20)
        onnx_export.write(os.path.join(cls.files, "wide.onnx"), wide.network)
        csv_data.write(os.path.join(cls.files, "wide.csv"), [f"f{i}" for i in range(31)],
                       wide.data.examples, wide.data.targets)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def make(self, *args, **env):
        record = os.path.join(self.tmp.name, "record")
        if os.path.exists(record):
            os.remove(record)
        run = subprocess.run(["make", *args, "JOBS=4"], cwd=self.top,
                             env=clean_environment(MAKE_TEST_RECORD=record, **env),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=600)
        calls = []
        if os.path.exists(record):
            with open(record) as f:
                calls = [json.loads(line) for line in f]
        return run, calls


class Refusals(TrainedMake, unittest.TestCase):
    def test_what_the_program_cannot_take_is_refused_before_anything_is_built(self):
        f = self.files
        cases = [
            # (settings, what the one line says)
            ([f"MODEL={f}/relu.onnx", f"DATA={TORCH_DATA}"], "hidden_relu"),
            ([f"MODEL={f}/logit.onnx", f"DATA={f}/past-float.csv", "PRECISION=int8"],
             "line 2, column 2: 1e+39 is past float's range (±3.402823e+38), in which the "
             "int8 build holds its data"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={f}/bad.csv"], "line 4, column 3"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={f}/large.csv"], "examples of 4 features do not fit"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={f}/past-float.csv", "PRECISION=float"],
             "line 2, column 2: 1e+39 is past float's range"),
            ([f"MODEL={f}/wide.onnx", f"DATA={f}/wide.csv"],
             "the weights of a 30-3000-1 network do not fit in double"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={TORCH_DATA}", f"CALIBRATION={f}/bad.csv"],
             "line 4, column 3"),
            ([f"MODEL={f}/missing.onnx", f"DATA={TORCH_DATA}"], "missing.onnx"),
            ([f"MODEL={TORCH_MODEL}"], "MODEL=file.onnx and DATA=file.csv go together"),
            ([f"MODEL={f}/a b.onnx", f"DATA={TORCH_DATA}"], "MODEL is a path without"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={f}/a;b.csv"], "DATA is a path without"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={TORCH_DATA}", "CALIBRATION=$(shell touch x)"],
             "CALIBRATION is a path without"),
            ([f"MODEL={TORCH_MODEL}\ntouch x", f"DATA={TORCH_DATA}"], "MODEL is a path without"),
            ([f"MODEL={TORCH_MODEL}", f"DATA={f}/a'b.csv"], "DATA is a path without"),
        ]
        # make bench takes a model in the precisions that take it: it
        # refuses only what none does (BenchLeavesOut), so these three go to
        # make run alone.
        run_alone = ("past float's range", "do not fit in double")
        for (settings, message), goal in itertools.product(cases, ("run", "bench")):
            if goal == "bench" and any(m in message for m in run_alone):
                continue
            with self.subTest(goal=goal, settings=settings):
                run, calls = self.make(goal, *settings)
                self.assertEqual(run.returncode, 2, run.stderr)
                said = [line for line in run.stderr.splitlines()
                        if not line.startswith("make: *** [")]
                self.assertEqual(len(said), 1, run.stderr)
                self.assertIn(message, said[0])
                self.assertEqual(calls, [])
                self.assertFalse(os.path.exists(os.path.join(self.top, "build", "firmware")),
                                 "a build was begun")
                self.assertFalse(os.path.exists(os.path.join(self.top, "x")))


class BenchLeavesOut(TrainedMake, unittest.TestCase):
    def test_a_bench_builds_and_measures_the_model_alone_and_names_what_it_leaves_out(self):
        bench = os.path.join(self.top, "tools", "bench")
        with open(bench, "w") as f:
            f.write(RECORDER)
        os.chmod(bench, 0o755)
        # Data double holds and float and int8 do not: the bench goes on in
        # double, with one line naming the two and why.
        data = f"{self.files}/past-float.csv"
        run, calls = self.make("bench", f"MODEL={self.files}/logit.onnx", f"DATA={data}")
        self.assertEqual(run.returncode, 0, run.stderr)
        why = "line 2, column 2: 1e+39 is past float's range (±3.402823e+38), in which the"
        self.assertEqual(run.stderr.splitlines(), [
            f"prepare-model: leaves out float: {data}: {why} float build holds its data; "
            f"leaves out int8: {data}: {why} int8 build holds its data"])
        self.assertEqual(len(calls), 1, calls)
        tool, *args = calls[0]
        self.assertEqual(tool, "bench")
        self.assertIn("--trained-only", args)
        for left_out in ("--fit", "--figures", "--plot"):
            self.assertNotIn(left_out, args)
        program = args[args.index("--trained") + 1]
        self.assertRegex(program, r"^model_[0-9a-f]{64}$")
        manifest = Manifest.load(os.path.join(self.top, "build", "firmware"))
        self.assertEqual(manifest.precisions(program), ["double"])
        # Its images are built; no image of the sweep, the shipped program
        # or anything else the bench would measure without MODEL is.
        for e in manifest.select(program=program):
            self.assertTrue(os.path.isfile(e.elf), e.elf)
        others = [e.elf for e in manifest.entries
                  if e.program != program and os.path.exists(e.elf)]
        self.assertEqual(others, [])
        self.assertTrue(manifest.select(group="bench"), "the manifest lists no sweep")


class Run(TrainedMake, unittest.TestCase):
    def test_a_model_runs_as_an_image_of_its_own_in_its_precision(self):
        run, calls = self.make("run", f"MODEL={TORCH_MODEL}", f"DATA={TORCH_DATA}",
                               "PRECISION=float")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(calls), 1)
        tool, path = calls[0]
        self.assertEqual(tool, "run-emulator")
        name = os.path.basename(path)
        self.assertRegex(name, r"^model_[0-9a-f]{64}_float\.elf$")
        self.assertEqual(Image(os.path.join(self.top, path)).variable("syn0")[1:], ("float", 4))
        # Other data: another image; the same files again: the same one.
        other = os.path.join(self.files, "other.csv")
        with open(TORCH_DATA) as f:
            lines = f.read().splitlines()
        with open(other, "w") as f:
            f.write("\n".join(lines[:-1]) + "\n")
        for data, same in ((other, False), (TORCH_DATA, True)):
            run, calls = self.make("run", f"MODEL={TORCH_MODEL}", f"DATA={data}",
                                   "PRECISION=float")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(os.path.basename(calls[0][1]) == name, same, calls)
        # Built already, the image is handed on with nothing said on the way.
        self.assertEqual((run.stdout, run.stderr), ("", ""))

    def test_a_network_of_other_layers_runs_in_double_as_its_list(self):
        run, calls = self.make("run", f"MODEL={self.files}/logit.onnx", f"DATA={TORCH_DATA}")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(calls), 1, calls)
        image = Image(os.path.join(self.top, calls[0][1]))
        self.assertEqual(image.variable("syn1")[1:], ("float", 8))
        self.assertEqual((image.variable("syn0")[0], image.variable("z2_eg1")[0]), (12, 1))
        self.assertIn("layers", image.symbols)

    def test_the_fit_and_the_range_are_checked_in_the_precision_asked(self):
        # Too wide for double, the network runs in int8; past float's
        # range, the data runs in double.
        for model, data, precision in ((f"{self.files}/wide.onnx", f"{self.files}/wide.csv",
                                        "int8"),
                                       (TORCH_MODEL, f"{self.files}/past-float.csv", "double")):
            with self.subTest(model=model, precision=precision):
                run, calls = self.make("run", f"MODEL={model}", f"DATA={data}",
                                       f"PRECISION={precision}")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(len(calls), 1, calls)
                suffix = "" if precision == "double" else f"_{precision}"
                self.assertRegex(os.path.basename(calls[0][1]),
                                 rf"^model_[0-9a-f]{{64}}{suffix}\.elf$")


if __name__ == "__main__":
    unittest.main()
