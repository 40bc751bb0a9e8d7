"""What follows from measured images: the marginal costs of a larger network
drawn as least-squares slopes over the sweep (per MAC, per weight drawn, per
hidden node, per example), each row's own costs per its counts, and what a
network of a given size takes in memory, counted from its dimensions, with
how large a hidden layer fits the chip. Its work and parameters are
network.Shape's; its globals, their element counts and types program.py's.

The network is dense, sigmoid, without biases: features inputs, one hidden
layer, outputs output nodes. The program keeps every value in a global, laid
out as src/app/main.cpp declares them; each global's element type is the
precision's (precision.h), its bytes per element read from the image's debug
information (measure.static_facts' element_bytes). As built: every element a
double (8 bytes) in the double build, a float (4) in the float build; in the
int8 build the data set raw and scaled, train_y_eg1 and yhat_eg1 floats (4),
train_x_eg1, syn0, syn1 and a1_eg1 int8 (1), z1_eg1 and z2_eg1 int32 (4).
"""

from firmware_tools.benchmark.results import MarginalCosts, PerExample, PerMac
from firmware_tools.program import DOUBLE, PRECISIONS, element_bytes as precision_bytes, \
    globals_bytes


# --- what a network takes in memory -------------------------------------------------

def activation_values(features, hidden, outputs=1):
    """Values the pass computes and keeps for one example: its scaled
    inputs, each hidden node's sum and activation, each output node's sum
    and prediction."""
    return features + 2 * hidden + 2 * outputs


def program_values(features, hidden, examples, outputs=1):
    """Doubles of every global array and scalar of the program: the data set
    raw and scaled (raw_x, train_x, raw_y, train_y), the first example
    (train_x_eg1, train_y_eg1), the weights (syn0, syn1) and the pass's
    results (z1_eg1, a1_eg1, z2_eg1, yhat_eg1)."""
    data_set = 2 * features * examples + 2 * outputs * examples
    first_example = features + outputs
    weights = features * hidden + hidden * outputs  # syn0 and syn1
    results = 2 * hidden + 2 * outputs
    return data_set + first_example + weights + results


def initialised_values(features, examples, outputs=1):
    """Doubles with initial values, kept in flash: the raw data set."""
    return features * examples + outputs * examples


def initialised_bytes(features, examples, element_bytes, outputs=1):
    """Bytes with initial values, kept in flash: raw_x and raw_y."""
    return (features * examples * element_bytes["raw_x"]
            + outputs * examples * element_bytes["raw_y"])


def bytes_per_hidden_node(features, element_bytes, outputs=1):
    """What each hidden node adds: its row of syn0, its weights in syn1, its
    sum and its activation."""
    return (features * element_bytes["syn0"] + outputs * element_bytes["syn1"]
            + element_bytes["z1_eg1"] + element_bytes["a1_eg1"])


def largest_hidden(features, examples, ram_bytes, fixed_bytes, outputs=1, element_bytes=None):
    """The most hidden nodes whose globals fit ram_bytes next to fixed_bytes
    of everything else (0 when not even one does), each global's element
    element_bytes[global] bytes (every one a double when left out)."""
    element_bytes = element_bytes or precision_bytes(DOUBLE)
    base = globals_bytes(features, 0, examples, element_bytes, outputs) + fixed_bytes
    per_node = bytes_per_hidden_node(features, element_bytes, outputs)
    return max(0, (ram_bytes - base) // per_node)


def slope(points):
    """Least-squares slope and intercept of [(x, y)]."""
    n = len(points)
    if n < 2:
        raise ValueError("a slope needs two points")
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    if sxx == 0:
        raise ValueError("a slope needs two different x")
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in points)
    k = sxy / sxx
    return k, mean_y - k * mean_x


# --- marginal costs from the sweep -------------------------------------------------

def by_precision(rows):
    """{precision: [rows]} in PRECISIONS' order, each list in the rows'
    order."""
    return {p: [r for r in rows if r.precision == p] for p in PRECISIONS
            if any(r.precision == p for r in rows)}


def fixed_ram(rows):
    """The static RAM besides the network's globals, the most any image
    needs (alignment may add a few bytes)."""
    return max(r.static_ram - r.network_bytes for r in rows)


def layout_mismatches(rows):
    """Rows whose globals do not take the bytes program.globals_bytes says for
    their element sizes."""
    return [r.label for r in rows
            if r.network_bytes != globals_bytes(r.features, r.hidden, r.examples,
                                                r.element_bytes, r.outputs)]


