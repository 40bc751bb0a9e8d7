"""The figures README.md quotes from the bench: each under a key, as the
exact text the README shows. bench/figures.json holds the committed ones;
a bench run (tools/bench --figures) works out the fresh ones from its
document and fails on every one that differs, and make test holds the
README to the committed file.

In the README a figure is marked by an HTML comment with its key, which
GitHub does not show:

- inline, right after the text: `12,556 B<!-- figure: KEY -->`; the text
  before the marker ends with the figure, not inside a longer number;
- a block: the marker alone on its line, then (after blank lines, if any)
  a fenced code block or a table, at the marker's indentation; the
  block's lines, less that indentation (a fence's content without its
  fences), are the figure.

The committed file records which run its figures are of (the sweep's
images, the trained programs, whether the fit was linked): a run of
another sweep or another trained network is not held to them.
"""

import json
import os
import re

from firmware_tools import output
from firmware_tools.benchmark.reporting import targets
from firmware_tools.program import PRECISIONS, TOP

FIGURES_FILE = os.path.join(TOP, "bench", "figures.json")
README = os.path.join(TOP, "README.md")

KEY = r"[A-Za-z0-9_.+-]+"
MARKER = re.compile(r"<!-- figure: (" + KEY + r") -->")
BLOCK_MARKER = re.compile(r"^(\s*)<!-- figure: (" + KEY + r") -->\s*$")
# A figure's first character may not continue a number or a word before it.
CONTINUES = re.compile(r"[0-9A-Za-z.,_]")

# The trained program whose figures the README quotes, and the rows of
# the cycle table it shows: (network as the bench names it, precision).
TRAINED_DEFAULT = "trained_default"
CYCLE_ROWS = (("16-32-1 x3", "float"), ("16-32-1 x3", "int8"),
              ("30-64-1 x3", "float"), ("30-64-1 x3", "int8"),
              ("64-128-1 x3", "double"), ("64-128-1 x3", "float"), ("64-128-1 x3", "int8"),
              ("100-64-1 x3", "float"), ("100-64-1 x3", "int8"),
              ("128-64-1 x3", "float"), ("128-64-1 x3", "int8"),
              ("30-64-1 trained", "double"), ("30-64-1 trained", "float"),
              ("30-64-1 trained", "int8"))


class FiguresError(ValueError):
    """A committed figures file that cannot be read."""


# --- formats, as the README writes them ---------------------------------------------

def count(n):
    return f"{n:,}"


def byte_count(n):
    return f"{n:,} B"


def decimals(value, places):
    return f"{value:,.{places}f}"


def significant(value):
    """Four significant digits, at most three decimals: 4.068, 12.22, 139.3,
    1,558; 0.479."""
    if value == 0:
        return "0"
    places = 3
    magnitude = abs(value)
    while places > 0 and magnitude >= 10 ** (4 - places):
        places -= 1
    return f"{value:,.{places}f}"


def share(fraction):
    return f"{100 * fraction:.1f} %"


def listed(words):
    """a, b and c."""
    words = [str(w) for w in words]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def network_name(features, hidden):
    return f"{features}-{hidden}-1"


# --- the figures of a bench document (build/bench.json's form) ------------------------

def run_of(document):
    """What a document's run measured: the sweep's images, the trained
    programs, whether the fit was linked."""
    return {"sweep": sorted(r["label"] for r in document.get("scaling", [])),
            "trained": sorted(t["rows"][0]["program"] for t in document.get("trained", [])
                              if t["rows"]),
            "fit": bool(document.get("fit"))}


def of_document(document):
    """{key: text} of every figure the README quotes, from a bench
    document."""
    result = {}
    rows = document["scaling"]
    _sweep(rows, result)
    _slopes(document["derived"], result)
    _fits(document["fit"], result)
    _near_limit(document["near_limit"], rows, result)
    _profile(document, result)
    _cards(document["model_cards"], result)
    _cycles(document["cycles"], result)
    for trained in document.get("trained", []):
        if trained["rows"] and trained["rows"][0]["program"] == TRAINED_DEFAULT:
            _trained(trained, result)
        elif trained["rows"]:
            _other_trained(trained, result)
    return result


def _row_key(r):
    network = r["network"].replace(" ", "")
    return f"sweep.{r['precision']}.{network}x{r['examples']}"


