"""The cycle estimate: small programs priced by hand from the Cortex-M4's
timing tables (each case's comment works its sums), how objdump's
mnemonics are read, windows of a trace, the flash's wait states and the
clock; and every instruction of the built images' functions priced."""

import os
import unittest

from firmware_tools.benchmark.pricing import cycles
from firmware_tools.elf.disassembly import Instruction
from firmware_tools.elf.image import STT_FUNC, FunctionIndex, Image, Symbol, functions_of

SOURCE_DIR = os.environ["SOURCE_DIR"]


def listing(*rows):
    """{address: Instruction} from (address, mnemonic, operands) rows."""
    return cycles.by_address(Instruction(*row) for row in rows)


# (what, listing, executed pcs, low, high). A run's last pc has no
# successor and so counts as falling through.
PROGRAMS = [
    ("straight ALU code",
     listing((0x100, "movs", "r0, #1"), (0x102, "adds", "r0, r0, r1"),
             (0x104, "lsl.w", "r2, r0, #3"), (0x108, "cmp", "r2, #0"),
             (0x10a, "uxtb", "r3, r2"), (0x10c, "nop", "")),
     # 1 each, in either estimate.
     [0x100, 0x102, 0x104, 0x108, 0x10a], 5, 5),
    ("LDR after LDR",
     listing((0x100, "ldr", "r0, [r1]"), (0x102, "ldr", "r2, [r1, #4]"),
             (0x104, "ldrb.w", "r3, [r1, r2]"), (0x108, "adds", "r0, r0, r2"),
             (0x10a, "nop", "")),
     # ldr 2 (nothing before it), ldr 1 and ldrb 1 in the low, pipelined
     # after a load, 2 each in the high; adds 1. Low 2+1+1+1, high 2+2+2+1.
     [0x100, 0x102, 0x104, 0x108], 5, 7),
    ("LDR after an ALU op, and a literal load after it",
     listing((0x100, "adds", "r1, #4"), (0x102, "ldr", "r0, [r1]"),
             (0x104, "ldr", "r2, [pc, #8]"), (0x106, "nop", "")),
     # adds 1; ldr 2 in both, an ALU op does not pipeline it; the literal
     # load 1 low after a load, 2 high. Low 1+2+1, high 1+2+2.
     [0x100, 0x102, 0x104], 4, 5),
    ("stores, and what pipelines after them",
     listing((0x100, "str", "r0, [r1, #4]"), (0x102, "str", "r0, [r1, r2]"),
             (0x104, "ldr", "r3, [r1]"), (0x106, "strd", "r0, r1, [r2]"),
             (0x10a, "ldr", "r3, [r2]"), (0x10c, "adds", "r3, #1"),
             (0x10e, "str", "r3, [r2, r1]"), (0x110, "strb.w", "r3, [r2], #1"),
             (0x114, "nop", "")),
     # str #imm: low 1 (always one cycle), high 2. str with a register
     # offset after a store: low 1, high 2. ldr after a register-offset
     # store: 2, nothing pipelines after one. strd 3. ldr after strd: 2.
     # adds 1. A register-offset str after an ALU op: 2. A post-indexed
     # strb (an immediate offset) pipelined after a store: low 1, high 2.
     # Low 1+1+2+3+2+1+2+1 = 13, high 2+2+2+3+2+1+2+2 = 16.
     [0x100, 0x102, 0x104, 0x106, 0x10a, 0x10c, 0x10e, 0x110], 13, 16),
    ("VLDMIA of 8 registers and the FPU's other multiple transfers",
     listing((0x100, "vldmia", "r5!, {s0-s7}"), (0x104, "vldmia", "r4!, {s8-s15}"),
             (0x108, "vpush", "{d8}"), (0x10c, "vpop", "{d8-d9}"),
             (0x110, "ldmia.w", "r0!, {r1, r2, r3}"), (0x114, "ldr", "r1, [r0]"),
             (0x116, "nop", "")),
     # vldmia 1+8 twice; vpush of one d register 1+2; vpop of two 1+4;
     # ldmia of three 1+3; ldr after an LDM 2, no pipelining.
     # 9+9+3+5+4+2 = 32 in both.
     [0x100, 0x104, 0x108, 0x10c, 0x110, 0x114], 32, 32),
    ("VLDR and VSTR of s and d registers",
     listing((0x100, "vldr", "d7, [r3]"), (0x104, "vldr", "s0, [r3, #8]"),
             (0x108, "vldr", "s1, [r3, #12]"), (0x10c, "vstr", "s1, [r3, #16]"),
             (0x110, "vstr", "d7, [r3, #24]"), (0x114, "nop", "")),
     # vldr d 3; vldr s after it 2 (a d transfer lets nothing pipeline);
     # vldr s pipelined: low 1, high 2; vstr s: low 1, high 2, and a cycle
     # more in both, as it stores the register loaded just before; vstr d 3.
     # Low 3+2+1+2+3 = 11, high 3+2+2+3+3 = 13.
     [0x100, 0x104, 0x108, 0x10c, 0x110], 11, 13),
    ("a VMLA chain round its loop twice",
     listing((0x454, "vldmia", "r5!, {s0-s7}"), (0x458, "vldmia", "r4!, {s8-s15}"),
             *[(0x45c + 4 * k, "vmla.f32", f"s16, s{k}, s{k + 8}") for k in range(8)],
             (0x47c, "subs", "r6, #1"), (0x47e, "bne.n", "454 <f+0x2c>"),
             (0x480, "add.w", "lr, r5, r7"), (0x484, "mov", "r6, r4")),
     # Each time round: vldmia 9, vldmia 9, eight vmla 3 each, subs 1: 43.
     # bne taken the first time (1 plus a refill of 1 low, 3 high), not the
     # second (1); add.w 1. Low 43+2+43+1+1 = 90, high 43+4+43+1+1 = 92.
     [0x454, 0x458, *range(0x45c, 0x47c, 4), 0x47c, 0x47e] * 2 + [0x480], 90, 92),
    ("the FPU's arithmetic, conversions and moves",
     listing((0x100, "vmul.f32", "s0, s1, s2"), (0x104, "vadd.f32", "s0, s0, s3"),
             (0x108, "vsub.f32", "s0, s0, s4"), (0x10c, "vdiv.f32", "s5, s0, s1"),
             (0x110, "vsqrt.f32", "s6, s5"), (0x114, "vmov", "s15, r0"),
             (0x118, "vmov", "r0, r1, d0"), (0x11c, "vcvt.f32.s32", "s15, s15"),
             (0x120, "vcmpe.f32", "s15, #0.0"), (0x124, "vmrs", "APSR_nzcv, fpscr"),
             (0x128, "vneg.f32", "s1, s1"), (0x12c, "vabs.f32", "s2, s2"),
             (0x130, "vmls.f32", "s3, s4, s5"), (0x134, "vmov.f32", "s7, #112"),
             (0x138, "nop", "")),
     # vmul, vadd, vsub 1 each; vdiv 14, vsqrt 14; vmov of one core
     # register 1, of two 2; vcvt, vcmpe, vmrs, vneg, vabs 1 each; vmls 3;
     # vmov of an immediate 1: 3+28+1+2+5+3+1 = 43. A cycle more each where
     # the next reads a result of latency 2: vadd and vsub read s0 from the
     # one before, vdiv reads vsub's s0, vcmpe reads vcvt's s15 (vsqrt
     # waits on no such result: vdiv's is not priced late). 47 in both.
     list(range(0x100, 0x138, 4)), 47, 47),
    ("multiplies, divides and the system's instructions",
     listing((0x100, "mul.w", "r0, r1, r2"), (0x104, "mla", "r0, r1, r2, r0"),
             (0x108, "umull", "r0, r1, r2, r3"), (0x10c, "smlal", "r0, r1, r2, r3"),
             (0x110, "udiv", "r0, r0, r1"), (0x114, "sdiv", "r0, r0, r1"),
             (0x118, "mrs", "r0, PRIMASK"), (0x11c, "cpsid", "i"),
             (0x11e, "dmb", "sy"), (0x122, "isb", "sy"), (0x126, "nop", "")),
     # mul 1; mla 1 low, 2 high; umull, smlal 1; udiv and sdiv 2 low, 12
     # high; mrs and cpsid 1 low, 2 high; dmb 1; isb 1 plus a refill (2
     # low, 4 high). Low 1+1+1+1+2+2+1+1+1+2 = 13, high 1+2+1+1+12+12+2+2+1+4 = 38.
     list(range(0x100, 0x11c, 4)) + [0x11c, 0x11e, 0x122], 13, 38),
    ("a taken and a not-taken conditional branch",
     listing((0x100, "cmp", "r0, #0"), (0x102, "beq.n", "108 <f+0x8>"),
             (0x104, "cmp", "r1, #0"), (0x106, "bne.n", "10c <f+0xc>"),
             (0x108, "nop", ""), (0x10a, "nop", ""),
             (0x10c, "cbz", "r2, 112 <f+0x12>"), (0x10e, "nop", ""), (0x110, "nop", ""),
             (0x112, "tbb", "[pc, r3]"), (0x116, "nop", ""), (0x118, "movs", "r0, #0"),
             (0x11a, "nop", "")),
     # cmp 1; beq falls through 1; cmp 1; bne taken 1+P; cbz taken 1+P;
     # tbb 2+P to 0x118; movs 1. Low 1+1+1+2+2+3+1 = 11, high 1+1+1+4+4+5+1 = 17.
     [0x100, 0x102, 0x104, 0x106, 0x10c, 0x112, 0x118], 11, 17),
    ("BL and BX lr",
     listing((0x100, "bl", "200 <g>"), (0x104, "movs", "r0, #1"), (0x106, "nop", ""),
             (0x200, "adds", "r0, #1"), (0x202, "bx", "lr"), (0x204, "nop", "")),
     # bl 1+P; adds 1; bx lr 1+P back to 0x104; movs 1.
     # Low 2+1+2+1 = 6, high 4+1+4+1 = 10.
     [0x100, 0x200, 0x202, 0x104], 6, 10),
    ("POP {..., pc}",
     listing((0x100, "push", "{r4, r5, lr}"), (0x102, "bl", "200 <g>"),
             (0x106, "movs", "r0, #0"), (0x108, "pop", "{r4, r5, pc}"),
             (0x200, "push", "{r4, lr}"), (0x202, "pop", "{r4, pc}"), (0x204, "nop", ""),
             (0x300, "movs", "r1, #0"), (0x302, "nop", "")),
     # push of three 1+3; bl 1+P; push of two 1+2; pop of two with pc 1+2+P;
     # movs 1; pop of three with pc 1+3+P; movs 1.
     # Low 4+2+3+4+1+5+1 = 20, high 4+4+3+6+1+7+1 = 26.
     [0x100, 0x102, 0x200, 0x202, 0x106, 0x108, 0x300], 20, 26),
    ("a load of pc",
     listing((0x100, "ldr", "r0, [r1]"), (0x102, "ldr.w", "pc, [sp], #4"),
             (0x106, "nop", ""), (0x400, "ldr", "r2, [r1]"), (0x402, "nop", "")),
     # ldr 2; a load of pc never pipelines, 2+P; the ldr after it 2, a load
     # of pc lets nothing pipeline. Low 2+3+2 = 7, high 2+5+2 = 9.
     [0x100, 0x102, 0x400], 7, 9),
    ("SMLAD and SXTB16 round their loop twice",
     listing((0x100, "ldr.w", "r4, [r0], #4"), (0x104, "ldr.w", "r5, [r1], #4"),
             (0x108, "sxtb16", "r6, r4"), (0x10c, "sxtb16", "r4, r4, ror #8"),
             (0x110, "sxtb16", "r7, r5"), (0x114, "sxtb16", "r5, r5, ror #8"),
             (0x118, "smlad", "r3, r6, r7, r3"), (0x11c, "smlad", "r3, r4, r5, r3"),
             (0x120, "subs", "r2, #1"), (0x122, "bne.n", "100 <f>"),
             (0x124, "mov", "r0, r3"), (0x126, "nop", "")),
     # Each time round: ldr 2 (after a branch or nothing), ldr pipelined
     # (low 1, high 2), four sxtb16, two smlad and subs 1 each: low 10,
     # high 11. bne taken once (low 2, high 4), then not (1); mov 1.
     # Low 10+2+10+1+1 = 24, high 11+4+11+1+1 = 28.
     [*range(0x100, 0x120, 4), 0x120, 0x122] * 2 + [0x124], 24, 28),
    ("an FPU result read by the next instruction waits a cycle",
     listing((0x100, "vadd.f32", "s16, s16, s8"), (0x104, "vadd.f32", "s16, s16, s9"),
             (0x108, "vadd.f32", "s17, s17, s24"), (0x10c, "vadd.f32", "s16, s16, s10"),
             (0x110, "vmul.f32", "s8, s0, s8"), (0x114, "vcvt.s32.f32", "s15, s15"),
             (0x118, "vmov", "r0, s15"), (0x11c, "vmla.f32", "s15, s1, s2"),
             (0x120, "vadd.f32", "s3, s15, s4"), (0x124, "vmov", "d2, r0, r1"),
             (0x128, "vadd.f32", "s5, s5, s5"), (0x12c, "vstr", "s5, [r2]"),
             (0x130, "nop", "")),
     # vadd 1; the next vadd reads s16, written just before: 1+1; the vadd
     # of s17 reads neither s16 nor s9's chain: 1; the next vadd of s16 had
     # one between: 1; vmul 1; vcvt 1; vmov r0, s15 reads the conversion:
     # 1+1; vmla 3, its result is not priced late; vadd 1; vmov to d2 (two
     # core registers) 2; vadd 1; vstr of the s5 just written: an
     # immediate-offset store, low 1, high 2, and 1 more in both.
     # Low 1+2+1+1+1+1+2+3+1+2+1+2 = 18, high 19.
     list(range(0x100, 0x130, 4)), 18, 19),
    ("a VLDM's last register read next waits a cycle",
     listing((0x100, "vldmia", "r0!, {s8-s15}"), (0x104, "vmul.f32", "s8, s0, s8"),
             (0x108, "vldmia", "r1!, {s24-s31}"), (0x10c, "vmul.f32", "s31, s7, s31"),
             (0x110, "vldr", "s2, [r2, #4]"), (0x114, "vadd.f32", "s3, s2, s1"),
             (0x118, "vldr", "d1, [r2]"), (0x11c, "vadd.f32", "s6, s2, s1"),
             (0x120, "vldr", "d1, [r2]"), (0x124, "vadd.f32", "s4, s3, s3"),
             (0x128, "vadd.f32", "s0, s3, s3"), (0x12c, "nop", "")),
     # vldmia of 8 1+8; vmul reads s8, not the last: 1; vldmia 9; vmul of
     # s31, its last: 1+1; vldr of s2 2 (after no single load or store);
     # vadd reads it: 1+1; vldr of d1 3; vadd reads s2, not d1's last (s3):
     # 1; vldr of d1 3; vadd writes s4 from s3, d1's last: 1+1; vadd reads
     # s3, whose vadd wrote s4: 1. 9+1+9+2+2+2+3+1+3+2+1 = 35 in both.
     list(range(0x100, 0x12c, 4)), 35, 35),
    ("an IT block with a skipped instruction",
     listing((0x100, "cmp", "r0, #0"), (0x102, "ite", "eq"), (0x104, "moveq", "r0, #1"),
             (0x106, "movne", "r0, #2"), (0x108, "cmp", "r1, #0"), (0x10a, "it", "ne"),
             (0x10c, "popne", "{r4, pc}"), (0x10e, "cmp.w", "r2, #0"), (0x112, "it", "eq"),
             (0x114, "bxeq", "lr"), (0x116, "nop", ""), (0x200, "cmp", "r3, #0"),
             (0x202, "it", "eq"), (0x204, "ldreq", "r0, [r1]"), (0x206, "nop", "")),
     # cmp 1; ite folded onto the 16-bit cmp: low 0, high 1; moveq and
     # movne 1 each, one of them skipped and still issued; cmp 1; it folded
     # (0 low, 1 high); popne falls through, so it failed: 1; cmp.w 1; it
     # after a 32-bit instruction 1 in both; bxeq taken 1+P; cmp 1; it
     # folded (0, 1); ldreq priced as if it ran, 2.
     # Low 1+0+1+1+1+0+1+1+1+2+1+0+2 = 12, high 1+1+1+1+1+1+1+1+1+4+1+1+2 = 17.
     [0x100, 0x102, 0x104, 0x106, 0x108, 0x10a, 0x10c, 0x10e, 0x112, 0x114, 0x200, 0x202,
      0x204], 12, 17),
]


