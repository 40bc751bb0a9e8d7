"""The bench of a trained network (src/app/trained.cpp) in every precision:
its flash and RAM, the instructions of one inference and of its sigmoids,
its accuracy on its data set, how far float's and int8's predictions lie
from double's, the largest network of its input width whose weights fit in
flash, and the goals as figures with met or missed.

One inference is one turn of main's loop over the examples, traced on the
emulated board and found by what the program does (tracing/windows.py):
example 2's turn, from the store of example 1's output into yhat_all to
the store of its own, with its input step (from the first read of its
first feature to the first layer's first read of its biases or weights)
and each layer's step inside. The sigmoid step of the F-H-1 form runs
from the first call of the hidden layer's activation (vector_sigmoid, or
in int8 the requantisation and table of the layer's epilogue) to the first
call of the output product (matrix_vector_multiplication), where the image
has both functions: the H hidden nodes, each with its callees.
"""

import dataclasses
import json
import math
import os

from firmware_tools.benchmark.derived import layer_macs
from firmware_tools.benchmark.fit.flash import FIT_WIDTH
from firmware_tools.benchmark.pricing import cycles, inference_cycles
from firmware_tools.benchmark.results import Record
from firmware_tools.benchmark.tracing import windows
from firmware_tools.board import Board
from firmware_tools.elf.image import Image
from firmware_tools.network import NetworkImage
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS, TOP
from firmware_tools.run import reach


def predicted(yhat):
    """1 when yhat >= 0.5, as the program counts it; NaN is 0."""
    return 1 if yhat >= 0.5 else 0


def against_double(yhat, double, classes=None, double_classes=None):
    """(predictions that differ from double's, the largest |yhat -
    double's yhat|) of two lists of one data set's chosen outputs; the
    predicted classes where given (several outputs), else each yhat's
    class by predicted(). A NaN on either side makes the difference
    infinite."""
    if len(yhat) != len(double):
        raise ValueError(f"{len(yhat)} predictions beside double's {len(double)}")
    if classes is None or double_classes is None:
        classes, double_classes = map(predicted, yhat), map(predicted, double)
    differ = sum(a != b for a, b in zip(classes, double_classes))
    largest = 0.0
    for a, b in zip(yhat, double):
        d = abs(a - b)
        largest = max(largest, math.inf if math.isnan(d) else d)
    return differ, largest


def confusion(targets, classes, count):
    """[[examples of target t predicted p]] of count classes, a column
    more for the predictions that are no class (NaN outputs: class count)."""
    matrix = [[0] * (count + 1) for _ in range(count)]
    for t, p in zip(targets, classes):
        matrix[int(t)][min(int(p), count)] += 1
    return matrix


@dataclasses.dataclass(frozen=True)
class TrainedRow(Record):
    """One precision's image of a trained network, measured."""

    program: str
    precision: str
    image: str
    features: int
    hidden: int
    examples: int
    macs: int
    flash_bytes: int
    static_ram_bytes: int
    const_in_flash_bytes: int
    weight_bytes: int
    instructions_per_inference: int
    sigmoid_step_instructions: int | None
    correct: int
    calibrated_on: str | None
    yhat_all: list
    differing_from_double: int | None = None
    largest_yhat_difference: float | None = None
    input_step_instructions: int | None = None
    # F, then each dense layer's nodes: [30, 64, 1], [64, 128, 64, 10].
    widths: list = dataclasses.field(default_factory=list)
    # Instructions of each layer's step in the turn (its product, its
    # activation; the last one's the choice of the output too).
    layer_instructions: list = dataclasses.field(default_factory=list)
    predicted_all: list = dataclasses.field(default_factory=list)
    # [[examples of class t predicted p]], a last column for no class.
    confusion: list = dataclasses.field(default_factory=list)
    # The turn's cycles on the M4's issue timings (pricing/cycles.py).
    cycles_low: int | None = None
    cycles_high: int | None = None
    # Each layer's product, the call of the layer kernel it makes:
    # [inputs, nodes, low cycles, high cycles].
    products: list = dataclasses.field(default_factory=list)

    @property
    def network(self):
        return "-".join(map(str, self.widths or (self.features, self.hidden, 1)))

    @property
    def cycles_per_mac(self):
        """(low, high) cycles a MAC of the whole turn, or None."""
        if self.cycles_low is None:
            return None
        return self.cycles_low / self.macs, self.cycles_high / self.macs

    @property
    def layer_shares(self):
        """Each layer's share of the turn's instructions."""
        if not self.instructions_per_inference:
            return []
        return [n / self.instructions_per_inference for n in self.layer_instructions]

    @property
    def input_per_feature(self):
        if self.input_step_instructions is None:
            return None
        return self.input_step_instructions / self.features

    @property
    def per_mac(self):
        return self.instructions_per_inference / self.macs

    @property
    def sigmoid_per_node(self):
        if self.sigmoid_step_instructions is None:
            return None
        return self.sigmoid_step_instructions / self.hidden

    @property
    def accuracy(self):
        return self.correct / self.examples




