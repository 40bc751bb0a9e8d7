"""Measures one firmware image on the emulated board.

Two boots: one with RAM painted before the first instruction, stopped in the
idle loop, for the peak stack, the heap and every global the pass left
behind; one with QEMU counting every instruction up to the idle loop, for
the profile and the instructions to the milestones of the run. The globals
and the numbers on the line are then held to the host's model of the pass.
"""

import re

from firmware_tools.benchmark import profiling
from firmware_tools.benchmark.layout import object_index
from firmware_tools.benchmark.trace import TraceCounter, traced_run
from firmware_tools.board import RAM_START, painted_run, peak_stack, touched
from firmware_tools.model import agrees, pass_of, report, ulps_apart
from firmware_tools.network import (ALLOCATOR, GLOBALS, PASS_END, PASS_START, PASS_STEPS,
                                    USART2_DR)

REPORT = re.compile(rb"z2_eg1 :  (-?\d+\.\d{6}) \n\ryhat_eg1 :  (-?\d+\.\d{6})\n\r")
# The numbers of the report, also when the last bytes stay in a C library's
# line buffer (newlib-nano keeps the final carriage return).
PRINTED = re.compile(rb"z2_eg1 :  (\S+) \n\ryhat_eg1 :  (\S+)\n")
WEIGHTS = ("syn0", "syn1")
ACTIVATIONS = ("train_x_eg1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1")
# The step of main after the bring-up of USART2, whose last store enables
# the transmitter.
AFTER_BRING_UP = "scaling"


def plain_name(name):
    """A demangled function name without its parameters."""
    return name.split("(", 1)[0]


def heap_used(ram, heap_start):
    """Bytes from the heap's start to the highest word written above it."""
    heap = heap_start - RAM_START
    last = touched(ram, heap, len(ram), last=True)
    return 0 if last is None else last + 4 - heap


def printed_numbers(output):
    """The two numbers of a report as printed, or None."""
    m = PRINTED.match(output)
    return m.groups() if m else None


def model_check(values, expected):
    """Holds what the target left in its globals to the model's values:
    ({global: largest difference in ulps}, whether every value agrees as
    model.agrees has it)."""
    ulps, agree = {}, True
    for name, target in values.items():
        host = expected[name]
        if len(target) != len(host):
            ulps[name], agree = None, False
            continue
        ulps[name] = max((ulps_apart(a, b) for a, b in zip(target, host)), default=0)
        agree = agree and all(agrees(name, a, b) for a, b in zip(target, host))
    return ulps, agree


def static_facts(image):
    """What an image (a NetworkImage) says without running it: its network's
    shape and cost, section sizes, the linker script's reserves."""
    shape, symbol = image.shape, image.symbol
    return {
        "image": image.path,
        "network": shape.label,
        "features": shape.features, "hidden": shape.hidden, "outputs": shape.outputs,
        "examples": shape.examples,
        "macs": shape.macs,
        "parameters": shape.parameters,
        "weight_bytes": sum(symbol(n).size for n in WEIGHTS),
        "activation_bytes": sum(symbol(n).size for n in ACTIVATIONS),
        "network_bytes": sum(symbol(n).size for n in GLOBALS),
        "sections": image.sizes,
        "flash": image.flash_bytes,
        "static_ram": image.static_ram_bytes,
        "stack_reserve": image.address("__stack") - image.address("__stack_limit"),
        "heap_reserve": image.address("__heap_end") - image.address("__heap_start"),
        "heap_allocator_linked": bool(ALLOCATOR & set(image.symbols)),
    }


def measure(image, label, inclusive=False):
    """Everything the benchmark records of one image (a NetworkImage), as a
    JSON-able dict, held to the host's model of the pass. inclusive: also
    count, per function, the instructions of what it calls (kept for short
    runs)."""
    result = {"label": label, **static_facts(image)}
    functions, names = image.functions, image.demangled
    by_name = {}
    for f in functions.functions:
        for n in f.names:
            by_name.setdefault(plain_name(names[n]), f.start)
    idle_first, idle_last = image.idle_loop()

    ram, _, output = painted_run(image, [idle_first], timeout=120)
    values = {}
    for name in GLOBALS:
        at = image.address(name) - RAM_START
        values[name] = image.decode(name, ram[at:at + image.symbol(name).size])

    steps = [(step, by_name[fn]) for step, fn in PASS_STEPS if fn in by_name]
    marks = {by_name[PASS_START]} | {a for _, a in steps}
    counter = TraceCounter(marks, stop_at=range(idle_first, idle_last + 2, 2), watch=USART2_DR,
                           keep_sequence=inclusive)
    traced_run(image, counter)
    first = counter.first
    main_at, printf_at = by_name[PASS_START], by_name.get(PASS_END)
    rows = profiling.attribute(counter.counts(), functions, object_index(image), names)
    if inclusive:
        totals = profiling.inclusive(counter.sequence, functions,
                                     profiling.branches_of(image.disassembly))
        starts = {f.name: f.start for f in functions.functions}
        for row in rows:
            start = starts.get(row["symbol"])
            if start in totals:
                row["inclusive"] = totals[start]
                row["inclusive_share"] = totals[start] / counter.total

    expected = pass_of(image)
    ulps, values_agree = model_check(values, expected)
    printed = printed_numbers(output)
    numbers_agree = printed is not None and printed == printed_numbers(report(expected))
    after_bring_up = dict(steps).get(AFTER_BRING_UP)
    result.update({
        "stack_peak": peak_stack(ram, image.address("__stack")),
        "heap_used": heap_used(ram, image.address("__heap_start")),
        "instructions_to_main": first.get(main_at),
        "instructions_to_first_byte": counter.writes[0] if counter.writes else None,
        "transmitter_enabled_by": first.get(after_bring_up),
        "instructions": (first[printf_at] - first[main_at]
                         if printf_at in first and main_at in first else None),
        "instructions_to_idle": counter.total,
        "steps": profiling.steps(first, steps, counter.total),
        "handed": counter.writes,
        "output": output.decode("latin-1"),
        "bytes_on_line": len(output),
        "output_complete": REPORT.fullmatch(output) is not None,
        "report_is_models": output == report(expected),
        "profile": rows,
        "ulps": ulps,
        "values_match_model": values_agree,
        "printed_numbers_match_model": numbers_agree,
        "matches_model": values_agree and numbers_agree,
        "values": values,
    })
    return result
