"""The profile's attribution: executed addresses to functions (with
libgcc's nested entries and aliases), functions to the object files of the
linker's map and to groups, steps of a run, and the shadow call stack that
counts what each function calls. Small fixtures, worked by hand."""

import unittest

from firmware_tools.benchmark.tracing import profiling
from firmware_tools.elf import disassembly, map as linker_map
from firmware_tools.elf.disassembly import Instruction
from firmware_tools.elf.image import (STB_GLOBAL, STB_WEAK, STT_FUNC, FunctionIndex, Symbol,
                                      functions_of)


def function(name, value, size, binding=STB_GLOBAL):
    return Symbol(name, value, size, STT_FUNC, 1, binding)


# Thumb symbols: the value is the address plus one.
SYMBOLS = [
    function("main", 0x101, 0x20),
    function("__aeabi_dsub", 0x121, 0x40),  # falls into __adddf3, within its own size
    function("__adddf3", 0x125, 0x3c), function("__aeabi_dadd", 0x125, 0x3c),
    function("memcpy", 0x161, 0x10), function("__aeabi_memcpy", 0x161, 0x10),
    function("NMI_Handler", 0x171, 0x8, STB_WEAK), function("Default_Handler", 0x171, 0x8),
    function("__aeabi_read_tp", 0x181, 0),  # hand-written, no size
    function("later", 0x191, 0x10),
]
PLACED = [(".text.main", 0x100, 0x20, "src/app/CMakeFiles/firmware.dir/main.cpp.obj"),
          (".text", 0x120, 0x40, "/usr/lib/gcc/arm-none-eabi/12/libgcc.a(_arm_addsubdf3.o)"),
          (".text.memcpy", 0x160, 0x10, "/usr/lib/picolibc/lib/libc.a(memcpy.c.o)")]

MAP = """\
Archive member included to satisfy reference by file (symbol)

Discarded input sections

 .text          0x00000000        0x0 board/startup.cpp.obj

Linker script and memory map

.text           0x08000198     0x2f50
 *(.text.unlikely .text.unlikely.*)
 .text.startup.main
                0x080001a0       0xe4 src/app/CMakeFiles/firmware.dir/main.cpp.obj
                0x080001a0                main
 .text._start   0x08000284       0x60 /usr/lib/picolibc/lib/crt0.o
                0x08000284                _start
 *fill*         0x080002e4        0x2 
 .bss           0x20000000        0x0 src/app/CMakeFiles/firmware.dir/main.cpp.obj
"""


class Functions(unittest.TestCase):
    def setUp(self):
        self.index = FunctionIndex(functions_of(SYMBOLS))

    def test_one_function_per_entry_named_by_preference(self):
        shown = [(f.start, f.end, f.name) for f in self.index.functions]
        self.assertEqual(shown, [
            (0x100, 0x120, "main"), (0x120, 0x160, "__aeabi_dsub"),
            (0x124, 0x160, "__aeabi_dadd"), (0x160, 0x170, "memcpy"),
            (0x170, 0x178, "Default_Handler"), (0x180, 0x190, "__aeabi_read_tp"),
            (0x190, 0x1a0, "later")])
        self.assertEqual(self.index.named("__adddf3").start, 0x124)

    def test_an_address_belongs_to_the_entry_before_it(self):
        for address, expected in [(0x100, "main"), (0x11e, "main"), (0x122, "__aeabi_dsub"),
                                  (0x124, "__aeabi_dadd"), (0x15e, "__aeabi_dadd"),
                                  (0x188, "__aeabi_read_tp")]:
            with self.subTest(address=hex(address)):
                self.assertEqual(self.index.at(address).name, expected)
        self.assertIsNone(self.index.at(0x50))

    def test_input_sections_of_a_map(self):
        placed = linker_map.input_sections(MAP)
        self.assertEqual(placed, [
            (".text.startup.main", 0x080001a0, 0xe4,
             "src/app/CMakeFiles/firmware.dir/main.cpp.obj"),
            (".text._start", 0x08000284, 0x60, "/usr/lib/picolibc/lib/crt0.o")])
        objects = linker_map.ObjectIndex(placed)
        self.assertEqual(objects.at(0x080002e3), "/usr/lib/picolibc/lib/crt0.o")
        self.assertIsNone(objects.at(0x080002e4))
        self.assertEqual(linker_map.member_name("/x/libc.a(memcpy.c.o)"), "memcpy.c.o")
        self.assertEqual(linker_map.member_name("/x/crt0.o"), "crt0.o")
        self.assertEqual(linker_map.archive_member("/x/libc.a(memcpy.c.o)"),
                         ("/x/libc.a", "memcpy.c.o"))
        self.assertIsNone(linker_map.archive_member("src/app/main.cpp.obj"))

    def test_where_a_direct_branch_goes(self):
        cases = [("bl", "100 <main>", 0x100), ("b.w", "300 <g+0x4>", 0x300),
                 ("cbz", "r0, 20 <y>", 0x20), ("cbnz", "r3, 1a <y+0x2>", 0x1a),
                 ("blx", "r3", None), ("bx", "lr", None), ("ldr", "r0, [pc, #8]", None)]
        for mnemonic, operands, expected in cases:
            with self.subTest(mnemonic=mnemonic, operands=operands):
                self.assertEqual(disassembly.branch_target(Instruction(0, mnemonic, operands)),
                                 expected)


