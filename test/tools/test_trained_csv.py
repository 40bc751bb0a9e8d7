"""The DATA and CALIBRATION reader and the writer of make train's CSV files:
which lines are taken and what they hold, bit for bit; each malformed line
refused in one line naming its line and column; what is written reads back
to the same doubles."""

import contextlib
import io
import os
import struct
import tempfile
import unittest

from firmware_tools.trained import csv_data, onnx_import

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
TORCH_MODEL = os.path.join(FIXTURES, "torch_linear_sigmoid.onnx")  # 4 features


def bits(value):
    return struct.pack("<d", value)


class Reading(unittest.TestCase):
    def test_names_blanks_and_line_ends(self):
        text = ("\ufeffradius, area ,id,worst,benign\r\n"
                " 1.5,2,\t-3e-2 ,0.1,1\r\n"
                "-0,1e-310,1.7976931348623157e308,.5,0\n"
                "7.,+8,9E2,10,1.0")
        data = csv_data.parse(text, "d.csv")
        self.assertEqual(data.names, ("radius", "area", "id", "worst", "benign"))
        self.assertEqual(data.targets, (1, 0, 1))
        # The doubles the decimals round to, written out as bit patterns.
        expected = [
            (1.5, 2.0, float.fromhex("-0x1.eb851eb851eb8p-6"), float.fromhex("0x1.999999999999ap-4")),
            (-0.0, float.fromhex("0x0.012688b70e62bp-1022"), float.fromhex("0x1.fffffffffffffp+1023"),
             0.5),
            (7.0, 8.0, 900.0, 10.0),
        ]
        self.assertEqual([[bits(v) for v in row] for row in data.examples],
                         [[bits(v) for v in row] for row in expected])
        self.assertEqual(data.feature_major()[1],
                         (2.0, float.fromhex("0x0.012688b70e62bp-1022"), 8.0))

    def test_a_first_line_with_any_number_is_an_example(self):
        cases = [
            ("1,2,3,0\n4,5,6,1\n", None, 2),
            ("a,b,c,t\n4,5,6,1\n", ("a", "b", "c", "t"), 1),
            ("nan_count,inflow,x,t\n4,5,6,1\n", ("nan_count", "inflow", "x", "t"), 1),
            (",,,\n4,5,6,1\n", ("", "", "", ""), 1),
        ]
        for text, names, count in cases:
            with self.subTest(text=text):
                data = csv_data.parse(text, "d.csv")
                self.assertEqual((data.names, len(data.examples), data.features),
                                 (names, count, 3))
        with self.assertRaisesRegex(csv_data.DataError, r"line 1, column 1: 'x' is not a number"):
            csv_data.parse("x,2,3,0\n4,5,6,1\n", "d.csv")

    def test_each_malformed_line_is_named_by_line_and_column(self):
        good = "1,2,3,4,0\n"
        cases = [
            # (text, F from a model, what follows "d.csv: ")
            (good + "1,2,3,0\n", None,
             "line 2, column 5: missing; a line holds 4 features and the target"),
            (good + "1,2,,4,0\n", None, "line 2, column 3: no value"),
            (good + "1,2,3,4,0,7\n", None,
             "line 2, column 6: an extra value ('7'); a line holds 4 features and the target"),
            (good + "1,2,abc,4,0\n", None, "line 2, column 3: 'abc' is not a number"),
            (good + "1,2,0x1p3,4,0\n", None, "line 2, column 3: '0x1p3' is not a number"),
            (good + "1,1_000,3,4,0\n", None, "line 2, column 2: '1_000' is not a number"),
            (good + "1,2 5,3,4,0\n", None, "line 2, column 2: '2 5' is not a number"),
            (good + "1,NaN,3,4,0\n", None,
             "line 2, column 2: 'NaN' is NaN; values are finite numbers"),
            (good + "1,2,3,-inf,0\n", None,
             "line 2, column 4: '-inf' is infinite; values are finite numbers"),
            (good + "Infinity,2,3,4,0\n", None,
             "line 2, column 1: 'Infinity' is infinite; values are finite numbers"),
            (good + "1,2,1e999,4,0\n", None,
             "line 2, column 3: '1e999' is past a double's range"),
            (good + "1,2,3,-1e999,0\n", None,
             "line 2, column 4: '-1e999' is past a double's range"),
            (good + "1,2,3,-2e308,0\n", None,
             "line 2, column 4: '-2e308' is past a double's range"),
            (good + "1,2,3,4,2\n", None, "line 2, column 5: the target '2' is neither 0 nor 1"),
            (good + "1,2,3,4,0.5\n", None,
             "line 2, column 5: the target '0.5' is neither 0 nor 1"),
            (good + "1,2,3,4,nan\n", None,
             "line 2, column 5: 'nan' is NaN; values are finite numbers"),
            (good + "1,2,3,4,yes\n", None, "line 2, column 5: 'yes' is not a number"),
            (good + "\n" + good, None,
             "line 2, column 1: an empty line; a line holds 4 features and the target"),
            (good + "  \r\n", None,
             "line 2, column 1: an empty line; a line holds 4 features and the target"),
            (good + "\n", None,
             "line 2, column 1: an empty line; a line holds 4 features and the target"),
            ("1,2,3\r4,0\n", None, "line 1, column 3: '3\\r4' is not a number"),
            ("\n", None,
             "line 1, column 1: an empty line; a line holds at least one feature and the target"),
            ("1\n", None,
             "line 1, column 2: missing; a line holds at least one feature and the target"),
            ("a,b,c,d,t\n", None, "names on line 1 and no examples"),
            ("", None, "no examples; the file is empty"),
            ("a,b,c,t\n" + good, None,
             "line 1, column 5: missing; a line holds 4 features and the target"),
            ("a,b,c,d,e,t\n" + good, None,
             "line 1, column 6: an extra name ('t'); a line holds 4 features and the target"),
            (good, 3,
             "line 1, column 5: an extra value ('0'); a line holds 3 features and the target"),
            ("a,b,c,d,t\n1,2,3,0\n", 3,
             "line 1, column 5: an extra name ('t'); a line holds 3 features and the target"),
            ("1,2,0\n", 1,
             "line 1, column 3: an extra value ('0'); a line holds 1 feature and the target"),
        ]
        for text, features, message in cases:
            with self.subTest(text=text, features=features):
                with self.assertRaises(csv_data.DataError) as caught:
                    csv_data.parse(text, "d.csv", features)
                self.assertEqual(str(caught.exception), f"d.csv: {message}")

    def test_files_the_reader_will_not_open(self):
        with tempfile.TemporaryDirectory() as tmp:
            latin = os.path.join(tmp, "latin.csv")
            with open(latin, "wb") as f:
                f.write(b"caf\xe9,t\n1,0\n")
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            cases = [
                (latin, f"{latin}: not UTF-8 text (byte 3)"),
                (tmp, f"{tmp} is a folder, not a data file"),
                (fifo, f"{fifo} is not a regular file"),
                (os.path.join(tmp, "none.csv"), f"no data file {os.path.join(tmp, 'none.csv')}"),
            ]
            for path, message in cases:
                with self.subTest(path=path):
                    with self.assertRaises(csv_data.DataError) as caught:
                        csv_data.read(path)
                    self.assertEqual(str(caught.exception), message)

    def test_a_path_reaches_the_message_escaped(self):
        # A newline or an escape in a file's name would end the line or
        # drive the terminal; the message shows them as escapes.
        with tempfile.TemporaryDirectory() as tmp:
            for name, shown in (("a\nb.csv", "a\\nb.csv"), ("c\x1b[31m.csv", "c\\x1b[31m.csv"),
                                ("d\r\te.csv", "d\\r\\te.csv")):
                with self.subTest(name=name):
                    path = os.path.join(tmp, name)
                    with open(path, "w") as f:
                        f.write("1,2,x,4,0\n")
                    with self.assertRaises(csv_data.DataError) as caught:
                        csv_data.read(path)
                    self.assertEqual(str(caught.exception),
                                     f"{tmp}/{shown}: line 1, column 3: 'x' is not a number")
                    with self.assertRaises(csv_data.DataError) as caught:
                        csv_data.read(path + ".none")
                    self.assertEqual(str(caught.exception), f"no data file {tmp}/{shown}.none")

    def test_import_network_refuses_a_bad_line_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            for option in ("--data", "--calibration"):
                with self.subTest(option=option):
                    path = os.path.join(tmp, "d.csv")
                    with open(path, "w") as f:
                        f.write("1,2,3,4,0\n1,2,3,4\n")
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                        status = onnx_import.main([TORCH_MODEL, option, path])
                    self.assertEqual((status, err.getvalue()),
                                     (2, f"import-network: {path}: line 2, column 5: missing; "
                                         "a line holds 4 features and the target\n"))


