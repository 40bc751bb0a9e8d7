"""The network as a Graphviz drawing: input nodes with their features, hidden
nodes with their weighted sums and activations, the output node with its sum
and prediction, and every weight as an edge, labelled and drawn thicker the
larger it is.

It draws whatever values it is given; tools/draw-network gives it the
target's, read through gdb. Large networks are cut down to stay legible: at
most max_nodes nodes of a layer (the first ones) and, into each hidden node,
only its strongest weights once there would be more than max_edges edges.
The drawing says what it left out.
"""

THINNEST, THICKEST = 0.6, 5.0
COLOURS = {"input": "#dbe9f6", "hidden": "#fde2c4", "output": "#d5f0d5"}


def value(x):
    return f"{x:.6f}"


def strongest(weights, count):
    """Indices of the count largest weights by magnitude; the lower index
    first among equals."""
    order = sorted(range(len(weights)), key=lambda i: (-abs(weights[i]), i))
    return sorted(order[:count])


def pen_width(weight, largest):
    """Line width for a weight: THINNEST for zero, THICKEST for the largest
    magnitude in its layer."""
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


def _quote(text):
    """A Graphviz string; a line feed becomes a line break of the label."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _more(name, count, what):
    return [f'{name} [label="+{count} {what}", shape=plaintext];'] if count > 0 else []


def dot(values, title, max_nodes=16, max_edges=24):
    """Graphviz source for the pass held in values: {global: list of
    doubles} with at least raw_x, train_x_eg1, syn0, syn1, z1_eg1, a1_eg1,
    z2_eg1 and yhat_eg1."""
    x, syn0, syn1 = values["train_x_eg1"], values["syn0"], values["syn1"]
    z1, a1 = values["z1_eg1"], values["a1_eg1"]
    features, hidden = len(x), len(syn1)
    examples = len(values["raw_x"]) // features
    raw = [values["raw_x"][f * examples] for f in range(features)]
    inputs, nodes, edges, per_node = selection(features, hidden, max_nodes, max_edges, syn0)

    notes = [title, "values read from the target after the pass; an edge's label is its "
             "weight, its width grows with the weight"]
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

    largest0 = max((abs(w) for w in syn0), default=0.0)
    largest1 = max((abs(w) for w in syn1), default=0.0)
    caption = _quote("\n".join(notes))
    lines = ["digraph network {",
             "  rankdir=LR; splines=line; nodesep=0.3; ranksep=3; forcelabels=true;",
             f"  label={caption}; labelloc=t; fontsize=12;",
             '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
             '  edge [fontname="Helvetica", fontsize=9, arrowsize=0.6];']

    def layer(name, members):
        lines.append(f"  subgraph {name} {{ rank=same;")
        lines.extend(f"    {m}" for m in members)
        lines.append("  }")

    def node(name, label, colour):
        return f"{name} [label={_quote(label)}, fillcolor={_quote(COLOURS[colour])}];"

    layer("inputs", [node(f"x{i}", f"x{i}\nraw {value(raw[i])}\nscaled {value(x[i])}", "input")
                     for i in inputs] + _more("x_more", features - len(inputs), "inputs"))
    layer("hidden", [node(f"h{k}", f"h{k}\nsum {value(z1[k])}\nsigmoid {value(a1[k])}",
                          "hidden") for k in nodes]
          + _more("h_more", hidden - len(nodes), "hidden nodes"))
    layer("output", [node("y", f"output\nsum {value(values['z2_eg1'][0])}\n"
                          f"prediction {value(values['yhat_eg1'][0])}", "output")])

    # A weight's label sits at the hidden node's end of its edge, where the
    # edges of a dense layer are furthest apart.
    # On a white ground, so that no other edge crosses out a label.
    def edge(a, b, w, largest, end, distance):
        label = (f'<<table border="0" cellpadding="1" bgcolor="white"><tr><td>{w:.6g}</td>'
                 "</tr></table>>")
        return (f"  {a} -> {b} [{end}={label}, penwidth={pen_width(w, largest)}, "
                f"labeldistance={distance}, labelangle=0];")

    lines += [edge(f"x{i}", f"h{k}", syn0[k * features + i], largest0, "headlabel", 5)
              for k in nodes for i in edges[k]]
    lines += [edge(f"h{k}", "y", syn1[k], largest1, "taillabel", 8) for k in nodes]
    lines.append("}")
    return "\n".join(lines) + "\n"
