"""The benchmark's runs: every image measured in parallel, the fit of larger
networks checked by the linker, and what follows from the measurements."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

from benchmark import cost, measure as measure_module
from benchmark.layout import flash_bytes, section_sizes, static_ram_bytes

def load_sweep(manifest):
    """([(label, image)] of the sweep, the shipped image built beside them)
    from the manifest bench/CMakeLists.txt writes."""
    with open(manifest) as f:
        data = json.load(f)
    return [(n["name"], n["image"]) for n in data["networks"]], data["shipped"]


def _measure(job):
    label, image, with_model, inclusive = job
    return measure_module.measure(image, label, with_model, inclusive)


def work(job):
    """A guess of a job's length, for starting the longest first: each
    multiply-accumulate costs about as much as scaling eight values of the
    data set (drawing its weight dominates)."""
    facts = measure_module.static_facts(job[1])
    return facts["macs"] + facts["features"] * facts["examples"] // 8


def run_all(jobs, workers, progress=sys.stderr):
    """Measures [(label, image, with_model, inclusive)] (see measure.measure)
    in worker processes, longest
    first; prints a line as each finishes. Returns {label: result}."""
    results = {}
    ordered = sorted(jobs, key=work, reverse=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_measure, job): job for job in ordered}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            label = futures[future][0]
            r = future.result()
            results[label] = r
            matched = {True: "matches the host model", False: "DIFFERS from the host model",
                       None: "not modelled"}[r.get("matches_model")]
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
        flash = fixed_flash + cost.DOUBLE * cost.initialised_values(r["features"],
                                                                    r["examples"])
        result.append({
            "features": r["features"], "examples": r["examples"], "largest_hidden": hidden,
            "macs": cost.macs(r["features"], hidden),
            "weight_bytes": cost.DOUBLE * cost.parameters(r["features"], hidden),
            "static_ram": fixed + cost.DOUBLE * cost.program_values(r["features"], hidden,
                                                                     r["examples"]),
            "ram_for_globals": budget, "flash": flash, "flash_limit": cost.F411_FLASH,
        })
    return result


def derived(rows, shipped_examples):
    """Marginal costs from the sweep. The rows on the shipped number of
    examples give the cost per multiply-accumulate, for the pass and for
    the layer products, and per weight drawn; rows that differ only in
    their examples give the cost per example."""
    same = [r for r in rows if r["examples"] == shipped_examples and r["instructions"]]
    result = {}
    if len({r["macs"] for r in same}) >= 2:
        result["instructions_per_mac"], result["pass_intercept"] = cost.slope(
            [(r["macs"], r["instructions"]) for r in same])
        layers = [(r["macs"], r["steps"].get("hidden layer", 0) + r["steps"].get("output node", 0))
                  for r in same]
        result["layer_instructions_per_mac"], _ = cost.slope(layers)
        result["instructions_per_weight_drawn"], _ = cost.slope(
            [(r["parameters"], r["steps"].get("weights", 0)) for r in same])
        result["to_idle_per_mac"], _ = cost.slope(
            [(r["macs"], r["instructions_to_idle"]) for r in same])
    per_example = []
    for a in rows:
        for b in rows:
            if ((a["features"], a["hidden"]) == (b["features"], b["hidden"])
                    and b["examples"] > a["examples"]):
                per_example.append({
                    "network": a["network"], "examples": [a["examples"], b["examples"]],
                    "instructions_per_example": (b["instructions"] - a["instructions"])
                    / (b["examples"] - a["examples"]),
                    "static_ram_per_example": (b["static_ram"] - a["static_ram"])
                    / (b["examples"] - a["examples"]),
                    "flash_per_example": (b["flash"] - a["flash"]) / (b["examples"] - a["examples"])})
    result["per_example"] = per_example
    return result


# --- the linker's word on the fit --------------------------------------------

def probe_name(features, hidden, examples):
    return f"network_{features}_{hidden}_1_x{examples}"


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
    env = dict(os.environ)
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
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
    keep_going = ["-k", "0"] if _is_ninja(build_dir) else ["-k"]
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
            sizes = section_sizes(at)
            fit["linked_static_ram"] = static_ram_bytes(sizes)
            fit["linked_flash"] = flash_bytes(sizes)
    return fits


def _is_ninja(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return "CMAKE_GENERATOR:INTERNAL=Ninja" in f.read()
    except OSError:
        return False
