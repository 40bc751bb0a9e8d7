"""The windows of a traced run of the trained program, found by what the
program does rather than by the names of functions a kernel may fold away.

One example's turn of main's loop runs from the store of the previous
example's output into yhat_all to the store of its own: exactly one pass,
one prediction counted and one trip round the loop. The turn measured is
example 2's (from yhat_all[1]'s store to yhat_all[2]'s), an ordinary one:
example 0 leaves its values in the globals the debugger reads, and an
image may run it through another path. Inside it, the steps open where
the program first touches their data: the input step at the first read of
the example's first feature (raw_x[2]: the data lie feature by feature),
layer l's at the first read of its biases or weights (bias{l}, syn{l}),
the last layer's running on to the closing store (its activation, the
argmax and the choice of the output with it).

Each mark is a run of one instruction: gdb's watchpoints on those bytes
find the instruction that accesses them, and how many times it has run
(a breakpoint that counts runs) tells which of its runs it was, since one
load serves every layer and every row. QEMU runs the image the same way
every time, so a second, traced, run counts the instructions between the
same runs of the same instructions.
"""

import dataclasses

from firmware_tools.benchmark.tracing.trace import _PC, traced_run
from firmware_tools.board import Board
from firmware_tools.program import DOUBLE, FLOAT, INT8

# The example whose turn is measured, and the one before it, whose store
# opens it.
EXAMPLE = 2
# The hidden layer's sigmoid step of the F-H-1 form, where the image has
# these functions (by name: a step inside a layer touches no data of its
# own): from the first run of the first...
SIGMOID_FROM = {DOUBLE: "vector_sigmoid", FLOAT: "vector_sigmoid", INT8: "requantize_sigmoid"}
# ...to the first run of the second after it.
SIGMOID_TO = "matrix_vector_multiplication"


@dataclasses.dataclass(frozen=True)
class Mark:
    """The occurrence-th run of the instruction at pc: counted from reset
    for the opening mark, and from the opening mark's run for the others."""

    name: str
    pc: int
    occurrence: int


@dataclasses.dataclass(frozen=True)
class Access:
    """What opens a step: the first write or read of a byte of ranges
    [(address, length)] after the step before it."""

    name: str
    ranges: tuple
    kind: str


def accesses(image, layers):
    """[Access] of example EXAMPLE's turn in an image of the trained
    program (an elf.image.Image) with that many dense layers: the opening
    store, the first feature's read, each layer's first read of its biases
    or weights, the closing store."""
    y, x = image.symbol("yhat_all"), image.symbol("raw_x")
    examples = image.variable("raw_y")[0]
    features = image.variable("raw_x")[0] // examples
    each = y.size // examples
    feature_bytes = x.size // (features * examples)
    result = [Access("opening", ((y.address + (EXAMPLE - 1) * each, each),), "write"),
              Access("input", ((x.address + EXAMPLE * feature_bytes, feature_bytes),), "read")]
    for layer in range(layers):
        ranges = []
        for name in (f"bias{layer}", f"syn{layer}"):
            s = image.symbol(name)
            ranges.append((s.address, min(4, s.size)))
        result.append(Access(f"layer {layer + 1}", tuple(ranges), "read"))
    result.append(Access("closing", ((y.address + EXAMPLE * each, each),), "write"))
    return result


def instruction_before(image, pc):
    """The address of the instruction that ends where pc starts: the one a
    watchpoint stopped after."""
    before = [i.address for i in image.disassembly if i.address < pc]
    if not before:
        raise ValueError(f"{image.path}: no instruction before {pc:#x}")
    return max(before)


def find_marks(image, steps, board=Board, timeout=30.0):
    """[Mark] of the steps ([Access], the opening first) on the board: one
    run finds the instruction of each access, a second counts their runs;
    both from main's entry on."""
    previous = dataclasses.replace(steps[0], ranges=tuple(
        (a - n, n) for a, n in steps[0].ranges))
    main = image.symbol("main").address
    with board(image, gdb=True) as b:
        # From main on: the start-up's clearing of .bss touches the globals.
        b.run_to(main, timeout=timeout)
        pcs = []
        for step in [previous] + list(steps):
            pc, _ = b.run_to_access(step.ranges, step.kind, timeout)
            pcs.append(instruction_before(image, pc))
    before, opening, inner = pcs[0], pcs[1], pcs[2:]
    marks = [Mark(steps[0].name, opening, 2 if before == opening else 1)]
    with board(image, gdb=True) as b:
        b.run_to(main, timeout=timeout)
        b.run_to_access(previous.ranges, previous.kind, timeout)
        b.run_to_access(steps[0].ranges, steps[0].kind, timeout)
        b.count_runs(sorted(set(inner)))
        for step, pc in zip(steps[1:], inner):
            _, runs = b.run_to_access(step.ranges, step.kind, timeout)
            marks.append(Mark(step.name, pc, runs[pc]))
    return marks


class MarkCounter:
    """Counts a QEMU execution log (trace.traced_run feeds it) from the
    opening mark to the last: positions[name] is the instructions run
    before that mark's run. step: (from, to) addresses of a named step
    inside, counted from the first run of from after the opening to the
    first run of to after that; keep_sequence: also keep the pcs from the
    opening mark to the last, that one included. Done at the last mark."""

    def __init__(self, marks, step=None, keep_sequence=False):
        self.marks = list(marks)
        self.positions = {}
        self.step = None
        self.sequence = [] if keep_sequence else None
        self._step = step
        self._step_at = None
        self._next = 0
        self._count = 0
        self._runs = {}
        self._watched = {m.pc for m in self.marks}

    @property
    def done(self):
        return self._next >= len(self.marks)

    def feed(self, text):
        self.add(int(pc, 16) for pc in _PC.findall(text))

    def add(self, pcs):
        """Counts addresses as they ran."""
        for pc in pcs:
            if self.done:
                return
            if pc in self._watched:
                self._runs[pc] = self._runs.get(pc, 0) + 1
                mark = self.marks[self._next]
                if pc == mark.pc and self._runs[pc] == mark.occurrence:
                    self.positions[mark.name] = self._count
                    if self._next == 0:
                        # The others count from the opening's run on.
                        self._runs = {}
                    self._next += 1
            opened = self._next > 0
            if opened and self.sequence is not None:
                self.sequence.append(pc)
            if opened and self._step is not None and self.step is None:
                if self._step_at is None and pc == self._step[0]:
                    self._step_at = self._count
                elif self._step_at is not None and pc == self._step[1]:
                    self.step = self._count - self._step_at
            self._count += 1

    def span(self, first, last):
        """Instructions from mark first's run to mark last's, or None."""
        if first not in self.positions or last not in self.positions:
            return None
        return self.positions[last] - self.positions[first]


def widths_of(image):
    """[F, then each dense layer's nodes] of a trained image, from the
    first example's globals its debug information sizes: z1_eg1, z2_eg1..."""
    widths = [image.variable("train_x_eg1")[0]]
    while f"z{len(widths)}_eg1" in image.symbols:
        widths.append(image.variable(f"z{len(widths)}_eg1")[0])
    return widths


def traced_turn(image, layers, timeout, step=None, keep_sequence=False):
    """A MarkCounter over example EXAMPLE's turn of a trained image (an
    elf.image.Image) of that many dense layers, traced; None when its data
    set is too short to hold that turn."""
    if image.variable("raw_y")[0] <= EXAMPLE:
        return None
    counter = MarkCounter(find_marks(image, accesses(image, layers)), step, keep_sequence)
    traced_run(image, counter, timeout)
    return counter