class HandPricedPrograms(unittest.TestCase):
    def test_each_program_costs_what_the_tables_give(self):
        for what, instructions, pcs, low, high in PROGRAMS:
            with self.subTest(what):
                estimate = cycles.price(pcs, instructions)
                self.assertEqual((estimate.low, estimate.high), (low, high))
                self.assertEqual(estimate.instructions, len(pcs))

    def test_tallies_by_mnemonic_and_by_function(self):
        _, instructions, pcs, _, _ = next(p for p in PROGRAMS if p[0] == "BL and BX lr")
        index = FunctionIndex(functions_of([Symbol("f", 0x101, 0x8, STT_FUNC, 1),
                                            Symbol("g", 0x201, 0x6, STT_FUNC, 1)]))
        estimate = cycles.price(pcs, instructions, index)
        T = cycles.Tally
        self.assertEqual(estimate.by_mnemonic, {"bl": T(1, 2, 4), "add": T(1, 1, 1),
                                                "bx": T(1, 2, 4), "mov": T(1, 1, 1)})
        self.assertEqual(estimate.by_function, {"f": T(2, 3, 5), "g": T(2, 3, 5)})


class Refusals(unittest.TestCase):
    def test_an_unpriced_instruction_stops_the_pricing_naming_it(self):
        for mnemonic, operands, words in [
                ("svc", "0", ["svc", "0x00000104"]),
                ("vadd.f64", "d0, d0, d1", ["vadd.f64", "0x00000104", "double precision"]),
                ("cmps", "r0, #1", ["cmps", "0x00000104"]),  # cmp has no s form
                ("ldrs", "r0, [r1]", ["ldrs", "0x00000104"])]:
            with self.subTest(mnemonic):
                instructions = listing((0x100, "movs", "r0, #1"), (0x102, "nop", ""),
                                       (0x104, mnemonic, operands), (0x108, "nop", ""))
                with self.assertRaises(cycles.UnpricedInstruction) as caught:
                    cycles.price([0x100, 0x102, 0x104, 0x108], instructions)
                for word in words:
                    self.assertIn(word, str(caught.exception))
                self.assertEqual(cycles.unpriced(instructions.values()),
                                 [instructions[0x104]])

    def test_a_pc_outside_the_disassembly(self):
        with self.assertRaisesRegex(cycles.UnpricedInstruction, "no instruction at 0x00000106"):
            cycles.price([0x100, 0x106], listing((0x100, "nop", ""), (0x102, "nop", "")))


