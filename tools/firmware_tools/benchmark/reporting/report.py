"""The benchmark's tables on the terminal, from its document (a
results.Document)."""

import os
import re

from firmware_tools.benchmark.pricing import cycles, inference_cycles
from firmware_tools.benchmark import derived as derived_module
from firmware_tools.benchmark.fit import ram as fit_module
from firmware_tools.benchmark.reporting import targets
from firmware_tools.benchmark.pricing.line import (BAUD, BITS_PER_BYTE, CLOCK_HZ,
                                                   CYCLES_PER_INSTRUCTION, MODELLED_PRECISION)
from firmware_tools.benchmark.reporting.table import table
from firmware_tools.benchmark.results import RamFigure, SoftFloatFigure
from firmware_tools.program import ACTIVATIONS, INT8, PRECISIONS, memory_map


def number(value, unit="", digits=1):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:,.{digits}f}{unit}"
    return f"{value:,}{unit}"


def percent(share):
    return f"{100 * share:.1f} %"


def size(n):
    """Bytes as the text says them: KiB when they are whole KiB."""
    return f"{n // 1024} KiB" if n % 1024 == 0 else f"{n} B"


COMPARISON = [
    ("flash (text + data)", "flash_bytes", "{} B"),
    ("static RAM (data + bss)", "static_ram_bytes", "{} B"),
    ("peak stack", "peak_stack_bytes", "{} B"),
    ("heap allocator linked", "heap_allocator_linked", "{}"),
    ("heap used", "heap_used_bytes", "{} B"),
    ("instructions, reset to first byte", "instructions_to_first_byte", "{}"),
    ("instructions, reset to idle loop", "instructions_to_idle", "{}"),
    ("bytes on the line", "bytes_on_line", "{}"),
    ("output complete", "output_complete", "{}"),
    ("globals agree with the host model", "values_match_model", "{}"),
    ("printed numbers are the model's", "printed_numbers_match_model", "{}"),
    ("frames on the wire (idle frame + bytes)", "frames_on_wire", "{}"),
    ("their time on the wire", "wire_time_s", "{:.2f} ms"),
    ("reset to last stop bit (model)", "modelled_time_to_last_stop_bit_s", "{:.2f} ms"),
    ("ratio to the line's limit", "ratio_to_line_limit", "{:.3f}"),
]


def _cell(fmt, value):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return number(value)
    if fmt.endswith("ms"):
        return fmt.format(value * 1000)
    return fmt.format(value)


def comparison(results):
    lines = ["C libraries: the shipped program on picolibc and on newlib-nano"]
    lines += table([""] + [r.c_library for r in results],
                   [[label] + [_cell(fmt, getattr(r, key)) for r in results]
                    for label, key, fmt in COMPARISON])
    lines.append(f"Model: {CLOCK_HZ / 1e6:g} MHz, {MODELLED_PRECISION}'s {CYCLES_PER_INSTRUCTION} "
                 f"cycles per instruction, {BAUD:.1f} baud, {BITS_PER_BYTE} bits per byte; an "
                 f"image in another precision is not timed.")
    return lines


MODEL = {True: "matches", False: "DIFFERS"}


def in_precision_order(rows):
    """Rows grouped by precision (double, float, int8), each group in the
    rows' order."""
    return sorted(rows, key=lambda r: PRECISIONS.index(r.precision))


def scaling(rows, qemu):
    lines = [f"Sweep: instructions counted by {qemu} (one per executed instruction), "
             "not time on silicon; each size in each precision"]
    headers = ["network", "precision", "examples", "MACs", "weight B", "flash B",
               "static RAM B", "stack B", "pass", "pass/MAC", "hidden/MAC", "layer/MAC",
               "draw/weight",
               "act/node", "to idle", "host model"]
    body = []
    for r in in_precision_order(rows):
        split = derived_module.per_mac_split(r)
        body.append([r.network, r.precision, r.examples, number(r.macs),
                     number(r.weight_bytes), number(r.flash), number(r.static_ram),
                     number(r.stack_peak), number(r.instructions),
                     number(r.instructions / r.macs if r.instructions else None),
                     number(split.hidden_layer_per_mac, digits=2),
                     number(split.layer_product_per_mac), number(split.weight_draw_per_weight),
                     number(split.activations_per_hidden_node),
                     number(r.instructions_to_idle), MODEL[r.matches_model]])
    lines += table(headers, body)
    lines.append("pass: instructions from main's entry to the first printf; to idle: from "
                 "reset. hidden/MAC: the hidden layer's step alone over its features x hidden "
                 "MACs (the figure near the limit); layer/MAC: the hidden layer and output "
                 "node steps together over every MAC; "
                 "draw/weight: the weight draw per weight; act/node: the activations per "
                 "hidden node; each this row's own step over its count (the slopes below "
                 "leave the fixed part out).")
    return lines


