"""The bench of a trained network (src/app/trained.cpp) in every precision:
its flash and RAM, the instructions of one inference and of its sigmoids,
its accuracy on its data set, how far float's and int8's predictions lie
from double's, the largest network of its input width whose weights fit in
flash, and the goals as figures with met or missed.

One inference is one turn of main's loop over the examples, traced on the
emulated board: from the second call of the turn's opening kernel
(example 1's) to the third (example 2's), so that the turn measured is an
ordinary one, not example 0's, which leaves its values in the globals the
debugger reads. The pass is inlined into main, so its own start is no
address; a turn reads the features, runs both layers, stores the output
level and yhat and counts it right or wrong, and the turn from one opening
to the next holds exactly one of each. The opening is the kernel that
takes the features in: standardize, or in int8 the input quantisation
with the standardisation folded in. The sigmoid step runs from the first
call of the hidden layer's activation (vector_sigmoid, or in int8 the
requantisation and table of the layer's epilogue) to the first call of the
output product (matrix_vector_multiplication): the H hidden nodes, each
with its callees.
"""

import dataclasses
import json
import math
import os

from firmware_tools.benchmark.derived import macs
from firmware_tools.benchmark.fit.flash import FIT_WIDTH
from firmware_tools.benchmark.results import Record
from firmware_tools.benchmark.tracing.trace import traced_run
from firmware_tools.benchmark.tracing.windows import (INPUT_TO, SIGMOID_FROM, SIGMOID_TO, TURN,
                                                      TURNS_SKIPPED, InferenceCounter)
from firmware_tools.board import Board
from firmware_tools.elf.image import Image
from firmware_tools.network import NetworkImage
from firmware_tools.program import DOUBLE, FLOAT, INT8, TOP
from firmware_tools.run import reach

PRECISIONS = (DOUBLE, FLOAT, INT8)
# The const arrays of the network and its data, which lie in flash.
CONST = ("raw_x", "raw_y", "syn0", "syn1", "bias0", "bias1")
WEIGHTS = ("syn0", "syn1", "bias0", "bias1")


def predicted(yhat):
    """1 when yhat >= 0.5, as the program counts it; NaN is 0."""
    return 1 if yhat >= 0.5 else 0


def against_double(yhat, double):
    """(predictions that differ from double's, the largest |yhat -
    double's yhat|) of two lists of one data set's yhat; a NaN on either
    side makes the difference infinite."""
    if len(yhat) != len(double):
        raise ValueError(f"{len(yhat)} predictions beside double's {len(double)}")
    differ = sum(predicted(a) != predicted(b) for a, b in zip(yhat, double))
    largest = 0.0
    for a, b in zip(yhat, double):
        d = abs(a - b)
        largest = max(largest, math.inf if math.isnan(d) else d)
    return differ, largest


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
    features, hidden = image.variable("train_x_eg1")[0], image.variable("z1_eg1")[0]
    return TrainedRow(
        program=program, precision=precision, image=elf, features=features, hidden=hidden,
        examples=image.variable("raw_y")[0], macs=macs(features, hidden),
        flash_bytes=image.flash_bytes, static_ram_bytes=image.static_ram_bytes,
        const_in_flash_bytes=0, weight_bytes=0, instructions_per_inference=0,
        sigmoid_step_instructions=None, correct=0, calibrated_on=None, yhat_all=[])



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
FIT_GOALS = {INT8: 400_000, FLOAT: 100_000, DOUBLE: 50_000}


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
                            "instructions a feature", q.input_per_feature,
                            lambda v: v <= INT8_PER_FEATURE, "{:.1f}"))
    if f is not None:
        result.append(_goal(f"float at most {FLOAT_PER_MAC:g} instructions a MAC, sigmoid "
                            "included", f.per_mac, lambda v: v <= FLOAT_PER_MAC))
    for fit in fits:
        if fit.features == FIT_WIDTH and fit.precision in FIT_GOALS:
            least = FIT_GOALS[fit.precision]
            result.append(_goal(f"{fit.precision}: the largest {FIT_WIDTH}-input network, "
                                f"weights in flash, holds at least {least:,} MACs",
                                fit.macs, lambda v, least=least: v >= least, "{:,} MACs"))
    return result


# --- on the board ------------------------------------------------------------------

def _function(image, plain):
    """The address of the one function of that plain name in the image."""
    by_name = {}
    for f in image.functions.functions:
        for n in f.names:
            by_name.setdefault(image.demangled.get(n, n).split("(", 1)[0], f.start)
    try:
        return by_name[plain]
    except KeyError:
        raise ValueError(f"{image.path}: no function {plain}") from None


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


def measure(program, precision, elf, description=None, timeout=60.0):
    """A TrainedRow of one image: its sizes from the ELF, its globals after
    a run, one inference traced."""
    image = NetworkImage(elf)
    features, hidden = image.variable("train_x_eg1")[0], image.variable("z1_eg1")[0]
    examples = image.variable("raw_y")[0]
    with Board(image, gdb=True) as board:
        reach(board, image, image.idle_loop()[0], "main's idle loop", timeout)
        values = image.read_globals(board, ("yhat_all", "correct"))
    counter = InferenceCounter(_function(image, TURN[precision]),
                               _function(image, SIGMOID_FROM[precision]),
                               _function(image, SIGMOID_TO), skip=TURNS_SKIPPED,
                               input_to=_function(image, INPUT_TO[precision]))
    if examples > TURNS_SKIPPED + 1:
        traced_run(image, counter, timeout * 15)
    plain = Image(elf)
    return TrainedRow(
        program=program, precision=precision, image=elf, features=features, hidden=hidden,
        examples=examples, macs=macs(features, hidden), flash_bytes=plain.flash_bytes,
        static_ram_bytes=plain.static_ram_bytes,
        const_in_flash_bytes=sum(plain.symbol(n).size for n in CONST),
        weight_bytes=sum(plain.symbol(n).size for n in WEIGHTS),
        instructions_per_inference=counter.inference or 0,
        sigmoid_step_instructions=counter.step,
        input_step_instructions=counter.input_step,
        correct=int(values["correct"][0]),
        calibrated_on=calibration_of(description) if precision == INT8 else None,
        yhat_all=list(values["yhat_all"]))


def with_double(rows):
    """The rows with their predictions held to the double row's."""
    double = next((r for r in rows if r.precision == DOUBLE), None)
    if double is None:
        return rows
    result = []
    for r in rows:
        differ, largest = against_double(r.yhat_all, double.yhat_all)
        result.append(dataclasses.replace(r, differing_from_double=differ,
                                          largest_yhat_difference=largest))
    return result
