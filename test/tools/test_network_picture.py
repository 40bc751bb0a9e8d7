"""The drawing of the network: which nodes and edges a large network keeps,
how thick an edge is drawn, and that every value it is given shows up where
a reader looks for it."""

import re
import unittest

from firmware_tools.picture import THICKEST, THINNEST, dot, pen_width, selection, strongest


def network(features, hidden, weight=lambda k, i: 0.1 * ((k + i) % 10)):
    """Values of a pass with recognisable numbers: syn0 row k holds weight(k, i)."""
    examples = 2
    return {
        "raw_x": [float(10 * f + e) for f in range(features) for e in range(examples)],
        "train_x_eg1": [f / 8 for f in range(features)],
        "syn0": [weight(k, i) for k in range(hidden) for i in range(features)],
        "syn1": [0.1 * (k % 10) for k in range(hidden)],
        "z1_eg1": [1.5 + k for k in range(hidden)],
        "a1_eg1": [0.25 + k / 1000 for k in range(hidden)],
        "z2_eg1": [0.532129], "yhat_eg1": [0.62998],
    }


def edges(source):
    """{(tail, head): (label, width)} of a DOT source."""
    found = {}
    for m in re.finditer(r"(\w+) -> (\w+) \[\w+=<.*?<td>([^<]*)</td>.*?penwidth=([\d.]+)",
                         source):
        found[(m.group(1), m.group(2))] = (m.group(3), float(m.group(4)))
    return found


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


class Drawing(unittest.TestCase):
    def test_a_small_network_is_drawn_whole_with_its_values(self):
        values = network(2, 2)
        source = dot(values, "2-2-1 test")
        # raw_x holds feature f of example e at f * 2 + e: the first example's
        # features are 0 and 10.
        for text in ("x0\\nraw 0.000000\\nscaled 0.000000", "x1\\nraw 10.000000\\nscaled 0.125000",
                     "h1\\nsum 2.500000\\nsigmoid 0.251000",
                     "sum 0.532129\\nprediction 0.629980", "2-2-1 test"):
            self.assertIn(text, source)
        self.assertNotIn("not drawn", source)
        # Weights 0.1 * ((k + i) % 10) into hidden node k from input i.
        drawn = edges(source)
        self.assertEqual({k: v[0] for k, v in drawn.items()}, {
            ("x0", "h0"): "0", ("x1", "h0"): "0.1", ("x0", "h1"): "0.1",
            ("x1", "h1"): "0.2", ("h0", "y"): "0", ("h1", "y"): "0.1"})
        self.assertEqual(drawn[("x1", "h1")][1], THICKEST)
        self.assertEqual(drawn[("x0", "h0")][1], THINNEST)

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


if __name__ == "__main__":
    unittest.main()
