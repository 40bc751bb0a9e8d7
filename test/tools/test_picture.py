"""The drawing of the network: which nodes and edges a large network keeps,
how thick an edge is drawn and how its weight is printed, where the weights'
labels go, and that every value it is given shows up where a reader looks
for it."""

import json
import math
import re
import shutil
import subprocess
import unittest

from firmware_tools.picture import (THICKEST, THINNEST, Box, dot, pen_width, place_labels,
                                    places, selection, strongest, weight_text)


def network(features, hidden, weight=lambda k, i: 0.1 * ((k + i) % 10), output=None):
    """Values of a pass with recognisable numbers: syn0 row k holds
    weight(k, i), syn1 holds output(k), by default 0.1 * (k % 10)."""
    examples = 2
    output = output or (lambda k: 0.1 * (k % 10))
    return {
        "raw_x": [float(10 * f + e) for f in range(features) for e in range(examples)],
        "raw_y": [500.0 + e for e in range(examples)],
        "train_x_eg1": [f / 8 for f in range(features)],
        "train_y_eg1": [0.75],
        "syn0": [weight(k, i) for k in range(hidden) for i in range(features)],
        "syn1": [output(k) for k in range(hidden)],
        "z1_eg1": [1.5 + k for k in range(hidden)],
        "a1_eg1": [0.25 + k / 1000 for k in range(hidden)],
        "z2_eg1": [0.532129], "yhat_eg1": [0.62998],
    }


NODE = re.compile(r'^  (\w+) \[label="((?:[^"\\]|\\.)*)".*?pos="(-?[\d.]+),(-?[\d.]+)!", '
                  r'width=([\d.]+), height=([\d.]+)', re.MULTILINE)
EDGE = re.compile(r"^  from_([a-z]\d*)_([a-z]\d*) -> to_\1_\2 \[penwidth=([\d.]+)", re.MULTILINE)


def boxes(source):
    """{node: (label, x, y, width, height)} of a DOT source, in points."""
    return {m.group(1): (m.group(2), float(m.group(3)), float(m.group(4)),
                         72 * float(m.group(5)), 72 * float(m.group(6)))
            for m in NODE.finditer(source)}


def edges(source):
    """{(tail, head): (label, width)} of a DOT source: an edge's label is the
    node w_TAIL_HEAD."""
    nodes = boxes(source)
    return {(m.group(1), m.group(2)): (nodes[f"w_{m.group(1)}_{m.group(2)}"][0],
                                       float(m.group(3)))
            for m in EDGE.finditer(source)}


def overlap(a, b):
    """Whether two (label, x, y, width, height) boxes share any area."""
    return (abs(a[1] - b[1]) < (a[3] + b[3]) / 2 and abs(a[2] - b[2]) < (a[4] + b[4]) / 2)


def ends(nodes, tail, head):
    """Where the edge from tail to head is drawn: between two points."""
    return tuple(nodes[f"{end}_{tail}_{head}"][1:3] for end in ("from", "to"))


def runs_under(box, a, b):
    """Whether the segment a-b passes through the box, by points every
    quarter point along it."""
    steps = int(max(abs(b[0] - a[0]), abs(b[1] - a[1])) * 4) + 1
    return any(abs(a[0] + (b[0] - a[0]) * s / steps - box[1]) < box[3] / 2
               and abs(a[1] + (b[1] - a[1]) * s / steps - box[2]) < box[4] / 2
               for s in range(steps + 1))


