"""Measures one firmware image on the emulated board.

Two boots: one with RAM painted before the first instruction, stopped in the
idle loop, for the peak stack, the heap and every global the pass left
behind; one with QEMU counting every instruction up to the idle loop, for
the profile and the instructions to the milestones of the run. The globals
and the numbers on the line are then held to the host's model of the pass.
"""

import dataclasses
import re

from firmware_tools import model
from firmware_tools.benchmark.pricing import cycles, inference_cycles
from firmware_tools.benchmark.tracing import profiling
from firmware_tools.benchmark.results import ImageFacts, Measurement, WindowFunction
from firmware_tools.benchmark.tracing.trace import TraceCounter, traced_run
from firmware_tools.board import Board
from firmware_tools.board.errors import EmulatorError
from firmware_tools.board.paint import PAINT, peak_stack, touched
from firmware_tools.elf.map import object_index
from firmware_tools.network import ALLOCATOR, PASS_END, PASS_START, PASS_STEPS
from firmware_tools.program import (ACTIVATIONS, DOUBLE, FLOAT, GLOBALS, INT8_RECORD, REPORT_FORMATS,
                                    USART2_DR, WEIGHTS, memory_map)
from firmware_tools.run import reach


def _report(number, text="".join(REPORT_FORMATS)):
    """The report's text as a pattern, each number as number matches it."""
    return re.compile(re.escape(text.encode()).replace(b"%f", number))


# The report whole, each number with its six decimals.
REPORT = _report(rb"(-?\d+\.\d{6})")
# The numbers of the report, also when the last byte stays in a C library's
# line buffer (newlib-nano keeps the final carriage return).
PRINTED = _report(rb"(\S+)", "".join(REPORT_FORMATS)[:-1])
# The step of main after the bring-up of USART2, whose last store enables
# the transmitter.
AFTER_BRING_UP = "scaling"
# The step whose functions are counted apart (the layer product's calls),
# and the one that ends it.
WINDOW_STEP, WINDOW_END = "hidden layer", "activations"
# Functions of the window kept in the JSON, most instructions first.
WINDOW_FUNCTIONS = 8
# The traced run executes one instruction at a time and logs each: it may
# take this many times the plain run's limit.
TRACE_SLOWDOWN = 15


def plain_name(name):
    """A demangled function name without its parameters."""
    return name.split("(", 1)[0]


def starts_by_name(functions, names):
    """{plain name: [start addresses]} of a FunctionIndex's functions, by
    their demangled names (names: {symbol: demangled}): the overloads of one
    name (the double, float and int8 kernels) all stand under it."""
    result = {}
    for f in functions.functions:
        for n in f.names:
            starts = result.setdefault(plain_name(names.get(n, n)), [])
            if f.start not in starts:
                starts.append(f.start)
    return result


def step_starts(first, steps):
    """{step: instruction count at its first call} from first (the count at
    each address's first execution) and [(step, [addresses])]: a step
    begins with the first of its function's overloads to run."""
    result = {}
    for step, addresses in steps:
        ran = [first[a] for a in addresses if a in first]
        if ran:
            result[step] = min(ran)
    return result


def ulps_in_type(a, b, kind, size):
    """How far apart two values of one type are in its own steps: ulps of a
    double or a float (a NaN 0 from a NaN of its sign, infinitely far from
    anything else), levels of an integer."""
    if kind != "float":
        return abs(int(a) - int(b))
    return model.ulps_apart(a, b, DOUBLE if size == 8 else FLOAT)


def heap_used(ram, heap_start):
    """Bytes from the heap's start to the highest word written above it."""
    heap = heap_start - memory_map().ram.origin
    last = touched(ram, heap, len(ram), last=True)
    return 0 if last is None else last + 4 - heap


def printed_numbers(output):
    """The two numbers of a report as printed, or None."""
    m = PRINTED.match(output)
    return m.groups() if m else None


