"""train-network: trains a network of dense layers with scikit-learn's
MLPClassifier and writes it as ONNX, with its held-out examples and its
training examples as CSV.

    train-network [--set NAME | --data DATA.csv] [--hidden H[,H2...]]
                  [--activation logistic|relu|tanh] [--seed S]
                  [--model build/model.onnx] [--test-data build/model-test.csv]
                  [--train-data build/model-train.csv]

--set names a set scikit-learn ships: breast-cancer (the default: 569
examples of 30 features; target 1: benign), digits (1,797 images of 8 x 8
pixels, each 0 to 16; the digit 0 to 9), iris (150 of 4; 3 species) or
wine (178 of 13; 3 cultivars). --data is a CSV file of the user's; both at
once are refused. --hidden gives the hidden layers' widths, 1 to 8 of
them, comma-separated; --activation the hidden layers' activation. The
output is a sigmoid for two classes, a softmax for more, as
MLPClassifier's own. 20% of the examples are
held out, stratified, shuffled by the seed. Each feature is standardised by
the training split's mean and spread (numpy's std, ddof 0; a spread of 0 is
taken as 1), both rounded to the float32 the model holds. The solver is
fixed: adam, at most 2000 iterations, the seed as its random state, and
scikit-learn's defaults for the rest.

The model holds float32 tensors: Sub and Div (the standardisation), then a
Gemm and its activation per layer, the last a Sigmoid (two classes) or a
Softmax (more). The accuracies printed are that float32 network's,
computed in double, not scikit-learn's own. The same data, widths,
activation and seed give the same three files on one machine, on any number of its cores
(BLAS runs on one thread).

A data file with a wrong line, data that cannot be split or trained on, an
output folder that does not exist, or an output that is the data file or
another output, a setting out of its range, or --set with --data: one line,
exit 2, nothing written. An output that cannot be
written (a folder not ours to write): one line, exit 1.
"""

import argparse
import contextlib
import math
import os
import signal
import sys
import warnings

import numpy as np

from firmware_tools import output, summary
from firmware_tools.arguments import Parser, counted
from firmware_tools.trained import csv_data, one_line, onnx_export
from firmware_tools.trained.network import (
    FLOAT, MOST_OUTPUTS, RELU, SIGMOID, SOFTMAX, TANH, Layer, LayeredNetwork, percent)

DEFAULT_HIDDEN = (64,)
DEFAULT_SEED = 0
MOST_HIDDEN = 65_535
MOST_LAYERS = 8
DEFAULT_ACTIVATION = "logistic"
# MLPClassifier's hidden activations, as the network names them.
HIDDEN_ACTIVATIONS = {"logistic": SIGMOID, "relu": RELU, "tanh": TANH}
HELD_OUT = 0.2
SOLVER = dict(solver="adam", max_iter=2000)
FLOAT32_MAX = float(np.finfo(np.float32).max)


class Refused(ValueError):
    """Data that cannot be trained on: exit 2."""


# The sets scikit-learn ships: (its loader, what the set is called, the
# target's name in the CSV files). The breast-cancer set's target 1 is
# benign; the others' is the column scikit-learn's own frames call target.
SETS = {
    "breast-cancer": ("load_breast_cancer", "the breast-cancer set", "benign"),
    "digits": ("load_digits", "the digits set", "target"),
    "iris": ("load_iris", "the iris set", "target"),
    "wine": ("load_wine", "the wine set", "target"),
}
DEFAULT_SET = "breast-cancer"


def shipped(name):
    """(names, examples, targets, what) of a set scikit-learn ships. The
    digits are the 64 pixel values 0 to 16 of each 8 x 8 image, row by row."""
    import sklearn.datasets

    loader, called, target = SETS[name]
    data = getattr(sklearn.datasets, loader)()
    names = (*(str(n) for n in data.feature_names), target)
    what = f"{called} (scikit-learn's {loader})"
    return names, np.array(data.data, dtype=np.float64), np.array(data.target, dtype=int), what


