"""firmware_image() (cmake/firmware.cmake) takes the precisions, C libraries
and groups it builds and stops configure at anything else, so that a typo
never builds a double image under another name; network_program() stops it
when two descriptions that differ claim one name. A scratch project with
the cross toolchain calls them; the compilers are found once, and each case
configures that folder again."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]

# The chip's target stands in for src/chip's: firmware_image() reads its
# linker script. IMAGES: the firmware_image() calls, with PRECISION and its
# value as a user writes them; NETWORKS the network_program() calls.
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
foreach(call IN LISTS NETWORKS)
    string(REPLACE " " ";" call "${{call}}")
    cmake_language(CALL network_program ${{call}})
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
        for name, seed in (("one", 1), ("other", 2)):
            with open(os.path.join(cls.source, f"{name}.json"), "w") as f:
                f.write(f'{{"features": 2, "hidden": 3, "examples": 3, "seed": {seed}}}\n')
        cls.build = os.path.join(cls.tmp.name, "build")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def configure(self, *images, networks=()):
        return subprocess.run(
            ["cmake", "-S", self.source, "-B", self.build,
             f"-DCMAKE_TOOLCHAIN_FILE={SOURCE_DIR}/cmake/arm-none-eabi.cmake",
             "-DIMAGES=" + ";".join(images), "-DNETWORKS=" + ";".join(networks)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def assert_stops(self, run, message):
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertIn(message, " ".join(run.stderr.split()))

    def test_each_precision_configures_and_anything_else_stops_it(self):
        good = self.configure("plain probe.cpp", "in_double probe.cpp PRECISION double",
                              "in_float probe.cpp GROUP test PRECISION float",
                              "in_int8 probe.cpp PRECISION int8 GROUP bench",
                              "on_newlib probe.cpp C_LIBRARY newlib-nano GROUP fit")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        cases = [
            ("PRECISION floot", "PRECISION is one of double, float, int8, not floot"),
            ("PRECISION Float", "PRECISION is one of double, float, int8, not Float"),
            ("PRECISION Double", "PRECISION is one of double, float, int8, not Double"),
            ("PRECISION int16", "PRECISION is one of double, float, int8, not int16"),
            # A misspelt variable in PRECISION ${...} leaves the keyword empty.
            ("PRECISION", "PRECISION without a value"),
            ("GROUP tests", "GROUP is one of default, test, bench, fit, models, not tests"),
            ("GROUP", "GROUP without a value"),
            ("C_LIBRARY newlib", "C_LIBRARY is one of picolibc, newlib-nano, not newlib"),
        ]
        for setting, message in cases:
            with self.subTest(setting=setting):
                self.assert_stops(self.configure(f"typo probe.cpp {setting}"),
                                  f"firmware_image(typo): {message}")

    def test_two_descriptions_that_differ_never_share_a_name(self):
        one, other = (os.path.join(self.source, f"{n}.json") for n in ("one", "other"))
        # The same description twice, in other precisions: one program.
        good = self.configure(networks=[f"net {one} PRECISIONS float GROUP test",
                                        f"net {one} PRECISIONS int8 double GROUP test"])
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assert_stops(self.configure(networks=[f"net {one} GROUP test",
                                                   f"net {other} PRECISIONS int8 GROUP test"]),
                          f"network_program(net): {other} and {one} differ, and both claim "
                          "the name net")
        self.assert_stops(self.configure(networks=[f"Net {one} GROUP test"]),
                          "network_program(Net): a name is lower-case letters")


if __name__ == "__main__":
    unittest.main()