def model_check(values, expected, precision=DOUBLE, types=None):
    """Holds what the target left in its globals to the model's values in
    the same precision: ({global: largest difference in the global's own
    steps (ulps, or levels of an integer)}, whether every value agrees as
    model.agrees has it). types: {global: (kind, bytes)}, double when
    left out."""
    ulps, agree = {}, True
    for name, target in values.items():
        host = expected[name]
        kind, size = (types or {}).get(name, ("float", 8))
        if len(target) != len(host):
            ulps[name], agree = None, False
            continue
        ulps[name] = max((ulps_in_type(a, b, kind, size) for a, b in zip(target, host)),
                         default=0)
        agree = agree and all(model.agrees(name, a, b, precision=precision)
                              for a, b in zip(target, host))
    return ulps, agree


def static_facts(image):
    """What an image (a NetworkImage) says without running it, as
    ImageFacts: its network's shape and cost, section sizes, the linker
    script's reserves."""
    shape, symbol = image.shape, image.symbol
    types = {n: image.variable(n)[1:] for n in GLOBALS}
    return ImageFacts(
        image=image.path,
        precision=image.precision,
        element_bytes={n: size for n, (_, size) in types.items()},
        element_kinds={n: kind for n, (kind, _) in types.items()},
        network=shape.label,
        features=shape.features, hidden=shape.hidden, outputs=shape.outputs,
        examples=shape.examples,
        macs=shape.macs,
        parameters=shape.parameters,
        weight_bytes=sum(symbol(n).size for n in WEIGHTS),
        activation_bytes=sum(symbol(n).size for n in ACTIVATIONS),
        network_bytes=sum(symbol(n).size for n in GLOBALS),
        sections=image.sizes,
        flash=image.flash_bytes,
        static_ram=image.static_ram_bytes,
        stack_reserve=image.address("__stack") - image.address("__stack_limit"),
        heap_reserve=image.address("__heap_end") - image.address("__heap_start"),
        heap_allocator_linked=bool(ALLOCATOR & set(image.symbols)),
    )


def painted_rest(image, idle, timeout):
    """(RAM, output) with all of RAM painted before the first instruction,
    once the core rests in the idle loop; EmulatorError naming the image
    when it faults, locks up or does not get there within timeout s."""
    ram = memory_map().ram
    with Board(image, gdb=True) as board:
        try:
            board.fill_memory(ram.origin, ram.length, PAINT)
            reach(board, image, idle, "main's idle loop", timeout)
            return board.read_memory(ram.origin, ram.length), board.output()
        except EmulatorError as e:
            raise EmulatorError(f"{image.path}: {e}") from None


def pass_cycles(image, label, facts, pcs, by_name):
    """InferenceCycles of the pass's inference in pcs (kept from the
    instruction before the hidden layer's first call on, or from reset), or
    None without a hidden layer's kernel; UnpricedInstruction naming the
    image."""
    entries = set(by_name.get(inference_cycles.HIDDEN_KERNEL, []))
    if not entries:
        return None
    first = next(i for i, pc in enumerate(pcs) if pc in entries)
    shape = inference_cycles.shape_of(image, label, f"{facts.network} x{facts.examples}",
                                      facts.precision)
    try:
        return inference_cycles.of_generated_pass(image, pcs[first - 1:], by_name, shape)
    except cycles.UnpricedInstruction as e:
        raise cycles.UnpricedInstruction(f"{label}: {e}") from None


