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


def load_sweep(manifest):
    """([(label, image path, Shape)] of the sweep, the shipped image built
    beside them) from the manifest bench/CMakeLists.txt writes: only what it
    lists, whatever else lies in its folder from an earlier sweep."""
    with open(manifest) as f:
        data = json.load(f)
    return [(n["name"], n["image"], Shape(n["features"], n["hidden"], n["examples"]))
            for n in data["networks"]], data["shipped"]


def check_listed(label, image, shape):
    """Raises SweepError unless an image (a NetworkImage) holds the network
    its manifest entry says: an image left from an earlier sweep, or one the
    build did not remake, does not."""
    if image.shape != shape:
        raise SweepError(f"{image.path} holds a {image.shape!r}, but the manifest lists "
                         f"{label} as a {shape!r}: rebuild the sweep")


def _measure(job):
    """In a worker process: opens the image once and measures it."""
    label, path, inclusive = job
    return measure_module.measure(NetworkImage(path), label, inclusive)


def work(facts):
    """A guess of a job's length from its static facts, for starting the
    longest first: each multiply-accumulate costs about as much as scaling
    eight values of the data set (drawing its weight dominates)."""
    return facts["macs"] + facts["features"] * facts["examples"] // 8


def run_all(jobs, workers, progress=sys.stderr):
    """Measures [(label, image path, inclusive, work)] (see measure.measure)
    in worker processes, longest first; prints a line as each finishes.
    Returns {label: result}."""
    results = {}
    ordered = sorted(jobs, key=lambda job: job[3], reverse=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_measure, job[:3]): job for job in ordered}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            label = futures[future][0]
            r = future.result()
            results[label] = r
            matched = ("matches the host model" if r["matches_model"]
                       else "DIFFERS from the host model")
            print(f"bench: [{done}/{len(jobs)}] {label}: {r['network']} on {r['examples']} "
                  f"examples, {r['instructions_to_idle']:,} instructions to the idle loop, "
                  f"{matched}", file=progress, flush=True)
    return results


# --- what follows from the sweep -------------------------------------------------

def fixed_ram(rows):
    """The static RAM besides the network's globals, the most any image
    needs (alignment may add a few bytes)."""
    return max(r["static_ram"] - r["network_bytes"] for r in rows)


def layout_mismatches(rows):
    """Rows whose globals do not take the bytes cost.program_values says."""
    return [r["label"] for r in rows
            if r["network_bytes"] != cost.DOUBLE * cost.program_values(
                r["features"], r["hidden"], r["examples"], r["outputs"])]


def ram_for_globals(row):
    """RAM left for .data, .tdata and .bss once the linker script's stack and
    heap reserves are taken."""
    return cost.F411_RAM - row["stack_reserve"] - row["heap_reserve"]


def fit_rows(rows):
    """For each input width and example count of the sweep, the largest
    hidden layer that fits RAM with this layout, and what then sits in flash."""
    fixed = fixed_ram(rows)
    fixed_flash = max(r["flash"] - cost.DOUBLE * cost.initialised_values(r["features"],
                                                                          r["examples"])
                      for r in rows)
    seen, result = set(), []
    for r in rows:
        key = (r["features"], r["examples"])
        if key in seen:
            continue
        seen.add(key)
        budget = ram_for_globals(r)
        hidden = cost.largest_hidden(r["features"], r["examples"], budget, fixed)
        largest = Shape(r["features"], hidden, r["examples"], r["outputs"])
        flash = fixed_flash + cost.DOUBLE * cost.initialised_values(r["features"],
                                                                    r["examples"])
        result.append({
            "features": r["features"], "examples": r["examples"], "largest_hidden": hidden,
            "macs": largest.macs, "weight_bytes": cost.DOUBLE * largest.parameters,
            "static_ram": fixed + cost.DOUBLE * cost.program_values(r["features"], hidden,
                                                                     r["examples"]),
            "ram_for_globals": budget, "flash": flash, "flash_limit": cost.F411_FLASH,
        })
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


# --- the linker's word on the fit --------------------------------------------

def probe_name(features, hidden, examples):
    return f"network_{features}_{hidden}_1_x{examples}"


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
    """Builds each fit's network and the one with a hidden node more, in a
    build folder of their own; a network fits when its image links (the
    linker script asserts that stack, data, bss and heap fit RAM, and the
    memory regions that code and data fit). Adds links_at and links_above."""
    networks = []
    for fit in fits:
        for hidden in (fit["largest_hidden"], fit["largest_hidden"] + 1):
            if hidden > 0:
                networks.append((fit["features"], hidden, fit["examples"]))
    ninja = uses_ninja(build_dir)
    env = dict(os.environ)
    if ninja and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        env["CMAKE_GENERATOR"] = "Ninja"
    listed = ";".join(f"{f}-{h}-1x{e}" for f, h, e in networks)
    print(f"bench: linking {len(networks)} networks at the edge of RAM in {build_dir}",
          file=progress, flush=True)
    subprocess.run(["cmake", "--preset", "firmware-bench", "-B", build_dir,
                    f"-DBENCH_NETWORKS={listed}"], cwd=source_dir, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    for f, h, e in networks:
        stale = os.path.join(build_dir, probe_name(f, h, e) + ".elf")
        if os.path.exists(stale):
            os.remove(stale)
    # Keep going past the networks that do not fit.
    keep_going = ["-k", "0"] if ninja else ["-k"]
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target",
                    *[probe_name(f, h, e) for f, h, e in networks], "--", *keep_going],
                   cwd=source_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for fit in fits:
        f, h, e = fit["features"], fit["largest_hidden"], fit["examples"]
        at = os.path.join(build_dir, probe_name(f, h, e) + ".elf")
        above = os.path.join(build_dir, probe_name(f, h + 1, e) + ".elf")
        fit["links_at"] = os.path.exists(at) if h > 0 else None
        fit["links_above"] = os.path.exists(above)
        if fit["links_at"]:
            linked = Image(at)
            fit["linked_static_ram"] = linked.static_ram_bytes
            fit["linked_flash"] = linked.flash_bytes
    return fits