class Mnemonics(unittest.TestCase):
    def test_widths_conditions_flags_and_data_types_fold_onto_the_base(self):
        for mnemonic, base in [
                ("addseq.w", "add"), ("mls", "mls"), ("teq", "teq"), ("teqeq", "teq"),
                ("bls.n", "b"), ("bleq", "bl"), ("bcs.w", "b"), ("ldrhs", "ldr"),
                ("ldrsh", "ldrsh"), ("ldrheq", "ldrh"), ("umlal", "umlal"),
                ("smlal", "smlal"), ("smmls", "smmls"), ("vmullt.f32", "vmul"),
                ("vcmpe.f32", "vcmpe"), ("vldrlt", "vldr"), ("itete", "it"), ("it", "it"),
                ("mvnsne.w", "mvn"), ("negs", "neg"), ("movt", "movt"), ("movweq", "movw"),
                ("lsls", "lsl"), ("asrcs", "asr"), ("popne", "pop"), ("vcvt.f32.s32", "vcvt")]:
            with self.subTest(mnemonic):
                self.assertEqual(cycles.split_mnemonic(mnemonic)[0], base)

    def test_register_lists(self):
        for operands, registers in [
                ("{r4, r5, r6, r7, lr}", ["r4", "r5", "r6", "r7", "lr"]),
                ("sp!, {r4, r5, r6, r7, r8, r9, sl, fp, pc}",
                 ["r4", "r5", "r6", "r7", "r8", "r9", "sl", "fp", "pc"]),
                ("r5!, {s0-s7}", [f"s{n}" for n in range(8)]),
                ("{d8-d9}", ["d8", "d9"]), ("r0, [r1]", [])]:
            with self.subTest(operands):
                self.assertEqual(cycles.register_list(operands), registers)