def measure(image, label, inclusive=False, timeout=20.0):
    """Everything the benchmark records of one image (a NetworkImage), as a
    Measurement, held to the host's model of the pass. inclusive: also
    count, per function, the instructions of what it calls (kept for short
    runs). timeout: seconds the core has to reach the idle loop."""
    facts = static_facts(image)
    functions, names = image.functions, image.demangled
    by_name = starts_by_name(functions, names)
    precision = facts.precision
    idle_first, idle_last = image.idle_loop()

    ram, output = painted_rest(image, idle_first, timeout)
    values = {}
    for name in GLOBALS:
        at = image.address(name) - memory_map().ram.origin
        values[name] = image.decode(name, ram[at:at + image.symbol(name).size])
    scheme = None
    if INT8_RECORD in image.symbols:
        at = image.address(INT8_RECORD) - memory_map().ram.origin
        scheme = (image.int8_scheme() if image.is_constant(INT8_RECORD) else
                  image.int8_scheme(ram[at:at + image.symbol(INT8_RECORD).size]))

    steps = [(step, by_name[fn]) for step, fn in PASS_STEPS if fn in by_name]
    found = {step for step, _ in steps}
    missing = [step for step in dict.fromkeys(step for step, _ in PASS_STEPS) if step not in found]
    step_addresses = dict(steps)
    marks = ({a for _, addresses in steps for a in addresses} | set(by_name[PASS_START])
             | set(by_name.get(PASS_END, [])))
    window = None
    if WINDOW_STEP in step_addresses and WINDOW_END in step_addresses:
        window = (step_addresses[WINDOW_STEP], step_addresses[WINDOW_END])
    hidden_entries = by_name.get(inference_cycles.HIDDEN_KERNEL, [])
    counter = TraceCounter(marks, stop_at=range(idle_first, idle_last + 2, 2), watch=USART2_DR,
                           keep_sequence=inclusive, window=window,
                           keep_from=hidden_entries or None)
    traced_run(image, counter, timeout * TRACE_SLOWDOWN)
    cycle_estimate = pass_cycles(image, label, facts, counter.sequence, by_name)
    first = counter.first
    step_at = step_starts(first, steps)
    main_at = step_starts(first, [("main", by_name[PASS_START])]).get("main")
    printf_at = step_starts(first, [("end", by_name.get(PASS_END, []))]).get("end")
    objects = object_index(image)
    rows = profiling.attribute(counter.counts(), functions, objects, names)
    window_rows = []
    if window is not None:
        aliases = {f.name: f.names for f in functions.functions}
        for r in profiling.attribute(counter.window_counts(), functions, objects, names):
            window_rows.append(WindowFunction(
                name=r.name, symbol=r.symbol, names=list(aliases.get(r.symbol, [r.symbol])),
                calls=r.calls, instructions=r.instructions))
        window_rows = window_rows[:WINDOW_FUNCTIONS]
    if inclusive:
        totals = profiling.inclusive(counter.sequence, functions,
                                     profiling.branches_of(image.disassembly))
        starts = {f.name: f.start for f in functions.functions}
        rows = [dataclasses.replace(row, inclusive=totals[starts[row.symbol]],
                                    inclusive_share=totals[starts[row.symbol]] / counter.total)
                if starts.get(row.symbol) in totals else row for row in rows]

    types = {n: (facts.element_kinds[n], facts.element_bytes[n]) for n in GLOBALS}
    expected = model.pass_of(image, precision)
    expected_report = model.report(expected, precision)
    ulps, values_agree = model_check(values, expected, precision, types)
    printed = printed_numbers(output)
    numbers_agree = printed is not None and printed == printed_numbers(expected_report)
    return Measurement(
        **vars(facts),
        label=label,
        stack_peak=peak_stack(ram, image.address("__stack")),
        heap_used=heap_used(ram, image.address("__heap_start")),
        instructions_to_main=main_at,
        instructions_to_first_byte=counter.writes[0] if counter.writes else None,
        transmitter_enabled_by=step_at.get(AFTER_BRING_UP),
        instructions=(printf_at - main_at
                      if printf_at is not None and main_at is not None else None),
        instructions_to_idle=counter.total,
        steps=profiling.steps(step_at, [(step, step) for step, _ in steps], counter.total),
        steps_not_found=missing,
        hidden_layer_functions=window_rows,
        output=output.decode("latin-1"),
        bytes_on_line=len(output),
        output_complete=REPORT.fullmatch(output) is not None,
        report_is_models=output == expected_report,
        ulps=ulps,
        values_match_model=values_agree,
        printed_numbers_match_model=numbers_agree,
        matches_model=values_agree and numbers_agree,
        handed=counter.writes,
        profile=rows,
        values=values,
        cycles=cycle_estimate,
        int8_scheme=scheme,
    )
