"""The network as a Graphviz drawing: input nodes with their features, hidden
nodes with their weighted sums and activations, the output node with its sum,
its prediction and the target beside it, and every weight as an edge,
labelled and drawn thicker the larger it is, on one scale for the whole
network.

It draws whatever values it is given; tools/draw-network gives it the
target's, read through gdb. Large networks are cut down to stay legible: at
most max_nodes nodes of a layer (the first ones) and, into each hidden node,
only its strongest weights once there would be more than max_edges edges.
The drawing says what it left out.

The layout is computed here, not by Graphviz: the layers are columns of
evenly spaced nodes of one width, pinned where they are put (neato, pos
"x,y!"); an edge runs straight from the right side of its tail to the left
side of its head, between two invisible points, so it never passes behind a
node and the edges at a side spread out along it; and each weight's label
is a small white box on its own edge, slid along the edge from the crowded
end until it touches no node, no other label and no other edge (where
every place has an edge under it, the first with the fewest). Graphviz only
renders it. Coordinates are points, y upwards.
"""

from firmware_tools.network import Shape

THINNEST, THICKEST = 0.6, 5.0
COLOURS = {"input": "#dbe9f6", "hidden": "#fde2c4", "output": "#d5f0d5"}
# A negative weight is told apart by its line as well as its colour, so the
# picture still reads in grey.
POSITIVE_EDGE = 'color="#1f3f7a"'
NEGATIVE_EDGE = 'color="#c0392b", style=dashed'

NODE_FONT, LABEL_FONT = 11, 9
# Upper bounds of a character's width, in points, in the fonts Graphviz
# falls back to for Helvetica (DejaVu Sans: a digit is 0.636 em), and of a
# line's height; a node is made this large, so its text always fits.
NODE_CHAR, NODE_LINE, NODE_MARGIN = 7.0, 14.0, 16.0
LABEL_CHAR, LABEL_HEIGHT, LABEL_MARGIN = 5.8, 12.0, 4.0
COLUMN_GAP = 216.0      # between the widest nodes of neighbouring layers
ROW_GAP = 22.0          # between nodes of a layer
CLEARANCE = 8.0         # between a label and any node, so arrowheads show
SLIDE_STEP = 1.0        # how far apart the places tried for a label are, along x
LABEL_GAP = 3.0         # between two labels
SLOT_GAP, SLOT_END = 14.0, 8.0  # between edges at a node's side; from its corners
LINE_GAP = 2.0          # between a label and another edge, beyond its half width


def value(x):
    return f"{x:.6f}"


def places(weights):
    """Decimals that print every weight as it is held, the same number for
    all: one for tenths, more as the finest weight needs, at most six."""
    for decimals in range(1, 6):
        if all(abs(w - round(w, decimals)) <= 1e-9 * max(1.0, abs(w)) for w in weights):
            return decimals
    return 6


def weight_text(weight, decimals):
    # + 0.0 turns a negative zero into a zero, which prints without a sign.
    return f"{round(weight, decimals) + 0.0:.{decimals}f}"


def strongest(weights, count):
    """Indices of the count largest weights by magnitude; the lower index
    first among equals."""
    order = sorted(range(len(weights)), key=lambda i: (-abs(weights[i]), i))
    return sorted(order[:count])


def pen_width(weight, largest):
    """Line width for a weight: THINNEST for zero, THICKEST for the largest
    magnitude of the network."""
    if largest == 0:
        return THINNEST
    return round(THINNEST + (THICKEST - THINNEST) * abs(weight) / largest, 2)


