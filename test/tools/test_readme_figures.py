"""The README's figures are the bench's: the README against the committed
bench/figures.json, how markers are read and held, how a run's figures are
held to the committed ones, and the figures worked out of a document."""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

from firmware_tools.benchmark.reporting import figures

TOP = os.environ.get("SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BENCH = os.path.join(TOP, "tools", "bench")


def marker(key):
    return f"<!-- figure: {key} -->"


class TheReadme(unittest.TestCase):
    def test_every_marked_figure_is_the_committed_one_and_every_one_is_marked(self):
        _, committed = figures.load(os.path.join(TOP, "bench", "figures.json"))
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(figures.readme_problems(text, committed), [])
        self.assertGreater(len(committed), 50)

    def test_the_figures_the_readme_once_got_wrong_are_marked(self):
        """The trained int8 row, the int8 fit and the int8 cycle rows
        were quoted long after the bench stopped printing them."""
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            keys = {key for key, _, _ in figures.marks(f.read())}
        for key in ("trained.report", "trained.fit.int8.64.network", "cycles.table",
                    "slope.int8.draw_per_weight", "sweep.double.table", "fit.table"):
            self.assertIn(key, keys)


class Markers(unittest.TestCase):
    TABLE = "| a | b |\n|---|---|\n| 1 | 2 |"

    def test_inline_markers(self):
        cases = [
            # (README line, committed figures, the problems' count)
            (f"flash 12,556 B{marker('f')} of it", {"f": "12,556 B"}, 0),
            (f"flash 12,556 B{marker('f')} of it", {"f": "12,557 B"}, 1),
            # a figure that is only the end of a longer number
            (f"flash 12,556 B{marker('f')} of it", {"f": "2,556 B"}, 1),
            (f"at 16.03{marker('f')}", {"f": "6.03"}, 1),
            (f"`0.53`, `0.62`{marker('f')}", {"f": "`0.53`, `0.62`"}, 0),
            # two on a line: the first marker is no part of the second's text
            (f"1.44{marker('a')} a MAC plus 43{marker('b')} a node",
             {"a": "1.44", "b": "43"}, 0),
            (f"1.44{marker('a')} a MAC plus 43{marker('b')} a node",
             {"a": "1.44", "b": "42"}, 1),
            # a marker of a key not committed, and a committed key marked nowhere
            (f"x 1{marker('gone')}", {}, 1),
            ("no marker at all", {"f": "1"}, 1),
            # a space between the figure and its marker is not the figure
            (f"1.44 {marker('a')}", {"a": "1.44"}, 1),
        ]
        for line, committed, problems in cases:
            with self.subTest(line=line, committed=committed):
                self.assertEqual(len(figures.readme_problems(line, committed)), problems)

    def test_a_problem_names_the_line_the_key_and_both_texts(self):
        text = f"one\ntwo 6.03{marker('trained.int8.per_mac')}\n"
        problems = figures.readme_problems(text, {"trained.int8.per_mac": "5.90"})
        self.assertEqual(len(problems), 1)
        for part in ("README.md:2", "trained.int8.per_mac", "6.03", "'5.90'"):
            self.assertIn(part, problems[0])

    def test_block_markers(self):
        fenced = "precision  flash B\nint8        29,908"
        cases = [
            (f"{marker('t')}\n\n{self.TABLE}\n\nafter", {"t": self.TABLE}, 0),
            (f"{marker('t')}\n{self.TABLE}\nafter", {"t": self.TABLE}, 0),
            (f"{marker('t')}\n\n{self.TABLE}\n\nafter", {"t": self.TABLE.replace("2", "3")}, 1),
            # a row more or less is a difference too
            (f"{marker('t')}\n\n{self.TABLE}\n| 3 | 4 |\n", {"t": self.TABLE}, 1),
            (f"{marker('t')}\n\n```\n{fenced}\n```\n", {"t": fenced}, 0),
            (f"{marker('t')}\n\n```\n{fenced}\n```\n", {"t": fenced.replace("908", "909")}, 1),
            # inside a list item, at the marker's indentation
            ("- item:\n\n  " + marker("t") + "\n\n  " + self.TABLE.replace("\n", "\n  "),
             {"t": self.TABLE}, 0),
            # no block after the marker
            (f"{marker('t')}\n\njust a paragraph\n", {"t": self.TABLE}, 1),
            (f"{marker('t')}\n\n```\nnever closed\n", {"t": "never closed"}, 1),
        ]
        for text, committed, problems in cases:
            with self.subTest(text=text):
                self.assertEqual(len(figures.readme_problems(text, committed)), problems)

    def test_a_block_that_differs_names_its_first_line_that_does(self):
        text = f"{marker('t')}\n\n{self.TABLE}\n"
        problems = figures.readme_problems(text, {"t": self.TABLE.replace("| 1 |", "| 9 |")})
        self.assertEqual(len(problems), 1)
        self.assertIn("line 3 '| 1 | 2 |'", problems[0])
        self.assertIn("line 3 '| 9 | 2 |'", problems[0])


def document():
    """A bench document of two sweep rows, made by hand: just the fields
    the figures read."""
    def sweep_row(network, precision, examples, flash, instructions, hidden_per_mac):
        return {"label": f"{network} in {precision}", "network": network,
                "precision": precision, "features": int(network.split("-")[0]),
                "examples": examples, "macs": 40, "weight_bytes": 320, "flash": flash,
                "static_ram": 792, "stack_peak": 428, "instructions": instructions,
                "instructions_to_idle": instructions + 1000,
                "per_mac": {"hidden_layer_per_mac": hidden_per_mac}}

    def clocks(low, high):
        return [{"mhz": 16, "wait_cycles": 0, "low_ms": low / 16000, "high_ms": high / 16000},
                {"mhz": 100, "wait_cycles": 1539, "low_ms": low / 100000,
                 "high_ms": (high + 1539) / 100000}]

    return {
        "scaling": [sweep_row("4-8-1", "double", 3, 12604, 56960, 109.4129),
                    sweep_row("64-128-1", "int8", 3, 18028, 12969952, 1.4449)],
        "derived": {"double": {"instructions_per_mac": 639.449, "layer_instructions_per_mac":
                               107.06, "instructions_per_weight_drawn": 532.34,
                               "activation_instructions_per_hidden_node": 2722.6,
                               "per_example": []}},
        "fit": [{"precision": "int8", "features": 64, "largest_hidden": 1480, "macs": 96200,
                 "bytes_per_hidden_node": 86},
                {"precision": "double", "features": 64, "largest_hidden": 234, "macs": 15210,
                 "bytes_per_hidden_node": 536}],
        "near_limit": [{"key": "int8_layer_per_mac", "precision": "int8", "figure": 1.4449,
                        "target": 1.5, "direction": "at most", "network": "64-128-1 x3",
                        "verdict": "met"}],
        "profile": {"instructions": 28688, "functions": [
            {"name": "__aeabi_ddiv", "share": 0.36921, "inclusive_share": 0.36935},
            {"name": "USART2_write(int)", "share": 0.018, "inclusive_share": 0.024}],
            "groups": [{"group": "software double (libgcc)", "share": 0.5774}]},
        "register_access": {"calls": 125, "instructions": 281, "with_calls": 406,
                            "with_calls_share": 0.01415, "core_time_s": 0.0022413,
                            "accessor_time_s": 0.0000317, "frames_on_wire": 44,
                            "wire_time_s": 0.045843},
        "results": [{"c_library": "newlib-nano", "bytes_on_line": 42, "heap_used_bytes": 1728}],
        "stack_bound": {"bound": 436},
        "model_card": {"stack_peak": 428},
        "model_cards": [{"precision": "double", "bit_identical": False,
                         "largest_difference": {"global": "a1_eg1", "ulps": 1},
                         "report": "z2_eg1 :  0.532129 \n\ryhat_eg1 :  0.629980\n\r"}],
        "cycles": [{"network": "64-128-1 x3", "precision": "int8",
                    "layers": [{"low_per_mac": 1.87451, "high_per_mac": 1.94873},
                               {"low_per_mac": 9.1797, "high_per_mac": 12.0391}],
                    "low": 22881, "high": 26601, "clocks": clocks(22881, 26601)}],
    }


class FromADocument(unittest.TestCase):
    def test_each_figure_as_the_readme_writes_it(self):
        found = figures.of_document(document())
        expected = {
            "sweep.double.4-8-1x3.flash": "12,604 B",
            "sweep.double.4-8-1x3.pass": "56,960",
            "sweep.int8.64-128-1x3.hidden_per_mac": "1.44",
            "slope.double.per_mac": "639.4",
            "slope.double.activation_per_node": "2,723",
            "fit.int8.64.network": "64-1480-1",
            "fit.int8.64.macs": "96,200",
            "near.int8_layer_per_mac": "1.44",
            "near.int8_layer_per_mac.verdict": "met",
            "profile.function.__aeabi_ddiv.share": "36.9 %",
            "profile.group.software_double_libgcc.share": "57.7 %",
            "registers.with_calls_share": "1.4 %",
            "registers.core_time": "2.24 ms",
            "registers.accessor_time": "0.032 ms",
            "registers.wire_time": "45.8 ms",
            "c_library.newlib-nano.heap_used": "1.7 KiB",
            "stack.bound": "436 B",
            "card.double.largest_difference": "1 ulp in `a1_eg1`",
            "card.double.report": "`0.532129`, `0.629980`",
            "cycles.int8.64-128-1.hidden_high": "1.949",
        }
        for key, text in expected.items():
            with self.subTest(key=key):
                self.assertEqual(found.get(key), text)
        # A function whose name no key can hold has no figure.
        self.assertFalse([k for k in found if "USART2" in k])

    def test_the_tables_whole(self):
        found = figures.of_document(document())
        self.assertEqual(found["fit.table"], "| inputs | double | int8 |\n|---|---|---|\n"
                                             "| 64 | 234 (15,210) | 1,480 (96,200) |")
        self.assertEqual(found["sweep.double.table"].split("\n")[2],
                         "| 4-8-1 (shipped) | 3 | 40 | 320 B | 12,604 B | 792 B | 428 B | "
                         "56,960 | 57,960 |")
        self.assertEqual(found["cycles.table"].split("\n")[2],
                         "| 64-128-1 | int8 | 1.875 to 1.949 | 9.180 to 12.04 | "
                         "22,881 to 26,601 | 1.430 to 1.663 | 0.229 to 0.281 (1,539) |")

    def test_four_significant_digits_at_most_three_decimals(self):
        for value, text in ((4.0681, "4.068"), (12.219, "12.22"), (139.335, "139.3"),
                            (1557.8, "1,558"), (0.47901, "0.479"), (97.364, "97.36"),
                            (0, "0")):
            with self.subTest(value=value):
                self.assertEqual(figures.significant(value), text)

    def test_the_widths_that_come_out_the_other_way(self):
        doc = document()
        row = copy.deepcopy(doc["scaling"][1])
        for features, per_mac in ((16, 2.38), (128, 1.46), (30, 3.03)):
            doc["scaling"].append(dict(copy.deepcopy(row), features=features,
                                       network=f"{features}-64-1",
                                       label=f"{features} in int8",
                                       per_mac={"hidden_layer_per_mac": per_mac}))
        found = figures.of_document(doc)
        self.assertEqual(found["near.int8_layer_per_mac.as_own_at"], "64 and 128")
        self.assertEqual(found["near.int8_layer_per_mac.otherwise_at"], "16 and 30")


class HeldToTheCommitted(unittest.TestCase):
    def test_one_line_per_figure_that_differs_naming_key_and_both_texts(self):
        doc = document()
        committed = figures.of_document(doc)
        run = figures.run_of(doc)
        self.assertEqual(figures.held(run, committed, doc), ([], True))

        changed = dict(committed, **{"sweep.double.4-8-1x3.flash": "12,600 B",
                                     "gone.figure": "7"})
        lines, checked = figures.held(run, changed, doc)
        self.assertTrue(checked)
        self.assertEqual(lines, [
            "figure gone.figure: committed '7', not given by this run",
            "figure sweep.double.4-8-1x3.flash: committed '12,600 B', fresh '12,604 B'"])

    def test_a_block_names_its_first_line_that_differs(self):
        doc = document()
        committed = dict(figures.of_document(doc))
        committed["fit.table"] = committed["fit.table"].replace("96,200", "96,100")
        lines, _ = figures.held(figures.run_of(doc), committed, doc)
        self.assertEqual(len(lines), 1)
        self.assertIn("line 3", lines[0])
        self.assertIn("96,100", lines[0])
        self.assertIn("96,200", lines[0])

    def test_a_run_of_another_sweep_is_not_held(self):
        doc = document()
        committed = figures.of_document(doc)
        run = figures.run_of(doc)
        other = copy.deepcopy(doc)
        other["scaling"].pop()
        other["fit"] = []
        lines, checked = figures.held(run, dict(committed, **{"fit.table": "other"}), other)
        self.assertFalse(checked)
        self.assertEqual(len(lines), 1)
        self.assertIn("sweep and fit", lines[0])

    def test_accepting_takes_the_keys_the_readme_marks(self):
        doc = document()
        readme = f"flash 12,604 B{marker('sweep.double.4-8-1x3.flash')}\n{marker('fit.table')}\n"
        self.assertEqual(set(figures.accepted(doc, readme)),
                         {"sweep.double.4-8-1x3.flash", "fit.table"})
        with self.assertRaises(figures.FiguresError) as caught:
            figures.accepted(doc, readme + f"x 1{marker('not.measured')}")
        self.assertIn("not.measured", str(caught.exception))

    def test_the_committed_file_reads_back(self):
        doc = document()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "figures.json")
            figures.save(path, figures.run_of(doc), figures.of_document(doc))
            self.assertEqual(figures.load(path), (figures.run_of(doc), figures.of_document(doc)))
            for text in ("[]", '{"run": {}, "figures": {"a": 1}}', "not json"):
                with open(path, "w") as f:
                    f.write(text)
                with self.subTest(text=text), self.assertRaises(figures.FiguresError):
                    figures.load(path)


class TheCommand(unittest.TestCase):
    def bench(self, *arguments):
        return subprocess.run([sys.executable, BENCH, *arguments], capture_output=True,
                              text=True, timeout=60)

    def test_accepting_from_what_is_no_document_is_one_line_and_exit_2(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "figures.json")
            not_a_document = os.path.join(folder, "bench.json")
            with open(not_a_document, "w") as f:
                json.dump({"scaling": []}, f)
            for document in (os.path.join(folder, "missing.json"), not_a_document):
                with self.subTest(document=document):
                    done = self.bench("--figures", target, "--accept-figures", document)
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertTrue(done.stderr.startswith("bench: "))
                    self.assertFalse(os.path.exists(target))

    def test_accepting_needs_the_file_to_write(self):
        done = self.bench("--accept-figures", "build/bench.json")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--figures", done.stderr)


if __name__ == "__main__":
    unittest.main()
