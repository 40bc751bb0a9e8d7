"""Cycles of a traced run, priced instruction by instruction with the
Cortex-M4's documented issue timings. Two estimates, low and high; neither
is a measurement on silicon.

Sources: the Cortex-M4 Technical Reference Manual (r0p1), its instruction
set summary (Table 3-1) and load/store timings (section 3.3.2) for the core,
and its FPU chapter's instruction table (Table 7-1) for the floating-point
unit. In their notation N is the number of registers moved, P a pipeline
refill (1 to 3 cycles, by the target's width and alignment and by whether
the core fetched it early) and B a barrier's wait. Where the tables give a
range (a division's early termination, MRS, MSR, CPSID, CPSIE), the low
estimate takes its lower end and the high its upper end. MLA and MLS are
priced as such a range too, 1 to 2: the table as read here gives them 2,
though the same multiplier does the four-register SMLAL in 1.

The rules, each applied to an instruction by what ran just before and just
after it in the trace:
- A refill, P, follows every instruction after which the core does not go on
  to the one after it in memory (a taken branch, a call, a return, a load or
  move of pc; a BL always). The low estimate takes P = 1, the high P = 3. An
  exception entry would show the same way; it is priced as a refill only, and
  no inference takes one.
- Neighbouring single loads and stores pipeline their address and data
  phases (TRM 3.3.2). The low estimate prices a single load or store at 1
  when the instruction before it is a single load or store, except after a
  store with a register offset (nothing pipelines after one), and an
  immediate-offset store at 1 always (the TRM: "STR Rx,[Ry,#imm] is always
  one cycle", its data phase runs beside the next instruction). The high
  estimate pipelines nothing: each costs 2. Single loads and stores: LDR,
  LDRB, LDRH, LDRSB, LDRSH, STR, STRB, STRH, their unprivileged T forms,
  LDREX and STREX (which the TRM says pipeline as LDR does), and VLDR and
  VSTR of an s register. LDRD, STRD, LDM, STM, PUSH, POP and the FPU's
  multiple transfers neither pipeline nor let the next one pipeline. A load
  of pc never pipelines (the TRM: always blocking).
- IT folds onto a preceding 16-bit instruction and then takes no cycle (the
  TRM's note to Table 3-1); the low estimate folds it after a 16-bit one,
  the high never, pricing it at 1.
- Inside an IT block the M4 issues an instruction whose condition fails,
  at a cycle, and QEMU's log lists it (on the shipped images every IT
  block's instructions are in the trace in full). The trace does not say
  whether a condition failed, so a conditional instruction is priced as if
  it ran, except one that writes pc and falls through to the next
  instruction: that one failed, and costs 1.

- The FPU's result latency (GCC's public Cortex-M4 FPU scheduling model,
  gcc/config/arm/cortex-m4-fpu.md, gives single-precision add, subtract,
  multiply, absolute value, negation and conversion a latency of 2): the
  result of one of these is ready a cycle after its issue, so the
  instruction just after it that reads the register it wrote waits a cycle,
  in either estimate. One instruction between them hides it.
- The load-use stall of a floating-point load (the same model's f_load,
  latency 2, and the Cortex-M4 TRM's FPU chapter, where VLDM moves one
  register a cycle and VLDR's data arrives in its last): the last register
  a VLDR, VLDM or VPOP loads is ready a cycle after the transfer, so the
  instruction just after it that reads that register waits a cycle, in
  either estimate. The earlier registers of a VLDM have arrived by then.

Left out: wait states of memory (flash_wait_cycles adds the weights' from
flash), unaligned accesses, a literal load's contention with the fetch unit,
a load whose address waits on the load before it, the result latency of the
FPU's multi-cycle operations (VMLA and its kin, VDIV, VSQRT: only their
issue cycles are priced) and of core registers, and exception entry and
return.

price() takes the executed pcs in order (TraceCounter's keep_sequence gives
them) and the image's instructions by address (by_address(image.disassembly)).
An instruction that runs with no timing here stops the pricing with
UnpricedInstruction, naming it and its address: the table is extended on
purpose, not guessed.
"""