def steps(rows):
    names = []
    for r in rows:
        names += [n for n in r.steps if n not in names]
    lines = ["Where the run goes, per step of main (instructions from each step's first "
             "call to the next's)"]
    lines += table(["network", "precision", "examples"] + names + ["before main"],
                   [[r.network, r.precision, r.examples]
                    + [number(r.steps.get(n)) for n in names]
                    + [number(r.instructions_to_main)] for r in in_precision_order(rows)])
    return lines


def marginal_by_precision(derived, fits):
    """marginal() for each precision's slopes; the fit table once, for all."""
    lines = []
    for precision, d in derived.items():
        lines += marginal(d, None, precision)
        lines.append("")
    lines += fit_table(fits)
    return lines


def marginal(derived, fits, precision=None):
    """The lines of one precision's MarginalCosts; the fit table after them
    unless fits is None."""
    examples, count = derived.slope_examples, derived.slope_rows
    of = f" in {precision}" if precision else ""
    lines = [f"Marginal cost{of} (least-squares slopes over the sweep's {count} rows on "
             f"{examples} examples; each step's instructions against its own count)"]
    if count < 2:
        lines.append(f"  no slope: fewer than two network sizes on {examples} examples")
    elif count < 3:
        lines.append(f"  only {count} rows on {examples} examples: each slope is a line "
                     "through two points, not a fit")
    if derived.instructions_per_mac is not None:
        lines.append(f"  per MAC = layer products + weight draw, as slopes: "
                     f"{derived.instructions_per_mac:,.1f} = "
                     f"{derived.layer_instructions_per_mac:,.1f} (the hidden layer and the "
                     f"output node together, per MAC) + "
                     f"{derived.instructions_per_weight_drawn:,.1f} (the weight draw, per "
                     "weight; one weight per MAC)")
        per_node = derived.activation_instructions_per_hidden_node
        if per_node is not None:
            lines.append(f"  activations: {per_node:,.0f} instructions per hidden node "
                         "(one sigmoid each)")
    for e in derived.per_example:
        lines.append(f"  {e.network}, {e.examples[0]} to {e.examples[1]} examples, "
                     f"per example: {e.instructions_per_example:,.0f} instructions in the "
                     f"pass, {e.to_idle_per_example:,.0f} from reset to the idle loop "
                     "(start-up copies and zeroes the larger data set), "
                     f"{e.static_ram_per_example:,.0f} B of RAM and "
                     f"{e.flash_per_example:,.0f} B of flash")
    if fits is not None:
        lines.append("")
        lines += fit_table(fits)
    return lines


def fit_table(fits):
    chip = memory_map()
    lines = [f"Largest hidden layer that fits the F411 ({size(chip.ram.length)} RAM, "
             f"{size(chip.flash.length)} flash) with each precision's layout, as the linker "
             "has it"]
    if not fits:
        return lines + ["  not linked (bench --fit links it)"]
    headers = ["precision", "features", "examples", "hidden", "MACs", "weight B",
               "B per node", "static RAM B", "RAM left B", "flash B", "linker"]
    body = []
    for f in fits:
        verdict = "not linked"
        if f.links_at is not None:
            verdict = ("links; one node more overflows" if f.links_at and not f.links_above
                       else f"links: {number(f.links_at)}, one node more: "
                       f"{number(f.links_above)}")
        body.append([f.precision, f.features, f.examples,
                     number(f.largest_hidden), number(f.macs),
                     number(f.weight_bytes), number(f.bytes_per_hidden_node),
                     number(f.linked_static_ram), number(f.ram_left),
                     number(f.linked_flash), verdict])
    lines += table(headers, body, ["<"] + [">"] * (len(headers) - 2) + ["<"])
    lines.append(f"RAM left: {size(chip.ram.length)} less the linker script's "
                 f"{size(chip.stack_reserve)} stack and {size(chip.heap_reserve)} heap, less the "
                 "row's static RAM: what the largest layer leaves, less than a node. RAM is "
                 "what limits: the weights are drawn at run time into .bss, and flash holds "
                 "only the code and the raw data set. Two hidden layers linked at each width "
                 "give the bytes a node takes; the largest layer they leave room for and one "
                 "node more are linked next. Sizes of the linked images.")
    for p, f in fit_module.headline(fits).items():
        linked = ("confirmed by linking" if f.links_at and f.links_above is False
                  else "not confirmed by linking")
        lines.append(f"  largest in {p} at {f.features} inputs: {f.features}-"
                     f"{f.largest_hidden}-1 on {f.examples} examples, {f.macs:,} MACs "
                     f"({linked})")
    return lines