def _sweep(rows, result):
    for r in rows:
        base = _row_key(r)
        result[f"{base}.flash"] = byte_count(r["flash"])
        result[f"{base}.static_ram"] = byte_count(r["static_ram"])
        result[f"{base}.stack"] = byte_count(r["stack_peak"])
        if r["instructions"] is not None:
            result[f"{base}.pass"] = count(r["instructions"])
        result[f"{base}.to_idle"] = count(r["instructions_to_idle"])
        hidden = r["per_mac"].get("hidden_layer_per_mac")
        if hidden is not None:
            result[f"{base}.hidden_per_mac"] = decimals(hidden, 2)
    doubles = [r for r in rows if r["precision"] == "double"]
    lines = ["| network | examples | MACs | weights | flash | static RAM | peak stack | "
             "instructions, pass | reset to idle loop |",
             "|---|---|---|---|---|---|---|---|---|"]
    for i, r in enumerate(doubles):
        name = r["network"] + (" (shipped)" if i == 0 else "")
        lines.append(f"| {name} | {r['examples']} | {count(r['macs'])} | "
                     f"{byte_count(r['weight_bytes'])} | {byte_count(r['flash'])} | "
                     f"{byte_count(r['static_ram'])} | {byte_count(r['stack_peak'])} | "
                     f"{count(r['instructions'])} | {count(r['instructions_to_idle'])} |")
    if doubles:
        result["sweep.double.table"] = "\n".join(lines)


def _slopes(derived, result):
    for p, d in derived.items():
        # A slope the sweep has too few rows for is left out of the document.
        if d.get("instructions_per_mac") is not None:
            result[f"slope.{p}.per_mac"] = decimals(d["instructions_per_mac"], 1)
            result[f"slope.{p}.layer_per_mac"] = decimals(d["layer_instructions_per_mac"], 1)
            result[f"slope.{p}.draw_per_weight"] = decimals(d["instructions_per_weight_drawn"], 1)
        per_node = d.get("activation_instructions_per_hidden_node")
        if per_node is not None:
            result[f"slope.{p}.activation_per_node"] = decimals(per_node, 0)
        for e in d["per_example"]:
            base = f"per_example.{p}.{e['network']}"
            result[f"{base}.pass"] = decimals(e["instructions_per_example"], 0)
            result[f"{base}.to_idle"] = decimals(e["to_idle_per_example"], 0)
            result[f"{base}.ram"] = decimals(e["static_ram_per_example"], 0) + " B"
            result[f"{base}.flash"] = decimals(e["flash_per_example"], 0) + " B"


def _fits(fits, result):
    by = {}
    for f in fits:
        base = f"fit.{f['precision']}.{f['features']}"
        result[f"{base}.network"] = network_name(f["features"], f["largest_hidden"])
        result[f"{base}.macs"] = count(f["macs"])
        if f.get("bytes_per_hidden_node") is not None:
            result[f"{base}.bytes_per_node"] = count(f["bytes_per_hidden_node"])
        by[(f["features"], f["precision"])] = f
    widths = sorted({w for w, _ in by})
    if not widths:
        return
    precisions = [p for p in PRECISIONS if any((w, p) in by for w in widths)]
    lines = ["| inputs | " + " | ".join(precisions) + " |",
             "|---|" + "---|" * len(precisions)]
    for w in widths:
        cells = []
        for p in precisions:
            f = by.get((w, p))
            cells.append("-" if f is None else f"{count(f['largest_hidden'])} ({count(f['macs'])})")
        lines.append(f"| {w} | " + " | ".join(cells) + " |")
    result["fit.table"] = "\n".join(lines)


def _near_limit(figures, rows, result):
    for f in figures:
        base = f"near.{f['key']}"
        if f["figure"] is not None:
            result[base] = (count(f["figure"]) if f["key"] in targets.COUNTED
                            else decimals(f["figure"], 2))
        result[f"{base}.verdict"] = f["verdict"]
        for name in ("dmul_per_call", "dadd_per_call", "layer_per_mac"):
            if f.get(name) is not None:
                result[f"{base}.{name}"] = decimals(f[name], 1)
        if f["key"].endswith("_layer_per_mac") and f["figure"] is not None:
            _widths(f, rows, result)