import dataclasses
import math
import re

from firmware_tools.elf.disassembly import CONDITIONS

# Kinds of timing, by how the rules above price them.
FIXED = "fixed"          # (low, high) as given
LOAD = "load"            # a single load: 2, or 1 pipelined in the low
STORE = "store"          # a single store: 2, or 1 in the low as above
PAIR = "pair"            # LDRD, STRD: 1+N with N = 2
MULTIPLE = "multiple"    # LDM, STM, PUSH, POP and the FPU's: 1+N
BRANCH = "branch"        # 1, and the refill when taken
TABLE_BRANCH = "table"   # TBB, TBH: 2, and the refill
IT = "it"                # 0 when folded in the low, else 1
VMOV = "vmov"            # 1, or 2 when it moves two core registers
BARRIER = "isb"          # 1+B, where ISB's B is a refill


@dataclasses.dataclass(frozen=True)
class Timing:
    kind: str
    low: int = 1
    high: int = 1
    flag_setting: bool = False  # has a flag-setting form with an s suffix


def _timings():
    table = {}

    def put(names, timing):
        for name in names.split():
            table[name] = timing

    # Table 3-1, data operations, shifts, bit fields, extends, reverses,
    # saturation and the DSP's parallel arithmetic: 1 cycle each.
    put("mov mvn add adc sub sbc rsb and orr orn eor bic lsl lsr asr ror rrx neg",
        Timing(FIXED, 1, 1, flag_setting=True))
    put("cmp cmn tst teq addw subw movw movt adr "
        "uxtb uxth sxtb sxth uxtab uxtah sxtab sxtah uxtb16 sxtb16 uxtab16 sxtab16 "
        "ubfx sbfx bfi bfc clz rev rev16 revsh rbit ssat usat ssat16 usat16 "
        "qadd qsub qdadd qdsub qadd8 qadd16 qsub8 qsub16 qasx qsax "
        "uqadd8 uqadd16 uqsub8 uqsub16 uqasx uqsax "
        "sadd8 sadd16 ssub8 ssub16 sasx ssax uadd8 uadd16 usub8 usub16 uasx usax "
        "shadd8 shadd16 shsub8 shsub16 shasx shsax uhadd8 uhadd16 uhsub8 uhsub16 uhasx uhsax "
        "sel pkhbt pkhtb usad8 usada8", Timing(FIXED))
    # Table 3-1, multiplies: the M4's multiplier finishes each in 1 cycle;
    # MLA and MLS are the range described above.
    put("mul", Timing(FIXED, 1, 1, flag_setting=True))
    put("mla mls", Timing(FIXED, 1, 2))
    put("umull smull umlal smlal umaal "
        "smlabb smlabt smlatb smlatt smlawb smlawt smulbb smulbt smultb smultt smulwb smulwt "
        "smlalbb smlalbt smlaltb smlaltt smlad smladx smlsd smlsdx smlald smlaldx smlsld smlsldx "
        "smuad smuadx smusd smusdx smmul smmulr smmla smmlar smmls smmlsr", Timing(FIXED))
    # Table 3-1: division ends early, after 2 to 12 cycles by its operands.
    put("sdiv udiv", Timing(FIXED, 2, 12))
    # Table 3-1 and 3.3.2, loads and stores.
    put("ldr ldrb ldrh ldrsb ldrsh ldrt ldrbt ldrht ldrsbt ldrsht ldrex ldrexb ldrexh vldr",
        Timing(LOAD, 2, 2))
    put("str strb strh strt strbt strht strex strexb strexh vstr", Timing(STORE, 2, 2))
    put("ldrd strd", Timing(PAIR, 3, 3))
    put("ldm ldmia ldmfd ldmdb ldmea stm stmia stmea stmdb stmfd push pop", Timing(MULTIPLE))
    # Table 3-1, branches: 1, plus P when taken; a table branch 2 plus P.
    put("b bl bx blx cbz cbnz", Timing(BRANCH))
    put("tbb tbh", Timing(TABLE_BRANCH, 2, 2))
    put("it", Timing(IT))
    # Table 3-1, hints, barriers and state: NOP, SEV 1; WFI and WFE 1 plus
    # the wait, which is no part of a pass; DMB and DSB 1 plus a barrier of
    # at least 0; ISB 1 plus a refill; MRS, MSR, CPSID and CPSIE 1 or 2.
    put("nop yield sev wfi wfe clrex dmb dsb", Timing(FIXED))
    put("isb", Timing(BARRIER))
    put("mrs msr cpsid cpsie", Timing(FIXED, 1, 2))
    # Table 7-1, the FPU: single-precision arithmetic, conversions,
    # compares and moves 1; multiply-accumulates 3; division and square
    # root 14; VLDR and VSTR of an s register as LDR and STR, of a d register
    # 3; the multiple transfers 1+N, N counting a d register as two.
    put("vadd vsub vmul vnmul vneg vabs vcmp vcmpe vcvt vcvtr vcvtb vcvtt vmrs vmsr",
        Timing(FIXED))
    put("vmla vmls vnmla vnmls vfma vfms vfnma vfnms", Timing(FIXED, 3, 3))
    put("vdiv vsqrt", Timing(FIXED, 14, 14))
    put("vmov", Timing(VMOV))
    put("vldmia vldmdb vstmia vstmdb vpush vpop", Timing(MULTIPLE))
    return table


