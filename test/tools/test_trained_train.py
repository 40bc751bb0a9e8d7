"""train-network as make train runs it: the stratified split, the
standardisation, the model it writes (read here with onnx alone, its
accuracy computed by numpy from the weights in the file), the CSV files
holding exactly the examples it was given, the same files from the same
inputs, deeper, Relu, Tanh and several-class networks held to
scikit-learn's predict_proba, and one line and exit 2 for data or settings it
cannot train on."""

import contextlib
import filecmp
import io
import os
import re
import resource
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper

from firmware_tools.trained import onnx_import, train

TOOLS = os.path.join(os.environ["SOURCE_DIR"], "tools")
OUTPUTS = ("model.onnx", "model-test.csv", "model-train.csv")
ACCURACY = re.compile(r"training accuracy [0-9.]+% \(([0-9]+) of ([0-9]+)\), "
                      r"held-out [0-9.]+% \(([0-9]+) of ([0-9]+)\)")


def arguments(folder):
    return ["--model", os.path.join(folder, OUTPUTS[0]), "--test-data",
            os.path.join(folder, OUTPUTS[1]), "--train-data", os.path.join(folder, OUTPUTS[2])]


def one_core():
    """Pins the calling process to one of the cores it may run on."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def train_network(folder, *args, on_one_core=False):
    """train-network started as make train starts it, its outputs in folder;
    on_one_core: pinned to one core, as taskset -c would, so that a threaded
    BLAS sizes its pool for one."""
    os.makedirs(folder, exist_ok=True)
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    return subprocess.Popen([os.path.join(TOOLS, "train-network"), *args, *arguments(folder)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, env=environment,
                            preexec_fn=one_core if on_one_core else None)


def finished(process):
    stdout, stderr = process.communicate(timeout=120)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def read_csv(path):
    """(names, rows, targets), read here with float() apart from the tool's reader."""
    with open(path) as f:
        lines = f.read().splitlines()
    rows = [[float(v) for v in line.split(",")] for line in lines[1:]]
    return lines[0].split(","), [r[:-1] for r in rows], [int(r[-1]) for r in rows]


def numpy_network(path):
    """The graph's op types and a function of it computing yhat in double
    from the file's own initializers, in the order of its nodes."""
    model = onnx.load(path)
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    types = {t.data_type for t in model.graph.initializer}

    def yhat(x):
        v = np.asarray(x, dtype=np.float64)
        for node in model.graph.node:
            ins = [values[n].astype(np.float64) for n in node.input[1:]]
            if node.op_type == "Sub":
                v = v - ins[0]
            elif node.op_type == "Div":
                v = v / ins[0]
            elif node.op_type == "Gemm":
                trans_b = {a.name: a.i for a in node.attribute}.get("transB", 0)
                v = v @ (ins[0].T if trans_b else ins[0]) + ins[1]
            elif node.op_type == "Sigmoid":
                v = 1 / (1 + np.exp(-v))
            elif node.op_type == "Relu":
                v = np.maximum(v, 0.0)
            elif node.op_type == "Tanh":
                v = np.tanh(v)
            elif node.op_type == "Softmax":
                e = np.exp(v - v.max(axis=1, keepdims=True))
                v = e / e.sum(axis=1, keepdims=True)
        return v[:, 0] if v.shape[1] == 1 else v

    return [n.op_type for n in model.graph.node], types, values, yhat


