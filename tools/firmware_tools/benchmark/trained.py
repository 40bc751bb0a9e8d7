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

from firmware_tools.benchmark.results import Record
from firmware_tools.benchmark.trace import _PC, traced_run
from firmware_tools.board import Board
from firmware_tools.elf.image import Image
from firmware_tools.network import NetworkImage
from firmware_tools.program import DOUBLE, FLOAT, INT8, TOP, memory_map
from firmware_tools.run import reach


def flash_and_ram(features, hidden, examples, precision):
    """The program's arrays in flash and RAM (program_data.flash_and_ram).
    program_data loads numpy, which the bench needs only once it has a
    trained program to measure, not to refuse an image or an argument."""
    from firmware_tools.trained import program_data

    return program_data.flash_and_ram(features, hidden, examples, precision)
# The turn of the examples' loop opens with this call.
TURN = {DOUBLE: "standardize", FLOAT: "standardize", INT8: "quantize_features"}
# Turns left out before the one measured: example 0's stores its values in
# the debugger's globals.
TURNS_SKIPPED = 1
# The hidden layer's sigmoid step, from the first of these to run...
SIGMOID_FROM = {DOUBLE: "vector_sigmoid", FLOAT: "vector_sigmoid", INT8: "requantize_sigmoid"}
# ...to the output node's product.
SIGMOID_TO = "matrix_vector_multiplication"
# The input step: from the turn's opening (the input kernel) to the first of
# these, the hidden layer's kernel.
INPUT_TO = {DOUBLE: "matrix_vector_multiplication", FLOAT: "matrix_vector_multiplication",
            INT8: "dense_sigmoid"}
# The const arrays of the network and its data, which lie in flash.
CONST = ("raw_x", "raw_y", "syn0", "syn1", "bias0", "bias1")
WEIGHTS = ("syn0", "syn1", "bias0", "bias1")
# The fit links networks with this many generated examples.
FIT_EXAMPLES = 3
FIT_WIDTH = 64


def macs(features, hidden):
    """Multiply-accumulates of an F-H-1 pass: F·H, then H."""
    return features * hidden + hidden


class InferenceCounter:
    """Counts a QEMU execution log (trace.traced_run feeds it) over one turn:
    from the run of an opening address after `skip` earlier ones to the
    next, with the instructions of a step inside: from the first run of
    step_from after the opening to the first run of step_to after that;
    and of the input step, from the opening to the first run of input_to.
    Done at the turn's closing opening."""

    def __init__(self, opening, step_from, step_to, skip=0, input_to=None):
        self.opening, self.step_from, self.step_to = opening, step_from, step_to
        self.input_to = input_to
        self.inference = None  # instructions of the turn, once done
        self.step = None       # instructions of the step, once closed
        self.input_step = None  # instructions of the input step, once closed
        self._count = 0        # instructions since the opening
        self._step_at = None
        self._open = False
        self._openings_left = skip  # openings to pass before the turn's

    @property
    def done(self):
        return self.inference is not None

    def feed(self, text):
        self.add(int(pc, 16) for pc in _PC.findall(text))

    def add(self, pcs):
        """Counts addresses as they ran."""
        for pc in pcs:
            if self.done:
                return
            if pc == self.opening:
                if self._open:
                    self.inference = self._count
                    return
                if self._openings_left:
                    self._openings_left -= 1
                    continue
                self._open = True
            if not self._open:
                continue
            if self.input_step is None and pc == self.input_to:
                self.input_step = self._count
            if self.step is None:
                if self._step_at is None and pc == self.step_from:
                    self._step_at = self._count
                elif self._step_at is not None and pc == self.step_to:
                    self.step = self._count - self._step_at
            self._count += 1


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


@dataclasses.dataclass(frozen=True)
class FlashFit(Record):
    """The largest F-H-1 trained network whose arrays fit beside the code,
    weights in flash, and whether the linker agrees: links_at (H links),
    links_above (H + 1 does not); None where not linked."""

    precision: str
    features: int
    examples: int
    largest_hidden: int
    macs: int
    limit: str  # "flash" or "RAM": what stops a node more
    links_at: bool | None = None
    links_above: bool | None = None


