"""The static stack bound: frames estimated from a disassembly, GCC's call
graph files, the walk to the deepest chain of frames over a tiny call graph
(with a call through a pointer, shared code and a cycle), and finding an
image's .ci files from its map. Expected depths are added up by hand."""

import os
import tempfile
import unittest

from firmware_tools.benchmark.tracing import stack_bound as sb
from firmware_tools.elf.disassembly import Instruction
from firmware_tools.elf.image import STT_FUNC, FunctionIndex, Symbol, functions_of


def body(*lines):
    """Instructions as the disassembly gives them: 'mnemonic operands'."""
    result = []
    for i, text in enumerate(lines):
        mnemonic, _, operands = text.partition(" ")
        result.append(Instruction(0x1000 + 2 * i, mnemonic, operands.strip()))
    return result


class FrameEstimate(unittest.TestCase):
    def test_every_decrement_of_sp_adds_up(self):
        cases = [
            (body("push {r4, r5, r6, lr}", "pop {r4, r5, r6, pc}"), 16),
            (body("stmdb sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}", "sub sp, #28"), 64),
            (body("push {r4-r7, lr}"), 20),
            (body("vpush {d8-d9}"), 16),
            (body("vpush {s16-s17}"), 8),
            (body("str.w lr, [sp, #-8]!"), 8),
            (body("strd r4, r5, [sp, #-16]!"), 16),
            # printf's varargs: the arguments, then the saved registers.
            (body("push {r0, r1, r2, r3}", "push {r0, r1, r2, lr}"), 32),
            (body("sub.w sp, sp, #1024", "subw sp, sp, #520"), 1544),
            (body("mov sp, r7", "add sp, #8", "sub r0, sp, #4", "str r3, [sp, #4]",
                  "ldr r0, [sp], #4"), 0),
        ]
        for instructions, expected in cases:
            with self.subTest(first=tuple(instructions[0])[1:]):
                self.assertEqual(sb.frame_estimate(instructions), (expected, False))

    def test_sp_lowered_by_a_register_is_dynamic(self):
        self.assertEqual(sb.frame_estimate(body("push {r7, lr}", "sub.w sp, sp, r0")),
                         (8, True))

    def test_calls_jumps_and_calls_through_a_register(self):
        start, end = 0x1000, 0x1020
        instructions = body("bl 2000 <other>", "bl 1010 <self+0x10>", "b.n 1008 <self+0x8>",
                            "b.w 3000 <tail>", "bne.n 3010 <tail+0x10>", "blx r3",
                            "cbz r0, 1004 <self+0x4>", "bx lr")
        self.assertEqual(sb.calls_of(instructions, start, end),
                         ([0x2000, 0x1010], [0x3000, 0x3010], True))
        # A compare-and-branch names its register first; out of the
        # function it is a jump like any other.
        self.assertEqual(sb.calls_of(body("cbnz r1, 3020 <tail+0x20>"), start, end),
                         ([], [0x3020], False))


CI = """\
graph: { title: "src/console/uart.cpp"
node: { title: "src/console/uart.cpp:_ZN4mmio8set_bitsEmm" label: "void mmio::set_bits(uint32_t, uint32_t)\\nsrc/chip/register_access.h:20:13\\n16 bytes (static)" }
node: { title: "_ZN4mmio4readEm" label: "uint32_t mmio::read(uint32_t)\\nsrc/chip/register_access.h:14:15" shape : ellipse }
edge: { sourcename: "src/console/uart.cpp:_ZN4mmio8set_bitsEmm" targetname: "_ZN4mmio4readEm" label: "src/chip/register_access.h:22:24" }
node: { title: "_Z4workv" label: "void work()\\nsrc/work.cpp:3:6\\n40 bytes (dynamic,bounded)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "_Z4workv" targetname: "__indirect_call" label: "src/work.cpp:4:5" }
edge: { sourcename: "_Z4workv" targetname: "__aeabi_dmul" }
}
"""


