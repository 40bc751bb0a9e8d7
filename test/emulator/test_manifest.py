"""The build's manifest lists the images the build made: every image of the
default and test groups is there (make test built them), each computes in
the precision its entry names, as its debug information types z2_eg1, and
no two entries share a program, precision and C library, or a target. The
shipped program's images keep the one naming of every precision, and each
names its twin in the debug build, built with -g3 in the same precision.
tools/image-of answers make from the same manifest."""

import collections
import concurrent.futures
import os
import subprocess
import unittest

from firmware_tools.elf.image import Image
from firmware_tools.manifest import GROUPS, Manifest
from firmware_tools.program import ELEMENT_TYPES, PRECISIONS

MANIFEST = Manifest.of_tests()
SOURCE_DIR = os.environ["SOURCE_DIR"]
IMAGE_OF = os.path.join(SOURCE_DIR, "tools", "image-of")
# z2_eg1's element type in each precision, as the tools' table of
# precision.h's types gives it: (kind, bytes); one element, but in a trained
# network of layers wider than one output, where it is that layer's sums.
Z2_TYPE = {p: ELEMENT_TYPES[p]["z2_eg1"] for p in PRECISIONS}
# The shipped program's files, as the README names them.
SHIPPED = {"double": "firmware", "float": "firmware_float", "int8": "firmware_int8"}


def built(entries):
    """The entries whose ELF the build has made."""
    return [e for e in entries if os.path.isfile(e.elf)]


def z2_type(path):
    """The type of z2_eg1 in an image's debug information, or None in an
    image without the program's network."""
    image = Image(path)
    if "z2_eg1" not in image.symbols:
        return None
    count, kind, size = image.variable("z2_eg1")
    layered = "syn2" in image.symbols or "out_eg1" in image.symbols
    return (kind, size) if count == 1 or layered else (count, kind, size)


class WhatTheBuildMade(unittest.TestCase):
    def test_every_default_and_test_image_exists_with_its_files(self):
        for entry in MANIFEST.entries:
            self.assertIn(entry.group, GROUPS, entry)
            if entry.group not in ("default", "test"):
                continue
            with self.subTest(image=entry.target):
                self.assertTrue(os.path.isfile(entry.elf), entry.elf)
                self.assertEqual(os.path.dirname(entry.elf), MANIFEST.build)
                for path in (entry.map, entry.bin, entry.source, entry.description):
                    if path is not None:
                        self.assertTrue(os.path.isfile(path), path)

    def test_each_image_computes_in_its_entrys_precision(self):
        checked = collections.Counter()
        entries = built(MANIFEST.entries)
        # Each image read in a process of its own: the debug information
        # of a few dozen takes a while.
        with concurrent.futures.ProcessPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
            types = list(pool.map(z2_type, [e.elf for e in entries]))
        for entry, z2 in zip(entries, types):
            if z2 is None:
                continue  # a probe without the program's network
            with self.subTest(image=entry.target):
                self.assertEqual(z2, Z2_TYPE[entry.precision])
                checked[entry.precision] += 1
        # The shipped program, the resized one and nine data sets at least,
        # in every precision.
        self.assertTrue(all(checked[p] >= 11 for p in Z2_TYPE), checked)

    def test_no_two_entries_share_an_image_or_a_target(self):
        keys = [(e.program, e.precision, e.c_library) for e in MANIFEST.entries]
        for name, values in (("image", keys), ("target", [e.target for e in MANIFEST.entries]),
                             ("ELF", [e.elf for e in MANIFEST.entries])):
            with self.subTest(name):
                repeated = [k for k, n in collections.Counter(values).items() if n > 1]
                self.assertEqual(repeated, [])

    def test_the_shipped_program_in_every_precision_by_its_one_name(self):
        shipped = MANIFEST.select(program="shipped", c_library="picolibc")
        self.assertEqual({e.precision: e.target for e in shipped}, SHIPPED)
        for entry in shipped:
            with self.subTest(precision=entry.precision):
                self.assertEqual(entry.group, "default")
                self.assertEqual(entry.elf, os.path.join(MANIFEST.build, entry.target + ".elf"))
                self.assertEqual(entry.bin, os.path.join(MANIFEST.build, entry.target + ".bin"))
        newlib = MANIFEST.image("shipped", "double", "newlib-nano")
        self.assertEqual(newlib.target, "firmware_newlib")

    def test_each_shipped_image_names_its_debug_twin(self):
        debug = Manifest.load(os.path.dirname(MANIFEST.image("shipped").debug))
        self.assertEqual(debug.build_type, "Debug")
        # Beside the models a user took into it with make debug MODEL=.
        self.assertEqual([(e.program, e.group) for e in debug.entries if e.group != "models"],
                         [("shipped", "default")] * len(SHIPPED))
        for precision in SHIPPED:
            with self.subTest(precision=precision):
                twin = MANIFEST.image("shipped", precision).debug
                self.assertEqual(twin, debug.elf("shipped", precision))
                image = Image(twin)
                self.assertEqual(image.variable("z2_eg1"), (1, *Z2_TYPE[precision]))
                # -g3 keeps the macros; the release build's -g does not.
                self.assertTrue(any(s.name == ".debug_macro" for s in image.sections))
                release = Image(MANIFEST.elf("shipped", precision))
                self.assertFalse(any(s.name == ".debug_macro" for s in release.sections))


class ImageOf(unittest.TestCase):
    """tools/image-of, which make asks for the target and the file of an image."""

    def image_of(self, *args):
        return subprocess.run([IMAGE_OF, "--build", MANIFEST.build, *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_each_field_of_each_shipped_image(self):
        for precision, name in SHIPPED.items():
            for field, expected in (("target", name), ("elf", f"{MANIFEST.build}/{name}.elf"),
                                    ("bin", f"{MANIFEST.build}/{name}.bin")):
                with self.subTest(precision=precision, field=field):
                    run = self.image_of("--field", field, "shipped", precision)
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (0, expected + "\n", ""))

    def test_a_group_one_image_a_line(self):
        run = self.image_of("--group", "default", "--field", "target")
        self.assertEqual((run.returncode, run.stdout), (0, "".join(
            e.target + "\n" for e in MANIFEST.entries_of("default"))))
        self.assertEqual(run.stdout, "firmware\nfirmware_float\nfirmware_int8\n")

    def test_what_the_build_does_not_make_is_one_line_and_exit_2(self):
        manifest = os.path.join(MANIFEST.build, "manifest.json")
        cases = [
            (["shipped", "int16"],
             f"image-of: {manifest}: shipped is built in double, float, int8, not 'int16'"),
            (["shiped", "float"], f"image-of: {manifest} lists no program 'shiped'"),
            (["--c-library", "newlib-nano", "shipped", "float"],
             f"image-of: {manifest}: no shipped in float on newlib-nano"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.image_of(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", message + "\n"))
        run = subprocess.run([IMAGE_OF, "--build", SOURCE_DIR, "shipped", "double"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr),
                         (2, f"image-of: no manifest at {SOURCE_DIR}/manifest.json\n"))


if __name__ == "__main__":
    unittest.main()