def breast_cancer():
    """(names, examples, targets, what) of scikit-learn's breast-cancer set."""
    return shipped("breast-cancer")


def widths(text):
    """An argument type: 1 to 8 hidden widths, comma-separated, each a whole
    number from 1 to 65,535."""
    parts = text.split(",")
    if len(parts) > MOST_LAYERS:
        raise argparse.ArgumentTypeError(
            f"takes 1 to {MOST_LAYERS} widths, comma-separated, not {len(parts)} ({text!r})")
    count = counted(1, MOST_HIDDEN)
    try:
        return tuple(count(part) for part in parts)
    except argparse.ArgumentTypeError as e:
        if len(parts) == 1:
            raise
        raise argparse.ArgumentTypeError(f"{text!r}: each width {e}") from None


def named(choices):
    """An argument type: one of the names in choices."""
    def name(text):
        if text not in choices:
            raise argparse.ArgumentTypeError(
                f"takes one of {', '.join(choices)}, not {text!r}")
        return text
    return name


def from_file(path):
    data = csv_data.read(path, outputs=MOST_OUTPUTS)
    # A lone carriage return inside a name would end its line when written.
    names = (tuple(n.replace("\r", " ") for n in data.names) if data.names else
             (*(f"feature_{i}" for i in range(data.features)), "target"))
    return (names, np.array(data.examples, dtype=np.float64),
            np.array(data.targets, dtype=int), path)


def split(x, y, seed, what):
    """(train x, held-out x, train y, held-out y): 20% held out, stratified.
    The classes are 0 to the largest target, each at least twice."""
    counts = [int(np.sum(y == c)) for c in range(max(2, int(np.max(y)) + 1))]
    if len(counts) == 2 and min(counts) < 2:
        raise Refused(f"{what}: {counts[0]} of its examples have target 0 and {counts[1]} "
                      "target 1; training and holding out need at least 2 of each")
    if min(counts) < 2:
        few = counts.index(min(counts))
        raise Refused(f"{what}: {counts[few]} of its examples have target {few}, of classes 0 "
                      f"to {len(counts) - 1}; training and holding out need at least 2 of each")
    held_out = math.ceil(HELD_OUT * len(y))
    if held_out < 2 or len(y) - held_out < 2:
        raise Refused(f"{what}: {len(y)} examples are too few to hold out 20% with both "
                      "targets on each side")
    from sklearn.model_selection import train_test_split

    try:
        return train_test_split(x, y, test_size=HELD_OUT, stratify=y, random_state=seed)
    except ValueError as e:
        raise Refused(f"{what}: {len(y)} examples cannot be split 80/20 with both targets on "
                      f"each side ({e})") from None


def standardisation(x, what):
    """(offset, scale): each feature's mean and spread over x, as the
    float32 values the model holds; a spread of 0 is 1."""
    mean, spread = x.mean(axis=0), x.std(axis=0)
    for i, (m, s) in enumerate(zip(mean, spread)):
        if not (abs(m) <= FLOAT32_MAX and s <= FLOAT32_MAX):
            raise Refused(f"{what}: feature {i}'s mean {m:g} or spread {s:g} is past float32's "
                          "range, which the model holds them in")
    offset = mean.astype(np.float32).astype(np.float64)
    scale = spread.astype(np.float32).astype(np.float64)
    # A spread that rounds to a float32 0 would divide by 0 too.
    scale[scale == 0.0] = 1.0
    return offset, scale


def fit(x, y, hidden, seed, activation=DEFAULT_ACTIVATION):
    """(classifier, warning or None) trained on x, y; hidden, the widths."""
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier

    classifier = MLPClassifier(activation=activation, hidden_layer_sizes=tuple(hidden),
                               random_state=seed, **SOLVER)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        classifier.fit(x, y)
    stopped = [w for w in caught if issubclass(w.category, ConvergenceWarning)]
    note = (f"the solver stopped after {SOLVER['max_iter']} iterations, before it converged "
            "(scikit-learn's ConvergenceWarning)") if stopped else None
    return classifier, note