def near_limit(figures, rows=()):
    """The figures' table; for a layer product measured on one row, the
    widths of the sweep (rows) whose own figure falls the other side of
    the target."""
    lines = ["Near the limit: each precision's pass against what its arithmetic allows "
             "(instruction counts, not time)"]
    body = []
    for f in figures:
        shown = ("-" if f.figure is None else f"{f.figure:,}" if f.key in targets.COUNTED
                 else f"{f.figure:,.2f}")
        body.append([f.precision, f.what, f.network or "-", shown,
                     f"{f.direction} {f.target:g}", f.verdict])
    lines += table(["precision", "figure", "on", "measured", "target", ""], body,
                   ["<", "<", "<", ">", "<", "<"])
    for f in figures:
        if f.key in targets.HIDDEN_LAYER_FIGURES and f.figure is not None:
            lines += _other_widths(f, rows)
    for f in figures:
        if isinstance(f, SoftFloatFigure) and f.layer_per_mac is not None:
            lines.append(f"  double: the hidden layer's product takes {f.layer_per_mac:,.1f} "
                         f"instructions per MAC of it; in the same step __aeabi_dmul takes "
                         f"{number(f.dmul_per_call)} and __aeabi_dadd "
                         f"{number(f.dadd_per_call)} per call")
        if isinstance(f, RamFigure) and f.int8 and f.double:
            i, d = f.int8, f.double
            lines.append(f"  in RAM: int8 {i.features}-{i.largest_hidden}-1 "
                         f"({i.macs:,} MACs) against double {d.features}-"
                         f"{d.largest_hidden}-1 ({d.macs:,} MACs)")
    return lines


def _other_widths(figure, rows):
    """The line that says at which input widths of the sweep (rows in the
    figure's precision, on its row's examples) the hidden layer per MAC
    falls the other side of the target from the figure's own row."""
    own = next((r for r in rows if r.precision == figure.precision
                and f"{r.network} x{r.examples}" == figure.network), None)
    if own is None:
        return []
    other = {}
    for r in sorted(rows, key=lambda r: r.features):
        per_mac = r.per_mac.hidden_layer_per_mac
        if (r.precision == own.precision and r.examples == own.examples and per_mac is not None
                and targets.verdict(per_mac, figure.target, figure.direction) != figure.verdict):
            other.setdefault(r.features, []).append(per_mac)
    if not other:
        return [f"  {figure.precision}: the hidden layer per MAC is {figure.verdict} at every "
                "width of the sweep"]
    shown = ", ".join(f"{max(v):.2f} at {w}" for w, v in other.items())
    return [f"  {figure.precision}: {figure.verdict} at {own.features} inputs, not at every "
            f"width: {shown} inputs (hidden/MAC in the sweep)"]


def profile(prof, top=12):
    lines = [f"Where the time goes: {prof.image}, reset to idle loop, "
             f"{prof.instructions:,} instructions"]
    headers = ["function", "group", "calls", "self", "share", "with callees", "share"]
    body = []
    for r in prof.functions[:top]:
        body.append([r.name[:48], r.group, number(r.calls), number(r.instructions),
                     percent(r.share), number(r.inclusive),
                     percent(r.inclusive_share) if r.inclusive_share is not None else "-"])
    lines += table(headers, body, ["<", "<", ">", ">", ">", ">", ">"])
    lines.append("")
    lines += table(["group", "functions", "instructions", "share"],
                   [[g.group, g.functions, number(g.instructions), percent(g.share)]
                    for g in prof.groups])
    return lines