class Choices(unittest.TestCase):
    def test_strongest_by_magnitude_lower_index_first_among_equals(self):
        weights = [0.1, -0.9, 0.5, 0.9, 0.5]
        self.assertEqual(strongest(weights, 2), [1, 3])
        self.assertEqual(strongest(weights, 3), [1, 2, 3])
        self.assertEqual(strongest(weights, 9), [0, 1, 2, 3, 4])

    def test_width_grows_with_the_weight(self):
        self.assertEqual(pen_width(0.0, 0.9), THINNEST)
        self.assertEqual(pen_width(-0.9, 0.9), THICKEST)
        self.assertEqual(pen_width(0.45, 0.9), round((THINNEST + THICKEST) / 2, 2))
        self.assertEqual(pen_width(0.0, 0.0), THINNEST)

    def test_a_large_layer_keeps_its_first_nodes_and_their_strongest_edges(self):
        syn0 = [0.9, 0.1, 0.5, 0.8, 0.0,    # node 0; inputs 3 and 4 are not drawn
                0.2, 0.2, 0.7, 0.0, 0.0,
                0.0, 0.6, 0.6, 0.0, 0.0,
                0.9, 0.9, 0.9, 0.9, 0.9]    # node 3 is not drawn
        inputs, nodes, kept, per_node = selection(5, 4, 3, 6, syn0)
        self.assertEqual((inputs, nodes, per_node), ([0, 1, 2], [0, 1, 2], 2))
        self.assertEqual(kept, {0: [0, 2], 1: [0, 2], 2: [1, 2]})
        self.assertEqual(selection(2, 3, 16, 24, syn0[:6])[2:], ({0: [0, 1], 1: [0, 1],
                                                                  2: [0, 1]}, None))

    def test_all_weights_print_with_the_decimals_the_finest_needs(self):
        for weights, printed in (
                ([0.0, 0.3, 0.9], ["0.0", "0.3", "0.9"]),      # the program's tenths
                ([0.1 + 0.2, 0.7], ["0.3", "0.7"]),            # 0.30000000000000004
                ([0.25, 0.1], ["0.25", "0.10"]),
                ([-0.5, 0.125], ["-0.500", "0.125"]),
                ([-0.0, 0.5], ["0.0", "0.5"]),                 # no "-0.0"
                ([1 / 3, 0.5], ["0.333333", "0.500000"]),      # six at most
                ([2.0, 1.0], ["2.0", "1.0"])):
            with self.subTest(weights=weights):
                decimals = places(weights)
                self.assertEqual([weight_text(w, decimals) for w in weights], printed)


class Placement(unittest.TestCase):
    """place_labels on hand-made edges, without nodes: labels 20 x 12
    points, pens 0.6 wide, so a label keeps 0.3 + 2 points from another
    edge and 3 from another label; places are tried a point apart."""

    @staticmethod
    def edge(tail, head, start="head"):
        return (tail, head, 20.0, 12.0, 0.6, start)

    def assertPlaces(self, placed, expected):
        self.assertEqual([(round(x, 6), round(y, 6)) for x, y in placed], expected)

    def test_a_label_slides_past_an_edge_that_crosses_its_own(self):
        # B crosses A at x = 90; A's label, from its head at x = 100, first
        # clears B with its left side at 90 - 2.3: centre 77.
        placed = place_labels([self.edge((0, 0), (100, 0)), self.edge((90, -50), (90, 50))], [])
        self.assertPlaces(placed[:1], [(77.0, 0.0)])

    def test_a_label_gives_way_to_one_placed_before_it(self):
        # A and C run 8 points apart, too close for a label to clear the
        # other edge anywhere: A's label stays at its first place, x = 99,
        # C's moves 20 + 3 points away from it.
        placed = place_labels([self.edge((0, 0), (100, 0)), self.edge((0, 8), (100, 8))], [])
        self.assertPlaces(placed, [(99.0, 0.0), (76.0, 8.0)])

    def test_a_label_keeps_clear_of_the_nodes(self):
        # The tail's node reaches to x = 10; with 8 points of clearance the
        # label's left side is at 18 at the nearest, its centre at 28.
        node = Box(0, 0, 10, 10)
        placed = place_labels([self.edge((0, 0), (200, 0), start="tail")], [node])
        self.assertPlaces(placed, [(28.0, 0.0)])