def flash_fit(features, precision, code_flash, program_ram, examples=FIT_EXAMPLES,
              memory=None):
    """A FlashFit from the arithmetic: the largest hidden layer whose arrays
    (program_data.flash_and_ram) with code_flash bytes of code fit the
    chip's flash, and with program_ram bytes of the program's own RAM fit
    its RAM beside the stack and heap reserves."""
    memory = memory or memory_map()
    flash_left = memory.flash.length - code_flash
    ram_left = memory.ram.length - memory.stack_reserve - memory.heap_reserve - program_ram

    def room(hidden):
        flash, ram = flash_and_ram(features, hidden, examples, precision)
        return flash <= flash_left, ram <= ram_left

    f0, r0 = flash_and_ram(features, 0, examples, precision)
    f1, r1 = flash_and_ram(features, 1, examples, precision)
    # Both grow linearly with the hidden layer: the bound by each, then
    # checked against the sums themselves.
    by_flash = (flash_left - f0) // (f1 - f0)
    by_ram = (ram_left - r0) // (r1 - r0) if r1 > r0 else by_flash
    hidden = max(0, min(by_flash, by_ram))
    while hidden > 0 and not all(room(hidden)):
        hidden -= 1
    flash_ok, _ = room(hidden + 1)
    return FlashFit(precision=precision, features=features, examples=examples,
                    largest_hidden=hidden, macs=macs(features, hidden),
                    limit="RAM" if flash_ok else "flash")


class FlashEdge:
    """The linker's word on one FlashFit: the estimate's hidden layer and
    one node more are linked; when both link, the larger one's code gives
    the next estimate, and when neither does, one node less is tried,
    until one links and one node more does not."""

    def __init__(self, estimate, memory=None):
        self.estimate, self.memory = estimate, memory
        self.hidden = estimate.largest_hidden
        self.linked = {}  # hidden nodes: the linked image's facts, or None
        self.rounds = 0

    def wanted(self):
        """The hidden layers to link next; nothing once settled."""
        e = self.estimate
        while True:
            todo = [h for h in (self.hidden, self.hidden + 1) if h > 0 and h not in self.linked]
            if todo:
                return todo
            at, above = self.linked.get(self.hidden), self.linked.get(self.hidden + 1)
            if (at is not None and above is None) or self.rounds >= FIT_ROUNDS \
                    or self.hidden <= 0:
                return []
            self.rounds += 1
            if at is None:
                self.hidden -= 1
                continue
            flash, ram = flash_and_ram(e.features, self.hidden + 1, e.examples, e.precision)
            again = flash_fit(e.features, e.precision, above.flash - flash,
                              above.static_ram - ram, e.examples, self.memory)
            self.hidden = max(again.largest_hidden, self.hidden + 1)

    def row(self):
        h = self.hidden
        return dataclasses.replace(
            self.estimate, largest_hidden=h, macs=macs(self.estimate.features, h),
            links_at=self.linked.get(h) is not None if h in self.linked else None,
            links_above=(self.linked.get(h + 1) is not None if h + 1 in self.linked
                         else None))


# Links per network after the estimate's, at most, before the edge is left
# unsettled.
FIT_ROUNDS = 4
PROGRAM = "trained"


def settle(estimates, link, memory=None):
    """The FlashFits confirmed by linking: link(wanted) links [(precision,
    features, hidden, examples, "trained")] and gives each one's facts, or
    None for one that did not link (fit.Linker.link); memory: the chip's
    (a MemoryMap), the linker script's by default."""
    edges = [FlashEdge(e, memory) for e in estimates]
    while True:
        wanted = [(e.estimate.precision, e.estimate.features, h, e.estimate.examples, PROGRAM)
                  for e in edges for h in e.wanted()]
        if not wanted:
            return [e.row() for e in edges]
        linked = link(wanted)
        for e in edges:
            for (p, f, h, _, _), facts in linked.items():
                if (p, f) == (e.estimate.precision, e.estimate.features):
                    e.linked[h] = facts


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