class CallGraphInfo(unittest.TestCase):
    def test_frames_of_defined_functions_and_every_edge(self):
        frames, edges = sb.parse_callgraph_info(CI)
        self.assertEqual(frames, {"_ZN4mmio8set_bitsEmm": (16, "static"),
                                  "_Z4workv": (40, "dynamic,bounded")})
        self.assertEqual(edges, [("_ZN4mmio8set_bitsEmm", "_ZN4mmio4readEm"),
                                 ("_Z4workv", sb.INDIRECT), ("_Z4workv", "__aeabi_dmul")])

    def test_files_of_the_objects_the_map_names(self):
        mapping = """\
Linker script and memory map

 .text.main     0x08000100       0x20 src/app/CMakeFiles/firmware.dir/main.cpp.obj
 .text.f        0x08000120       0x20 src/kernels/libkernels.a(simple_neural_networks.cpp.obj)
 .text.exp      0x08000140       0x20 /usr/lib/picolibc/libc.a(libm_math_s_exp.c.o)
"""
        with tempfile.TemporaryDirectory() as build:
            wanted = ["src/app/CMakeFiles/firmware.dir/main.cpp.ci",
                      "src/kernels/CMakeFiles/kernels.dir/simple_neural_networks.cpp.ci"]
            decoy = "test/CMakeFiles/other.dir/main.cpp.ci"  # another image's main
            for path in wanted + [decoy]:
                os.makedirs(os.path.join(build, os.path.dirname(path)), exist_ok=True)
                open(os.path.join(build, path), "w").close()
            self.assertEqual(sb.callgraph_files(mapping, build),
                             sorted(os.path.join(build, p) for p in wanted))


class WorstPath(unittest.TestCase):
    def graph(self):
        return {1: sb.Node("A", 8, sb.SU, calls=[2, 3]),
                2: sb.Node("B", 16, sb.SU, calls=[4]),
                3: sb.Node("C", 40, sb.ESTIMATED, indirect=True),
                4: sb.Node("D", 4, sb.ESTIMATED),
                5: sb.Node("E", 100, sb.SU),
                6: sb.Node("F", 1000, sb.SU)}  # never called

    def test_deepest_chain_through_a_pointer(self):
        # A -> C -> (through a pointer) E: 8 + 40 + 100; A -> B -> D is 28.
        self.assertEqual(sb.worst_path(self.graph(), 1, indirect_targets=[5]),
                         (148, [1, 3, 5], []))
        self.assertEqual(sb.worst_path(self.graph(), 1), (48, [1, 3], []))

    def test_a_cycle_is_reported_and_walked_once(self):
        nodes = self.graph()
        nodes[4].calls = [2]
        nodes[2].frame = 200
        self.assertEqual(sb.worst_path(nodes, 1, [5]), (212, [1, 2, 4], ["B", "D"]))

    def test_shared_code_runs_on_the_larger_frame(self):
        # X and Y jump into each other's code; Y calls Z.
        nodes = {1: sb.Node("X", 16, sb.ESTIMATED, shares=[2]),
                 2: sb.Node("Y", 24, sb.ESTIMATED, calls=[3], shares=[1]),
                 3: sb.Node("Z", 8, sb.ESTIMATED)}
        merged = sb.merge_shared_code(nodes)
        self.assertEqual((merged[1].frame, merged[1].calls), (24, [3]))
        self.assertEqual(sb.worst_path(merged, 1), (32, [1, 3], []))


class Graph(unittest.TestCase):
    def test_gcc_graph_for_ours_disassembly_for_the_library(self):
        symbols = [Symbol(n, a + 1, 0x10, STT_FUNC, 1) for n, a in
                   [("_Z4workv", 0x100), ("__aeabi_dmul", 0x200), ("__aeabi_ddiv", 0x210),
                    ("uart_putc", 0x300)]]
        index = FunctionIndex(functions_of(symbols))
        instructions = [Instruction(*i) for i in [
            (0x100, "push", "{r4, lr}"), (0x102, "bl", "200 <__aeabi_dmul>"),
            (0x200, "push", "{r4, r5, r6, lr}"), (0x202, "b.w", "218 <__aeabi_ddiv+0x8>"),
            (0x210, "push", "{r4, r5, r6, lr}"), (0x212, "blx", "r3"),
            (0x214, "b.n", "300 <uart_putc>"),
            (0x300, "bx", "lr")]]
        callgraph = ({"_Z4workv": (12, "static")},
                     [("_Z4workv", "__aeabi_dmul"), ("_Z4workv", "no_such_function")])
        nodes = sb.build_graph(index, instructions, callgraph)
        work, mul, div = nodes[0x100], nodes[0x200], nodes[0x210]
        # GCC's figure wins over the disassembly's for our own function.
        self.assertEqual((work.frame, work.source, work.calls), (12, sb.SU, [0x200]))
        self.assertEqual((mul.frame, mul.source, mul.calls, mul.shares),
                         (16, sb.ESTIMATED, [], [0x210]))
        self.assertEqual((div.calls, div.indirect), ([0x300], True))
        depth, path, _ = sb.worst_path(sb.merge_shared_code(nodes), 0x100, [0x300])
        self.assertEqual((depth, path), (12 + 16 + 0, [0x100, 0x200, 0x300]))


if __name__ == "__main__":
    unittest.main()
