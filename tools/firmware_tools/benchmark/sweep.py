"""The benchmark's runs: every image measured in parallel, and what follows
from the measurements."""

import concurrent.futures
import sys

from firmware_tools.benchmark import cost, measure as measure_module
from firmware_tools.network import NetworkImage
from firmware_tools.program import DOUBLE, PRECISIONS, REFERENCE, element_bytes as precision_bytes, \
    globals_bytes


def by_precision(rows):
    """{precision: [rows]} in PRECISIONS' order (others after), each list in
    the rows' order; a row without a precision is a double one."""
    groups = {}
    for r in rows:
        groups.setdefault(r.get("precision", REFERENCE), []).append(r)
    order = [p for p in PRECISIONS if p in groups] + [p for p in groups if p not in PRECISIONS]
    return {p: groups[p] for p in order}


def element_bytes(row):
    """A row's bytes per element of each global, every one a double when the
    row does not say."""
    return row.get("element_bytes") or precision_bytes(DOUBLE)


def _measure(job):
    """In a worker process: opens the image once and measures it."""
    label, path, inclusive, timeout = job
    return measure_module.measure(NetworkImage(path), label, inclusive, timeout)


# How much longer a double image runs than a float or int8 one of the same
# size: software against hardware floating point, about 15 times the
# instructions at every size of the default sweep.
SOFTWARE_DOUBLE = 15


def work(facts):
    """A guess of a job's length from its static facts, for starting the
    longest first: each multiply-accumulate costs about as much as scaling
    eight values of the data set (drawing its weight dominates), and a
    double image's instructions many times a float or int8 one's."""
    units = facts["macs"] + facts["features"] * facts["examples"] // 8
    return units * (SOFTWARE_DOUBLE if facts.get("precision", REFERENCE) == REFERENCE else 1)


def say(line, progress=sys.stderr):
    """A progress line in one write, whole beside another thread's."""
    progress.write(line + "\n")
    progress.flush()


def run_all(jobs, workers, timeout, progress=sys.stderr):
    """Measures [(label, image path, inclusive, work)] (see measure.measure,
    each boot with timeout s) in worker processes, longest first; prints a
    line as each finishes. Returns {label: result}."""
    results = {}
    ordered = sorted(jobs, key=lambda job: job[3], reverse=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_measure, (*job[:3], timeout)): job for job in ordered}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            label = futures[future][0]
            r = future.result()
            results[label] = r
            matched = {True: "matches the host model", False: "DIFFERS from the host model",
                       None: "not modelled yet"}[r["matches_model"]]
            say(f"bench: [{done}/{len(jobs)}] {label}: {r['network']} on {r['examples']} "
                f"examples in {r['precision']}, {r['instructions_to_idle']:,} instructions to "
                f"the idle loop, {matched}", progress)
    return results


# --- what follows from the sweep -------------------------------------------------

def fixed_ram(rows):
    """The static RAM besides the network's globals, the most any image
    needs (alignment may add a few bytes)."""
    return max(r["static_ram"] - r["network_bytes"] for r in rows)


def layout_mismatches(rows):
    """Rows whose globals do not take the bytes program.globals_bytes says for
    their element sizes."""
    return [r["label"] for r in rows
            if r["network_bytes"] != globals_bytes(
                r["features"], r["hidden"], r["examples"], element_bytes(r), r["outputs"])]


# The fewest rows a least-squares slope is a fit through: two rows give a
# line through two points, which says nothing about how straight it is.
FIT_ROWS = 3


def _slope(points):
    """The least-squares slope of [(x, y)], or None with fewer than two x."""
    if len({x for x, _ in points}) < 2:
        return None
    return cost.slope(points)[0]


def derived(rows, shipped_examples):
    """Marginal costs from the sweep. The rows on the shipped number of
    examples give each step's cost per its own count, as the slope of its
    instructions against that count: the layer products (hidden layer and
    output node) per multiply-accumulate, the weight draw per weight, the
    activations per hidden node; per MAC is then the layer product and the
    weight draw together. Rows that differ only in their examples give the
    cost per example, for the pass and from reset to the idle loop."""
    same = [r for r in rows if r["examples"] == shipped_examples and r["instructions"]]

    def step(r, *names):
        return sum(r["steps"].get(n, 0) for n in names)

    result = {"slope_examples": shipped_examples, "slope_rows": len(same)}
    layer = _slope([(r["macs"], step(r, "hidden layer", "output node")) for r in same])
    draw = _slope([(r["parameters"], step(r, "weights")) for r in same])
    if layer is not None and draw is not None:
        result["layer_instructions_per_mac"] = layer
        result["instructions_per_weight_drawn"] = draw
        # One weight per MAC: the network is dense and has no biases.
        result["instructions_per_mac"] = layer + draw
        result["activation_instructions_per_hidden_node"] = _slope(
            [(r["hidden"], step(r, "activations")) for r in same])
        # The whole pass against MACs folds the scaling and the sigmoids in,
        # which grow with the features and hidden nodes the sweep grows
        # together with the MACs; kept for the record, not as a per-MAC cost.
        result["pass_slope_per_mac"], result["pass_intercept"] = cost.slope(
            [(r["macs"], r["instructions"]) for r in same])
    per_example = []
    for a in rows:
        for b in rows:
            if ((a["features"], a["hidden"]) == (b["features"], b["hidden"])
                    and b["examples"] > a["examples"]):
                more = b["examples"] - a["examples"]
                per_example.append({
                    "network": a["network"], "examples": [a["examples"], b["examples"]],
                    "instructions_per_example": (b["instructions"] - a["instructions"]) / more,
                    "to_idle_per_example": (b["instructions_to_idle"]
                                            - a["instructions_to_idle"]) / more,
                    "static_ram_per_example": (b["static_ram"] - a["static_ram"]) / more,
                    "flash_per_example": (b["flash"] - a["flash"]) / more})
    result["per_example"] = per_example
    return result


LAYER_STEPS = ("hidden layer", "output node")


def per_mac_split(r):
    """One row's own costs, each step over its count: the pass per MAC, the
    layer products (hidden layer and output node steps) per MAC, the hidden
    layer's alone per its MACs, the weight
    draw per weight, the activations per hidden node; None where a step is
    missing. The slopes of derived() leave out what these carry of fixed
    costs."""
    st = r["steps"]
    return {
        "pass_per_mac": r["instructions"] / r["macs"] if r.get("instructions") else None,
        "layer_product_per_mac": (sum(st[n] for n in LAYER_STEPS) / r["macs"]
                                  if all(n in st for n in LAYER_STEPS) else None),
        # The hidden layer alone: the layer product proper
        # (matrix_vector_multiplication), over its features x hidden MACs.
        "hidden_layer_per_mac": (st["hidden layer"] / (r["features"] * r["hidden"])
                                 if "hidden layer" in st else None),
        "weight_draw_per_weight": st["weights"] / r["parameters"] if "weights" in st else None,
        "activations_per_hidden_node": (st["activations"] / r["hidden"]
                                        if "activations" in st else None),
    }