def selection(features, hidden, max_nodes, max_edges, syn0):
    """(inputs drawn, hidden nodes drawn, {hidden node: inputs whose edges
    into it are drawn}, edges per node or None when all are drawn). The
    first max_nodes of each layer are drawn; when their edges would be more
    than max_edges, each hidden node keeps its strongest."""
    inputs = list(range(min(features, max_nodes)))
    nodes = list(range(min(hidden, max_nodes)))
    per_node = None
    if len(inputs) * len(nodes) > max_edges:
        per_node = max(1, max_edges // len(nodes))
    edges = {}
    for k in nodes:
        row = syn0[k * features:k * features + len(inputs)]
        edges[k] = inputs if per_node is None else strongest(row, per_node)
    return inputs, nodes, edges, per_node


class Box:
    """An upright rectangle by its centre and its half sizes."""

    def __init__(self, x, y, half_width, half_height):
        self.x, self.y, self.hw, self.hh = x, y, half_width, half_height

    def meets(self, other, margin=0.0):
        return (abs(self.x - other.x) < self.hw + other.hw + margin
                and abs(self.y - other.y) < self.hh + other.hh + margin)

    def crossed_by(self, a, b, margin=0.0):
        """Whether the segment from a to b passes within margin of the box
        (Liang-Barsky clipping of the segment to the grown box)."""
        low, high = 0.0, 1.0
        for start, step, centre, half in ((a[0], b[0] - a[0], self.x, self.hw + margin),
                                          (a[1], b[1] - a[1], self.y, self.hh + margin)):
            if step == 0:
                if abs(start - centre) >= half:
                    return False
                continue
            t0, t1 = sorted(((centre - half - start) / step, (centre + half - start) / step))
            low, high = max(low, t0), min(high, t1)
            if low >= high:
                return False
        return True


def label_size(text):
    """(width, height) of a weight's label box, in points."""
    return LABEL_CHAR * len(text) + LABEL_MARGIN, LABEL_HEIGHT


def node_size(text):
    """(width, height) a node's box is made, in points: room for its widest
    line and all its lines."""
    lines = text.split("\n")
    return NODE_CHAR * max(map(len, lines)) + NODE_MARGIN, NODE_LINE * len(lines) + 4.0


def place_labels(edges, nodes):
    """Centres of the edges' labels, in the order of edges: (tail point,
    head point, label width, label height, pen width, start), with start the
    end the label starts from, "tail" or "head"; nodes are the node boxes.
    Each label is slid along its edge from its start until its box keeps
    CLEARANCE from every node, LABEL_GAP from every label placed before it
    and LINE_GAP from every other edge; if no place does, the first that
    keeps clear of nodes and labels and has the fewest edges under it; if
    none keeps clear of the labels, the first clear of nodes."""
    placed = []
    for index, (tail, head, width, height, _, start) in enumerate(edges):
        near, far = (tail, head) if start == "tail" else (head, tail)
        span = far[0] - near[0]
        steps = max(1, int(abs(span) / SLIDE_STEP))
        candidates = []
        for step in range(1, steps):
            t = step / steps
            box = Box(near[0] + t * span, near[1] + t * (far[1] - near[1]),
                      width / 2, height / 2)
            if any(box.meets(n, CLEARANCE) for n in nodes):
                continue
            candidates.append(box)
        chosen, fewest = None, None
        for box in candidates:
            if any(box.meets(p, LABEL_GAP) for p in placed):
                continue
            crossing = sum(box.crossed_by(a, b, pen / 2 + LINE_GAP)
                           for other, (a, b, _, _, pen, _) in enumerate(edges) if other != index)
            if fewest is None or crossing < fewest:
                chosen, fewest = box, crossing
            if crossing == 0:
                break
        if chosen is None:
            chosen = candidates[0] if candidates else Box(
                (near[0] + far[0]) / 2, (near[1] + far[1]) / 2, width / 2, height / 2)
        placed.append(chosen)
    return [(box.x, box.y) for box in placed]


def _slots(count, height):
    """Heights, about a side's middle, where count edges meet a side of a
    node that is height high: evenly spread, the first on top, clear of the
    rounded corners."""
    if count < 2:
        return [0.0]
    gap = min(SLOT_GAP, (height - 2 * SLOT_END) / (count - 1))
    return [((count - 1) / 2 - j) * gap for j in range(count)]


def edge_ends(drawn, centres, sizes):
    """{(tail, head): (tail point, head point)}: an edge leaves the middle
    part of its tail's right side and meets its head's left side, the edges
    of one side spread in the order of their other ends, top first, so that
    they do not cross at the node, and no two arrowheads meet."""
    ends = {}
    for side, this, other in ((1, 0, 1), (-1, 1, 0)):
        at = {}
        for edge in drawn:
            at.setdefault(edge[this], []).append(edge)
        for name, group in at.items():
            group.sort(key=lambda e: -centres[e[other]][1])
            (cx, cy), (w, h) = centres[name], sizes[name]
            for edge, dy in zip(group, _slots(len(group), h)):
                ends.setdefault(edge[:2], [None, None])[this] = (cx + side * w / 2, cy + dy)
    return {edge: tuple(points) for edge, points in ends.items()}


def _quote(text):
    """A Graphviz string; a line feed becomes a line break of the label."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _column(count, pitch):
    """Heights of count evenly spaced nodes centred on zero, the first on top."""
    return [((count - 1) / 2 - j) * pitch for j in range(count)]


def _inches(points):
    return f"{points / 72:.4f}"


def _closed(lines, layers, centres, sizes, edges, texts, pens, ends, labels):
    """The graph's text: lines, then each node where centres put it, each
    edge (a, b, weight) between its ends with its pen and its text, and
    each text in its label's box."""
    lines = list(lines)
    for layer in layers:
        for name, label, colour in layer:
            (cx, cy), (w, h) = centres[name], sizes[name]
            look = (f"fillcolor={_quote(COLOURS[colour])}" if colour
                    else 'shape=plaintext, style=""')
            lines.append(f"  {name} [label={_quote(label)}, {look}, pos=\"{cx:.1f},{cy:.1f}!\", "
                         f"width={_inches(w)}, height={_inches(h)}];")
    # An edge runs between two invisible points on its nodes' sides.
    point = 'width=0.0100, height=0.0100, shape=point, style=invis'
    for (a, b, w), text, pen in zip(edges, texts, pens):
        (tx, ty), (hx, hy) = ends[(a, b)]
        look = NEGATIVE_EDGE if w < 0 else POSITIVE_EDGE
        lines.append(f'  from_{a}_{b} [label="", pos="{tx:.1f},{ty:.1f}!", {point}];')
        lines.append(f'  to_{a}_{b} [label="", pos="{hx:.1f},{hy:.1f}!", {point}];')
        lines.append(f"  from_{a}_{b} -> to_{a}_{b} [penwidth={pen}, {look}, tailclip=false, "
                     f'headclip=false, tooltip="{a} -> {b}: {text}"];')
    # The labels after the edges, and the edges drawn first: a label's white
    # box hides the line under it, so the number reads clearly.
    for (a, b, _), text, (lx, ly) in zip(edges, texts, labels):
        w, h = label_size(text)
        lines.append(f"  w_{a}_{b} [label={_quote(text)}, pos=\"{lx:.1f},{ly:.1f}!\", "
                     f"width={_inches(w)}, height={_inches(h)}, fixedsize=true, margin=0, "
                     f"shape=plaintext, style=filled, fillcolor=white, "
                     f"fontsize={LABEL_FONT}];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def dot(values, title, max_nodes=16, max_edges=24, weight_scale=None):
    """Graphviz source for the pass held in values: {global: list of
    numbers} with at least raw_x, raw_y, train_x_eg1, syn0, syn1, z1_eg1,
    a1_eg1, z2_eg1 and yhat_eg1. A trained network's bias0 and bias1 are
    drawn in their nodes, and its correct count beside the prediction; a
    program without train_y_eg1 has its first target in raw_y. With
    weight_scale, syn0 and syn1 hold the weights divided by it (integers of
    a quantised build), and the weights drawn are theirs times weight_scale."""
    x, z1, a1 = values["train_x_eg1"], values["z1_eg1"], values["a1_eg1"]
    syn0, syn1 = values["syn0"], values["syn1"]
    if weight_scale is not None:
        syn0 = [w * weight_scale for w in syn0]
        syn1 = [w * weight_scale for w in syn1]
    shape = Shape.from_counts(lambda name: len(values[name]))
    features, hidden, examples = shape.features, shape.hidden, shape.examples
    raw = [values["raw_x"][f * examples] for f in range(features)]
    inputs, nodes, edges, per_node = selection(features, hidden, max_nodes, max_edges, syn0)

    notes = [title, "values read from the target after the pass; an edge's label is its "
             "weight, its width grows with the weight's magnitude, on one scale for the "
             "whole network"]
    if weight_scale is not None:
        notes.append(f"weights as the board holds them times {weight_scale:g}")
    if len(inputs) < features:
        notes.append(f"inputs x{len(inputs)} to x{features - 1} not drawn "
                     f"({features - len(inputs)} of {features})")
    if len(nodes) < hidden:
        notes.append(f"hidden nodes h{len(nodes)} to h{hidden - 1} not drawn "
                     f"({hidden - len(nodes)} of {hidden}); the output's sum counts them all")
    if per_node is not None:
        strongest_of = "strongest weight" if per_node == 1 else f"{per_node} strongest weights"
        notes.append(f"into each hidden node only its {strongest_of} from the "
                     f"{len(inputs)} inputs drawn")

    # The nodes, by layer: (name, label, colour or None for a plain note).
    bias0, bias1 = values.get("bias0"), values.get("bias1")
    hidden_bias = (lambda k: f"\nbias {value(bias0[k])}") if bias0 else (lambda k: "")
    output_label = "output" + (f"\nbias {value(bias1[0])}" if bias1 else "")
    output_label += (f"\nsum {value(values['z2_eg1'][0])}"
                     f"\nprediction {value(values['yhat_eg1'][0])}")
    if "train_y_eg1" in values:
        output_label += (f"\ntarget {value(values['train_y_eg1'][0])} "
                         f"(raw {value(values['raw_y'][0])})")
    else:
        output_label += f"\ntarget {value(values['raw_y'][0])}"
    if "correct" in values:
        output_label += f"\ncorrect {int(values['correct'][0])} of {examples}"
    layers = [
        [(f"x{i}", f"x{i}\nraw {value(raw[i])}\nscaled {value(x[i])}", "input")
         for i in inputs],
        [(f"h{k}", f"h{k}{hidden_bias(k)}\nsum {value(z1[k])}\nsigmoid {value(a1[k])}",
          "hidden") for k in nodes],
        [("y", output_label, "output")]]
    more = [(features - len(inputs), "x_more", "inputs"),
            (hidden - len(nodes), "h_more", "hidden nodes"), (0, None, None)]
    sizes = {name: node_size(label) for layer in layers for name, label, _ in layer}
    pitch = max(h for _, h in sizes.values()) + ROW_GAP
    widths = [max(sizes[name][0] for name, _, _ in layer) for layer in layers]
    for layer, width in zip(layers, widths):
        for name, _, _ in layer:
            sizes[name] = (width, sizes[name][1])
    centres, column_x = {}, 0.0
    for number, layer in enumerate(layers):
        if number:
            column_x += widths[number - 1] / 2 + COLUMN_GAP + widths[number] / 2
        for (name, _, _), y in zip(layer, _column(len(layer), pitch)):
            centres[name] = (column_x, y)
        count, name, what = more[number]
        if count > 0:
            layer.append((name, f"+{count} {what}", None))
            sizes[name] = node_size(layer[-1][1])
            centres[name] = (column_x, _column(len(layer) - 1, pitch)[-1] - pitch)
    boxes = [Box(*centres[name], sizes[name][0] / 2, sizes[name][1] / 2) for name in centres]

    # The weights drawn: (tail, head, weight), the hidden layer's first.
    drawn = ([(f"x{i}", f"h{k}", syn0[k * features + i]) for k in nodes for i in edges[k]]
             + [(f"h{k}", "y", syn1[k]) for k in nodes])
    if any(w < 0 for _, _, w in drawn):
        notes.append("solid blue edges are positive weights, dashed red ones negative")
    decimals = places([w for _, _, w in drawn])
    largest = max((abs(w) for w in syn0 + syn1), default=0.0)
    texts = [weight_text(w, decimals) for _, _, w in drawn]
    pens = [pen_width(w, largest) for _, _, w in drawn]
    ends = edge_ends(drawn, centres, sizes)
    # A label starts from the end of its edge in the larger layer, where the
    # edges are furthest apart; the output layer's from the hidden node.
    start = "head" if len(nodes) >= len(inputs) else "tail"
    specs = [(*ends[(a, b)], *label_size(text), pen, start if b != "y" else "tail")
             for (a, b, _), text, pen in zip(drawn, texts, pens)]
    labels = place_labels(specs, boxes)

    caption = _quote("\n".join(notes))
    lines = ["digraph network {",
             "  layout=neato; inputscale=72; overlap=true; splines=line; outputorder=edgesfirst;",
             f"  label={caption}; labelloc=t; fontsize=12;",
             f'  node [shape=box, style="rounded,filled", fontname="Helvetica", '
             f'fontsize={NODE_FONT}];',
             '  edge [arrowsize=0.6];']
    return _closed(lines, layers, centres, sizes, drawn, texts, pens, ends, labels)


# --- a network of any layers ---------------------------------------------------

# What a layer's activation is called in its nodes, by the names of the
# program's activation_kind (program_data.KINDS writes them; draw-network
# asks gdb which one each layer holds, and reads no numpy to do it).
ACTIVATION_WORDS = {"none": "", "relu": "relu", "leaky_relu": "leaky relu", "tanh": "tanh",
                    "sigmoid": "sigmoid", "softmax": "softmax"}
# An input of 64 whole values from 0 to 16 is a handwritten digit as
# scikit-learn's load_digits holds it: 8 x 8 pixels, row by row, 0 blank
# and 16 full ink. It is drawn as the image it is, in grey levels.
DIGIT_SIDE, DIGIT_INK = 8, 16
PIXEL = 14.0            # a pixel's side, in points
IMAGE_GAP = 48.0        # between the image and the inputs' column


def digit_pixels(raw):
    """The rows of an 8 x 8 digit, when raw is one (64 whole values from 0
    to 16), else None."""
    # The range first: a NaN or an infinity has no whole value to compare.
    if len(raw) != DIGIT_SIDE * DIGIT_SIDE or not all(
            0 <= v <= DIGIT_INK and v == int(v) for v in raw):
        return None
    return [raw[r * DIGIT_SIDE:(r + 1) * DIGIT_SIDE] for r in range(DIGIT_SIDE)]


def grey(v):
    """A pixel's colour: 0 white, DIGIT_INK black."""
    level = round(255 * (1 - v / DIGIT_INK))
    return f"#{level:02x}{level:02x}{level:02x}"


def digit_label(rows):
    """A Graphviz HTML label: the pixels as a table of grey cells."""
    cells = "".join(
        "<TR>" + "".join(f'<TD WIDTH="{PIXEL:g}" HEIGHT="{PIXEL:g}" FIXEDSIZE="TRUE" '
                         f'BGCOLOR="{grey(v)}"></TD>' for v in row) + "</TR>" for row in rows)
    return (f'<<TABLE BORDER="1" CELLBORDER="0" CELLSPACING="0" CELLPADDING="0">'
            f"{cells}</TABLE>>")


def layered_dot(values, kinds, title, max_nodes=16, max_edges=24, note=None):
    """Graphviz source for a trained network of any layers as values hold
    it after the pass ({global: numbers}: raw_x, raw_y, train_x_eg1, and
    for layer l syn{l-1}, bias{l-1}, z{l}_eg1 and, but for the last,
    a{l}_eg1; out_eg1 for several outputs; yhat_eg1, predicted_all and
    correct); kinds, each layer's activation by program_data.KINDS's names.
    Each column is a layer: at most max_nodes of its first nodes, and into
    each node its strongest weights from the column before once the
    columns' edges would be more than max_edges. A digit's input is drawn
    beside the inputs as the 8 x 8 image it is. note, a line of the caption
    after the title's (an int8 image's: how its levels became numbers)."""
    x = values["train_x_eg1"]
    features = len(x)
    examples = len(values["raw_x"]) // features
    raw = [values["raw_x"][f * examples] for f in range(features)]
    widths = [features] + [len(values[f"z{n + 1}_eg1"]) for n in range(len(kinds))]
    outputs = widths[-1]
    last = len(kinds) - 1

    def name(column, k):
        if column == 0:
            return f"x{k}"
        if column == len(kinds):
            return "y" if outputs == 1 else f"y{k}"
        return f"h{column}_{k}"

    drawn = [list(range(min(w, max_nodes))) for w in widths]
    notes = [title, "values read from the target after the pass; an edge's label is its "
             "weight, its width grows with the weight's magnitude, on one scale for the "
             "whole network", *([note] if note else [])]
    weights = []  # (tail, head, weight), layer by layer
    for n, kind in enumerate(kinds):
        syn, inputs, nodes = values[f"syn{n}"], drawn[n], drawn[n + 1]
        per_node = None
        if len(inputs) * len(nodes) > max_edges:
            per_node = max(1, max_edges // len(nodes))
            strongest_of = ("strongest weight" if per_node == 1
                            else f"{per_node} strongest weights")
            into = "the output" if n == last else f"layer {n + 1}"
            notes.append(f"into each node of {into} only its {strongest_of} from the "
                         f"{len(inputs)} values drawn before it")
        for k in nodes:
            row = syn[k * widths[n]:k * widths[n] + len(inputs)]
            for i in (inputs if per_node is None else strongest(row, per_node)):
                weights.append((name(n, i), name(n + 1, k), row[i]))
    for column, (w, shown) in enumerate(zip(widths, drawn)):
        if len(shown) < w:
            what = ("inputs" if column == 0 else "outputs" if column == len(kinds)
                    else f"nodes of layer {column}")
            notes.append(f"{what} {name(column, len(shown))} to {name(column, w - 1)} not "
                         f"drawn ({w - len(shown)} of {w}); the sums after them count them all")

    def node_label(column, k):
        if column == 0:
            return f"x{k}\nraw {value(raw[k])}\nscaled {value(x[k])}"
        n = column - 1
        text = (f"{name(column, k)}\nbias {value(values[f'bias{n}'][k])}"
                f"\nsum {value(values[f'z{column}_eg1'][k])}")
        word = ACTIVATION_WORDS[kinds[n]]
        if n < last and word:
            text += f"\n{word} {value(values[f'a{column}_eg1'][k])}"
        elif n == last and outputs > 1 and word:
            text += f"\n{word} {value(values['out_eg1'][k])}"
        elif n == last and outputs == 1:
            text += f"\nyhat {value(values['yhat_eg1'][0])}"
        return text

    layers = [[(name(c, k), node_label(c, k), "input" if c == 0 else
                "output" if c == len(kinds) else "hidden") for k in shown]
              for c, shown in enumerate(drawn)]
    summary = (f"target {value(values['raw_y'][0])}" if outputs == 1 else
               f"class {int(values['predicted_all'][0])}, target {int(values['raw_y'][0])}")
    summary += f"\ncorrect {int(values['correct'][0])} of {examples}"
    sizes = {n: node_size(label) for layer in layers for n, label, _ in layer}
    pitch = max(h for _, h in sizes.values()) + ROW_GAP
    column_widths = [max(sizes[n][0] for n, _, _ in layer) for layer in layers]
    for layer, width in zip(layers, column_widths):
        for n, _, _ in layer:
            sizes[n] = (width, sizes[n][1])
    centres, column_x = {}, 0.0
    for number, layer in enumerate(layers):
        if number:
            column_x += column_widths[number - 1] / 2 + COLUMN_GAP + column_widths[number] / 2
        for (n, _, _), y in zip(layer, _column(len(layer), pitch)):
            centres[n] = (column_x, y)
        below = _column(len(layer), pitch)[-1] - pitch
        left = widths[number] - len(drawn[number])
        if left:
            layer.append((f"more{number}", f"+{left} more", None))
            sizes[f"more{number}"] = node_size(layer[-1][1])
            centres[f"more{number}"] = (column_x, below)
            below -= pitch
        if number == len(layers) - 1:
            layer.append(("summary", summary, None))
            sizes["summary"] = node_size(summary)
            centres["summary"] = (column_x, below)
    boxes = [Box(*centres[n], sizes[n][0] / 2, sizes[n][1] / 2) for n in centres]

    if any(w < 0 for _, _, w in weights):
        notes.append("solid blue edges are positive weights, dashed red ones negative")
    decimals = places([w for _, _, w in weights])
    largest = max((abs(w) for n in range(len(kinds)) for w in values[f"syn{n}"]), default=0.0)
    texts = [weight_text(w, decimals) for _, _, w in weights]
    pens = [pen_width(w, largest) for _, _, w in weights]
    ends = edge_ends(weights, centres, sizes)
    columns = {n: c for c, layer in enumerate(layers) for n, _, _ in layer}
    # A label starts from the end of its edge in the larger column.
    specs = [(*ends[(a, b)], *label_size(text), pen,
              "head" if len(drawn[columns[b]]) >= len(drawn[columns[a]]) else "tail")
             for (a, b, _), text, pen in zip(weights, texts, pens)]
    labels = place_labels(specs, boxes)

    lines = ["digraph network {",
             "  layout=neato; inputscale=72; overlap=true; splines=line; outputorder=edgesfirst;",
             f"  label={_quote(chr(10).join(notes))}; labelloc=t; fontsize=12;",
             f'  node [shape=box, style="rounded,filled", fontname="Helvetica", '
             f'fontsize={NODE_FONT}];',
             '  edge [arrowsize=0.6];']
    rows = digit_pixels(raw)
    if rows is not None:
        side = DIGIT_SIDE * PIXEL + 2
        cx = -(column_widths[0] / 2 + IMAGE_GAP + side / 2)
        caption = (f"the first example, 8 x 8\n(0 white, {DIGIT_INK} black)\n"
                   f"target {values['raw_y'][0]:g}")
        below = -(side / 2 + node_size(caption)[1] / 2 + 4)
        lines.append(f'  digit [label={digit_label(rows)}, shape=plain, pos="{cx:.1f},0.0!"];')
        lines.append(f"  digit_caption [label={_quote(caption)}, shape=plaintext, style=\"\", "
                     f'pos="{cx:.1f},{below:.1f}!"];')
    return _closed(lines, layers, centres, sizes, weights, texts, pens, ends, labels)