class Writing(unittest.TestCase):
    def test_what_is_written_reads_back_bit_for_bit(self):
        examples = [(0.1, 1 / 3, -0.0), (5e-324, float.fromhex("0x1.fffffffffffffp+1023"), 2.0**-1022),
                    (-123456789.123456789, 1e22, 0.30000000000000004)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.csv")
            csv_data.write(path, ["mean radius", "b", "c", "benign"], examples, [1, 0, 1])
            with open(path) as f:
                text = f.read()
            back = csv_data.read(path)
        self.assertTrue(text.startswith("mean radius,b,c,benign\n0.1,0.3333333333333333,-0.0,1\n"),
                        text)
        self.assertEqual(back.names, ("mean radius", "b", "c", "benign"))
        self.assertEqual(back.targets, (1, 0, 1))
        self.assertEqual([[bits(v) for v in row] for row in back.examples],
                         [[bits(v) for v in row] for row in examples])

    def test_names_that_would_read_as_data_are_not_written(self):
        for names in (["1", "b"], ["a", "nan"], ["a,b", "t"], ["a"], ["a", "b\rc"]):
            with self.subTest(names=names):
                with self.assertRaises(ValueError):
                    csv_data.text(names, [(1.0,)], [0])


if __name__ == "__main__":
    unittest.main()