class Drawing(unittest.TestCase):
    def test_a_small_network_is_drawn_whole_with_its_values(self):
        values = network(2, 2)
        source = dot(values, "2-2-1 test")
        # raw_x holds feature f of example e at f * 2 + e: the first example's
        # features are 0 and 10; raw_y its target 500 first.
        for text in ("x0\\nraw 0.000000\\nscaled 0.000000", "x1\\nraw 10.000000\\nscaled 0.125000",
                     "h1\\nsum 2.500000\\nsigmoid 0.251000",
                     "sum 0.532129\\nprediction 0.629980\\ntarget 0.750000 (raw 500.000000)",
                     "2-2-1 test"):
            self.assertIn(text, source)
        self.assertNotIn("not drawn", source)
        # Weights 0.1 * ((k + i) % 10) into hidden node k from input i, all
        # with one decimal.
        drawn = edges(source)
        self.assertEqual({k: v[0] for k, v in drawn.items()}, {
            ("x0", "h0"): "0.0", ("x1", "h0"): "0.1", ("x0", "h1"): "0.1",
            ("x1", "h1"): "0.2", ("h0", "y"): "0.0", ("h1", "y"): "0.1"})
        self.assertEqual(drawn[("x1", "h1")][1], THICKEST)
        self.assertEqual(drawn[("x0", "h0")][1], THINNEST)
        # 0.1 is half the network's largest 0.2 in either layer:
        # 0.6 + 4.4 / 2.
        self.assertEqual(drawn[("x1", "h0")][1], 2.8)
        self.assertEqual(drawn[("h1", "y")][1], 2.8)

    def test_equal_weights_are_drawn_equally_wide_in_either_layer(self):
        # syn0 reaches 0.9, syn1 only 0.3: an output weight of 0.3 is a third
        # of the largest, 0.6 + 4.4 / 3 = 2.07 wide, as a hidden 0.3 is.
        values = network(2, 2, weight=lambda k, i: [[0.9, 0.3], [0.0, 0.6]][k][i],
                         output=lambda k: [0.3, 0.1][k])
        drawn = edges(dot(values, "widths"))
        self.assertEqual(drawn[("x0", "h0")][1], THICKEST)
        self.assertEqual(drawn[("x1", "h0")], ("0.3", 2.07))
        self.assertEqual(drawn[("h0", "y")], ("0.3", 2.07))
        self.assertEqual(drawn[("h1", "y")][1], round(0.6 + 4.4 / 9, 2))

    def test_weights_held_as_integers_are_drawn_times_their_scale(self):
        values = network(2, 2, weight=lambda k, i: [[0, 3], [9, 1]][k][i],
                         output=lambda k: [3, 0][k])
        source = dot(values, "int8", weight_scale=0.1)
        drawn = edges(source)
        self.assertEqual({k: v[0] for k, v in drawn.items()}, {
            ("x0", "h0"): "0.0", ("x1", "h0"): "0.3", ("x0", "h1"): "0.9",
            ("x1", "h1"): "0.1", ("h0", "y"): "0.3", ("h1", "y"): "0.0"})
        self.assertEqual(drawn[("h0", "y")][1], 2.07)
        self.assertIn("weights as the board holds them times 0.1", source)

    def test_negative_weights_are_drawn_dashed_and_red_and_the_caption_says_so(self):
        values = network(2, 2, weight=lambda k, i: [[0.5, -0.25], [0.0, 1.0]][k][i],
                         output=lambda k: [-2.0, 0.75][k])
        source = dot(values, "signs")
        looks = {(a, b): look for a, b, look in re.findall(
            r"^  from_(\w+?)_(\w+) -> to_\1_\2 \[penwidth=[\d.]+, (.*?), tailclip", source,
            re.MULTILINE)}
        negative, positive = 'color="#c0392b", style=dashed', 'color="#1f3f7a"'
        self.assertEqual(looks, {("x0", "h0"): positive, ("x1", "h0"): negative,
                                 ("x0", "h1"): positive, ("x1", "h1"): positive,
                                 ("h0", "y"): negative, ("h1", "y"): positive})
        # Widths go by magnitude: -2 is the largest weight of all.
        self.assertEqual(edges(source)[("h0", "y")], ("-2.00", THICKEST))
        self.assertIn("dashed red ones negative", source)
        self.assertNotIn("dashed red", dot(network(2, 2), "all positive"))

    def test_a_trained_network_shows_its_biases_and_its_count(self):
        values = network(2, 2)
        del values["train_y_eg1"]
        values.update(bias0=[-0.5, 0.25], bias1=[1.125], correct=[1])
        source = dot(values, "trained")
        for text in ("h0\\nbias -0.500000\\nsum 1.500000", "h1\\nbias 0.250000\\nsum 2.500000",
                     "output\\nbias 1.125000\\nsum 0.532129\\nprediction 0.629980"
                     "\\ntarget 500.000000\\ncorrect 1 of 2"):
            self.assertIn(text, source)

    def test_a_large_network_says_what_it_leaves_out(self):
        source = dot(network(20, 30), "20-30-1 test", max_nodes=16, max_edges=24)
        drawn = edges(source)
        into_hidden = [e for e in drawn if e[1] != "y"]
        self.assertEqual(len(into_hidden), 16)   # 24 // 16: one into each drawn node
        self.assertEqual(len([e for e in drawn if e[1] == "y"]), 16)
        self.assertTrue(all(int(t[1:]) < 16 and int(h[1:]) < 16 for t, h in into_hidden))
        # Node k's strongest weight among inputs 0..15 is 0.9, from input 9 - k mod 10.
        self.assertIn(("x9", "h0"), drawn)
        self.assertIn(("x5", "h14"), drawn)
        for note in ("inputs x16 to x19 not drawn (4 of 20)",
                     "hidden nodes h16 to h29 not drawn (14 of 30)",
                     "only its strongest weight from the 16 inputs drawn",
                     "+4 inputs", "+14 hidden nodes"):
            self.assertIn(note, source)