def image_sizes(program, precision, elf):
    """A TrainedRow of what an image says without running it: its sizes."""
    image = NetworkImage(elf)
    widths = windows.widths_of(image)
    return TrainedRow(
        program=program, precision=precision, image=elf, features=widths[0], hidden=widths[1],
        examples=image.variable("raw_y")[0], macs=layer_macs(widths),
        flash_bytes=image.flash_bytes, static_ram_bytes=image.static_ram_bytes,
        const_in_flash_bytes=0, weight_bytes=0, instructions_per_inference=0,
        sigmoid_step_instructions=None, correct=0, calibrated_on=None, yhat_all=[],
        widths=widths)


# --- the goals ---------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Goal(Record):
    """One goal: what it asks, the figure measured, met or missed (None
    when the figure could not be measured)."""

    goal: str
    figure: str
    met: bool | None


def _goal(text, value, met, fmt="{:.2f}"):
    if value is None:
        return Goal(text, "not measured", None)
    return Goal(text, fmt.format(value), bool(met(value)))


# The goals' bounds.
INT8_POINTS = 1.0
INT8_DIFFERING = 2
INT8_LARGEST = 0.05
INT8_PER_MAC = 2.5
INT8_PER_NODE = 16
INT8_PER_FEATURE = 8
FLOAT_PER_MAC = 4.0
FIT_GOALS = {INT8: 440_000, FLOAT: 100_000, DOUBLE: 50_000}


# make bench MODEL= DATA=, warm, from make's start to the bench's last line.
MODEL_BENCH_SECONDS = 20


def bench_time_goal(seconds):
    """The Goal of make bench MODEL='s own time: seconds from the make
    goal's start (the recipe's first line) to the bench's report."""
    return _goal(f"make bench MODEL= DATA= at most {MODEL_BENCH_SECONDS} s, warm",
                 seconds, lambda v: v <= MODEL_BENCH_SECONDS, "{:.1f} s")


# The network the accuracy and instruction goals are set on: make train's
# 30-64-1 on the breast-cancer set's held-out examples.
DEFAULT_PROGRAM = "trained_default"


