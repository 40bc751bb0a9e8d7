"""The trained network's section of the bench's text: its rows, the fits
in flash and the goals with their verdicts."""

from firmware_tools.benchmark.reporting.table import table as _table
from firmware_tools.benchmark.fit.flash import FIT_WIDTH
from firmware_tools.benchmark.trained import DEFAULT_PROGRAM, goals, other_goals


def report(rows, fits=(), goal_rows=None, refused=None, kernels=None):
    """The trained network's section of the bench's text; refused:
    {precision: why} of the precisions that do not take the network, a
    line each beside the measured ones; kernels: {(precision, inputs): the
    sweep's layer product's high cycles a MAC}, for the products' goals."""
    refused = refused or {}
    if not rows:
        return [f"The trained network: {p} refused: {why}" for p, why in refused.items()]
    first = rows[0]
    network_goals = first.program == DEFAULT_PROGRAM
    lines = [f"The trained network {first.program}, {first.network} on {first.examples} "
             "examples: one inference is one turn of main's loop over the examples (example "
             "2's, from the store of example 1's output into yhat_all to its own), "
             f"{first.macs:,} MACs (the sum of F_l x F_(l+1)); the sigmoid a node is the "
             "hidden layer's sigmoid step over its nodes, the input a feature the step from "
             "the first read of the example's first feature to the first layer's first read "
             "of its biases or weights, over the features"]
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
    lines += [f"{p}  refused: {why}" for p, why in refused.items()]
    if len(first.widths) > 3 or (first.widths and first.widths[-1] > 1):
        lines += layers(rows) + confusions(rows)
    one = [f for f in fits if f.layers == 1]
    if one:
        lines += ["", "The largest network that fits, weights in flash, "
                  f"{one[0].examples} examples: each precision's code as measured beside "
                  "the arrays' sizes (links at H and H + 1 refused, where linked)"]
        lines += _table(["precision", "inputs", "largest hidden", "MACs", "stopped by",
                         "links at H", "H + 1 refused"],
                        [[f.precision, f.features, f.largest_hidden, f"{f.macs:,}", f.limit]
                         + _linked(f) for f in one])
    lines += deep_fits([f for f in fits if f.layers == 2])
    if goal_rows is None:
        goal_rows = goals(rows, fits, network_goals) + other_goals(rows, refused, kernels)
    if goal_rows:
        own = network_goals or bool(other_goals(rows, refused, kernels))
        lines += ["", "Goals (a benchmark, not a test)" + (
            "" if own else f"; those of accuracy and instructions are set on "
            f"{DEFAULT_PROGRAM}, make bench without MODEL")]
        lines += _table(["goal", "figure", ""],
                        [[g.goal, g.figure, _verdict(g.met)] for g in goal_rows])
    return lines


def layers(rows):
    """Each precision's turn priced in cycles, and each step's share of its
    instructions: the input step, then each layer's (its product and its
    activation; the last one's the choice of the output too)."""
    first = rows[0]
    w = first.widths
    names = ["input"] + [f"layer {n + 1} ({a}->{b})" for n, (a, b) in enumerate(zip(w, w[1:]))]
    body = []
    for r in rows:
        steps = [r.input_step_instructions] + list(r.layer_instructions)
        cells = ["-" if n is None or not r.instructions_per_inference else
                 f"{n:,} ({100 * n / r.instructions_per_inference:.1f} %)" for n in steps]
        cells += ["-"] * (len(names) - len(cells))
        per_mac = r.cycles_per_mac
        body.append([r.precision,
                     "-" if per_mac is None else f"{r.cycles_low:,} to {r.cycles_high:,}",
                     "-" if per_mac is None else f"{per_mac[0]:.2f} to {per_mac[1]:.2f}"]
                    + cells)
    lines = (["", f"Each precision's turn of {first.network}: its cycles on the M4's issue "
              "timings (low to high estimate), and each step's instructions with its share of "
              "the turn (the rest: the loop and the count)"]
             + _table(["precision", "cycles/inference", "cycles/MAC"] + names, body))
    products = [r for r in rows if r.products]
    if products:
        lines += ["", "Each layer's product, the call of the layer product it makes: cycles a "
                  "MAC, low to high"]
        lines += _table(["precision"] + names[1:], [
            [r.precision] + [f"{lo / (i * n):.3f} to {hi / (i * n):.3f}"
                             for i, n, lo, hi in r.products] for r in products])
    return lines


def confusions(rows):
    """A confusion matrix a precision: the examples of each class (a row)
    by the class predicted (a column; none: a NaN output), so that a class
    a precision never predicts shows as an empty column."""
    lines = []
    for r in rows:
        if not r.confusion:
            continue
        count = len(r.confusion)
        lines += ["", f"{r.precision}: the held-out examples of each class (rows) by the class "
                  "predicted (columns)"]
        body = []
        for k, row in enumerate(r.confusion):
            right = row[k]
            total = sum(row)
            body.append([f"class {k}"] + [str(n) for n in row]
                        + ["-" if not total else f"{100 * right / total:.1f} %"])
        never = [str(k) for k in range(count) if not any(row[k] for row in r.confusion)]
        lines += _table([""] + [str(k) for k in range(count)] + ["none", "right"], body)
        if never:
            lines.append(f"never predicted: class {', '.join(never)}")
    return lines


def deep_fits(fits):
    """The largest 64-H-H-1 network whose weights fit in flash beside each
    precision's code, its two hidden layers of H nodes each: estimated
    from the arrays' sizes, then linked at H and H + 1."""
    if not fits:
        return []
    lines = ["", f"The largest {FIT_WIDTH}-H-H-1 network that fits, weights in flash, "
             f"{fits[0].examples} examples, two hidden layers of H nodes each: each "
             "precision's code as measured beside the arrays' sizes (links at H and H + 1 "
             "refused, where linked)"]
    return lines + _table(["precision", "inputs", "largest H", "MACs", "stopped by",
                           "links at H", "H + 1 refused"],
                          [[f.precision, f.features, f.largest_hidden, f"{f.macs:,}", f.limit]
                           + _linked(f) for f in fits])


def _linked(fit):
    """The linker's word on a fit: links at H, H + 1 refused."""
    return [_yes(fit.links_at), _yes(None if fit.links_above is None else not fit.links_above)]


def goal_lines(goal_rows):
    """The goals' table, a goal a line, on their own."""
    return _table(["goal (a benchmark, not a test)", "figure", ""],
                  [[g.goal, g.figure, _verdict(g.met)] for g in goal_rows])


def _yes(value):
    return "not linked" if value is None else ("yes" if value else "NO")


def _verdict(met):
    return "not measured" if met is None else ("met" if met else "MISSED")