TIMINGS = _timings()

# The FPU's operations of latency 2 (cortex-m4-fpu.md's fadds, fmuls, ffarith,
# f_cvt): their result waits a cycle for the instruction just after.
FPU_LATENCY_TWO = frozenset("vadd vsub vmul vnmul vneg vabs vcvt vcvtr".split())
# The FPU's loads, whose last register waits a cycle (f_load).
FPU_LOADS = frozenset("vldr vldmia vldmdb vpop".split())
# The FPU's operations whose first operand is the register they write (the
# multiply-accumulates read it too); every other s or d operand is read.
FPU_WRITES_FIRST = frozenset("vadd vsub vmul vnmul vneg vabs vcvt vcvtr vcvtb vcvtt vmov "
                             "vmla vmls vnmla vnmls vfma vfms vfnma vfnms vdiv vsqrt".split())
FPU_ACCUMULATES = frozenset("vmla vmls vnmla vnmls vfma vfms vfnma vfnms".split())
# The FPU's instructions that read every s or d register they name.
FPU_READS_ALL = frozenset("vcmp vcmpe vstr vstmia vstmdb vpush".split())

_FP_REGISTER = re.compile(r"^([sd])(\d+)$")


def _single_registers(name):
    """The s registers a register name covers: s<n> itself, d<n> the pair
    s<2n>, s<2n+1>; nothing for a core register or another operand."""
    m = _FP_REGISTER.match(name.strip())
    if m is None:
        return ()
    n = int(m.group(2))
    return (n,) if m.group(1) == "s" else (2 * n, 2 * n + 1)


# Refills: the low and the high estimate's P.
REFILL_LOW, REFILL_HIGH = 1, 3

_CORE_REGISTER = re.compile(r"^(r\d+|sl|fp|ip|sp|lr|pc)$")
_IT = re.compile(r"^it[te]{0,3}$")


