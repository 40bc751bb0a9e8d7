"""Cycles of one inference, from the executed pcs of a traced run priced by
cycles.py: the whole inference, each layer product's call over its MACs,
and milliseconds at 16 and 100 MHz; and the goals on the layer product.
Every figure is an estimate from the Cortex-M4's timing tables, not a
measurement on silicon.

A layer product's call runs from the first instruction of its kernel (any
overload of the name) to the core's return to the instruction after the
one that entered it, so the rows a kernel hands to a function of its own
count in it.
"""

import bisect

from firmware_tools.benchmark.pricing import cycles
from firmware_tools.benchmark.results import ClockTime, InferenceCycles, LayerCycles
from firmware_tools.benchmark.tracing import windows
from firmware_tools.elf.image import Image
from firmware_tools.program import INT8, memory_map

CLOCKS_MHZ = (16, 100)

# The kernels of each layer, by their plain names: the hidden layer's
# product, and the output node's (the shipped program's dot product, the
# trained program's product of one row).
HIDDEN_KERNEL = "multiple_inputs_multiple_outputs_nn"
OUTPUT_KERNELS = ("multiple_inputs_single_output_nn", "matrix_vector_multiplication")
# The trained program's: its layers start their sums from the biases in the
# layer product (in int8 inside the layer kernel, dense_sigmoid, before its
# epilogue), the hidden layer's product is the first, and the output
# node's layer the next of these.
TRAINED_HIDDEN_KERNELS = ("matrix_vector_multiplication",)
TRAINED_OUTPUT_KERNELS = ("matrix_vector_multiplication", "dense_sigmoid")
# The shipped program's inference: the products and the hidden sigmoids up
# to its first printf, then the output node's sigmoid after it.
PRINTF, SIGMOID = "printf", "sigmoid"
# The trained program's inference: one turn of its loop over the examples,
# example 2's, found by what the program does (windows.traced_turn).
# Weights, and the trained program's biases, wherever they lie.
WEIGHT_SYMBOLS = ("syn0", "syn1", "bias0", "bias1")

# The goals on the layer product: the hidden layer's cycles per MAC on the
# high estimate, at these input widths; other widths are printed only.
GOAL_WIDTHS = (64, 128)
GOAL_PER_MAC = {"float": 3.6, "int8": 1.7}


def following_address(instructions):
    """A function giving the address of the instruction after one in memory."""
    addresses = sorted(instructions)

    def after(address):
        i = bisect.bisect_right(addresses, address)
        return addresses[i] if i < len(addresses) else None
    return after


def call_span(pcs, after_address, entries, start=0):
    """(begin, end) of the first call at or after index start of a function
    entered at one of entries: from its first instruction up to the return
    to the instruction after the caller's (left out). ValueError when the
    trace holds no such call, or not its return."""
    entries = set(entries)
    begin = next((i for i in range(max(start, 1), len(pcs)) if pcs[i] in entries), None)
    if begin is None:
        raise ValueError(f"the trace calls none of {_shown(entries)} after its first "
                         f"{start:,} instructions")
    back = after_address(pcs[begin - 1])
    end = next((i for i in range(begin + 1, len(pcs)) if pcs[i] == back), None)
    if end is None:
        raise ValueError(f"the call at {pcs[begin]:#010x} never returns to {back:#010x}")
    return begin, end


def _shown(addresses):
    return " or ".join(f"{a:#010x}" for a in sorted(addresses))


def layer(name, macs, estimate):
    return LayerCycles(layer=name, macs=macs, instructions=estimate.instructions,
                       low=estimate.low, high=estimate.high,
                       low_per_mac=estimate.low / macs, high_per_mac=estimate.high / macs)


def clock_times(low, high, weight_bytes_in_flash, clocks=CLOCKS_MHZ):
    """[ClockTime] of an inference of low to high cycles at each clock, the
    wait states of weight_bytes_in_flash added (cycles.flash_wait_cycles)."""
    result = []
    for mhz in clocks:
        extra = cycles.flash_wait_cycles(weight_bytes_in_flash, mhz)
        result.append(ClockTime(mhz=mhz, wait_states=cycles.flash_wait_states(mhz),
                                wait_cycles=extra,
                                low_ms=cycles.milliseconds(low + extra, mhz),
                                high_ms=cycles.milliseconds(high + extra, mhz)))
    return result


def estimate(pcs, instructions, inference, hidden, output, shape):
    """InferenceCycles of the spans of pcs that make an inference (a list of
    (begin, end)) and of its two layer products' calls (hidden, output: a
    (begin, end) each). shape: {label, network, precision, features,
    hidden, weight_bytes_in_flash}. cycles.UnpricedInstruction when an
    instruction of the inference has no timing."""
    # Each instruction is priced once: the inference is cut where the
    # layers' calls begin and end (a piece's price takes the instructions on
    # either side of it into account, so the pieces add up to the whole).
    cuts = sorted({*hidden, *output})
    pieces = {}
    for begin, end in inference:
        points = [begin] + [c for c in cuts if begin < c < end] + [end]
        for piece in zip(points, points[1:]):
            pieces[piece] = cycles.price(pcs, instructions, begin=piece[0], end=piece[1])
    low, high, count = (sum(getattr(e, f) for e in pieces.values())
                        for f in ("low", "high", "instructions"))

    def priced(span):
        return pieces.get(span) or cycles.price(pcs, instructions, begin=span[0], end=span[1])
    features, nodes = shape["features"], shape["hidden"]
    layers = [layer("hidden layer", features * nodes, priced(hidden)),
              layer("output node", nodes, priced(output))]
    return InferenceCycles(**shape, instructions=count, low=low, high=high, layers=layers,
                           clocks=clock_times(low, high, shape["weight_bytes_in_flash"]))