def _widths(figure, rows, result):
    """The widths of the sweep, on the figure's row's examples, where the
    hidden layer per MAC comes out as the figure's own row does, and
    where it does not."""
    own = next((r for r in rows if r["precision"] == figure["precision"]
                and f"{r['network']} x{r['examples']}" == figure["network"]), None)
    if own is None:
        return
    same, other = set(), set()
    for r in rows:
        v = r["per_mac"].get("hidden_layer_per_mac")
        if r["precision"] != own["precision"] or r["examples"] != own["examples"] or v is None:
            continue
        met = v <= figure["target"] if figure["direction"] == "at most" else v >= figure["target"]
        (same if met == (figure["verdict"] == "met") else other).add(r["features"])
    base = f"near.{figure['key']}"
    result[f"{base}.as_own_at"] = listed(sorted(same))
    if other:
        result[f"{base}.otherwise_at"] = listed(sorted(other))


def _slug(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


def _profile(document, result):
    profile = document["profile"]
    result["profile.instructions"] = count(profile["instructions"])
    for f in profile["functions"][:12]:
        if not re.fullmatch(KEY, f["name"]):
            continue
        result[f"profile.function.{f['name']}.share"] = share(f["share"])
        if f.get("inclusive_share") is not None:
            result[f"profile.function.{f['name']}.inclusive_share"] = share(f["inclusive_share"])
    for g in profile["groups"]:
        result[f"profile.group.{_slug(g['group'])}.share"] = share(g["share"])
    ra = document["register_access"]
    result["registers.calls"] = count(ra["calls"])
    result["registers.instructions"] = count(ra["instructions"])
    result["registers.with_calls"] = count(ra["with_calls"])
    result["registers.with_calls_share"] = share(ra["with_calls_share"])
    if ra["core_time_s"] is not None:
        result["registers.core_time"] = f"{1000 * ra['core_time_s']:.2f} ms"
        result["registers.accessor_time"] = f"{1000 * ra['accessor_time_s']:.3f} ms"
    result["registers.frames"] = count(ra["frames_on_wire"])
    result["registers.wire_time"] = f"{1000 * ra['wire_time_s']:.1f} ms"
    for r in document["results"]:
        base = f"c_library.{r['c_library']}"
        result[f"{base}.bytes_on_line"] = count(r["bytes_on_line"])
        result[f"{base}.heap_used"] = f"{r['heap_used_bytes'] / 1024:.1f} KiB"
    result["stack.bound"] = byte_count(document["stack_bound"]["bound"])
    result["stack.painted"] = byte_count(document["model_card"]["stack_peak"])


def _cards(cards, result):
    for c in cards:
        base = f"card.{c['precision']}"
        worst = c["largest_difference"]
        if c["bit_identical"]:
            result[f"{base}.largest_difference"] = "bit-identical"
        else:
            ulps = worst["ulps"]
            unit = "ulp" if ulps == 1 else "ulps"
            result[f"{base}.largest_difference"] = f"{ulps:g} {unit} in `{worst['global']}`"
        found = re.search(r"z2_eg1 :  (\S+).*?yhat_eg1 :  (\S+)", c["report"], re.S)
        if found:
            result[f"{base}.report"] = f"`{found.group(1)}`, `{found.group(2)}`"
        yhat = (c.get("vs_double") or {}).get("yhat_eg1")
        if yhat:
            result[f"{base}.yhat_vs_double"] = (f"{yhat['absolute']:.1e}, "
                                                f"{yhat['relative']:.1e}")


def _range(low, high, shown=significant):
    return f"{shown(low)} to {shown(high)}"


def _cycles(rows, result):
    by = {(r["network"], r["precision"]): r for r in rows}
    lines = ["| network | precision | hidden layer, cycles per MAC | output node, cycles per "
             "MAC | cycles per inference | ms at 16 MHz | ms at 100 MHz (flash wait cycles) |",
             "|---|---|---|---|---|---|---|"]
    for network, precision in CYCLE_ROWS:
        r = by.get((network, precision))
        if r is None:
            continue
        hidden, out = r["layers"]
        slow, fast = r["clocks"]
        lines.append(f"| {network.replace(' x3', '')} | {precision} | "
                     f"{_range(hidden['low_per_mac'], hidden['high_per_mac'])} | "
                     f"{_range(out['low_per_mac'], out['high_per_mac'])} | "
                     f"{_range(r['low'], r['high'], count)} | "
                     f"{_range(slow['low_ms'], slow['high_ms'])} | "
                     f"{_range(fast['low_ms'], fast['high_ms'])} "
                     f"({count(fast['wait_cycles'])}) |")
    if len(lines) > 2:
        result["cycles.table"] = "\n".join(lines)
    for r in rows:
        if r["network"].endswith(" x3"):
            network = r["network"][:-len(" x3")]
            result[f"cycles.{r['precision']}.{network}.hidden_high"] = \
                f"{r['layers'][0]['high_per_mac']:.3f}"


def _trained(trained, result):
    from firmware_tools.benchmark.fit.flash import FlashFit
    from firmware_tools.benchmark.reporting import trained as trained_report
    from firmware_tools.benchmark.trained import TrainedRow

    rows = [TrainedRow(**r) for r in trained["rows"]]
    fits = [FlashFit(**f) for f in trained["fit_in_flash"]]
    result["trained.report"] = "\n".join(trained_report.report(rows, fits))
    for r in rows:
        base = f"trained.{r.precision}"
        if r.sigmoid_per_node is not None:
            result[f"{base}.sigmoid_per_node"] = decimals(r.sigmoid_per_node, 1)
    for f in fits:
        # The 64-H-H-1 fit's beside the F-H-1 one's at the same width.
        base = f"trained.fit.{f.precision}.{f.features}" + ("" if f.layers == 1 else
                                                            f".{f.layers}_layers")
        result[f"{base}.network"] = "-".join(map(str, f.widths))
        result[f"{base}.macs"] = count(f.macs)


def _other_trained(trained, result):
    """The figures of the bench's other trained networks (the digits
    networks, the 64-64-1): trained.PROGRAM.PRECISION.FIGURE."""
    from firmware_tools.benchmark.trained import TrainedRow

    for r in (TrainedRow(**r) for r in trained["rows"]):
        base = f"trained.{r.program}.{r.precision}"
        result[f"{base}.correct"] = f"{r.correct} of {r.examples}"
        result[f"{base}.accuracy"] = f"{100 * r.accuracy:.2f} %"
        result[f"{base}.flash"] = byte_count(r.flash_bytes)
        result[f"{base}.ram"] = byte_count(r.static_ram_bytes)
        result[f"{base}.instructions"] = count(r.instructions_per_inference)
        result[f"{base}.per_mac"] = decimals(r.per_mac, 2)
        if r.cycles_per_mac is not None:
            result[f"{base}.cycles_per_mac"] = (f"{r.cycles_per_mac[0]:.2f} to "
                                                f"{r.cycles_per_mac[1]:.2f}")
        if r.input_per_feature is not None:
            result[f"{base}.input_per_feature"] = decimals(r.input_per_feature, 1)
        if r.differing_from_double is not None:
            result[f"{base}.differ"] = str(r.differing_from_double)
            result[f"{base}.largest"] = f"{r.largest_yhat_difference:.2e}"
        for n, fraction in enumerate(r.layer_shares):
            result[f"{base}.layer{n + 1}_share"] = share(fraction)
        for n, (inputs, nodes, _, high) in enumerate(r.products):
            result[f"{base}.layer{n + 1}_product_high"] = f"{high / (inputs * nodes):.3f}"


# --- the committed file ------------------------------------------------------------------

def load(path=FIGURES_FILE):
    """(run, {key: text}) of a committed figures file."""
    try:
        with open(path, encoding="utf-8") as f:
            text = json.load(f)
    except (OSError, ValueError) as e:
        raise FiguresError(f"{path}: {getattr(e, 'strerror', None) or e}") from None
    if not (isinstance(text, dict) and isinstance(text.get("run"), dict)
            and isinstance(text.get("figures"), dict)
            and all(isinstance(v, str) for v in text["figures"].values())):
        raise FiguresError(f"{path}: not {{\"run\": {{...}}, \"figures\": {{key: text}}}}")
    return text["run"], text["figures"]


def dump(run, figures):
    return json.dumps({"run": run, "figures": dict(sorted(figures.items()))},
                      indent=1, ensure_ascii=False) + "\n"


def save(path, run, figures):
    output.write(path, dump(run, figures))


def _first_difference(committed, fresh):
    """The two values as a line shows them: whole when they are one line,
    else their first line that differs, numbered."""
    if "\n" not in committed and "\n" not in fresh:
        return repr(committed), repr(fresh)
    a, b = committed.split("\n"), fresh.split("\n")
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))

    def at(lines):
        return repr(lines[i]) if i < len(lines) else "(no such line)"
    return f"line {i + 1} {at(a)}", f"line {i + 1} {at(b)}"