SHAPES = ((2, 3), (3, 6), (4, 8), (20, 30))
SCRAMBLED = lambda k, i: 0.1 * ((3 * k + 7 * i) % 10)    # noqa: E731


def drawings(shapes):
    """(shape, weights, {node: box}) of each shape, drawn with the default
    weights and with scrambled ones."""
    return [(f"{features}-{hidden}-1", name,
             boxes(dot(network(features, hidden, weight), "labels")))
            for features, hidden in shapes
            for name, weight in (("default", network.__defaults__[0]), ("scrambled", SCRAMBLED))]


def edge_names(nodes):
    """(tail, head) of every edge drawn, by its label's name."""
    return [tuple(name[2:].split("_")) for name in nodes if name.startswith("w_")]


class Layout(unittest.TestCase):
    """An edge runs from its tail's right side to its head's left side, the
    edges at a side meeting it at points of their own; each weight's label
    is a box on its own edge that no other label and no node covers."""

    def test_edges_meet_the_sides_of_their_nodes_each_at_its_own_point(self):
        for shape, weights, nodes in drawings(SHAPES):
            with self.subTest(shape=shape, weights=weights):
                at = {}
                for tail, head in edge_names(nodes):
                    start, end = ends(nodes, tail, head)
                    t, h = nodes[tail], nodes[head]
                    self.assertAlmostEqual(start[0], t[1] + t[3] / 2, delta=0.1)
                    self.assertAlmostEqual(end[0], h[1] - h[3] / 2, delta=0.1)
                    self.assertLess(abs(start[1] - t[2]), t[4] / 2)
                    self.assertLess(abs(end[1] - h[2]), h[4] / 2)
                    at.setdefault((tail, "right"), []).append((nodes[head][2], start[1]))
                    at.setdefault((head, "left"), []).append((nodes[tail][2], end[1]))
                # Top to bottom in the order of the other ends, so that the
                # edges do not cross at the side and no two arrowheads meet.
                for side, points in at.items():
                    heights = [y for _, y in sorted(points, reverse=True)]
                    self.assertTrue(all(a > b for a, b in zip(heights, heights[1:])),
                                    (side, heights))

    def test_labels_sit_on_their_edges_apart_from_each_other_and_the_nodes(self):
        for shape, weights, nodes in drawings(SHAPES):
            with self.subTest(shape=shape, weights=weights):
                labels = {name: box for name, box in nodes.items() if name.startswith("w_")}
                others = [box for name, box in nodes.items()
                          if not name.startswith(("w_", "from_", "to_"))]
                self.assertGreater(len(labels), 0)
                for name, box in labels.items():
                    (ax, ay), (bx, by) = ends(nodes, *name[2:].split("_"))
                    self.assertTrue(ax < box[1] < bx, name)
                    # The centre is on the line, within the rounding of the positions.
                    self.assertAlmostEqual(ay + (by - ay) * (box[1] - ax) / (bx - ax), box[2],
                                           delta=0.2, msg=name)
                    self.assertFalse(any(overlap(box, n) for n in others), name)
                names = sorted(labels)
                for i, a in enumerate(names):
                    for b in names[i + 1:]:
                        self.assertFalse(overlap(labels[a], labels[b]), (a, b))

    def test_in_the_shipped_size_no_other_edge_runs_under_a_label(self):
        # Where a layer is denser, a label may have to sit between its
        # neighbours' arrows; a 2-3-1 has room everywhere.
        for shape, weights, nodes in drawings(((2, 3),)):
            with self.subTest(shape=shape, weights=weights):
                drawn = edge_names(nodes)
                for edge in drawn:
                    for other in drawn:
                        if other != edge:
                            self.assertFalse(runs_under(nodes["w_%s_%s" % edge],
                                                        *ends(nodes, *other)), (edge, other))

    @unittest.skipUnless(shutil.which("dot"), "Graphviz's dot is not installed")
    def test_graphviz_draws_the_layout_as_given(self):
        # Every text fits the box it is given, so no box grows, and no node
        # moves: the geometry checked above is the one drawn.
        source = dot(network(3, 6, SCRAMBLED), "3-6-1")
        given = boxes(source)
        laid = {o["name"]: o for o in json.loads(subprocess.run(
            ["dot", "-Tjson"], input=source, capture_output=True, text=True,
            check=True).stdout)["objects"]}
        origin = [float(c) for c in laid["x0"]["pos"].split(",")]
        for name, (_, x, y, width, height) in given.items():
            with self.subTest(node=name):
                if not name.startswith(("from_", "to_")):
                    self.assertAlmostEqual(72 * float(laid[name]["width"]), width, delta=0.5)
                    self.assertAlmostEqual(72 * float(laid[name]["height"]), height, delta=0.5)
                px, py = (float(c) for c in laid[name]["pos"].split(","))
                self.assertAlmostEqual(px - origin[0], x - given["x0"][1], delta=1)
                self.assertAlmostEqual(py - origin[1], y - given["x0"][2], delta=1)


