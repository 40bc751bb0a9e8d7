"""The benchmark's runs: every image measured in parallel, the fit of larger
networks checked by the linker, and what follows from the measurements."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

from firmware_tools.benchmark import cost, measure as measure_module
from firmware_tools.image import Image
from firmware_tools.network import NetworkImage, Shape


class SweepError(ValueError):
    pass


# The precisions a program builds in, in the order the bench shows them;
# double is the reference the others are held to.
PRECISIONS = ("double", "float", "int8")
REFERENCE = "double"


def manifest_entries(manifest):
    """([{label, image, shape, precision, shipped}] of the sweep, the shipped
    image built beside them) from the manifest bench/CMakeLists.txt writes:
    only what it lists, whatever else lies in its folder from an earlier
    sweep. An entry without a precision is a double one."""
    with open(manifest) as f:
        data = json.load(f)
    return [{"label": n["name"], "image": n["image"],
             "shape": Shape(n["features"], n["hidden"], n["examples"]),
             "precision": n.get("precision", REFERENCE), "shipped": bool(n.get("shipped"))}
            for n in data["networks"]], data["shipped"]


def load_sweep(manifest):
    """([(label, image path, Shape)] of the sweep, the shipped image built
    beside them); see manifest_entries."""
    entries, shipped = manifest_entries(manifest)
    return [(e["label"], e["image"], e["shape"]) for e in entries], shipped


def check_listed(label, image, shape, precision=None):
    """Raises SweepError unless an image (a NetworkImage) holds the network
    its manifest entry says, in its precision: an image left from an
    earlier sweep, or one the build did not remake, does not."""
    if image.shape != shape:
        raise SweepError(f"{image.path} holds a {image.shape!r}, but the manifest lists "
                         f"{label} as a {shape!r}: rebuild the sweep")
    if precision is not None and image.precision != precision:
        raise SweepError(f"{image.path} computes in {image.precision}, but the manifest lists "
                         f"{label} in {precision}: rebuild the sweep")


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
    return row.get("element_bytes") or cost.all_doubles()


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
            print(f"bench: [{done}/{len(jobs)}] {label}: {r['network']} on {r['examples']} "
                  f"examples in {r['precision']}, {r['instructions_to_idle']:,} instructions to "
                  "the idle loop, "
                  f"{matched}", file=progress, flush=True)
    return results


# --- what follows from the sweep -------------------------------------------------

def fixed_ram(rows):
    """The static RAM besides the network's globals, the most any image
    needs (alignment may add a few bytes)."""
    return max(r["static_ram"] - r["network_bytes"] for r in rows)


def layout_mismatches(rows):
    """Rows whose globals do not take the bytes cost.program_bytes says for
    their element sizes."""
    return [r["label"] for r in rows
            if r["network_bytes"] != cost.program_bytes(
                r["features"], r["hidden"], r["examples"], element_bytes(r), r["outputs"])]


def ram_for_globals(row):
    """RAM left for .data, .tdata and .bss once the linker script's stack and
    heap reserves are taken."""
    return cost.F411_RAM - row["stack_reserve"] - row["heap_reserve"]


def fixed_ram_range(rows):
    """(least, most) static RAM besides the network's globals among rows:
    the padding the linker adds between globals and at the end of .bss
    differs by a few bytes from one size to another."""
    fixed = [r["static_ram"] - r["network_bytes"] for r in rows]
    return min(fixed), max(fixed)


def fit_at(fit, hidden):
    """A fit row (fit_rows) for another hidden layer, the same network
    otherwise: its MACs, weight bytes and static RAM with the most padding."""
    sizes, f, e, o = fit["element_bytes"], fit["features"], fit["examples"], fit["outputs"]
    largest = Shape(f, hidden, e, o)
    return {**fit, "largest_hidden": hidden, "macs": largest.macs,
            "weight_bytes": f * hidden * sizes["syn0"] + hidden * o * sizes["syn1"],
            "static_ram": fit["fixed_static_ram"] + cost.program_bytes(f, hidden, e, sizes, o)}


def fit_rows(rows):
    """For each precision, input width and example count of the sweep, the
    largest hidden layer that fits RAM with that precision's layout (its
    element sizes, and the most RAM besides the globals any of its images
    needs), and what then sits in flash. With the least such RAM instead,
    a node more may fit: largest_hidden_at_most, which the linker settles
    (check_fit)."""
    result = []
    for precision, group in by_precision(rows).items():
        least, most = fixed_ram_range(group)
        fixed_flash = max(r["flash"] - cost.initialised_bytes(r["features"], r["examples"],
                                                              element_bytes(r))
                          for r in group)
        seen = set()
        for r in group:
            key = (r["features"], r["examples"])
            if key in seen:
                continue
            seen.add(key)
            sizes = element_bytes(r)
            budget = ram_for_globals(r)
            hidden = cost.largest_hidden(r["features"], r["examples"], budget, most,
                                         r["outputs"], sizes)
            at_most = cost.largest_hidden(r["features"], r["examples"], budget, least,
                                          r["outputs"], sizes)
            fit = {
                "precision": precision, "features": r["features"], "examples": r["examples"],
                "outputs": r["outputs"], "element_bytes": sizes, "fixed_static_ram": most,
                "largest_hidden_at_most": at_most,
                "bytes_per_hidden_node": cost.bytes_per_hidden_node(r["features"], sizes,
                                                                    r["outputs"]),
                "ram_for_globals": budget,
                "flash": fixed_flash + cost.initialised_bytes(r["features"], r["examples"],
                                                              sizes),
                "flash_limit": cost.F411_FLASH,
            }
            result.append(fit_at(fit, hidden))
    return result


def settle_fit(fit, links):
    """The fit as the linker has it: links(hidden) says whether the network
    with that hidden layer linked (None when it was not built). The largest
    hidden layer from the formula's least to its most that links becomes
    largest_hidden (formula_hidden keeps the formula's); links_at and
    links_above say whether it and the one with a node more linked."""
    formula = fit["largest_hidden"]
    tried = range(max(1, formula), fit.get("largest_hidden_at_most", formula) + 2)
    linked = [h for h in tried if links(h)]
    edge = max(linked) if linked else formula
    settled = fit_at(fit, edge) if edge != formula else dict(fit)
    settled["formula_hidden"] = formula
    settled["links_at"] = links(edge) if edge > 0 else None
    settled["links_above"] = links(edge + 1)
    return settled


def largest_fits(fits):
    """{precision: the fit with the most MACs} (the first among equals)."""
    result = {}
    for fit in fits:
        best = result.get(fit["precision"])
        if best is None or fit["macs"] > best["macs"]:
            result[fit["precision"]] = fit
    return result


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


# --- the linker's word on the fit --------------------------------------------

def probe_name(features, hidden, examples, precision=REFERENCE):
    """The image bench/CMakeLists.txt builds for a network in a precision."""
    suffix = "" if precision == REFERENCE else f"_{precision}"
    return f"network_{features}_{hidden}_1_x{examples}{suffix}"


def network_entry(features, hidden, examples, precision=None):
    """A BENCH_NETWORKS entry: FEATURES-HIDDEN-1xEXAMPLES, and @PRECISION
    for one precision only (without it, the build makes all three)."""
    entry = f"{features}-{hidden}-1x{examples}"
    return entry if precision is None else f"{entry}@{precision}"


def uses_ninja(build_dir):
    """Whether a build folder builds with Ninja: as its cache says, or,
    before it is configured, whenever Ninja is installed (as make chooses
    for every folder)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return "CMAKE_GENERATOR:INTERNAL=Ninja" in f.read()
    except FileNotFoundError:
        return shutil.which("ninja") is not None


def check_fit(fits, source_dir, build_dir, jobs, progress=sys.stderr):
    """Builds each fit's network and the one with a hidden node more, each
    in the fit's precision, in a build folder of their own; a network fits
    when its image links (the linker script asserts that stack, data, bss
    and heap fit RAM, and the memory regions that code and data fit). Adds
    links_at and links_above."""
    networks = []
    for fit in fits:
        least = fit["largest_hidden"]
        for hidden in range(least, max(least, fit.get("largest_hidden_at_most", least)) + 2):
            if hidden > 0:
                networks.append((fit["features"], hidden, fit["examples"],
                                 fit.get("precision", REFERENCE)))
    ninja = uses_ninja(build_dir)
    env = dict(os.environ)
    if ninja and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        env["CMAKE_GENERATOR"] = "Ninja"
    listed = ";".join(network_entry(*n) for n in networks)
    print(f"bench: linking {len(networks)} networks at the edge of RAM in {build_dir}",
          file=progress, flush=True)
    subprocess.run(["cmake", "--preset", "firmware-bench", "-B", build_dir,
                    f"-DBENCH_NETWORKS={listed}"], cwd=source_dir, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    for n in networks:
        stale = os.path.join(build_dir, probe_name(*n) + ".elf")
        if os.path.exists(stale):
            os.remove(stale)
    # Keep going past the networks that do not fit.
    keep_going = ["-k", "0"] if ninja else ["-k"]
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target",
                    *[probe_name(*n) for n in networks], "--", *keep_going],
                   cwd=source_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    built = set(networks)
    for i, fit in enumerate(fits):
        f, e, p = fit["features"], fit["examples"], fit.get("precision", REFERENCE)

        def links(hidden):
            if (f, hidden, e, p) not in built:
                return None
            return os.path.exists(os.path.join(build_dir, probe_name(f, hidden, e, p) + ".elf"))

        fit = fits[i] = settle_fit(fit, links)
        if fit["links_at"]:
            linked = Image(os.path.join(build_dir, probe_name(f, fit["largest_hidden"], e, p)
                                        + ".elf"))
            fit["linked_static_ram"] = linked.static_ram_bytes
            fit["linked_flash"] = linked.flash_bytes
    return fits
