"""The largest F-H-1 trained network whose arrays fit the chip's flash
beside each precision's code, weights in flash: an estimate from the
arrays' sizes (program_data.flash_and_ram), then held to the linker, which
links H and refuses H + 1."""

import dataclasses

from firmware_tools.benchmark.derived import macs
from firmware_tools.benchmark.results import Record
from firmware_tools.program import INT8, memory_map

def flash_and_ram(features, hidden, examples, precision):
    """The program's arrays in flash and RAM (program_data.flash_and_ram).
    program_data loads numpy, which the bench needs only once it has a
    trained program to measure, not to refuse an image or an argument."""
    from firmware_tools.trained import program_data

    return program_data.flash_and_ram(features, hidden, examples, precision)
# The turn of the examples' loop opens with this call.


# The fit links networks with this many generated examples.
FIT_EXAMPLES = 3
FIT_WIDTH = 64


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


@dataclasses.dataclass(frozen=True)
class DeepFit(Record):
    """The largest 64-H-H-1 network whose arrays fit beside a precision's
    code of several layers, weights in flash, by the arithmetic alone (not
    linked): hidden nodes of each of the two layers, and the MACs."""

    precision: str
    features: int
    examples: int
    largest_hidden: int
    macs: int
    limit: str


def deep_fit(precision, code_flash, program_ram, features=FIT_WIDTH, examples=FIT_EXAMPLES,
             memory=None):
    """A DeepFit of F-H-H-1 from program_data.layered_flash_and_ram beside
    code_flash bytes of code and program_ram of the program's own RAM."""
    from firmware_tools.trained import program_data

    memory = memory or memory_map()
    flash_left = memory.flash.length - code_flash
    ram_left = memory.ram.length - memory.stack_reserve - memory.heap_reserve - program_ram

    def room(hidden):
        flash, ram = program_data.layered_flash_and_ram((features, hidden, hidden, 1), examples,
                                                        precision)
        return flash <= flash_left, ram <= ram_left

    low, high = 0, 1
    while all(room(high)):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if all(room(middle)) else (low, middle)
    flash_ok, _ = room(low + 1)
    return DeepFit(precision=precision, features=features, examples=examples,
                   largest_hidden=low, macs=features * low + low * low + low,
                   limit="RAM" if flash_ok else "flash")


def deep_estimates(rows):
    """[DeepFit] of each measured row of a network of several layers (not
    int8's, which runs F-H-1 alone), its code as its image has it."""
    from firmware_tools.trained import program_data

    result = []
    for r in rows:
        if r.precision == INT8:
            continue
        flash, ram = program_data.layered_flash_and_ram(r.widths, r.examples, r.precision)
        result.append(deep_fit(r.precision, r.flash_bytes - flash, r.static_ram_bytes - ram))
    return result