# The fewest rows a least-squares slope is a fit through: two rows give a
# line through two points, which says nothing about how straight it is.
FIT_ROWS = 3


def _slope(points):
    """The least-squares slope of [(x, y)], or None with fewer than two x."""
    if len({x for x, _ in points}) < 2:
        return None
    return slope(points)[0]


def marginal_costs(rows, shipped_examples):
    """MarginalCosts from the sweep's rows of one precision. The rows on the
    shipped number of examples give each step's cost per its own count, as
    the slope of its instructions against that count: the layer products
    (hidden layer and output node) per multiply-accumulate, the weight draw
    per weight, the activations per hidden node; per MAC is then the layer
    product and the weight draw together. Rows that differ only in their
    examples give the cost per example, for the pass and from reset to the
    idle loop."""
    same = [r for r in rows if r.examples == shipped_examples and r.instructions]

    def step(r, *names):
        return sum(r.steps.get(n, 0) for n in names)

    layer = _slope([(r.macs, step(r, "hidden layer", "output node")) for r in same])
    draw = _slope([(r.parameters, step(r, "weights")) for r in same])
    slopes = dict.fromkeys(("per_mac", "activations", "pass", "intercept"))
    if layer is not None and draw is not None:
        # One weight per MAC: the network is dense and has no biases.
        slopes["per_mac"] = layer + draw
        slopes["activations"] = _slope([(r.hidden, step(r, "activations")) for r in same])
        # The whole pass against MACs folds the scaling and the sigmoids in,
        # which grow with the features and hidden nodes the sweep grows
        # together with the MACs; kept for the record, not as a per-MAC cost.
        slopes["pass"], slopes["intercept"] = slope([(r.macs, r.instructions) for r in same])
    else:
        layer = draw = None
    per_example = []
    for a in rows:
        for b in rows:
            if (a.features, a.hidden) == (b.features, b.hidden) and b.examples > a.examples:
                more = b.examples - a.examples
                per_example.append(PerExample(
                    network=a.network, examples=[a.examples, b.examples],
                    instructions_per_example=(b.instructions - a.instructions) / more,
                    to_idle_per_example=(b.instructions_to_idle - a.instructions_to_idle) / more,
                    static_ram_per_example=(b.static_ram - a.static_ram) / more,
                    flash_per_example=(b.flash - a.flash) / more))
    return MarginalCosts(
        slope_examples=shipped_examples, slope_rows=len(same),
        layer_instructions_per_mac=layer, instructions_per_weight_drawn=draw,
        instructions_per_mac=slopes["per_mac"],
        activation_instructions_per_hidden_node=slopes["activations"],
        pass_slope_per_mac=slopes["pass"], pass_intercept=slopes["intercept"],
        per_example=per_example, layout_mismatches=layout_mismatches(rows),
        fixed_static_ram=fixed_ram(rows))


LAYER_STEPS = ("hidden layer", "output node")


def per_mac_split(r):
    """PerMac: one row's own costs, each step over its count: the pass per
    MAC, the layer products (hidden layer and output node steps) per MAC,
    the hidden layer's alone per its MACs, the weight draw per weight, the
    activations per hidden node; None where a step is missing. The slopes of
    marginal_costs() leave out what these carry of fixed costs."""
    st = r.steps
    return PerMac(
        pass_per_mac=r.instructions / r.macs if r.instructions else None,
        layer_product_per_mac=(sum(st[n] for n in LAYER_STEPS) / r.macs
                               if all(n in st for n in LAYER_STEPS) else None),
        # The hidden layer alone: the layer product proper
        # (matrix_vector_multiplication), over its features x hidden MACs.
        hidden_layer_per_mac=(st["hidden layer"] / (r.features * r.hidden)
                              if "hidden layer" in st else None),
        weight_draw_per_weight=st["weights"] / r.parameters if "weights" in st else None,
        activations_per_hidden_node=(st["activations"] / r.hidden
                                     if "activations" in st else None),
    )


def macs(features, hidden):
    """Multiply-accumulates of an F-H-1 pass: F·H, then H."""
    return layer_macs((features, hidden, 1))


def layer_macs(widths):
    """Multiply-accumulates of a pass through dense layers of these widths
    (F, then each layer's nodes): the sum of F_l · F_(l+1)."""
    return sum(a * b for a, b in zip(widths, widths[1:]))