if __name__ == "__main__":
    unittest.main()


class Digits(unittest.TestCase):
    """An input of 64 whole values from 0 to 16 is drawn as the 8 x 8 digit
    it is, a grey cell a pixel, row by row, 0 white and 16 black."""

    def test_only_a_digits_input_is_an_image(self):
        from firmware_tools.picture import digit_pixels

        digit = [float((7 * i) % 17) for i in range(64)]
        self.assertEqual(digit_pixels(digit)[1], digit[8:16])
        self.assertEqual(len(digit_pixels(digit)), 8)
        for other in (digit[:63], digit + [0.0], digit[:63] + [17.0], digit[:63] + [2.5],
                      digit[:63] + [-1.0], digit[:63] + [math.nan], digit[:63] + [math.inf]):
            with self.subTest(values=other[-2:], count=len(other)):
                self.assertIsNone(digit_pixels(other))

    def test_grey_levels_run_from_white_to_black(self):
        from firmware_tools.picture import grey

        self.assertEqual([grey(v) for v in (0, 4, 8, 16)],
                         ["#ffffff", "#bfbfbf", "#808080", "#000000"])

    def test_the_kinds_drawn_are_the_programs_kinds(self):
        # draw-network asks gdb for each layer's activation_kind by these
        # names; the generator writes them.
        from firmware_tools.picture import ACTIVATION_WORDS
        from firmware_tools.trained.program_data import KINDS

        self.assertEqual(set(ACTIVATION_WORDS), set(KINDS.values()))
