"""The sweep as a picture: pass instructions and static RAM against the
multiply-accumulates of the pass, one line per precision, drawn by gnuplot.

The script names no file: gnuplot runs it as `gnuplot -c SCRIPT DATA PNG`,
where ARG1 and ARG2 are strings it never evaluates, in the picture's folder,
with names of this module's own that are renamed into place afterwards.
"""

import contextlib
import os
import shutil
import subprocess

from firmware_tools import output
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS, memory_map

GNUPLOT = os.environ.get("GNUPLOT", "gnuplot")
COLOURS = {DOUBLE: "#0060ad", FLOAT: "#dd181f", INT8: "#2ca02c"}
# A label's offset from its point, in lines of text: on the shipped
# examples (True) or not.
LABEL_OFFSET = {True: -1, False: 1}


def data_blocks(rows, examples):
    """(gnuplot data, [(block index, precision, on the shipped examples)]):
    one block per precision of the rows on the given number of examples,
    ordered by MACs, then one per precision of the others; columns MACs,
    pass instructions, instructions to idle, flash, static RAM, label."""
    def line(r):
        label = r.network if r.examples == examples else f"{r.network} x{r.examples}"
        return (f"{r.macs} {r.instructions} {r.instructions_to_idle} {r.flash} "
                f"{r.static_ram} \"{label}\"")

    present = [p for p in PRECISIONS if any(r.precision == p for r in rows)]
    blocks, index = [], []
    for on_examples in (True, False):
        for p in present:
            chosen = sorted((r for r in rows if r.precision == p
                             and (r.examples == examples) == on_examples),
                            key=lambda r: r.macs)
            if chosen:
                index.append((len(blocks), p, on_examples))
                blocks.append("\n".join(line(r) for r in chosen))
    return "\n\n\n".join(blocks) + "\n", index


def script(examples, index):
    """The gnuplot script: the data file is ARG1, the picture ARG2."""
    def plots(column, what):
        parts = []
        for i, p, on_examples in index:
            colour = COLOURS.get(p, "#404040")
            if on_examples:
                parts.append(f"ARG1 index {i} using 1:{column} with linespoints pt 7 "
                             f"lc rgb '{colour}' title '{what}, {p}'")
            else:
                parts.append(f"ARG1 index {i} using 1:{column} with points pt 9 ps 1.5 "
                             f"lc rgb '{colour}' title '{what}, {p}, more examples'")
        return parts

    # The lines' labels go below their points, the other examples' above
    # theirs: a network on more examples runs longer at the same MACs, so its
    # point sits just above the line's, and two labels above would overlap.
    labels = [f"ARG1 index {i} using 1:2:6 with labels offset 0,{LABEL_OFFSET[on_examples]} "
              "font ',8' notitle" for i, p, on_examples in index if p == DOUBLE]
    instructions = ", \\\n     ".join(plots(2, "pass") + labels)
    ram_bytes = memory_map().ram.length
    ram = ", \\\n     ".join(plots(5, "static RAM") + [
        f"{ram_bytes} with lines dt 2 lw 2 lc rgb '#c00000' title 'F411 RAM "
        f"({ram_bytes // 1024} KiB)'"])
    return f"""\
# gnuplot -c THIS DATA PNG: draws the sweep in DATA into PNG.
set terminal pngcairo size 1000,900 font ",10"
set output ARG2
set multiplot layout 2,1 title "Measured on QEMU's netduinoplus2 (instruction count, not time on silicon); lines: {examples} examples, one per precision"
set logscale xy
set xrange [5:20000]
set grid
set xlabel "multiply-accumulates per pass"
set ylabel "instructions, main to first printf"
set key top left
plot {instructions}
set ylabel "static RAM, bytes"
set key bottom right
plot {ram}
unset multiplot
"""


def plot(rows, examples, png_path):
    """Writes png_path, and its data (.dat) and script (.gp) beside it, each
    whole or not at all; returns whether gnuplot was there to draw it.
    Raises output.OutputError when they cannot be written."""
    if shutil.which(GNUPLOT) is None:
        return False
    base = os.path.splitext(png_path)[0]
    data, index = data_blocks(rows, examples)
    try:
        with contextlib.ExitStack() as files:
            folder, data_name = files.enter_context(output.replacing(base + ".dat"))
            _, script_name = files.enter_context(output.replacing(base + ".gp"))
            _, png_name = files.enter_context(output.replacing(png_path))
            for name, text in ((data_name, data), (script_name, script(examples, index))):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([GNUPLOT, "-c", script_name, data_name, png_name],
                                  cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                said = done.stderr.decode(errors="replace").strip().splitlines()
                raise output.OutputError(f"gnuplot could not draw {png_path} (exit status "
                                         f"{done.returncode}"
                                         f"{': ' + said[-1] if said else ''})")
    except OSError as e:
        raise output.OutputError(f"could not draw {png_path}: {e.strerror or e}") from None
    return True