def differences(committed, fresh):
    """A line per committed figure whose fresh text is not the committed
    one, or that the run did not give."""
    lines = []
    for key in sorted(committed):
        if key not in fresh:
            lines.append(f"figure {key}: committed {committed[key]!r}, not given by this run")
        elif committed[key] != fresh[key]:
            was, now = _first_difference(committed[key], fresh[key])
            lines.append(f"figure {key}: committed {was}, fresh {now}")
    return lines


def held(committed_run, committed, document):
    """(lines, checked) of a run's document against the committed
    figures: a line per figure that differs, when the run is of the
    committed figures' sweep, trained programs and fit (checked); else one
    line saying why nothing was checked."""
    run = run_of(document)
    if run != committed_run:
        what = [name for name in ("sweep", "trained", "fit") if run[name] != committed_run.get(name)]
        return [f"the README's figures are not checked: this run's {listed(what)} "
                "differ from those they were measured on"], False
    return differences(committed, of_document(document)), True


def accepted(document, readme_text):
    """{key: fresh text} of every key the README marks, from a run's
    document; FiguresError naming the keys the run did not give."""
    fresh = of_document(document)
    keys = {key for key, _, _ in marks(readme_text)}
    missing = sorted(keys - set(fresh))
    if missing:
        raise FiguresError(f"the README marks figures this run did not give: {', '.join(missing)}")
    return {key: fresh[key] for key in keys}