class Windows(unittest.TestCase):
    # Two calls of g from f; each is priced from g's entry to f's return point.
    INSTRUCTIONS = listing((0x100, "ldr", "r0, [r1]"), (0x102, "bl", "200 <g>"),
                           (0x106, "ldr", "r0, [r1]"), (0x108, "bl", "200 <g>"),
                           (0x10c, "nop", ""), (0x200, "ldr", "r2, [r0]"),
                           (0x202, "bx", "lr"), (0x204, "nop", ""))
    PCS = [0x100, 0x102, 0x200, 0x202, 0x106, 0x108, 0x200, 0x202, 0x10c]

    def test_from_an_address_to_the_next_run_of_another(self):
        self.assertEqual(cycles.window(self.PCS, 0x200, [0x106, 0x10c]), (2, 4))
        self.assertEqual(cycles.window(self.PCS, 0x200, [0x106, 0x10c], after=3), (6, 8))
        # g's ldr after a bl 2; bx lr back 1+P. Low 2+2, high 2+4.
        estimate = cycles.price_window(self.PCS, self.INSTRUCTIONS, 0x200, 0x10c, after=3)
        self.assertEqual((estimate.instructions, estimate.low, estimate.high), (2, 4, 6))

    def test_what_ran_before_the_window_counts(self):
        # From the second ldr of f: it follows the bx, so it does not
        # pipeline (2); bl 1+P. Then an ldr whose window opens after an ldr:
        # pipelined in the low.
        estimate = cycles.price(self.PCS, self.INSTRUCTIONS, begin=4, end=6)
        self.assertEqual((estimate.low, estimate.high), (4, 6))
        pipelined = listing((0x100, "ldr", "r0, [r1]"), (0x102, "ldr", "r2, [r1]"),
                            (0x104, "nop", ""))
        estimate = cycles.price([0x100, 0x102], pipelined, begin=1)
        self.assertEqual((estimate.low, estimate.high), (1, 2))

    def test_an_address_that_never_runs(self):
        with self.assertRaisesRegex(ValueError, "never runs 0x00000300"):
            cycles.window(self.PCS, 0x300, 0x10c)
        with self.assertRaisesRegex(ValueError, "never runs 0x00000100 after 0x00000200"):
            cycles.window(self.PCS, 0x200, 0x100)


