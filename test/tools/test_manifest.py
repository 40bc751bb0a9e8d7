"""The manifest's reader: the images a build lists, found by program,
precision and C library, and one line for a manifest that is missing or
broken or an image it does not list; and the bench's images taken from it,
each float and int8 one held against the double image of its program."""

import argparse
import contextlib
import io
import json
import os
import tempfile
import unittest

from bench_rows import measurement
from firmware_tools.benchmark import run as bench
from firmware_tools.manifest import Manifest, ManifestError, main as image_of_main
from firmware_tools.program import PRECISIONS


def entry(program, precision, target, group="default", c_library="picolibc"):
    return {"program": program, "precision": precision, "c_library": c_library,
            "target": target, "elf": f"/b/{target}.elf", "map": f"/b/{target}.map",
            "bin": f"/b/{target}.bin", "hex": f"/b/{target}.hex", "debug": None,
            "source": None, "description": None, "group": group}


IMAGES = [entry("shipped", "double", "firmware"), entry("shipped", "float", "firmware_float"),
          entry("shipped", "int8", "firmware_int8"),
          entry("console_probe", "double", "console_probe", "test"),
          entry("shipped", "double", "firmware_newlib", "bench", "newlib-nano"),
          entry("network_4_8_1_x3", "double", "network_4_8_1_x3", "bench"),
          entry("network_4_8_1_x3", "int8", "network_4_8_1_x3_int8", "bench"),
          entry("network_8_8_1_x3", "float", "network_8_8_1_x3_float", "bench"),
          entry("fit_64_16_x3", "int8", "fit_64_16_x3_int8", "fit")]