def goals(rows, fits=(), network_goals=True):
    """[Goal] of a trained network's rows (one per precision) and the fits
    at FIT_WIDTH inputs; network_goals: also the accuracy and instruction
    goals, which hold for DEFAULT_PROGRAM alone."""
    by = {r.precision: r for r in rows} if network_goals else {}
    d, f, q = by.get(DOUBLE), by.get(FLOAT), by.get(INT8)
    result = []
    if f is not None and d is not None:
        result.append(_goal("float's predictions equal double's on every example",
                            f.differing_from_double, lambda v: v == 0, "{} differ"))
    if q is not None and f is not None:
        points = 100 * (q.accuracy - f.accuracy)
        result.append(_goal(f"int8's accuracy within {INT8_POINTS:g} point of float's",
                            points, lambda v: abs(v) <= INT8_POINTS, "{:+.2f} points"))
    if q is not None and d is not None:
        result.append(_goal(f"int8: at most {INT8_DIFFERING} predictions differ from double's",
                            q.differing_from_double, lambda v: v <= INT8_DIFFERING,
                            "{} differ"))
        result.append(_goal(f"int8: largest |yhat - double's| at most {INT8_LARGEST:g}",
                            q.largest_yhat_difference, lambda v: v <= INT8_LARGEST, "{:.4f}"))
    if q is not None:
        result.append(_goal(f"int8 whole inference at most {INT8_PER_MAC:g} instructions a MAC",
                            q.per_mac, lambda v: v <= INT8_PER_MAC))
        result.append(_goal(f"int8 requantisation + table at most {INT8_PER_NODE} "
                            "instructions a node", q.sigmoid_per_node,
                            lambda v: v <= INT8_PER_NODE, "{:.1f}"))
        result.append(_goal(f"int8 input quantisation at most {INT8_PER_FEATURE} "
                            f"instructions a feature, at {q.features} features",
                            q.input_per_feature,
                            lambda v: v <= INT8_PER_FEATURE, "{:.1f}"))
    if f is not None:
        result.append(_goal(f"float at most {FLOAT_PER_MAC:g} instructions a MAC, sigmoid "
                            "included", f.per_mac, lambda v: v <= FLOAT_PER_MAC))
    for fit in fits:
        if fit.features == FIT_WIDTH and fit.layers == 1 and fit.precision in FIT_GOALS:
            least = FIT_GOALS[fit.precision]
            result.append(_goal(f"{fit.precision}: the largest {FIT_WIDTH}-input network, "
                                f"weights in flash, holds at least {least:,} MACs",
                                fit.macs, lambda v, least=least: v >= least, "{:,} MACs"))
    return result


# The goals on make train's digits networks (issue 24's), by their widths:
# float against double, int8's accuracy against float's, and int8's
# instructions a MAC of the whole inference.
DIGITS = {(64, 64, 10): 2.5, (64, 128, 64, 10): 2.0}
DIGITS_LARGEST = 1e-5


# The tests' raw-input wine network (test/tools/fixtures/wine_raw.onnx: its
# standardisation folded into the first Gemm, so its inputs run from 0.13
# to 1,680), as bench/CMakeLists.txt names it: int8's count right within
# this many of float's, which each feature's own input scale keeps.
RAW_INPUT_PROGRAM = "wine_raw"
RAW_INPUT_COUNT = 1


# The input step at 64 features, on a 64-64-1 network of generated weights
# (bench/CMakeLists.txt's trained_64_64_1), beside the default's 30.
INPUT_NETWORK = (64, 64, 1)


# Each layer's product against the layer kernel's cycles a MAC at the same
# input width in the sweep (high estimate): within this much above it. The
# output layer of ten rows is reported, not judged.
PRODUCT_NETWORK = (64, 64, 64, 10)
PRODUCT_MARGIN = 0.10


def product_goals(rows, kernels):
    """[Goal] of each judged layer's product of PRODUCT_NETWORK's rows
    against kernels: {(precision, inputs): the sweep's hidden layer's high
    cycles a MAC}."""
    result = []
    for r in rows:
        if tuple(r.widths) != PRODUCT_NETWORK:
            continue
        for n, (inputs, nodes, _, high) in enumerate(r.products[:-1]):
            kernel = kernels.get((r.precision, inputs))
            text = (f"{r.network} {r.precision}: layer {n + 1}'s product within "
                    f"{100 * PRODUCT_MARGIN:.0f} % of the kernel's cycles a MAC at {inputs} "
                    "inputs" + ("" if kernel is None else f" ({kernel:.3f})"))
            figure = None if kernel is None else high / (inputs * nodes)
            result.append(_goal(text, figure,
                                lambda v, k=kernel: v <= k * (1 + PRODUCT_MARGIN), "{:.3f}"))
    return result