# --- the README --------------------------------------------------------------------------

def marks(text):
    """[(key, line number, the text the README shows for it, or None where
    a block marker stands before no block)] of every marker."""
    lines = text.split("\n")
    found = []
    for number, line in enumerate(lines, 1):
        block = BLOCK_MARKER.match(line)
        if block:
            found.append((block.group(2), number, _block(lines, number, block.group(1))))
            continue
        for m in MARKER.finditer(line):
            found.append((m.group(1), number, MARKER.sub("", line[:m.start()])))
    return found


def _block(lines, number, indent):
    """The lines of the fenced block or table after line number (1-based)
    at that indentation, less it; None when none follows."""
    i = number
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i == len(lines) or not lines[i].startswith(indent):
        return None
    first = lines[i][len(indent):]
    if first.startswith("```"):
        body = []
        for line in lines[i + 1:]:
            if line[len(indent):].startswith("```"):
                return "\n".join(body)
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
        return None
    if first.startswith("|"):
        body = []
        for line in lines[i:]:
            if not (line.startswith(indent) and line[len(indent):].startswith("|")):
                break
            body.append(line[len(indent):])
        return "\n".join(body)
    return None


def readme_problems(text, figures, name="README.md"):
    """A line per marker whose text is not its committed figure, per
    marker of a key not committed, and per committed figure no marker
    shows."""
    problems, shown = [], set()
    for key, number, before in marks(text):
        shown.add(key)
        where = f"{name}:{number}: figure {key}"
        if key not in figures:
            problems.append(f"{where} is not in the committed figures")
        elif before is None:
            problems.append(f"{where} marks a block, but no table or fenced block follows")
        elif "\n" in figures[key] or "\n" in before:
            if before != figures[key]:
                was, now = _first_difference(before, figures[key])
                problems.append(f"{where}: the README has {was}, the bench {now}")
        elif not _ends_with(before, figures[key]):
            shown_text = before[-len(figures[key]) - 12:].lstrip()
            problems.append(f"{where}: the README has '...{shown_text}' before the marker, "
                            f"the bench {figures[key]!r}")
    for key in sorted(set(figures) - shown):
        problems.append(f"{name}: figure {key} ({figures[key]!r}) is marked nowhere")
    return problems


def _ends_with(before, figure):
    if not before.endswith(figure):
        return False
    rest = before[:len(before) - len(figure)]
    return not (rest and CONTINUES.match(rest[-1]) and CONTINUES.match(figure[0]))