class Reading(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        self.path = os.path.join(self.folder, "manifest.json")

    def write(self, data):
        with open(self.path, "w") as f:
            f.write(data if isinstance(data, str) else json.dumps(data))

    def test_images_by_program_precision_and_c_library(self):
        self.write({"build": "/b", "build_type": "MinSizeRel", "images": IMAGES})
        for where in (self.folder, self.path):
            manifest = Manifest.load(where)
            self.assertEqual(manifest.build, "/b")
            self.assertEqual(manifest.elf("shipped", "int8"), "/b/firmware_int8.elf")
            self.assertEqual(manifest.image("shipped").target, "firmware")
            self.assertEqual(manifest.image("shipped", c_library="newlib-nano").target,
                             "firmware_newlib")
            self.assertEqual(manifest.precisions("shipped"), list(PRECISIONS))
            self.assertEqual([e.target for e in manifest.select(group="bench")],
                             ["firmware_newlib", "network_4_8_1_x3", "network_4_8_1_x3_int8",
                              "network_8_8_1_x3_float"])
            self.assertEqual([e.target for e in manifest.entries_of("fit")],
                             ["fit_64_16_x3_int8"])

    def test_what_it_does_not_list_is_named(self):
        self.write({"build": "/b", "build_type": "MinSizeRel", "images": IMAGES})
        manifest = Manifest.load(self.path)
        cases = [(("shipped", "int16"), f"{self.path}: shipped is built in double, float, "
                                        "int8, not 'int16'"),
                 (("firmware", "double"), f"{self.path} lists no program 'firmware'"),
                 (("shipped", "float", "newlib-nano"),
                  f"{self.path}: no shipped in float on newlib-nano")]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(ManifestError) as caught:
                    manifest.image(*args)
                self.assertEqual(str(caught.exception), message)

    def test_image_of_a_program_alone_is_every_precision_it_is_built_in(self):
        self.write({"build": "/b", "build_type": "MinSizeRel", "images": IMAGES})

        def image_of(*args):
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = image_of_main(["--build", self.folder, *args])
            return status, out.getvalue().splitlines(), err.getvalue()

        # Its picolibc images alone, in the build's order; the newlib-nano
        # twin on asking.
        self.assertEqual(image_of("--field", "target", "shipped"),
                         (0, ["firmware", "firmware_float", "firmware_int8"], ""))
        self.assertEqual(image_of("--field", "target", "network_4_8_1_x3"),
                         (0, ["network_4_8_1_x3", "network_4_8_1_x3_int8"], ""))
        self.assertEqual(image_of("--c-library", "newlib-nano", "shipped"),
                         (0, ["/b/firmware_newlib.elf"], ""))
        self.assertEqual(image_of("shipped", "float"), (0, ["/b/firmware_float.elf"], ""))
        self.assertEqual(image_of("nothing"), (2, [], f"image-of: {self.path} lists no "
                                                      "program 'nothing' on picolibc\n"))

    def test_a_manifest_that_is_missing_or_broken_is_one_line(self):
        no_elf = dict(IMAGES[0])
        del no_elf["elf"]
        cases = [(None, f"no manifest at {self.path}"),
                 ("not json", f"{self.path} is not a manifest (not JSON: Expecting value: "
                              "line 1 column 1 (char 0))"),
                 ({"build": "/b", "build_type": "x"}, f"{self.path} is not a manifest "
                                                     "(no 'images')"),
                 ({"build": "/b", "build_type": "x", "images": [IMAGES[1], no_elf]},
                  f"{self.path}: image 1 has no elf"),
                 ([1], f"{self.path} is not a manifest (not a JSON object)"),
                 ({"build": "/b", "build_type": "x", "images": ["firmware.elf"]},
                  f"{self.path}: image 0 is not a JSON object")]
        for data, message in cases:
            with self.subTest(data=data):
                if data is None:
                    if os.path.exists(self.path):
                        os.remove(self.path)
                else:
                    self.write(data)
                with self.assertRaises(ManifestError) as caught:
                    Manifest.load(self.path)
                self.assertEqual(str(caught.exception), message)


class BenchImages(unittest.TestCase):
    def test_the_shipped_images_then_the_sweep(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "manifest.json")
            with open(path, "w") as f:
                json.dump({"build": "/b", "build_type": "MinSizeRel", "images": IMAGES}, f)
            args = argparse.Namespace(manifest=path, picolibc=None, newlib_nano=None, trained=[])
            listed, manifest = bench.images(args)
            given = argparse.Namespace(manifest=path, picolibc="/elsewhere/firmware.elf",
                                       newlib_nano=None, trained=[])
            elsewhere = bench.images(given)[0]
            self.assertEqual(elsewhere[0]["image"], "/elsewhere/firmware.elf")
            # A trained program the bench measures as such is no image of
            # the sweep, though it lies in the bench's group.
            as_trained = argparse.Namespace(manifest=path, picolibc=None, newlib_nano=None,
                                            trained=["network_8_8_1_x3:eight"])
            self.assertEqual([e["image"] for e in bench.images(as_trained)[0]],
                             [e["image"] for e in listed][:-1])
        # One label an image, its program and precision (and a C library
        # other than picolibc), the same in every line that names it.
        listed = bench.labelled(listed, [measurement(e["precision"]) for e in listed])
        self.assertEqual([(e["label"], e["image"], e["precision"]) for e in listed], [
            ("shipped in double", "/b/firmware.elf", "double"),
            ("shipped in double on newlib-nano", "/b/firmware_newlib.elf", "double"),
            ("shipped in float", "/b/firmware_float.elf", "float"),
            ("shipped in int8", "/b/firmware_int8.elf", "int8"),
            ("network_4_8_1_x3 in double", "/b/network_4_8_1_x3.elf", "double"),
            ("network_4_8_1_x3 in int8", "/b/network_4_8_1_x3_int8.elf", "int8"),
            ("network_8_8_1_x3 in float", "/b/network_8_8_1_x3_float.elf", "float")])
        # An image named on the command line takes its precision from its own
        # facts, and keeps a label of its own beside one the manifest lists.
        self.assertIsNone(elsewhere[0]["precision"])
        given = bench.labelled(elsewhere[:3], [measurement("float"), measurement("double"),
                                               measurement("float")])
        self.assertEqual([e["label"] for e in given], [
            "shipped in float", "shipped in double on newlib-nano",
            "shipped in float (/b/firmware_float.elf)"])
        # Each against the double image of its program; one without a double
        # image in the sweep against none.
        results = {e["label"]: measurement(e["precision"], values=e["label"]) for e in listed}
        self.assertEqual(bench.reference_values(results, listed[2:]), {
            "shipped in float": "shipped in double", "shipped in int8": "shipped in double",
            "network_4_8_1_x3 in int8": "network_4_8_1_x3 in double"})


if __name__ == "__main__":
    unittest.main()