def register_access(ra):
    lines = ["Register accesses (out-of-line calls through mmio::)"]
    for f in ra.functions:
        lines.append(f"  {f.name}: {f.calls} calls, {f.instructions} instructions")
    lines.append(f"  in the accessors: {ra.instructions:,} instructions "
                 f"({percent(ra.share)} of the run), plus one bl per call")
    if ra.core_time_s is None:
        lines.append(f"  the run's time is not estimated: the line model's cycles per "
                     f"instruction are {MODELLED_PRECISION}'s; the {ra.frames_on_wire} frames "
                     f"take {1000 * ra.wire_time_s:.1f} ms on the line")
    else:
        lines.append(f"  at {CLOCK_HZ / 1e6:g} MHz and {MODELLED_PRECISION}'s "
                     f"{CYCLES_PER_INSTRUCTION} cycles per instruction: the run "
                     f"{1000 * ra.core_time_s:.2f} ms of the core's time, the accessors "
                     f"{1000 * ra.accessor_time_s:.3f} ms of it; the {ra.frames_on_wire} "
                     f"frames then take {1000 * ra.wire_time_s:.1f} ms on the line")
    lines.append(f"  {ra.verdict}")
    return lines


def stack(bound, painted, reserve):
    lines = [f"Static stack bound from Reset_Handler: {bound.bound} B; painted peak: "
             f"{painted} B (of the {reserve} B reserve)"]
    headers = ["deepest path", "frame B", "from"]
    lines += table(headers, [[p.function[:48], p.frame, p.source] for p in bound.path],
                   ["<", ">", "<"])
    agree, checked = bound.estimator_agrees_with_stack_usage
    lines.append(f"  Library frames are estimated from the disassembly (every push, vpush, "
                 f"sub sp and pre-decrementing store added up); on our {checked} functions "
                 f"the estimate equals -fstack-usage {agree} times.")
    lines.append(f"  Indirect calls may reach: {', '.join(bound.indirect_targets) or 'none'}; "
                 f"recursion: {', '.join(bound.recursive) or 'none'}; dynamic frames: "
                 f"{', '.join(bound.dynamic) or 'none'}.")
    return lines


def difference(value):
    if value is None:
        return "-"
    if value == 0:
        return "0"
    return f"{value:.3g}"


def card(c):
    lines = [f"Model card: {c.network} on {c.examples} examples, {c.arithmetic}"]
    body = []
    for layer in c.layers:
        shape = "x".join(str(n) for n in layer.weights_shape or []) or "-"
        body.append([layer.layer, layer.nodes, layer.weights or "-", shape,
                     number(layer.macs), layer.activation])
    lines += table(["layer", "nodes", "weights", "shape", "MACs", "activation"], body,
                   ["<", ">", "<", "<", ">", "<"])
    lines.append(f"  MACs {c.macs}, parameters {c.parameters}, weights "
                 f"{c.weight_bytes} B, activations {c.activation_bytes} B, flash "
                 f"{c.flash:,} B, static RAM {c.static_ram:,} B, peak stack "
                 f"{c.stack_peak} B, pass {c.instructions:,} instructions")
    steps_of = "levels for integers, ulps for floats" if c.precision == INT8 else "ulps"
    diffs = ", ".join(f"{k} {v}" for k, v in c.host_vs_target_ulps.items())
    worst = c.largest_difference
    lines.append(f"  host vs target in {c.precision}, largest difference ({steps_of}): "
                 f"{diffs}")
    lines.append("  " + ("bit-identical" if c.bit_identical else
                         f"largest: {worst.ulps} in {worst.name} (after exp: the "
                         "C library's against the host's)") +
                 "; the report " + ("matches" if c.report_matches_model else "DIFFERS from")
                 + " the host model")
    if c.vs_double is not None:
        lines.append(f"  {c.precision} against the double build, per global (int8 "
                     "dequantized by the scales its int8_parameters hold)")
        body = [[name, difference(e and e.absolute), difference(e and e.relative)]
                for name, e in c.vs_double.items()]
        lines += ["    " + line for line in table(["global", "largest |diff|", "largest rel"],
                                                   body)]
    return lines