def layer_spans(pcs, after_address, by_name, start, hidden_kernels=(HIDDEN_KERNEL,),
                output_kernels=OUTPUT_KERNELS + (HIDDEN_KERNEL,)):
    """The hidden layer's and the output node's calls, the first at or after
    index start. The int8 pass hands its output node to the hidden layer's
    kernel too, which may tail-call the matrix product: the output node's
    call is the first after the hidden layer's of any of output_kernels."""
    hidden_entries = [a for name in hidden_kernels for a in by_name.get(name, [])]
    hidden = call_span(pcs, after_address, hidden_entries, start)
    output_entries = [a for name in output_kernels for a in by_name.get(name, [])]
    return hidden, call_span(pcs, after_address, output_entries, hidden[1])


def weight_bytes_in_flash(image):
    """Bytes of the weights (and biases) that lie in flash: the trained
    program's; the generated programs draw theirs into RAM."""
    flash = memory_map().flash
    total = 0
    for name in WEIGHT_SYMBOLS:
        if name in image.symbols:
            symbol = image.symbol(name)
            if flash.origin <= symbol.address < flash.end:
                total += symbol.size
    return total


def shape_of(image, label, network, precision):
    return {"label": label, "network": network, "precision": precision,
            "features": image.element_count("train_x_eg1"),
            "hidden": image.element_count("z1_eg1"),
            "weight_bytes_in_flash": weight_bytes_in_flash(image)}


def of_generated_pass(image, pcs, by_name, shape):
    """InferenceCycles of a generated program's pass (the shipped main.cpp
    at its size), pcs kept from the hidden layer's first instruction on."""
    instructions = cycles.by_address(image.disassembly)
    after = following_address(instructions)
    hidden, output = layer_spans(pcs, after, by_name, 0)
    printf = next((i for i in range(output[1], len(pcs)) if pcs[i] in set(by_name[PRINTF])),
                  None)
    if printf is None:
        raise ValueError("the trace never runs printf after the output node")
    if shape["precision"] == INT8:
        # The int8 pass stores its output level before it prints.
        return estimate(pcs, instructions, [(hidden[0], printf)], hidden, output, shape)
    sigmoid = call_span(pcs, after, by_name[SIGMOID], printf)
    return estimate(pcs, instructions, [(hidden[0], printf), sigmoid], hidden, output, shape)


def of_trained_image(path, label, precision, by_name_of, timeout):
    """InferenceCycles of example 2's turn of a trained program's loop (as
    trained.measure counts it: windows.traced_turn), from a traced run of
    its own that stops at the turn's end. by_name_of: measure.starts_by_name."""
    image = Image(path)
    by_name = by_name_of(image.functions, image.demangled)
    widths = windows.widths_of(image)
    counter = windows.traced_turn(image, len(widths) - 1, timeout, keep_sequence=True)
    if counter is None or not counter.done:
        raise ValueError(f"{label}: no example {windows.EXAMPLE}'s turn in the trace")
    pcs = counter.sequence
    instructions = cycles.by_address(image.disassembly)
    begin, end = 0, len(pcs) - 1
    # The products are called after the input step opens.
    layer_start = counter.span("opening", "input")
    hidden, output = layer_spans(pcs, following_address(instructions), by_name, layer_start,
                                 TRAINED_HIDDEN_KERNELS, TRAINED_OUTPUT_KERNELS)
    shape = shape_of(image, label, None, precision)
    shape["network"] = "-".join(map(str, widths)) + " trained"
    try:
        return estimate(pcs, instructions, [(begin, end)], hidden, output, shape)
    except cycles.UnpricedInstruction as e:
        raise cycles.UnpricedInstruction(f"{label}: {e}") from None


# --- what the bench prints ---------------------------------------------------------

def goal_lines(rows):
    """A line per row that a goal judges: the hidden layer's product at a
    goal's width in float or int8, on the high estimate, met or missed."""
    lines = []
    for r in rows:
        limit = GOAL_PER_MAC.get(r.precision)
        if limit is None or r.features not in GOAL_WIDTHS:
            continue
        figure = r.layers[0].high_per_mac
        verdict = "met" if figure <= limit else "MISSED"
        lines.append(f"goal: the layer product at most {limit} cycles per MAC in "
                     f"{r.precision} at {r.features} inputs, high estimate: {figure:.3f} "
                     f"({r.network}), {verdict}")
    return lines