class UnpricedInstruction(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Tally:
    instructions: int
    low: int
    high: int


@dataclasses.dataclass(frozen=True)
class CycleEstimate:
    """Cycles of a run of instructions: in total, by mnemonic (its base,
    without width, condition, flag or data type suffixes) and by function
    (when the pricing was given the image's functions)."""
    instructions: int
    low: int
    high: int
    by_mnemonic: dict
    by_function: dict


def split_mnemonic(mnemonic):
    """(base, condition, data type) of an objdump mnemonic such as
    "addseq.w" or "vmlalt.f32", or None when no base of the table fits:
    the width suffix goes, and an s suffix goes on a base that has a
    flag-setting form."""
    name = mnemonic.lower()
    if name.endswith((".w", ".n")):
        name = name[:-2]
    stem, _, data_type = name.partition(".")
    if _IT.match(stem):
        return "it", "", data_type
    candidates = [(stem, "")]
    for condition in CONDITIONS:
        if stem.endswith(condition) and len(stem) > len(condition):
            candidates.append((stem[:-len(condition)], condition))
    for base, condition in candidates:
        if base in TIMINGS:
            return base, condition, data_type
        unflagged = base[:-1]
        if base.endswith("s") and unflagged in TIMINGS and TIMINGS[unflagged].flag_setting:
            return unflagged, condition, data_type
    return None


def _operands(text):
    """Operands split at the commas outside brackets and braces."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


_NAMED_REGISTERS = {"sl": 10, "fp": 11, "ip": 12, "sp": 13, "lr": 14, "pc": 15}


def _register_number(name):
    return _NAMED_REGISTERS[name] if name in _NAMED_REGISTERS else int(name[1:])


def register_list(operands):
    """The registers of the {...} list in operands, one by one."""
    m = re.search(r"\{([^}]*)\}", operands)
    if m is None:
        return []
    registers = []
    for item in m.group(1).split(","):
        item = item.strip()
        if "-" in item:
            first, last = (s.strip() for s in item.split("-"))
            registers += [first[0] + str(n) for n in range(_register_number(first),
                                                            _register_number(last) + 1)]
        elif item:
            registers.append(item)
    return registers


class _Decoded:
    """What pricing needs of one instruction, worked out once per address."""

    def __init__(self, instruction, following):
        address, mnemonic, operands = instruction
        split = split_mnemonic(mnemonic)
        where = f"{mnemonic} {operands}".strip()
        if split is None:
            raise UnpricedInstruction(f"no issue timing for {mnemonic} at {address:#010x} "
                                      f"({where}); extend cycles.TIMINGS")
        self.base, condition, data_type = split
        if "f64" in data_type:
            raise UnpricedInstruction(f"no issue timing for {mnemonic} at {address:#010x} "
                                      f"({where}): the M4's FPU has no double precision")
        self.timing = TIMINGS[self.base]
        self.following = following  # the next instruction in memory, or None
        self.narrow = following is not None and following - address == 2
        self.conditional = bool(condition)
        parts = _operands(operands)
        first = parts[0] if parts else ""
        kind = self.timing.kind
        registers = register_list(operands)
        self.writes_pc = (first == "pc" and kind in (LOAD, FIXED)) or "pc" in registers or \
            self.base in ("bx", "blx", "bl", "b", "cbz", "cbnz", "tbb", "tbh")
        self.wide_transfer = first.startswith("d") and kind in (LOAD, STORE)
        self.single = kind in (LOAD, STORE) and not self.wide_transfer and not self.writes_pc
        address_part = next((p for p in parts if p.startswith("[")), "")
        offset = _operands(address_part.strip("[]!"))[1:2]
        self.register_offset_store = kind == STORE and bool(offset) and \
            _CORE_REGISTER.match(offset[0]) is not None
        self.immediate_store = kind == STORE and not self.register_offset_store
        if kind == MULTIPLE:
            self.moved = sum(2 if r.startswith("d") else 1 for r in registers)
        elif kind == VMOV:
            self.moved = sum(1 for p in parts if _CORE_REGISTER.match(p))
        self.fp_reads, self.late = self._fpu_registers(parts, registers)

    def _fpu_registers(self, parts, registers):
        """(the s registers it reads, the s registers whose value is ready
        a cycle late for the next instruction)."""
        base = self.base
        named = [r for p in parts if not p.startswith("{") for r in _single_registers(p)]
        listed = [r for name in registers for r in _single_registers(name)]
        if base in FPU_LOADS:
            loaded = listed or [r for p in parts[:1] for r in _single_registers(p)]
            return frozenset(), frozenset(loaded[-1:])
        if base in FPU_READS_ALL:
            return frozenset(named + listed), frozenset()
        if base in FPU_WRITES_FIRST and parts:
            written = list(_single_registers(parts[0]))
            reads = [r for p in parts[1:] for r in _single_registers(p)]
            if base in FPU_ACCUMULATES:
                reads += written
            late = written if base in FPU_LATENCY_TWO else []
            return frozenset(reads), frozenset(late)
        return frozenset(), frozenset()

    def cost(self, previous, taken):
        """(low, high) cycles, given the decoded instruction that ran just
        before (or None) and whether the core did not go on to the next
        instruction in memory."""
        timing, kind = self.timing, self.timing.kind
        if self.conditional and self.writes_pc and not taken:
            return 1, 1  # failed its condition in an IT block
        pipelined = previous is not None and previous.single and \
            not previous.register_offset_store
        if kind in (FIXED, BRANCH, TABLE_BRANCH, PAIR):
            low, high = timing.low, timing.high
        elif kind in (LOAD, STORE):
            if self.wide_transfer:
                low = high = 3
            elif self.writes_pc:
                low = high = 2
            else:
                low = 1 if pipelined or self.immediate_store else 2
                high = 2
        elif kind == MULTIPLE:
            low = high = 1 + self.moved
        elif kind == IT:
            low, high = (0 if previous is not None and previous.narrow else 1), 1
        elif kind == VMOV:
            low = high = 2 if self.moved >= 2 else 1
        elif kind == BARRIER:
            low, high = 1 + REFILL_LOW, 1 + REFILL_HIGH
        else:
            raise AssertionError(kind)
        if previous is not None and previous.late & self.fp_reads:
            # It waits a cycle for the FPU result or loaded register just before.
            low, high = low + 1, high + 1
        if taken:
            low, high = low + REFILL_LOW, high + REFILL_HIGH
        return low, high


def by_address(instructions):
    """{address: Instruction} of a disassembly (Image.disassembly)."""
    return {i.address: i for i in instructions}


def price(pcs, instructions, functions=None, begin=0, end=None):
    """CycleEstimate of pcs[begin:end], the executed addresses in order, from
    instructions ({address: Instruction}). The pcs just outside the range,
    when there are any, say what ran before its first instruction and where
    its last one went; the trace's last instruction counts as falling
    through. functions: a FunctionIndex, to tally by function."""
    end = len(pcs) if end is None else end
    addresses = sorted(instructions)
    following = dict(zip(addresses, addresses[1:]))
    decoded = {}

    def decode(address):
        d = decoded.get(address)
        if d is None:
            if address not in instructions:
                raise UnpricedInstruction(f"no instruction at {address:#010x} in the "
                                          f"disassembly, though the trace ran it")
            d = decoded[address] = _Decoded(instructions[address], following.get(address))
        return d

    low = high = 0
    by_mnemonic, by_function = {}, {}
    previous = decode(pcs[begin - 1]) if 0 < begin <= len(pcs) else None
    for i in range(begin, end):
        current = decode(pcs[i])
        taken = i + 1 < len(pcs) and pcs[i + 1] != current.following
        cost = current.cost(previous, taken)
        low, high = low + cost[0], high + cost[1]
        _add(by_mnemonic, current.base, cost)
        if functions is not None:
            function = functions.at(pcs[i])
            _add(by_function, function.name if function is not None else "?", cost)
        previous = current
    return CycleEstimate(max(end - begin, 0), low, high,
                         {k: Tally(*v) for k, v in by_mnemonic.items()},
                         {k: Tally(*v) for k, v in by_function.items()})


def _add(tallies, key, cost):
    n, low, high = tallies.get(key, (0, 0, 0))
    tallies[key] = (n + 1, low + cost[0], high + cost[1])


def window(pcs, opening, closing, after=0):
    """(begin, end) of the run from the first execution at or after index
    after of an opening address to the first execution of a closing one
    after it, that one left out. opening and closing: an address or a
    collection of them."""
    opening, closing = _addresses(opening), _addresses(closing)
    begin = next((i for i in range(after, len(pcs)) if pcs[i] in opening), None)
    if begin is None:
        raise ValueError(f"the trace never runs {_shown(opening)} after its "
                         f"{after:,} first instructions")
    end = next((i for i in range(begin + 1, len(pcs)) if pcs[i] in closing), None)
    if end is None:
        raise ValueError(f"the trace never runs {_shown(closing)} after {_shown(opening)}")
    return begin, end


def price_window(pcs, instructions, opening, closing, after=0, functions=None):
    """CycleEstimate of the run window() finds."""
    begin, end = window(pcs, opening, closing, after)
    return price(pcs, instructions, functions, begin, end)


def _addresses(value):
    return {value} if isinstance(value, int) else set(value)


def _shown(addresses):
    return " or ".join(f"{a:#010x}" for a in sorted(addresses))


def unpriced(instructions):
    """The instructions of a listing that price() would refuse."""
    refused = []
    for instruction in instructions:
        try:
            _Decoded(instruction, None)
        except UnpricedInstruction:
            refused.append(instruction)
    return refused


# --- the clock and the flash -------------------------------------------------

# The ART accelerator's line: 128 bits of flash read at once.
FLASH_LINE_BYTES = 16

FLASH_NOTE = ("Flash wait states are added for the weights only: one data-cache miss per "
              f"{FLASH_LINE_BYTES} bytes of weights read from flash, once per inference. "
              "Instruction fetches are taken to hit the ART accelerator's instruction cache "
              "and prefetch, and other constants read from flash to hit its data cache.")

ESTIMATE_NOTE = ("Cycles are an estimate from the Cortex-M4's instruction timing tables, "
                 "not a measurement on silicon.")


def flash_wait_states(mhz):
    """Wait states the F411's flash needs at a core clock of mhz, at 2.7 to
    3.6 V (its reference manual's table of flash latency): one more per 30
    MHz started, up to 3 at 100 MHz."""
    if not 0 < mhz <= 100:
        raise ValueError(f"the F411 runs at up to 100 MHz, not {mhz}")
    return 0 if mhz <= 30 else 1 if mhz <= 64 else 2 if mhz <= 90 else 3


def flash_wait_cycles(weight_bytes, mhz):
    """Cycles the weights' data-cache misses add to an inference that reads
    weight_bytes from flash once, in order: a miss per line (the weights
    outgrow the 8 lines of the data cache), each costing the wait states."""
    return math.ceil(weight_bytes / FLASH_LINE_BYTES) * flash_wait_states(mhz)


def milliseconds(cycles, mhz):
    return cycles / (mhz * 1000.0)


def inference_lines(estimate, weight_bytes=0, clocks=(16, 100)):
    """What the bench prints of one inference's estimate: its cycles, and
    milliseconds at each clock with the flash's wait states added."""
    lines = [f"cycles per inference: {estimate.low:,} to {estimate.high:,} "
             f"({estimate.instructions:,} instructions)"]
    for mhz in clocks:
        extra = flash_wait_cycles(weight_bytes, mhz)
        added = (f", {extra:,} cycles of wait states on {weight_bytes:,} bytes of weights"
                 if extra else "")
        lines.append(f"at {mhz} MHz ({flash_wait_states(mhz)} flash wait states{added}): "
                     f"{milliseconds(estimate.low + extra, mhz):.3f} to "
                     f"{milliseconds(estimate.high + extra, mhz):.3f} ms")
    return lines + [FLASH_NOTE, ESTIMATE_NOTE]