def errors_by_size(rows):
    """The pass's errors against the double build at every size of the sweep."""
    compared = [r for r in rows if r.vs_double]
    if not compared:
        return []
    lines = ["Against the double build at each size: the largest absolute difference per "
             "global, int8 dequantized"]

    def of(r, name, which):
        errors = r.vs_double.get(name)
        return difference(None if errors is None else getattr(errors, which))

    body = [[r.network, r.precision, r.examples]
            + [of(r, n, "absolute") for n in ACTIVATIONS] + headline_error(r, rows)
            for r in in_precision_order(compared)]
    lines += table(["network", "precision", "examples"] + list(ACTIVATIONS)
                   + ["headline rel", "of"], body)
    return lines


SATURATED_YHAT = "1.000000"


def printed_yhat(output):
    """The yhat a report's text prints, or None."""
    found = re.search(r"yhat_eg1 :  (\S+)", output or "")
    return found.group(1) if found else None


def saturated(row, rows):
    """Whether every precision's image of the row's network prints yhat as
    1.000000: its sigmoid saturates, so yhat's error says nothing."""
    twins = [r for r in rows if (r.network, r.examples) == (row.network, row.examples)]
    return bool(twins) and all(printed_yhat(r.output) == SATURATED_YHAT for r in twins)


def headline_error(row, rows):
    """[the headline's relative error against double, what it is of]:
    yhat_eg1's, or z2_eg1's where the sigmoid saturates."""
    name = "z2_eg1" if saturated(row, rows) else "yhat_eg1"
    errors = row.vs_double.get(name)
    value = difference(None if errors is None else errors.relative)
    return [value, "z2_eg1, saturated" if name == "z2_eg1" else "yhat_eg1"]


def cycle_estimates(rows):
    """The cycle estimates of one inference each (InferenceCycles), and the
    goals on them."""
    lines = ["Cycles of one inference, low to high estimate (the goals are judged on the "
             "high one). " + cycles.ESTIMATE_NOTE]
    headers = ["network", "precision", "hidden/MAC", "output/MAC", "inference cycles",
               "weights in flash B"] + \
        [f"ms at {mhz} MHz (wait cycles)" for mhz in inference_cycles.CLOCKS_MHZ]
    body = []
    for r in rows:
        hidden, output = r.layers
        body.append([r.network, r.precision,
                     f"{hidden.low_per_mac:.3f}-{hidden.high_per_mac:.3f}",
                     f"{output.low_per_mac:.3f}-{output.high_per_mac:.3f}",
                     f"{number(r.low)}-{number(r.high)}", number(r.weight_bytes_in_flash)] +
                    [f"{c.low_ms:.3f}-{c.high_ms:.3f} ({number(c.wait_cycles)})"
                     for c in r.clocks])
    lines += table(headers, body)
    lines.append("hidden/MAC, output/MAC: each layer product's call (with what it calls) "
                 "over its MACs. " + cycles.FLASH_NOTE + " The generated networks draw "
                 "their weights into RAM, so no wait states are added to them; the trained "
                 "ones keep theirs in flash: at 100 MHz, "
                 f"{cycles.flash_wait_states(100)} wait states per miss.")
    return lines + inference_cycles.goal_lines(rows)


def everything(doc):
    """Every table of a Document, one section each."""
    qemu = os.path.basename(doc.qemu)
    shipped = doc.scaling[0]
    sections = [comparison(doc.results), scaling(doc.scaling, qemu), steps(doc.scaling),
                marginal_by_precision(doc.derived, doc.fit), near_limit(doc.near_limit, doc.scaling),
                profile(doc.profile), register_access(doc.register_access),
                stack(doc.stack_bound, doc.model_card.stack_peak, shipped.stack_reserve)]
    sections += [card(c) for c in doc.model_cards]
    if errors_by_size(doc.scaling):
        sections.append(errors_by_size(doc.scaling))
    if doc.cycles:
        sections.append(cycle_estimates(doc.cycles))
    return "\n\n".join("\n".join(s) for s in sections)