def other_goals(rows, refused=None, kernels=None):
    """[Goal] of the rows of one of the bench's other networks: the digits
    networks, and the 64-64-1 whose input step is measured at 64 features;
    refused: {precision: why} of the precisions that do not take it, whose
    goals are printed as not measured."""
    by = {r.precision: r for r in rows}
    if rows and rows[0].program == RAW_INPUT_PROGRAM:
        f, q = by.get(FLOAT), by.get(INT8)
        return [_goal(f"{RAW_INPUT_PROGRAM} (raw inputs): int8's count right within "
                      f"{RAW_INPUT_COUNT} of float's",
                      None if f is None or q is None else q.correct - f.correct,
                      lambda v: abs(v) <= RAW_INPUT_COUNT, "{:+d}")]
    if rows and tuple(rows[0].widths) == INPUT_NETWORK and INT8 in by:
        return [_goal(f"int8 input quantisation at most {INT8_PER_FEATURE} instructions a "
                      f"feature, at {INPUT_NETWORK[0]} features",
                      by[INT8].input_per_feature, lambda v: v <= INT8_PER_FEATURE, "{:.1f}")]
    if rows and tuple(rows[0].widths) == PRODUCT_NETWORK:
        return product_goals(rows, kernels or {})
    if not rows or tuple(rows[0].widths) not in DIGITS:
        return []
    network, per_mac = rows[0].network, DIGITS[tuple(rows[0].widths)]
    d, f, q = by.get(DOUBLE), by.get(FLOAT), by.get(INT8)
    result = []
    if tuple(rows[0].widths) == (64, 64, 10):
        result.append(_goal(f"{network}: float's predictions equal double's on every held-out "
                            "example", None if f is None or d is None else
                            f.differing_from_double, lambda v: v == 0, "{} differ"))
        result.append(_goal(f"{network}: float's chosen output within {DIGITS_LARGEST:g} of "
                            "double's", None if f is None or d is None else
                            f.largest_yhat_difference, lambda v: v <= DIGITS_LARGEST, "{:.2e}"))
        result.append(_goal(f"{network}: int8's accuracy within {INT8_POINTS:g} point of "
                            "float's", None if q is None or f is None else
                            100 * (q.accuracy - f.accuracy),
                            lambda v: abs(v) <= INT8_POINTS, "{:+.2f} points"))
    result.append(_goal(f"{network}: int8 whole inference at most {per_mac:g} instructions a "
                        "MAC", None if q is None else q.per_mac, lambda v: v <= per_mac))
    if refused:
        result = [g if g.met is not None or INT8 not in refused else
                  dataclasses.replace(g, figure="not measured: int8 refuses it")
                  for g in result]
    return result


# --- on the board ------------------------------------------------------------------

def _function(image, plain):
    """The address of the one function of that plain name in the image, or
    None where it has none (a kernel folded into its caller)."""
    for f in image.functions.functions:
        for n in f.names:
            if image.demangled.get(n, n).split("(", 1)[0] == plain:
                return f.start
    return None


def named_step(image, precision, widths):
    """(from, to) of the hidden layer's sigmoid step of the F-H-1 form of
    two Sigmoid layers, where the image has both functions; else None."""
    if len(widths) != 3:
        return None
    start = _function(image, windows.SIGMOID_FROM[precision])
    end = _function(image, windows.SIGMOID_TO)
    return None if start is None or end is None else (start, end)


def calibration_of(description):
    """The file int8's scales were calibrated on, as the description names
    it (its calibration, else its data), from the top of the tree when it
    lies inside it."""
    if not description or not os.path.isfile(description):
        return None
    with open(description) as f:
        text = json.load(f)
    named = text.get("calibration") or text.get("data")
    if not named:
        return None
    path = os.path.abspath(os.path.join(os.path.dirname(description), named))
    inside = os.path.commonpath([path, TOP]) == TOP
    return os.path.relpath(path, TOP) if inside else path


# The layer product each layer calls, by precision (in int8 from inside
# the layer kernel, dense_sigmoid, before its epilogue).
LAYER_KERNEL = {DOUBLE: "matrix_vector_multiplication", FLOAT: "matrix_vector_multiplication",
                INT8: "matrix_vector_multiplication"}


def layer_products(image, precision, pcs, instructions, widths, start):
    """[[inputs, nodes, low, high]] of each layer's call of its kernel in a
    turn's pcs, the first at or after index start, the next after it;
    [] where the image has no such function (a kernel folded in)."""
    kernel = _function(image, LAYER_KERNEL[precision])
    if kernel is None:
        return []
    entries = [kernel]
    after = inference_cycles.following_address(instructions)
    result = []
    for inputs, nodes in zip(widths, widths[1:]):
        try:
            begin, end = inference_cycles.call_span(pcs, after, entries, start)
        except ValueError:
            return []
        e = cycles.price(pcs, instructions, begin=begin, end=end)
        result.append([inputs, nodes, e.low, e.high])
        start = end
    return result


