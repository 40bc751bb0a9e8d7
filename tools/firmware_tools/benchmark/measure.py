"""Measures one firmware image on the emulated board.

Two boots: one with RAM painted before the first instruction, stopped in the
idle loop, for the peak stack, the heap and every global the pass left
behind; one with QEMU counting every instruction up to the idle loop, for
the profile and the instructions to the milestones of the run. The globals
and the bytes on the line are then held to the host's model of the pass.
"""

import re

from benchmark import cost, profiling
from benchmark.layout import (demangled, disassembly, flash_bytes, image_functions,
                              object_index, section_sizes, static_ram_bytes)
from benchmark.trace import TraceCounter, traced_run
from elf import Elf
from emulator import PAINT, RAM_START, idle_loop, painted_run, peak_stack
from network_image import (ALLOCATOR, GLOBALS, PASS_END, PASS_START, PASS_STEPS, USART2_DR,
                           NetworkImage, doubles)
from network_model import pass_of, report, ulps_apart

REPORT = re.compile(rb"z2_eg1 :  (-?\d+\.\d{6}) \n\ryhat_eg1 :  (-?\d+\.\d{6})\n\r")
WEIGHTS = ("syn0", "syn1")
ACTIVATIONS = ("train_x_eg1", "z1_eg1", "a1_eg1", "z2_eg1", "yhat_eg1")


def plain_name(name):
    """A demangled function name without its parameters."""
    return name.split("(", 1)[0]


def heap_used(ram, heap_start):
    """Bytes from the heap's start to the highest word written above it."""
    heap = heap_start - RAM_START
    touched = [o for o in range(heap, len(ram), 4) if ram[o:o + 4] != PAINT]
    return (touched[-1] + 4 - heap) if touched else 0


def model_check(image, values):
    """Compares what the target left in its globals with the host's model:
    {global: largest difference in ulps} and the model's report."""
    expected = pass_of(image)
    ulps = {}
    for name, target in values.items():
        host = expected[name]
        if len(target) != len(host):
            ulps[name] = None
            continue
        ulps[name] = max((ulps_apart(a, b) for a, b in zip(target, host)), default=0)
    return ulps, expected


def static_facts(path):
    """What the image itself says, without running it: its network's shape
    and cost, section sizes, the linker script's reserves."""
    elf = Elf(path)
    shape = NetworkImage(path).shape
    symbol = elf.symbol
    # Link-time optimisation drops globals that nothing reads.
    present = [name for name in GLOBALS if name in elf.symbols]
    sizes = section_sizes(path)
    return {
        "image": path,
        "network": f"{shape.features}-{shape.hidden}-{shape.outputs}",
        "features": shape.features, "hidden": shape.hidden, "outputs": shape.outputs,
        "examples": shape.examples,
        "macs": cost.macs(shape.features, shape.hidden, shape.outputs),
        "parameters": cost.parameters(shape.features, shape.hidden, shape.outputs),
        "weight_bytes": sum(symbol(n).size for n in WEIGHTS if n in present),
        "activation_bytes": sum(symbol(n).size for n in ACTIVATIONS if n in present),
        "network_bytes": sum(symbol(n).size for n in present),
        "sections": sizes,
        "flash": flash_bytes(sizes),
        "static_ram": static_ram_bytes(sizes),
        "stack_reserve": symbol("__stack").value - symbol("__stack_limit").value,
        "heap_reserve": symbol("__heap_end").value - symbol("__heap_start").value,
        "heap_allocator_linked": bool(ALLOCATOR & set(elf.symbols)),
    }


def measure(path, label, with_model=True, inclusive=False):
    """Everything the benchmark records of one image, as a JSON-able dict.
    with_model: hold the results to the host's model of the pass (which
    knows picolibc's generator only); inclusive: also count, per function,
    the instructions of what it calls (kept for short runs)."""
    elf = Elf(path)
    image = NetworkImage(path)
    symbol = elf.symbol
    result = {"label": label, **static_facts(path)}
    functions = image_functions(path)
    names = demangled([n for f in functions.functions for n in f.names])
    by_name = {}
    for f in functions.functions:
        for n in f.names:
            by_name.setdefault(plain_name(names[n]), f.start)
    idle_first, idle_last = idle_loop(path)

    ram, _, output = painted_run(path, [idle_first], timeout=120)
    values = {name: doubles(ram[symbol(name).value - RAM_START:][:symbol(name).size])
              for name in GLOBALS if name in elf.symbols}

    steps = [(step, by_name[fn]) for step, fn in PASS_STEPS if fn in by_name]
    marks = {by_name[PASS_START]} | {a for _, a in steps}
    counter = TraceCounter(marks, stop_at=range(idle_first, idle_last + 2, 2), watch=USART2_DR,
                           keep_sequence=inclusive)
    traced_run(path, counter)
    first = counter.first
    main_at, printf_at = by_name[PASS_START], by_name.get(PASS_END)
    rows = profiling.attribute(counter.counts(), functions, object_index(path[:-4] + ".map"),
                               names)
    if inclusive:
        totals = profiling.inclusive(counter.sequence, functions,
                                     profiling.branches_of(disassembly(path)))
        starts = {f.name: f.start for f in functions.functions}
        for row in rows:
            start = starts.get(row["symbol"])
            if start in totals:
                row["inclusive"] = totals[start]
                row["inclusive_share"] = totals[start] / counter.total

    result.update({
        "stack_peak": peak_stack(ram, symbol("__stack").value),
        "heap_used": heap_used(ram, symbol("__heap_start").value),
        "instructions_to_main": first.get(main_at),
        "instructions_to_first_byte": counter.writes[0] if counter.writes else None,
        "instructions": (first[printf_at] - first[main_at]
                         if printf_at in first and main_at in first else None),
        "instructions_to_idle": counter.total,
        "steps": profiling.steps(first, steps, counter.total),
        "handed": counter.writes,
        "output": output.decode("latin-1"),
        "bytes_on_line": len(output),
        "output_complete": REPORT.fullmatch(output) is not None,
        "profile": rows,
        "matches_model": None,
    })
    if with_model:
        ulps, expected = model_check(image, values)
        result["ulps"] = ulps
        result["matches_model"] = output == report(expected)
        result["values"] = values
    return result
