"""The largest trained network of one hidden layer (F-H-1) or two of the
same width (F-H-H-1) whose arrays fit the chip's flash beside each
precision's code, weights in flash: an estimate from the arrays' sizes
(program_data.sized_flash_and_ram), then held to the linker, which links H
and refuses H + 1."""

import dataclasses

from firmware_tools.benchmark.derived import layer_macs
from firmware_tools.benchmark.results import Record
from firmware_tools.program import memory_map


def flash_and_ram(features, hidden, examples, precision, layers=1):
    """(flash, RAM) of the arrays of the fit's network of layers hidden
    layers of hidden nodes (program_data.sized_flash_and_ram). program_data
    loads numpy, which the bench needs only once it has a trained program
    to measure, not to refuse an image or an argument."""
    from firmware_tools.trained import program_data

    return program_data.sized_flash_and_ram(features, sized_hidden(hidden, layers), examples,
                                            precision)


def sized_hidden(hidden, layers):
    """The sized description's hidden of layers layers of hidden nodes: H
    for one, [H, H, ...] for several."""
    return hidden if layers == 1 else [hidden] * layers


# The fit links networks with this many generated examples.
FIT_EXAMPLES = 3
FIT_WIDTH = 64


@dataclasses.dataclass(frozen=True)
class FlashFit(Record):
    """The largest trained network of layers hidden layers of
    largest_hidden nodes each whose arrays fit beside the code, weights in
    flash, and whether the linker agrees: links_at (H links), links_above
    (H + 1 does not); None where not linked."""

    precision: str
    features: int
    examples: int
    largest_hidden: int
    macs: int
    limit: str  # "flash" or "RAM": what stops a node more
    links_at: bool | None = None
    links_above: bool | None = None
    layers: int = 1

    @property
    def widths(self):
        return widths_of(self.features, self.largest_hidden, self.layers)


def widths_of(features, hidden, layers):
    return [features] + [hidden] * layers + [1]


def flash_fit(features, precision, code_flash, program_ram, examples=FIT_EXAMPLES,
              memory=None, layers=1):
    """A FlashFit from the arithmetic: the largest hidden layers whose
    arrays (flash_and_ram) with code_flash bytes of code fit the chip's
    flash, and with program_ram bytes of the program's own RAM fit its RAM
    beside the stack and heap reserves."""
    memory = memory or memory_map()
    flash_left = memory.flash.length - code_flash
    ram_left = memory.ram.length - memory.stack_reserve - memory.heap_reserve - program_ram

    def room(hidden):
        flash, ram = flash_and_ram(features, hidden, examples, precision, layers)
        return flash <= flash_left, ram <= ram_left

    # Both grow with the hidden layers: the last that fits, by doubling and
    # halving.
    low, high = 0, 1
    while all(room(high)):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if all(room(middle)) else (low, middle)
    flash_ok, _ = room(low + 1)
    return FlashFit(precision=precision, features=features, examples=examples,
                    largest_hidden=low, macs=layer_macs(widths_of(features, low, layers)),
                    limit="RAM" if flash_ok else "flash", layers=layers)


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
            flash, ram = flash_and_ram(e.features, self.hidden + 1, e.examples, e.precision,
                                       e.layers)
            again = flash_fit(e.features, e.precision, above.flash - flash,
                              above.static_ram - ram, e.examples, self.memory, e.layers)
            self.hidden = max(again.largest_hidden, self.hidden + 1)

    def key(self, hidden):
        """The Linker's key of this fit's network of hidden nodes a layer."""
        e = self.estimate
        return (e.precision, e.features, sized_key(hidden, e.layers), e.examples, PROGRAM)

    def row(self):
        h = self.hidden
        return dataclasses.replace(
            self.estimate, largest_hidden=h,
            macs=layer_macs(widths_of(self.estimate.features, h, self.estimate.layers)),
            links_at=self.linked.get(h) is not None if h in self.linked else None,
            links_above=(self.linked.get(h + 1) is not None if h + 1 in self.linked
                         else None))


# Links per network after the estimate's, at most, before the edge is left
# unsettled.
FIT_ROUNDS = 4
PROGRAM = "trained"


def sized_key(hidden, layers):
    """A network's hidden nodes as the Linker's key has them: H, or a
    tuple of each layer's."""
    return hidden if layers == 1 else (hidden,) * layers


def settle(estimates, link, memory=None):
    """The FlashFits confirmed by linking: link(wanted) links [(precision,
    features, hidden, examples, "trained")] (hidden: H, or (H, H) for two
    layers) and gives each one's facts, or None for one that did not link
    (fit.Linker.link); memory: the chip's (a MemoryMap), the linker
    script's by default."""
    edges = [FlashEdge(e, memory) for e in estimates]
    while True:
        asked = [(e.key(h), e, h) for e in edges for h in e.wanted()]
        if not asked:
            return [e.row() for e in edges]
        linked = link(list(dict.fromkeys(key for key, _, _ in asked)))
        for key, e, h in asked:
            e.linked[h] = linked[key]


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
    """(flash, RAM) of a measured image of an F-H-1 network of two Sigmoid
    layers beside its arrays: what the program's code and own globals
    take, for the fit."""
    flash, ram = flash_and_ram(row.features, row.hidden, row.examples, row.precision)
    return row.flash_bytes - flash, row.static_ram_bytes - ram


def deep_fit(precision, code_flash, program_ram, features=FIT_WIDTH, examples=FIT_EXAMPLES,
             memory=None):
    """The FlashFit of F-H-H-1 beside code_flash bytes of code and
    program_ram of the program's own RAM."""
    return flash_fit(features, precision, code_flash, program_ram, examples, memory, layers=2)


def deep_estimates(rows):
    """[FlashFit] of 64-H-H-1 from each measured row of a trained program,
    its code as its row's image has it."""
    result = []
    for r in rows:
        code_flash, program_ram = code_bytes(r)
        result.append(deep_fit(r.precision, code_flash, program_ram))
    return result
