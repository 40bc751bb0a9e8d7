"""firmware_image() (cmake/firmware.cmake) takes the precisions it builds and
stops configure at anything else, so that a typo never builds a double
image under another name. A scratch project with the cross toolchain calls
it; the compilers are found once, and each case configures that folder
again."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]

# The chip's target stands in for src/chip's: firmware_image() reads its
# linker script. IMAGES: the firmware_image() calls, with PRECISION and its
# value as a user writes them.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES CXX)
add_library(project_flags INTERFACE)
include({top}/cmake/firmware.cmake)
add_library(stm32f411_chip INTERFACE)
set_target_properties(stm32f411_chip PROPERTIES LINKER_SCRIPT ${{CMAKE_SOURCE_DIR}}/none.ld)
foreach(call IN LISTS IMAGES)
    string(REPLACE " " ";" call "${{call}}")
    cmake_language(CALL firmware_image ${{call}})
endforeach()
"""


class PrecisionOfAnImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="firmware-image-")
        cls.source = os.path.join(cls.tmp.name, "scratch")
        os.mkdir(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(top=SOURCE_DIR))
        open(os.path.join(cls.source, "probe.cpp"), "w").close()
        cls.build = os.path.join(cls.tmp.name, "build")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def configure(self, *images):
        return subprocess.run(
            ["cmake", "-S", self.source, "-B", self.build,
             f"-DCMAKE_TOOLCHAIN_FILE={SOURCE_DIR}/cmake/arm-none-eabi.cmake",
             "-DIMAGES=" + ";".join(images)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def test_each_precision_configures_and_anything_else_stops_it(self):
        good = self.configure("plain probe.cpp", "in_double probe.cpp PRECISION double",
                              "in_float probe.cpp TEST PRECISION float",
                              "in_int8 probe.cpp PRECISION int8")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        cases = [
            ("floot", "PRECISION is double, float or int8, not floot"),
            ("Float", "PRECISION is double, float or int8, not Float"),
            ("Double", "PRECISION is double, float or int8, not Double"),
            ("int16", "PRECISION is double, float or int8, not int16"),
            # A misspelt variable in PRECISION ${...} leaves the keyword empty.
            ("", "PRECISION without a value"),
        ]
        for precision, message in cases:
            with self.subTest(precision=precision):
                bad = self.configure(f"typo probe.cpp TEST PRECISION {precision}".strip())
                self.assertNotEqual(bad.returncode, 0, bad.stdout)
                self.assertIn(f"firmware_image(typo): {message}", " ".join(bad.stderr.split()))


if __name__ == "__main__":
    unittest.main()