class ClockAndFlash(unittest.TestCase):
    def test_wait_states_by_clock(self):
        # The F411's flash latency at 2.7 to 3.6 V: 0 up to 30 MHz, 1 up to
        # 64, 2 up to 90, 3 up to 100.
        for mhz, states in [(16, 0), (30, 0), (31, 1), (64, 1), (65, 2), (90, 2), (91, 3),
                            (100, 3)]:
            with self.subTest(mhz=mhz):
                self.assertEqual(cycles.flash_wait_states(mhz), states)
        with self.assertRaisesRegex(ValueError, "up to 100 MHz, not 120"):
            cycles.flash_wait_states(120)

    def test_one_miss_per_line_of_weights(self):
        # 5,460 bytes: 341.25 lines, so 342 misses of 3 cycles at 100 MHz.
        for weight_bytes, mhz, extra in [(0, 100, 0), (1, 100, 3), (16, 100, 3),
                                         (17, 100, 6), (5460, 100, 1026), (5460, 16, 0)]:
            with self.subTest(bytes=weight_bytes, mhz=mhz):
                self.assertEqual(cycles.flash_wait_cycles(weight_bytes, mhz), extra)

    def test_milliseconds_and_what_the_bench_prints(self):
        self.assertEqual(cycles.milliseconds(16_000, 16), 1.0)
        self.assertEqual(cycles.milliseconds(250_000, 100), 2.5)
        estimate = cycles.CycleEstimate(9_000, 16_000, 32_000, {}, {})
        # 160 bytes: 10 lines, 30 cycles at 100 MHz: 16,030 and 32,030 cycles.
        lines = cycles.inference_lines(estimate, weight_bytes=160)
        self.assertEqual(lines[:3], [
            "cycles per inference: 16,000 to 32,000 (9,000 instructions)",
            "at 16 MHz (0 flash wait states): 1.000 to 2.000 ms",
            "at 100 MHz (3 flash wait states, 30 cycles of wait states on 160 bytes of "
            "weights): 0.160 to 0.320 ms"])
        self.assertIn("not a measurement on silicon", lines[-1])


