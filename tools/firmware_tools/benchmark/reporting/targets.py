"""How close each precision's pass comes to what its arithmetic allows, as
figures the bench prints beside a target each: met or missed. Nothing here
is timed; every figure is a count of executed instructions or of bytes.

- double: the hidden layer's product (its matrix-vector product) per
  MAC against one software multiply and one software add (__aeabi_dmul,
  __aeabi_dadd), as the same step calls them;
- float and int8: the hidden layer's product alone per MAC of that layer,
  on the largest row (its width's figure: the report names the widths of
  the sweep where it comes out otherwise), and the whole pass per MAC with
  the weight draw and the sigmoids in it;
- RAM: how many more MACs the largest int8 network that fits 128 KiB has
  than the largest double one, at the fit's headline width (64 inputs);
- the shipped int8 image: its instructions from reset to the idle loop
  (its scheme comes with the image: nothing is worked out at boot), and its
  code and constants (size's text) against the float image's.
"""

from firmware_tools.benchmark import derived
from firmware_tools.benchmark.fit import ram as fit_module
from firmware_tools.benchmark.results import Figure, FitSummary, RamFigure, SoftFloatFigure
from firmware_tools.elf.image import FLASH_SECTIONS, RAM_SECTIONS
from firmware_tools.program import DOUBLE, FLOAT, INT8, memory_map

AT_MOST, AT_LEAST = "at most", "at least"
MET, MISSED, NOT_MEASURED = "met", "missed", "not measured"

# The targets.
DOUBLE_LAYER_RATIO = 1.05
FLOAT_LAYER_PER_MAC = 3
INT8_LAYER_PER_MAC = 1.5
PASS_PER_MAC = 45
INT8_RAM_MACS_RATIO = 6
SHIPPED_INT8_TO_IDLE = 15_000
# The figures that are counts (of instructions, of bytes), shown whole.
COUNTED = ("shipped_int8_to_idle", "shipped_int8_text")

SOFT_MULTIPLY, SOFT_ADD = "__aeabi_dmul", "__aeabi_dadd"
# The figures of the hidden layer's product alone, measured on one row: the
# report says at which other widths they come out otherwise.
HIDDEN_LAYER_FIGURES = ("float_layer_per_mac", "int8_layer_per_mac")


def verdict(figure, bound, direction=AT_MOST):
    """met when figure is within bound in the given direction, missed when
    not, not measured when there is no figure."""
    if figure is None:
        return NOT_MEASURED
    within = figure <= bound if direction == AT_MOST else figure >= bound
    return MET if within else MISSED


def largest_row(rows, examples):
    """The row with the most MACs among those on the given examples (the
    first among equals), or None."""
    same = [r for r in rows if r.examples == examples and r.instructions]
    return max(same, key=lambda r: r.macs, default=None)


def layer_per_mac(row):
    """The layer product's instructions (matrix_vector_multiplication, the
    hidden layer's step) per MAC of that layer, or None when it is missing.
    The output node is one node's weighted sum, not a layer product."""
    return None if row is None else derived.per_mac_split(row).hidden_layer_per_mac


def pass_per_mac(row):
    return None if row is None else derived.per_mac_split(row).pass_per_mac


def per_call(row, name):
    """Instructions per call of a function in a row's hidden layer step, by
    any of the function's names, or None."""
    for f in row.hidden_layer_functions if row is not None else []:
        if name in f.names and f.calls:
            return f.instructions / f.calls
    return None


def _figure(kind, key, precision, what, figure, bound, direction, network=None, **more):
    return kind(key=key, precision=precision, what=what, figure=figure, target=bound,
                direction=direction, network=network, verdict=verdict(figure, bound, direction),
                **more)


def near_limit(rows, examples, fits):
    """The Figures and their verdicts, from the sweep's rows (measurements,
    each in its precision), the shipped number of examples and the fit rows
    (fit.find)."""
    groups = derived.by_precision(rows)
    largest = {p: largest_row(group, examples) for p, group in groups.items()}

    def network(p):
        r = largest.get(p)
        return f"{r.network} x{r.examples}" if r else None

    result = []
    double = largest.get(DOUBLE)
    layer = layer_per_mac(double)
    dmul, dadd = per_call(double, SOFT_MULTIPLY), per_call(double, SOFT_ADD)
    soft = dmul + dadd if dmul is not None and dadd is not None else None
    ratio = layer / soft if layer is not None and soft else None
    result.append(_figure(
        SoftFloatFigure, "double_layer_vs_soft_float", DOUBLE,
        f"hidden layer's product per MAC / ({SOFT_MULTIPLY} + {SOFT_ADD} per call)", ratio,
        DOUBLE_LAYER_RATIO, AT_MOST, network(DOUBLE), layer_per_mac=layer,
        dmul_per_call=dmul, dadd_per_call=dadd))
    for key, p, bound in (("float_layer_per_mac", FLOAT, FLOAT_LAYER_PER_MAC),
                          ("int8_layer_per_mac", INT8, INT8_LAYER_PER_MAC)):
        result.append(_figure(Figure, key, p, "hidden layer's product alone, per MAC of it",
                              layer_per_mac(largest.get(p)), bound, AT_MOST, network(p)))
    for p in (FLOAT, INT8):
        result.append(_figure(Figure, f"{p}_pass_per_mac", p,
                              "whole pass (weight draw, sigmoids) per MAC",
                              pass_per_mac(largest.get(p)), PASS_PER_MAC, AT_MOST, network(p)))
    best = fit_module.headline(fits)
    ram_ratio = None
    if DOUBLE in best and INT8 in best and best[DOUBLE].macs:
        ram_ratio = best[INT8].macs / best[DOUBLE].macs

    def described(fit):
        if fit is None:
            return None
        return FitSummary(features=fit.features, largest_hidden=fit.largest_hidden,
                          examples=fit.examples, macs=fit.macs, links_at=fit.links_at,
                          links_above=fit.links_above)

    result.append(_figure(
        RamFigure, "int8_ram_macs_ratio", INT8,
        f"MACs of the largest network in {memory_map().ram.length // 1024} KiB of RAM at "
        f"{fit_module.HEADLINE_WIDTH} inputs, int8 / double", ram_ratio,
        INT8_RAM_MACS_RATIO, AT_LEAST, None, int8=described(best.get(INT8)),
        double=described(best.get(DOUBLE))))
    return result


def text_bytes(row):
    """What size calls text: the flash an image takes but for the initial
    values of what start-up copies to RAM."""
    return row.flash - sum(row.sections.get(name, 0) for name in FLASH_SECTIONS
                           if name in RAM_SECTIONS)


def shipped_int8(shipped):
    """The shipped int8 image's Figures, from the shipped program's
    measurements ({precision: Measurement}): reset to idle, and its text
    against the float image's (the target). Not measured without them."""
    int8, float_ = shipped.get(INT8), shipped.get(FLOAT)
    network = f"{int8.network} x{int8.examples}" if int8 is not None else None
    return [
        _figure(Figure, "shipped_int8_to_idle", INT8, "shipped: instructions, reset to idle loop",
                None if int8 is None else int8.instructions_to_idle, SHIPPED_INT8_TO_IDLE,
                AT_MOST, network),
        _figure(Figure, "shipped_int8_text", INT8, "shipped: text bytes, at most float's",
                None if int8 is None or float_ is None else text_bytes(int8),
                0 if float_ is None else text_bytes(float_), AT_MOST, network),
    ]
