"""make run's command, as make calls it: tools/run-emulator IMAGE. It ends
when the core reaches the idle loop, whatever the program printed; on a fault,
a time limit passed or a wrong file, it says why in one line."""

import os
import struct
import subprocess
import tempfile
import unittest

from firmware_tools.network import NetworkImage
from firmware_tools.model import pass_of, report
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
SOURCE_DIR = os.environ["SOURCE_DIR"]
RUN = os.path.join(SOURCE_DIR, "tools", "run-emulator")
FIRMWARE = MANIFEST.elf("shipped")


def run(*args, timeout=60):
    return subprocess.run([RUN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def big_endian_header(path):
    """The ELF header of a 32-bit little-endian image, rewritten big-endian:
    EI_DATA set to ELFDATA2MSB and every field after e_ident byte-swapped."""
    with open(path, "rb") as f:
        header = bytearray(f.read(52))
    fields = "HHIIIIIHHHHHH"
    values = struct.unpack("<" + fields, header[16:52])
    header[5] = 2
    header[16:52] = struct.pack(">" + fields, *values)
    return bytes(header)


class RunEmulator(unittest.TestCase):
    def test_firmware_prints_exactly_the_report_and_exits_0(self):
        image = NetworkImage(FIRMWARE)
        values = pass_of(image)
        result = run(FIRMWARE)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, report(values), b""))

    def test_ends_on_the_idle_loop_whatever_the_text(self):
        # Other lines, other line ends: the probe prints no report at all.
        result = run(MANIFEST.elf("console_probe"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"out\n\rerr 2\n\r"), result.stdout)
        self.assertTrue(result.stdout.endswith(b"|\n\r"), result.stdout)

    def test_a_fault_before_the_report_exits_1_with_the_faulting_instruction(self):
        # Where: the undefined instruction in main, found in the image's own
        # code, not the return address of the last call before it. A looping
        # HardFault handler of the program's own is a fault all the same, and
        # so is a looping UsageFault handler where the program enabled
        # UsageFault (else the undefined instruction escalates to HardFault).
        for program, fault in (("fault_before_report", "HardFault"),
                               ("own_fault_handler", "HardFault"),
                               ("own_usage_fault_handler", "UsageFault")):
            with self.subTest(image=program):
                path = MANIFEST.elf(program)
                trap = [i.address for i in NetworkImage(path).instructions_of("main")
                        if i.mnemonic == "udf"]
                self.assertEqual(len(trap), 1, "the test image has one udf in main")
                result = run(path)
                self.assertEqual((result.returncode, result.stdout), (1, b"z2_eg1 :  "))
                self.assertEqual(result.stderr.decode(),
                                 f"\nrun-emulator: the core took a {fault} at {trap[0]:#010x} "
                                 "in main before reaching main's idle loop\n")

    def test_an_interrupt_without_a_handler_is_named_by_its_number(self):
        # USART2's interrupt is IRQ 38 in the reference manual's table; the
        # window watchdog's, the first after the core's own exceptions, IRQ 0.
        for program, irq in (("irq_before_report", 38), ("irq0_before_report", 0)):
            with self.subTest(irq=irq):
                result = run(MANIFEST.elf(program))
                self.assertEqual((result.returncode, result.stdout), (1, b"z2_eg1 :  "))
                self.assertRegex(result.stderr.decode(),
                                 rf"^\nrun-emulator: the core took an IRQ {irq} at "
                                 r"0x[0-9a-f]{8} in mmio::write\(unsigned long, unsigned long\) "
                                 r"before reaching main's idle loop\n$")

    def test_a_negative_or_zero_time_limit_is_refused(self):
        # 0 is no "no limit": every run has one.
        for text in ("-1", "0"):
            with self.subTest(timeout=text):
                result = run(f"--timeout={text}", FIRMWARE)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr.decode(),
                                 "run-emulator: argument --timeout: takes seconds above 0 and "
                                 f"at most 86,400, not '{text}'\n")

    def test_a_time_limit_passed_exits_1(self):
        # The printer never reaches its idle loop.
        result = run("--timeout", "1.5", MANIFEST.elf("runaway_printer"))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(),
                         r"run-emulator: the core did not reach main's idle loop within 1.5 s "
                         r"\([\d,]+ bytes came\)\n$")

    def test_a_wrong_file_is_one_line_and_exit_2(self):
        with tempfile.NamedTemporaryFile(suffix=".elf") as text, \
                tempfile.NamedTemporaryFile(suffix=".elf") as arm64, \
                tempfile.NamedTemporaryFile(suffix=".elf") as i386, \
                tempfile.NamedTemporaryFile(suffix=".elf") as big_endian:
            text.write(b"not an image\n")
            text.flush()
            # An ELF header, but a 64-bit one.
            arm64.write(b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x02\x00\xb7\x00" + bytes(44))
            arm64.flush()
            # A 32-bit little-endian ELF header for another machine (EM_386).
            i386.write(b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x03\x00\x01\x00\x00\x00"
                       + bytes(24) + b"\x34\x00" + bytes(10))
            i386.flush()
            # The firmware as a big-endian ARM image would start: EI_DATA 2
            # and the header's fields in that byte order.
            big_endian.write(big_endian_header(FIRMWARE))
            big_endian.flush()
            cases = [
                ("/nonexistent/firmware.elf", "no image at /nonexistent/firmware.elf"),
                (text.name, f"{text.name} is not a 32-bit ARM ELF image"),
                (arm64.name, f"{arm64.name} is not a 32-bit ARM ELF image"),
                (i386.name, f"{i386.name} is not a 32-bit ARM ELF image"),
                (big_endian.name, f"{big_endian.name} is not a 32-bit ARM ELF image"),
                (os.path.join(SOURCE_DIR, "tools"), f"no image at {SOURCE_DIR}/tools"),
            ]
            for path, message in cases:
                with self.subTest(path=path):
                    result = run(path)
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertEqual(result.stderr.decode(), f"run-emulator: {message}\n")


if __name__ == "__main__":
    unittest.main()