def estimates(rows):
    """[FlashFit] from the arithmetic at FIT_WIDTH inputs and at the rows'
    own width, each precision's code as its row's image has it."""
    result = []
    for width in sorted({FIT_WIDTH, rows[0].features}):
        for r in rows:
            code_flash, program_ram = code_bytes(r)
            result.append(flash_fit(width, r.precision, code_flash, program_ram))
    return result


def code_bytes(row):
    """(flash, RAM) of a measured image beside its arrays: what the program's
    code and own globals take, for the fit."""
    flash, ram = flash_and_ram(row.features, row.hidden, row.examples, row.precision)
    return row.flash_bytes - flash, row.static_ram_bytes - ram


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


# --- the report --------------------------------------------------------------------

def _table(headers, body):
    from firmware_tools.benchmark.report import table
    return table(headers, body)


def report(rows, fits=(), goal_rows=None):
    """The trained network's section of the bench's text."""
    if not rows:
        return []
    first = rows[0]
    network_goals = first.program == DEFAULT_PROGRAM
    lines = [f"The trained network {first.program}, {first.features}-{first.hidden}-1 on "
             f"{first.examples} examples: one inference is one turn of main's loop over the "
             f"examples (example 1's, from its input kernel to example 2's), {first.macs:,} MACs (F·H + H); the sigmoid "
             "a node is the hidden layer's sigmoid step over its nodes, the input a feature the "
             "step from the input kernel to the hidden layer's over the features"]
    body = []
    for r in rows:
        body.append([
            r.precision, f"{r.flash_bytes:,}", f"{r.const_in_flash_bytes:,}",
            f"{r.static_ram_bytes:,}", f"{r.instructions_per_inference:,}", f"{r.per_mac:.2f}",
            "-" if r.sigmoid_per_node is None else f"{r.sigmoid_per_node:.1f}",
            "-" if r.input_per_feature is None else f"{r.input_per_feature:.1f}",
            f"{r.correct} of {r.examples} ({100 * r.accuracy:.2f} %)",
            "-" if r.differing_from_double is None else str(r.differing_from_double),
            "-" if r.largest_yhat_difference is None else f"{r.largest_yhat_difference:.2e}",
            r.calibrated_on or "-"])
    lines += _table(["precision", "flash B", "const in flash B", "RAM B", "instr/inference",
                     "instr/MAC", "sigmoid/node", "input/feature", "correct", "differ vs double",
                     "largest |dyhat|", "calibrated on"], body)
    if fits:
        lines += ["", "The largest network that fits, weights in flash, "
                  f"{fits[0].examples} examples: each precision's code as measured beside "
                  "the arrays' sizes (links at H and H + 1 refused, where linked)"]
        lines += _table(["precision", "inputs", "largest hidden", "MACs", "stopped by",
                         "links at H", "H + 1 refused"],
                        [[f.precision, f.features, f.largest_hidden, f"{f.macs:,}", f.limit,
                          _yes(f.links_at), _yes(None if f.links_above is None
                                                  else not f.links_above)] for f in fits])
    goal_rows = goals(rows, fits, network_goals) if goal_rows is None else goal_rows
    if goal_rows:
        lines += ["", "Goals (a benchmark, not a test)" + (
            "" if network_goals else f"; those of accuracy and instructions are set on "
            f"{DEFAULT_PROGRAM}, make bench without MODEL")]
        lines += _table(["goal", "figure", ""],
                        [[g.goal, g.figure, _verdict(g.met)] for g in goal_rows])
    return lines


def goal_lines(goal_rows):
    """The goals' table, a goal a line, on their own."""
    return _table(["goal (a benchmark, not a test)", "figure", ""],
                  [[g.goal, g.figure, _verdict(g.met)] for g in goal_rows])


def _yes(value):
    return "not linked" if value is None else ("yes" if value else "NO")


def _verdict(met):
    return "not measured" if met is None else ("met" if met else "MISSED")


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