class Attribution(unittest.TestCase):
    def test_counts_to_functions_calls_and_shares(self):
        index = FunctionIndex(functions_of(SYMBOLS))
        counts = {0x100: 1, 0x104: 3, 0x120: 2, 0x124: 2, 0x128: 5, 0x160: 1, 0x50: 4}
        rows = profiling.attribute(counts, index, linker_map.ObjectIndex(PLACED),
                                   {"main": "main"})
        got = [(r.name, r.instructions, r.calls, r.group) for r in rows]
        self.assertEqual(got, [
            ("__aeabi_dadd", 7, 2, "software double (libgcc)"),
            ("(outside any function)", 4, 0, profiling.OTHER),
            ("main", 4, 1, profiling.OURS),
            ("__aeabi_dsub", 2, 2, "software double (libgcc)"),
            ("memcpy", 1, 1, "start-up and copying (C library)")])
        self.assertAlmostEqual(sum(r.share for r in rows), 1.0)
        self.assertAlmostEqual(rows[0].share, 7 / 18)
        groups = profiling.by_group(rows)
        self.assertEqual([(g.group, g.instructions, g.functions) for g in groups][0],
                         ("software double (libgcc)", 9, 2))

    def test_groups_by_object_and_name(self):
        cases = [
            ("src/console/libconsole.a(uart.cpp.obj)", "USART2_write(int)", profiling.OURS),
            ("src/chip/stm32f411/CMakeFiles/c.dir/register_access.cpp.obj", "mmio::read(unsigned long)",
             profiling.REGISTER_ACCESS),
            ("/usr/lib/gcc/libgcc.a(_arm_muldivdf3.o)", "__aeabi_ddiv",
             "software double (libgcc)"),
            ("/usr/lib/gcc/libgcc.a(_udivmoddi4.o)", "__udivmoddi4", "64-bit integer (libgcc)"),
            ("/usr/lib/picolibc/libc.a(libm_math_s_exp.c.o)", "exp", "exp (libm)"),
            ("/usr/lib/picolibc/libc.a(libc_tinystdio_vfprintf.c.o)", "vfprintf",
             "printf (stdio)"),
            ("/usr/lib/picolibc/libc.a(libc_stdlib_rand.c.o)", "rand", "rand"),
            ("/usr/lib/picolibc/lib/crt0.o", "_start", "start-up and copying (C library)"),
            ("/usr/lib/picolibc/libc.a(memset.c.o)", "memset",
             "start-up and copying (C library)"),
            ("/usr/lib/picolibc/libc.a(libc_string_strnlen.c.o)", "strnlen", "printf (stdio)"),
            ("/usr/lib/picolibc/libc.a(libc_misc_abort.c.o)", "abort", profiling.OTHER),
            (None, "somewhere", profiling.OTHER),
        ]
        for obj, name, expected in cases:
            with self.subTest(obj=obj):
                self.assertEqual(profiling.group_of(obj, name), expected)

    def test_steps_last_until_the_next_one_that_ran(self):
        first = {0x10: 10, 0x20: 30, 0x40: 100}
        order = [("a", 0x10), ("b", 0x20), ("never", 0x30), ("d", 0x40)]
        self.assertEqual(profiling.steps(first, order, 150), {"a": 20, "b": 70, "d": 50})


class WithCallees(unittest.TestCase):
    def test_branches_of_a_disassembly(self):
        listing = [Instruction(*i) for i in [
            (0x0, "bl", "100 <main>"), (0x4, "blx", "r3"), (0x6, "b.n", "10 <x+0x2>"),
            (0x8, "bx", "lr"), (0xa, "b.w", "300 <g>"), (0xe, "bne.n", "4 <x>"),
            (0x10, "cbz", "r0, 20 <y>"), (0x12, "push", "{r4, lr}")]]
        self.assertEqual(profiling.branches_of(listing), {
            0x0: ("call", 4), 0x4: ("call", 2), 0x6: ("jump", 2), 0xa: ("jump", 4),
            0xe: ("jump", 2), 0x10: ("jump", 2)})

    def test_calls_nest_and_a_tail_call_counts_for_its_caller(self):
        # reset calls main; main calls f, and skips a call it does not take;
        # f calls g; g tail-calls h, which returns to f.
        symbols = [function(n, a + 1, 0x20) for n, a in
                   [("reset", 0x0), ("main", 0x100), ("f", 0x200), ("g", 0x300), ("h", 0x400)]]
        index = FunctionIndex(functions_of(symbols))
        branches = {0x000: ("call", 4), 0x104: ("call", 4), 0x108: ("call", 4),
                    0x204: ("call", 4), 0x30a: ("jump", 2)}
        run = [0x000, 0x100, 0x104, 0x200, 0x202, 0x204, 0x300, 0x302, 0x30a, 0x400, 0x402,
               0x208, 0x20a, 0x108, 0x10c]
        totals = profiling.inclusive(run, index, branches)
        by_name = {index.at(a).name: n for a, n in totals.items()}
        self.assertEqual(by_name, {"reset": 1, "main": 14, "f": 10, "g": 5, "h": 2})


if __name__ == "__main__":
    unittest.main()