@contextlib.contextmanager
def blas_on_one_thread():
    """BLAS and OpenMP on one thread while it trains and checks: a threaded
    BLAS (OpenBLAS, as a fresh Debian installs it with numpy) may sum a
    product's terms in another order on another number of cores, and the
    model's bytes would then depend on the machine's cores. scikit-learn
    itself depends on threadpoolctl."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


def network(classifier, offset, scale, name):
    """The classifier and its standardisation as a float32 LayeredNetwork:
    its hidden activation on every hidden layer, a Sigmoid on the one output
    of two classes or a Softmax on the K of more. scikit-learn's coefs_[l]
    is inputs x nodes; a Layer's weights are a row a node."""
    hidden = HIDDEN_ACTIVATIONS[classifier.activation]
    last = {"logistic": SIGMOID, "softmax": SOFTMAX}[classifier.out_activation_]
    count = len(classifier.coefs_)
    return LayeredNetwork(
        features=classifier.coefs_[0].shape[0], offset=tuple(offset), scale=tuple(scale),
        scale_divides=True,
        layers=tuple(Layer(tuple(tuple(row) for row in w.T), tuple(b),
                           last if l == count - 1 else hidden)
                     for l, (w, b) in enumerate(zip(classifier.coefs_, classifier.intercepts_))),
        precision_of_graph=FLOAT, name=name).rounded_to_float()


def drift(net, classifier, x_test, offset, scale):
    """The largest difference between the network's outputs and
    scikit-learn's predict_proba on x_test (the probability of class 1 for
    two classes, every class's for more)."""
    theirs = classifier.predict_proba((x_test - offset) / scale)
    if net.outputs == 1:
        return np.max(np.abs(net.predict_proba(x_test) - theirs[:, 1]))
    return np.max(np.abs(net.outputs_of(x_test) - theirs))


def write_together(files):
    """Writes each (path, bytes) whole, and renames them into place only once
    all are written: a model never sits beside another split's examples."""
    with contextlib.ExitStack() as stack:
        for path, data in files:
            try:
                folder, name = stack.enter_context(output.replacing(path))
            except OSError as e:
                raise output.OutputError(f"could not write {path}: {e.strerror or e}") from None
            try:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
            except OSError as e:
                raise output.OutputError(f"could not write {path}: {e.strerror or e}") from None


def main(argv=None):
    parser = Parser(prog="train-network", description=summary(__doc__))
    parser.add_argument("--set", type=named(tuple(SETS)), metavar="NAME",
                        help=f"a set scikit-learn ships: {', '.join(SETS)} "
                             f"(default {DEFAULT_SET})")
    parser.add_argument("--data", metavar="CSV",
                        help="examples to train on: the features, then the target (0 or 1, or "
                             "a class 0 to K - 1)")
    parser.add_argument("--hidden", type=widths, default=DEFAULT_HIDDEN, metavar="H[,H2...]",
                        help=f"the hidden layers' widths, 1 to {MOST_LAYERS} of them "
                             f"(default {DEFAULT_HIDDEN[0]})")
    parser.add_argument("--activation", type=named(tuple(HIDDEN_ACTIVATIONS)),
                        default=DEFAULT_ACTIVATION, metavar="NAME",
                        help=f"the hidden layers': {', '.join(HIDDEN_ACTIVATIONS)} "
                             f"(default {DEFAULT_ACTIVATION})")
    parser.add_argument("--seed", type=counted(0, 2**32 - 1), default=DEFAULT_SEED,
                        metavar="S", help="of the split and the solver (default 0)")
    parser.add_argument("--model", default="build/model.onnx", help="the ONNX file to write")
    parser.add_argument("--test-data", default="build/model-test.csv",
                        help="the held-out examples' CSV file to write")
    parser.add_argument("--train-data", default="build/model-train.csv",
                        help="the training examples' CSV file to write (int8's calibration)")
    args = parser.parse_args(argv)
    # scikit-learn's solver catches KeyboardInterrupt and keeps the weights it
    # has so far, so Ctrl-C raises something it does not catch.
    previous = signal.signal(signal.SIGINT, _interrupt)
    try:
        with blas_on_one_thread():
            return train(args)
    except Interrupted:
        # Each file is written whole or not at all; none may have been yet.
        print("train-network: interrupted", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, previous)