def small_data(folder, examples=40):
    """A separable set, half of each target, three features and a fourth
    that never changes, as decimals of three places."""
    rng = np.random.default_rng(11)
    lines = ["a,b,c,constant,t"]
    for m in range(examples):
        target = m % 2
        x = rng.normal(1.5 if target else -1.5, 1.0, 3)
        lines.append(",".join([f"{v:.3f}" for v in x] + ["7.25", str(target)]))
    path = os.path.join(folder, "small.csv")
    with open(path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    return path


class Training(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each run imports scikit-learn, most of its time: they run side by side.
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name
        cls.small = small_data(cls.tmp)
        small = ["--data", cls.small, "--hidden", "3", "--seed", "5"]
        cls.runs = {name: train_network(os.path.join(cls.tmp, name), *args)
                    for name, args in (("a", small), ("b", small), ("cancer", []))}
        cls.runs["cancer on one core"] = train_network(
            os.path.join(cls.tmp, "cancer on one core"), on_one_core=True)
        cls.addClassCleanup(lambda: [(p.kill(), p.communicate()) for p in cls.runs.values()])

    def check_run(self, folder, run, given_rows, given_targets, names):
        """What every run writes: the split, the CSV files, the model, and the
        accuracies it prints against numpy's from the model's weights."""
        self.assertEqual(run.returncode, 0, run.stderr)
        test_names, test_x, test_y = read_csv(os.path.join(folder, OUTPUTS[1]))
        train_names, train_x, train_y = read_csv(os.path.join(folder, OUTPUTS[2]))
        self.assertEqual((test_names, train_names), (names, names))
        # Every example once, on one side or the other, its doubles the same.
        self.assertEqual(sorted(map(tuple, test_x + train_x)), sorted(map(tuple, given_rows)))
        self.assertEqual(sorted(test_y + train_y), sorted(given_targets))
        n = len(given_rows)
        self.assertEqual(len(test_x), -(-n // 5))
        for target in (0, 1):
            share = 0.2 * given_targets.count(target)
            self.assertLess(abs(test_y.count(target) - share), 1)

        ops, types, values, yhat = numpy_network(os.path.join(folder, OUTPUTS[0]))
        self.assertEqual(ops, ["Sub", "Div", "Gemm", "Sigmoid", "Gemm", "Sigmoid"])
        self.assertEqual(types, {TensorProto.FLOAT})
        spread = np.std(train_x, axis=0).astype(np.float32)
        spread[spread == 0] = 1
        np.testing.assert_array_equal(values["offset"], np.mean(train_x, axis=0).astype(np.float32))
        np.testing.assert_array_equal(values["scale"], spread)

        printed = ACCURACY.search(run.stdout)
        self.assertIsNotNone(printed, run.stdout)
        right = [int(np.sum((yhat(x) >= 0.5) == np.array(y, dtype=bool)))
                 for x, y in ((train_x, train_y), (test_x, test_y))]
        self.assertEqual([int(g) for g in printed.groups()],
                         [right[0], len(train_x), right[1], len(test_x)])
        # The importer's network of the same file predicts the same.
        net = onnx_import.load(os.path.join(folder, OUTPUTS[0]))
        self.assertEqual(net.correct(test_x, test_y), right[1])
        return values

    def test_a_small_data_set_twice(self):
        _, rows, targets = read_csv(self.small)
        a, b = (os.path.join(self.tmp, name) for name in "ab")
        first, second = finished(self.runs["a"]), finished(self.runs["b"])
        values = self.check_run(a, first, rows, targets, ["a", "b", "c", "constant", "t"])
        self.assertEqual(values["scale"][3], 1.0)
        self.assertEqual(values["hidden_weight"].shape, (3, 4))
        self.assertEqual(second.stdout.replace("/b/", "/a/"), first.stdout)
        for name in OUTPUTS:
            self.assertTrue(filecmp.cmp(os.path.join(a, name), os.path.join(b, name),
                                        shallow=False), name)
        # Another seed, another split.
        c = os.path.join(self.tmp, "c")
        os.mkdir(c)
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(train.main(["--data", self.small, "--hidden", "3", "--seed", "6",
                                         *arguments(c)]), 0)
        self.assertFalse(filecmp.cmp(os.path.join(a, OUTPUTS[1]), os.path.join(c, OUTPUTS[1]),
                                     shallow=False))

    def test_the_model_is_the_one_the_readme_recipe_trains(self):
        # The split and the classifier as the README names them, made here with
        # scikit-learn itself: the file holds its weights, rounded to float32.
        import warnings

        from sklearn.model_selection import train_test_split
        from sklearn.neural_network import MLPClassifier

        _, rows, targets = read_csv(self.small)
        a = os.path.join(self.tmp, "a")
        self.assertEqual(finished(self.runs["a"]).returncode, 0)
        x_train, x_test, _, _ = train_test_split(np.array(rows), np.array(targets),
                                                 test_size=0.2, stratify=targets, random_state=5)
        _, test_x, _ = read_csv(os.path.join(a, OUTPUTS[1]))
        _, train_x, train_y = read_csv(os.path.join(a, OUTPUTS[2]))
        self.assertEqual((test_x, train_x), (x_test.tolist(), x_train.tolist()))
        mean = np.mean(train_x, axis=0).astype(np.float32).astype(np.float64)
        spread = np.std(train_x, axis=0).astype(np.float32).astype(np.float64)
        spread[spread == 0] = 1
        classifier = MLPClassifier(activation="logistic", hidden_layer_sizes=(3,), solver="adam",
                                   max_iter=2000, random_state=5)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            classifier.fit((np.array(train_x) - mean) / spread, train_y)
        _, _, values, _ = numpy_network(os.path.join(a, OUTPUTS[0]))
        f32 = np.float32
        np.testing.assert_array_equal(values["hidden_weight"], classifier.coefs_[0].T.astype(f32))
        np.testing.assert_array_equal(values["hidden_bias"], classifier.intercepts_[0].astype(f32))
        np.testing.assert_array_equal(values["output_weight"], classifier.coefs_[1].T.astype(f32))
        np.testing.assert_array_equal(values["output_bias"], classifier.intercepts_[1].astype(f32))

    def test_the_breast_cancer_set(self):
        from sklearn.datasets import load_breast_cancer

        data = load_breast_cancer()
        run = finished(self.runs["cancer"])
        self.check_run(os.path.join(self.tmp, "cancer"), run, data.data.tolist(),
                       data.target.tolist(), [*data.feature_names, "benign"])
        self.assertIn("569 examples of 30 features; 455 to train on, 114 held out", run.stdout)
        self.assertIn("a 30-64-1 network, seed 0", run.stdout)
        # The same bytes on one core as on all of them: the bench's trained
        # figures stand on this model.
        pinned = finished(self.runs["cancer on one core"])
        self.assertEqual(pinned.returncode, 0, pinned.stderr)
        for name in OUTPUTS:
            self.assertTrue(filecmp.cmp(os.path.join(self.tmp, "cancer", name),
                                        os.path.join(self.tmp, "cancer on one core", name),
                                        shallow=False), name)


# Layered runs: (name, the tool's arguments, the set or None for the small
# data, the widths, scikit-learn's activation, the ops of the file).
LAYERED = (
    ("iris tanh", ["--set", "iris", "--hidden", "8,4", "--activation", "tanh"], "iris",
     (8, 4), "tanh", ["Sub", "Div", "Gemm", "Tanh", "Gemm", "Tanh", "Gemm", "Softmax"]),
    ("deep relu", ["--hidden", "5,4,3", "--activation", "relu", "--seed", "2"], None,
     (5, 4, 3), "relu", ["Sub", "Div", "Gemm", "Relu", "Gemm", "Relu", "Gemm", "Relu", "Gemm",
                         "Sigmoid"]),
)
HOW_FAR = re.compile(r"its (yhat is|outputs are) within ([0-9.e+-]+) of scikit-learn's")


class Layered(unittest.TestCase):
    """Deeper, Relu and Tanh, and several-class networks: the file's network,
    computed here in double from its own tensors, against scikit-learn's
    predict_proba of the same recipe trained here."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name
        cls.small = small_data(cls.tmp)
        cls.runs = {name: train_network(os.path.join(cls.tmp, name), *args,
                                        *([] if shipped else ["--data", cls.small]))
                    for name, args, shipped, *_ in LAYERED}
        cls.addClassCleanup(lambda: [(p.kill(), p.communicate()) for p in cls.runs.values()])

    def test_the_file_is_scikit_learns_network(self):
        import warnings

        import sklearn.datasets
        from sklearn.model_selection import train_test_split
        from sklearn.neural_network import MLPClassifier

        for name, args, shipped, hidden, activation, ops in LAYERED:
            with self.subTest(name=name):
                run = finished(self.runs[name])
                self.assertEqual(run.returncode, 0, run.stderr)
                folder = os.path.join(self.tmp, name)
                seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 0
                if shipped:
                    data = getattr(sklearn.datasets, f"load_{shipped}")()
                    rows, targets = data.data, data.target
                    names = [*data.feature_names, "target"]
                else:
                    names, rows, targets = read_csv(self.small)
                    rows, targets = np.array(rows), np.array(targets)
                x_train, x_test, y_train, y_test = train_test_split(
                    rows, targets, test_size=0.2, stratify=targets, random_state=seed)
                test_names, test_x, test_y = read_csv(os.path.join(folder, OUTPUTS[1]))
                _, train_x, train_y = read_csv(os.path.join(folder, OUTPUTS[2]))
                self.assertEqual(test_names, names)
                self.assertEqual((test_x, train_x), (x_test.tolist(), x_train.tolist()))
                self.assertEqual((test_y, train_y), (y_test.tolist(), y_train.tolist()))

                found, types, values, outputs = numpy_network(os.path.join(folder, OUTPUTS[0]))
                self.assertEqual(found, ops)
                self.assertEqual(types, {TensorProto.FLOAT})
                mean = np.mean(x_train, axis=0).astype(np.float32).astype(np.float64)
                spread = np.std(x_train, axis=0).astype(np.float32).astype(np.float64)
                spread[spread == 0] = 1
                classifier = MLPClassifier(activation=activation, hidden_layer_sizes=hidden,
                                           solver="adam", max_iter=2000, random_state=seed)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    classifier.fit((x_train - mean) / spread, y_train)
                theirs = classifier.predict_proba((x_test - mean) / spread)
                ours = outputs(x_test)
                if theirs.shape[1] == 2:
                    theirs = theirs[:, 1]
                np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-6)
                # The largest difference printed is this one, to its two digits.
                printed = HOW_FAR.search(run.stdout)
                self.assertIsNotNone(printed, run.stdout)
                self.assertAlmostEqual(float(printed.group(2)), np.max(np.abs(ours - theirs)),
                                       delta=0.06 * float(printed.group(2)))

                # The accuracies printed are the file's network's.
                def right(x, y):
                    got = outputs(np.array(x))
                    predicted = (got >= 0.5).astype(int) if got.ndim == 1 else got.argmax(axis=1)
                    return int(np.sum(predicted == np.array(y)))

                counts = ACCURACY.search(run.stdout)
                self.assertIsNotNone(counts, run.stdout)
                self.assertEqual([int(g) for g in counts.groups()],
                                 [right(train_x, train_y), len(train_x), right(test_x, test_y),
                                  len(test_x)])
                outputs_of_file = 1 if theirs.ndim == 1 else theirs.shape[1]
                shape = "-".join(str(w) for w in (len(names) - 1, *hidden, outputs_of_file))
                self.assertIn(f"a {shape} network, seed {seed}", run.stdout)
                # The importer takes the file, and predicts as numpy does.
                net = onnx_import.load(os.path.join(folder, OUTPUTS[0]))
                self.assertEqual(net.shape, shape)
                self.assertEqual(net.correct(test_x, test_y), right(test_x, test_y))


class FullDisk(unittest.TestCase):
    def test_a_file_that_cannot_be_written_leaves_the_old_three(self):
        def small_files():
            # The model (under 800 bytes) and the held-out examples (about 450)
            # fit; the training split (about 1,800) does not.
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        with tempfile.TemporaryDirectory() as tmp:
            data = small_data(tmp, 80)
            out = os.path.join(tmp, "out")
            os.mkdir(out)
            for name in OUTPUTS:
                with open(os.path.join(out, name), "w") as f:
                    f.write(f"the old {name}\n")
            run = subprocess.run([os.path.join(TOOLS, "train-network"), "--data", data,
                                  "--hidden", "3", *arguments(out)], capture_output=True,
                                 text=True, timeout=60, stdin=subprocess.DEVNULL,
                                 preexec_fn=small_files)
            self.assertEqual((run.returncode, run.stderr),
                             (1, f"train-network: could not write {out}/model-train.csv: "
                                 "File too large\n"))
            self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS))
            for name in OUTPUTS:
                with open(os.path.join(out, name)) as f:
                    self.assertEqual(f.read(), f"the old {name}\n")


class Interrupted(unittest.TestCase):
    def test_ctrl_c_while_training_writes_nothing(self):
        import pexpect

        with tempfile.TemporaryDirectory() as tmp:
            # Thousands of hidden nodes train for far longer than the wait here.
            session = pexpect.spawn(os.path.join(TOOLS, "train-network"),
                                    ["--hidden", "4000", *arguments(tmp)], timeout=30,
                                    encoding="utf-8", env=dict(os.environ, TERM="dumb"))
            try:
                session.expect("114 held out\r\n")
                # Inside the solver, which takes a KeyboardInterrupt as "stop
                # early" and goes on to write what it has.
                time.sleep(1)
                session.sendintr()
                session.expect(pexpect.EOF)
            finally:
                session.close(force=True)
            # The terminal echoes the key as ^C; then one line, no traceback.
            self.assertEqual(session.before.replace("^C", "").strip(), "train-network: interrupted")
            self.assertEqual(session.exitstatus, 1)
            self.assertEqual(os.listdir(tmp), [])


class Refused(unittest.TestCase):
    def run_main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = train.main(list(args))
            except SystemExit as e:  # argparse's errors
                status = e.code
        return status, out.getvalue(), err.getvalue()

    def test_data_it_cannot_train_on(self):
        with tempfile.TemporaryDirectory() as tmp:
            def data(name, text):
                path = os.path.join(tmp, name)
                with open(path, "w") as f:
                    f.write(text)
                return path

            one_class = data("one.csv", "1,2,1\n3,4,1\n" * 4 + "7,8,0\n")
            few = data("few.csv", "1,0\n2,0\n3,1\n4,1\n")
            bad = data("bad.csv", "1,2,0\n3,x,1\n")
            gap = data("gap.csv", "1,2,0\n3,4,2\n" * 6)
            out = os.path.join(tmp, "out")
            os.mkdir(out)
            cases = [
                (["--data", bad], f"{bad}: line 2, column 2: 'x' is not a number"),
                (["--data", one_class],
                 f"{one_class}: 1 of its examples have target 0 and 8 target 1; training and "
                 "holding out need at least 2 of each"),
                (["--data", few],
                 f"{few}: 4 examples are too few to hold out 20% with both targets on each side"),
                (["--data", os.path.join(tmp, "none.csv")],
                 f"no data file {os.path.join(tmp, 'none.csv')}"),
                (["--hidden", "0"],
                 "argument --hidden: takes a whole number from 1 to 65,535, not 0"),
                (["--hidden", "1,,2"],
                 "argument --hidden: '1,,2': each width takes a whole number, not ''"),
                (["--hidden", "8,0"],
                 "argument --hidden: '8,0': each width takes a whole number from 1 to 65,535, "
                 "not 0"),
                (["--hidden", "1,2,3,4,5,6,7,8,9"],
                 "argument --hidden: takes 1 to 8 widths, comma-separated, not 9 "
                 "('1,2,3,4,5,6,7,8,9')"),
                (["--activation", "sigmoid"],
                 "argument --activation: takes one of logistic, relu, tanh, not 'sigmoid'"),
                (["--set", "mnist"],
                 "argument --set: takes one of breast-cancer, digits, iris, wine, not 'mnist'"),
                (["--set", "iris", "--data", few],
                 f"--set iris and --data {few} both name the examples to train on; give one"),
                (["--data", gap],
                 f"{gap}: 0 of its examples have target 1, of classes 0 to 2; training and "
                 "holding out need at least 2 of each"),
                (["--seed", "-1"],
                 "argument --seed: takes a whole number from 0 to 4,294,967,295, not -1"),
                (["--model", os.path.join(tmp, "no", "m.onnx")],
                 f"no folder {os.path.join(tmp, 'no')} for {os.path.join(tmp, 'no', 'm.onnx')}"),
                (["--train-data", os.path.join(out, "model.onnx")],
                 "--model and --train-data name one file twice"),
                (["--test-data", os.path.join(out, "..", "out", "model-train.csv")],
                 "--test-data and --train-data name one file twice"),
            ]
            # An output that is the data it reads, by its name, a link to it
            # or another name of the same file.
            os.symlink(bad, os.path.join(tmp, "link.csv"))
            os.link(few, os.path.join(tmp, "hard.csv"))
            for option, data, written in (("--model", bad, bad),
                                          ("--test-data", bad, os.path.join(tmp, "link.csv")),
                                          ("--train-data", few, os.path.join(tmp, "hard.csv"))):
                cases.append((["--data", data, option, written],
                              f"{option} {written} is the data file --data reads; name another "
                              "file to write"))
            before = {name: open(os.path.join(tmp, name), "rb").read()
                      for name in ("bad.csv", "few.csv")}
            for args, message in cases:
                with self.subTest(args=args):
                    status, stdout, stderr = self.run_main(*arguments(out), *args)
                    self.assertEqual((status, stdout, stderr),
                                     (2, "", f"train-network: {message}\n"))
                    self.assertEqual(os.listdir(out), [])
            for name, data in before.items():
                with open(os.path.join(tmp, name), "rb") as f:
                    self.assertEqual(f.read(), data, name)

    def test_a_folder_it_may_not_write_is_one_line_and_exit_1(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = small_data(tmp, examples=10)
            # /proc takes no new file, whoever asks; a folder without write
            # permission stops anyone but root, before the training.
            folders = ["/proc"]
            if os.geteuid() != 0:
                closed = os.path.join(tmp, "closed")
                os.mkdir(closed, 0o555)
                folders.append(closed)
            for folder in folders:
                with self.subTest(folder=folder):
                    model = os.path.join(folder, "m.onnx")
                    run = subprocess.run(
                        [os.path.join(TOOLS, "train-network"), "--data", data, "--hidden", "2",
                         "--model", model, "--test-data", os.path.join(tmp, "t.csv"),
                         "--train-data", os.path.join(tmp, "tr.csv")],
                        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertRegex(run.stderr, f"^train-network: could not write {model}: ")
                    self.assertEqual(sorted(os.listdir(tmp)), sorted(["small.csv", *(
                        os.path.basename(f) for f in folders[1:])]))

    def test_a_solver_that_does_not_converge_says_so_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = small_data(tmp)
            with mock.patch.dict(train.SOLVER, max_iter=1):
                status, stdout, stderr = self.run_main("--data", data, "--hidden", "2",
                                                       *arguments(tmp))
            self.assertEqual(status, 0, stderr)
            self.assertEqual(stderr, "train-network: warning: the solver stopped after 1 "
                                     "iterations, before it converged (scikit-learn's "
                                     "ConvergenceWarning)\n")
            self.assertIn("after 1 iterations", stdout)


if __name__ == "__main__":
    unittest.main()
