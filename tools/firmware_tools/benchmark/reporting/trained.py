"""The trained network's section of the bench's text: its rows, the fits
in flash and the goals with their verdicts."""

from firmware_tools.benchmark.reporting.table import table as _table
from firmware_tools.benchmark.trained import DEFAULT_PROGRAM, goals


def report(rows, fits=(), goal_rows=None):
    """The trained network's section of the bench's text."""
    if not rows:
        return []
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
