"""Resizing the program: the one source with other NUM_OF_ sizes and data set,
and the compiler's answer when a size and its data do not match."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from firmware_tools.source import SourceError, generated_data_set, number, resized

SOURCE_DIR = os.environ["SOURCE_DIR"]
MAIN = os.path.join(SOURCE_DIR, "src", "app", "main.cpp")
CXX = os.environ.get("CXX", "g++")
# The int8 build's scheme is calibrated from the program compiled for the
# target (make test installs the cross compiler).
TARGET_CXX = "arm-none-eabi-g++"
TARGET_FLAGS = ("-mcpu=cortex-m4", "-mthumb", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard",
                "--specs=picolibcpp.specs")
CALIBRATE = os.path.join(SOURCE_DIR, "tools", "calibrate-program")


def shipped():
    with open(MAIN) as f:
        return f.read()


def define(text, name):
    return int(re.search(rf"^#define {name} (\d+)", text, re.M).group(1))


def initialiser(text, name):
    body = re.search(rf"^data_t {name}\[\] = \{{(.*?)\}};", text, re.S | re.M).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [float(v) for v in body.replace(",", " ").split()]


class Resized(unittest.TestCase):
    def test_only_the_sizes_and_the_data_set_change(self):
        raw_x, raw_y = [1.5, 2, 3, 4, 5, 6, 7, 8], [10, 20]
        text = resized(shipped(), features=4, hidden=6, examples=2, raw_x=raw_x, raw_y=raw_y)
        self.assertEqual([define(text, n) for n in ("NUM_OF_FEATURES", "NUM_OF_EXAMPLES",
                                                    "NUM_OF_HID_NODES", "NUM_OF_OUT_NODES")],
                         [4, 2, 6, 1])
        self.assertEqual(initialiser(text, "raw_x"), raw_x)
        self.assertEqual(initialiser(text, "raw_y"), raw_y)
        # Everything else is the shipped program, line for line.
        strip = re.compile(r"^#define NUM_OF_\w+ +\d+|^data_t raw_[xy]\[\] = \{.*?\};",
                           re.S | re.M)
        self.assertEqual(strip.sub("", text), strip.sub("", shipped()))

    def test_a_source_without_the_markers_is_refused(self):
        with self.assertRaisesRegex(SourceError, "NUM_OF_FEATURES"):
            resized("int main() {}\n", 1, 1, 1, [1], [1])
        with self.assertRaisesRegex(SourceError, "shape"):
            resized(shipped(), 2, 3, 3, [1, 2], [1, 2, 3])

    def test_literals_read_back_as_the_same_doubles(self):
        for value in (2, 0.25, 0.1, 1e-300, 123456789.125, -3, -0.0, 0.0, 1e39, 1e-310, 5e-324,
                      2**53 + 1, 10**300):
            self.assertEqual(repr(float(number(value))), repr(float(value)))

    def test_literals_are_spelled_as_a_user_writes_them(self):
        cases = [(float("nan"), "NAN"), (-float("nan"), "-NAN"), (float("inf"), "INFINITY"),
                 (-float("inf"), "-INFINITY"), (-0.0, "-0.0"), (0.0, "0.0"), (0.1, "0.1"),
                 (2, "2"), (200.0, "200"), (-1.09, "-1.09"), (1e39, "1e+39"),
                 (1e-310, "1e-310"), (1e-40, "1e-40")]
        for value, literal in cases:
            self.assertEqual(number(value), literal, value)

    def test_only_numbers_are_written(self):
        # A JSON string or boolean is no value of the data set, nor an
        # integer that no double holds.
        for value in ("1_000", "1", True, False, None, [1], 10**400):
            with self.subTest(value=value), self.assertRaises(SourceError):
                number(value)
        with self.assertRaisesRegex(SourceError, "'5' is not a number"):
            resized(shipped(), 2, 3, 3, [1, 2, 3, 4, "5", 6], [1, 2, 3])

    def test_generated_data_sets_are_deterministic_and_in_range(self):
        raw_x, raw_y = generated_data_set(8, 12, seed=3)
        self.assertEqual((raw_x, raw_y), generated_data_set(8, 12, seed=3))
        self.assertNotEqual(raw_x, generated_data_set(8, 12, seed=4)[0])
        self.assertEqual((len(raw_x), len(raw_y)), (96, 12))
        self.assertTrue(all(0.25 <= v <= 64 and v * 4 == int(v * 4) for v in raw_x))
        self.assertTrue(all(1 <= v <= 1000 for v in raw_y))
        self.assertGreater(len(set(raw_x)), 48, "the data set hardly varies")


class ResizeCommand(unittest.TestCase):
    """tools/resize-network as a build or a person runs it: a failure is one
    line and exit 2, so that the build stops there."""

    COMMAND = os.path.join(SOURCE_DIR, "tools", "resize-network")

    def run_command(self, *args):
        return subprocess.run([self.COMMAND, *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30)

    def test_help_says_what_it_does_in_whole_sentences(self):
        run = self.run_command("--help")
        self.assertEqual(run.returncode, 0)
        description = " ".join(run.stdout.split("\n\n")[1].split())
        self.assertEqual(description, "Writes the firmware's program with another network size "
                         "and a generated data set, for test images and the benchmark's sweep.")

    def test_writes_a_data_set_from_a_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data.json")
            with open(data, "w") as f:
                f.write('{"raw_x": [NaN, -0.0, Infinity, 4], "raw_y": [-1, 0]}')
            out = os.path.join(tmp, "main.cpp")
            run = self.run_command("--features", "2", "--hidden", "3", "--examples", "2",
                                   "--data", data, MAIN, out)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out) as f:
                text = f.read()
        body = re.search(r"^data_t raw_x\[\] = \{(.*?)\};", text, re.S | re.M).group(1)
        self.assertEqual(body.split(), ["NAN,", "-0.0,", "INFINITY,", "4,"])

    def test_each_failure_is_one_line_and_a_non_zero_exit(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "main.cpp")
            mismatched = os.path.join(tmp, "data.json")
            with open(mismatched, "w") as f:
                f.write('{"raw_x": [1, 2, 3], "raw_y": [1]}')
            size = ["--features", "2", "--hidden", "3", "--examples", "2"]
            cases = [
                ("no source", [*size, os.path.join(tmp, "none.cpp"), out], 2,
                 f"resize-network: no source at {tmp}/none.cpp"),
                ("a source without the sizes", [*size, mismatched, out], 2,
                 "resize-network: expected one NUM_OF_FEATURES in the source, found 0"),
                ("a data set of another shape", [*size, "--data", mismatched, MAIN, out], 2,
                 f"resize-network: {mismatched}: raw_x has 3 values and raw_y 1, where "
                 "2 features x 2 examples need 4 and 2"),
                ("a size of zero", ["--features", "0", "--hidden", "3", "--examples", "2",
                                    MAIN, out], 2, "resize-network: argument --features"),
            ]
            for what, args, status, first in cases:
                with self.subTest(what):
                    run = self.run_command(*args)
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertTrue(run.stderr.startswith(first), run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertFalse(os.path.exists(out), "wrote a program all the same")


@unittest.skipUnless(shutil.which(CXX) and shutil.which(TARGET_CXX),
                     f"no {CXX} and {TARGET_CXX} to compile with")
class SizeChecks(unittest.TestCase):
    """The program checks at compile time that its data fits its sizes."""

    def compile(self, text, flags=(), precision="DOUBLE"):
        """Compiles text as the program in a precision (NN_PRECISION_<precision>);
        int8 with the scheme's header that the build would generate for it."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "main.cpp")
            with open(path, "w") as f:
                f.write(text)
            includes = ["-I", os.path.join(SOURCE_DIR, "src/kernels"),
                        "-I", os.path.join(SOURCE_DIR, "src/console")]
            if precision == "INT8":
                failed = self.int8_scheme(path, includes, tmp)
                if failed is not None:
                    return failed
            return subprocess.run(
                [CXX, "-std=c++20", "-fsyntax-only", *flags, f"-DNN_PRECISION_{precision}",
                 *includes, "-I", tmp, path], capture_output=True, text=True)

    @staticmethod
    def int8_scheme(path, includes, folder):
        """Writes int8_scheme.h into folder as the build does: the program
        compiled for the target in float, then tools/calibrate-program on the
        object. The failed run, or None."""
        data = os.path.join(folder, "data.obj")
        for command in (
                [TARGET_CXX, "-std=c++20", "-c", "-g", *TARGET_FLAGS, "-DNN_PRECISION_FLOAT",
                 *includes, path, "-o", data],
                [CALIBRATE, data, os.path.join(folder, "int8_scheme.h")]):
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode != 0:
                return run
        return None

    def test_any_data_set_compiles_without_a_word_in_every_precision(self):
        # Decimals no float holds, values past a float's range at both ends,
        # an integer no float holds, and the values written by name.
        nan, inf = float("nan"), float("inf")
        text = resized(shipped(), 2, 3, 3, [0.1, nan, -nan, inf, -inf, -0.0],
                       [1e39, 1e-310, 16777217])
        warnings = ["-Wall", "-Wextra", "-Werror", "-Wpedantic", "-Wconversion",
                    "-Wdouble-promotion"]
        for precision in ("DOUBLE", "FLOAT", "INT8"):
            run = self.compile(text, warnings, precision)
            self.assertEqual((run.returncode, run.stderr), (0, ""), precision)

    def test_the_shipped_program_and_a_resized_one_compile(self):
        raw_x, raw_y = generated_data_set(3, 5, seed=1)
        for text in (shipped(), resized(shipped(), 3, 4, 5, raw_x, raw_y)):
            run = self.compile(text)
            self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_mismatch_names_the_array_or_size_at_fault(self):
        # From a known resized program, whatever sizes and data the checkout
        # holds: 2 features, 3 examples, values 1 to 6 and targets 7 to 9.
        text = resized(shipped(), 2, 4, 3, [1, 2, 3, 4, 5, 6], [7, 8, 9])
        cases = [
            ("a feature value too few", text.replace("    4, 5, 6,\n", "    4, 5,\n"),
             "raw_x needs"),
            ("an example more", text.replace("#define NUM_OF_EXAMPLES 3", "#define NUM_OF_EXAMPLES 4"),
             "raw_x needs"),
            ("a target too many", text.replace("    7, 8, 9,\n", "    7, 8, 9, 10,\n"),
             "raw_y needs"),
            ("two outputs", re.sub(r"#define NUM_OF_OUT_NODES 1\b", "#define NUM_OF_OUT_NODES 2",
                                   text), "exactly one output node"),
        ]
        self.assertEqual(self.compile(text).returncode, 0)
        for what, broken, message in cases:
            self.assertNotEqual(broken, text, what)
            run = self.compile(broken)
            self.assertNotEqual(run.returncode, 0, what)
            self.assertIn(message, run.stderr, what)

    def test_a_size_of_zero_or_a_second_output_is_one_error_alone(self):
        # Its message, and not the errors of everything sized by it after it.
        text = resized(shipped(), 2, 4, 3, [1, 2, 3, 4, 5, 6], [7, 8, 9])
        cases = [
            ("NUM_OF_EXAMPLES", "3", "0", "at least one example"),
            ("NUM_OF_FEATURES", "2", "0", "at least one input"),
            ("NUM_OF_HID_NODES", "4", "0", "at least one node"),
            ("NUM_OF_OUT_NODES", "1", "2", "exactly one output node"),
        ]
        for name, old, new, message in cases:
            with self.subTest(f"{name} {new}"):
                broken = text.replace(f"#define {name} {old} ", f"#define {name} {new} ")
                self.assertNotEqual(broken, text)
                run = self.compile(broken)
                errors = [line for line in run.stderr.splitlines() if " error: " in line]
                self.assertEqual(len(errors), 1, run.stderr)
                self.assertIn(message, errors[0])


if __name__ == "__main__":
    unittest.main()