def layer_steps(counter, layers):
    """[instructions of each layer's step] in a MarkCounter's turn: from its
    first read of its biases or weights to the next layer's, the last one's
    to the closing store."""
    names = [f"layer {n + 1}" for n in range(layers)] + ["closing"]
    spans = [counter.span(a, b) for a, b in zip(names, names[1:])]
    return [] if None in spans else spans


def measure(program, precision, elf, description=None, timeout=60.0):
    """A TrainedRow of one image: its sizes from the ELF, its globals after
    a run, one inference traced."""
    image = NetworkImage(elf)
    widths = windows.widths_of(image)
    examples = image.variable("raw_y")[0]
    with Board(image, gdb=True) as board:
        reach(board, image, image.idle_loop()[0], "main's idle loop", timeout)
        values = image.read_globals(board, ("yhat_all", "predicted_all", "correct", "raw_y"))
    counter = windows.traced_turn(image, len(widths) - 1, timeout * 15,
                                  named_step(image, precision, widths), keep_sequence=True)
    plain = Image(elf)
    low = high = None
    products = []
    if counter is not None and counter.done:
        pcs = counter.sequence
        instructions = cycles.by_address(plain.disassembly)
        priced = cycles.price(pcs, instructions, end=len(pcs) - 1)
        low, high = priced.low, priced.high
        products = layer_products(plain, precision, pcs, instructions, widths,
                                  counter.span("opening", "input"))
    layers = len(widths) - 1
    const = ["raw_x", "raw_y"] + [f"{k}{n}" for n in range(layers) for k in ("syn", "bias")]
    weights = const[2:]
    classes = [int(c) for c in values["predicted_all"]]
    return TrainedRow(
        program=program, precision=precision, image=elf, features=widths[0], hidden=widths[1],
        examples=examples, macs=layer_macs(widths), flash_bytes=plain.flash_bytes,
        static_ram_bytes=plain.static_ram_bytes,
        const_in_flash_bytes=sum(plain.symbol(n).size for n in const),
        weight_bytes=sum(plain.symbol(n).size for n in weights),
        instructions_per_inference=(counter and counter.span("opening", "closing")) or 0,
        sigmoid_step_instructions=counter and counter.step,
        input_step_instructions=counter and counter.span("input", "layer 1"),
        correct=int(values["correct"][0]),
        calibrated_on=calibration_of(description) if precision == INT8 else None,
        yhat_all=list(values["yhat_all"]), widths=widths,
        layer_instructions=layer_steps(counter, layers) if counter else [],
        predicted_all=classes,
        confusion=confusion(values["raw_y"], classes, max(widths[-1], 2)),
        cycles_low=low, cycles_high=high, products=products)


def refusals(description, built):
    """{precision: its one line} of each precision a trained program is not
    built in, as prepare-model and the generator refuse it there, from the
    program's description; built: the precisions it is built in."""
    left = [p for p in PRECISIONS if p not in built]
    if not left or not description or not os.path.isfile(description):
        return {}
    from firmware_tools.trained import program_data

    with open(description) as f:
        text = json.load(f)
    if "model" not in text:
        return {}
    loaded = program_data.load(description, text)
    # The model's path from the top of the tree, as make's lines name it.
    return {p: (program_data.unheld(loaded, p) or program_data.misfit(loaded, p)
                or f"{p} is left out of its description").replace(TOP + os.sep, "")
            for p in left}


def with_double(rows):
    """The rows with their predictions held to the double row's."""
    double = next((r for r in rows if r.precision == DOUBLE), None)
    if double is None:
        return rows
    result = []
    for r in rows:
        differ, largest = against_double(r.yhat_all, double.yhat_all, r.predicted_all or None,
                                         double.predicted_all or None)
        result.append(dataclasses.replace(r, differing_from_double=differ,
                                          largest_yhat_difference=largest))
    return result