class Interrupted(BaseException):
    """Ctrl-C, as no library's handler of KeyboardInterrupt takes it."""


def _interrupt(_signum, _frame):
    raise Interrupted


def _same_file(a, b):
    """Whether two paths name one file: the same path once links are
    followed, or two names of one existing file."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_outputs(args):
    """Refused when an output is the data read or another output; NoFolder
    when one cannot be written; OutputError (exit 1) when its folder is
    not ours to write."""
    outputs = (("--model", args.model), ("--test-data", args.test_data),
               ("--train-data", args.train_data))
    for i, (option, path) in enumerate(outputs):
        if args.data is not None and _same_file(path, args.data):
            raise Refused(f"{option} {path} is the data file --data reads; name another file "
                          "to write")
        for other, earlier in outputs[:i]:
            if _same_file(path, earlier):
                raise Refused(f"{other} and {option} name one file twice")
    for _, path in outputs:
        output.check(path)
        folder = output.folder_of(path)
        if not os.access(folder, os.W_OK | os.X_OK):
            raise output.OutputError(f"could not write {path}: {folder} is not ours to write")


def train(args):
    try:
        if args.set is not None and args.data is not None:
            raise Refused(f"--set {args.set} and --data {args.data} both name the examples to "
                          "train on; give one")
        check_outputs(args)
        names, x, y, what = (from_file(args.data) if args.data is not None
                             else shipped(args.set or DEFAULT_SET))
        x_train, x_test, y_train, y_test = split(x, y, args.seed, what)
        offset, scale = standardisation(x_train, what)
        print(f"{what}: {len(y)} examples of {x.shape[1]} features; "
              f"{len(y_train)} to train on, {len(y_test)} held out", flush=True)
        classifier, note = fit((x_train - offset) / scale, y_train, args.hidden, args.seed,
                               args.activation)
    except (Refused, csv_data.DataError, output.NoFolder) as e:
        print(one_line(f"train-network: {e}"), file=sys.stderr)
        return 2
    except output.OutputError as e:
        print(one_line(f"train-network: {e}"), file=sys.stderr)
        return 1
    net = network(classifier, offset, scale, os.path.basename(args.model))
    trained, held_out = net.correct(x_train, y_train), net.correct(x_test, y_test)
    apart = drift(net, classifier, x_test, offset, scale)
    if note:
        print(f"train-network: warning: {note}", file=sys.stderr)
    print(f"a {net.shape} network, seed {args.seed}: after {classifier.n_iter_} iterations, "
          f"training accuracy {percent(trained, len(y_train))}, "
          f"held-out {percent(held_out, len(y_test))}")
    said = ("its yhat is within {:.1e} of scikit-learn's" if net.outputs == 1 else
            "its outputs are within {:.1e} of scikit-learn's predict_proba")
    print(f"  (the float32 network in {args.model}, computed in double; "
          f"{said.format(apart)} on the held-out examples)")
    try:
        write_together([(args.model, onnx_export.model(net).SerializeToString()),
                        (args.test_data, csv_data.text(names, x_test, y_test).encode()),
                        (args.train_data, csv_data.text(names, x_train, y_train).encode())])
    except output.OutputError as e:
        print(one_line(f"train-network: {e}"), file=sys.stderr)
        return 1
    print(f"wrote {args.model}, {args.test_data} (held out) and {args.train_data} (training)")
    return 0