# The shipped images, and an int8 one whose rows of five inputs take the
# SIMD kernel (the shipped program's are too short for it).
IMAGES = {precision: os.path.join(SOURCE_DIR, "build", "firmware", name)
          for precision, name in [("double", "firmware.elf"), ("float", "firmware_float.elf"),
                                  ("int8", "firmware_int8.elf"),
                                  ("int8, 5 inputs", "resized_network_int8.elf")]}


class BuiltImages(unittest.TestCase):
    def test_every_instruction_of_every_function_is_priced(self):
        for precision, path in IMAGES.items():
            with self.subTest(precision):
                self.assertTrue(os.path.isfile(path), f"no {path}; make test builds it")
                image = Image(path)
                functions = image.functions
                layer_products = [f for f in functions.functions
                                  if "matrix_vector_multiplication" in f.name
                                  or "multiple_inputs_multiple_outputs_nn" in f.name]
                if precision == "int8, 5 inputs":
                    self.assertTrue(any("matrix_vector_multiplication" in f.name
                                        for f in layer_products), path)
                self.assertTrue(layer_products, f"no layer product in {path}")
                # Only code: the constants placed among the functions are no
                # instructions, though objdump shows their bytes.
                code = [i for i in image.disassembly
                        if (f := functions.at(i.address)) is not None and i.address < f.end]
                for f in layer_products:
                    self.assertTrue(any(f.start <= i.address < f.end for i in code))
                refused = sorted({i.mnemonic for i in cycles.unpriced(code)})
                self.assertEqual(refused, [])


if __name__ == "__main__":
    unittest.main()
