"""The sweep as a picture: pass instructions and static RAM against the
multiply-accumulates of the pass, one line per precision, drawn by gnuplot."""

import os
import shutil
import subprocess

from firmware_tools.benchmark.cost import F411_RAM

GNUPLOT = os.environ.get("GNUPLOT", "gnuplot")
PRECISIONS = ("double", "float", "int8")
COLOURS = {"double": "#0060ad", "float": "#dd181f", "int8": "#2ca02c"}


def data_blocks(rows, examples):
    """(gnuplot data, [(block index, precision, on the shipped examples)]):
    one block per precision of the rows on the given number of examples,
    ordered by MACs, then one per precision of the others; columns MACs,
    pass instructions, instructions to idle, flash, static RAM, label."""
    def line(r):
        label = r["network"] if r["examples"] == examples else f"{r['network']} x{r['examples']}"
        return (f"{r['macs']} {r['instructions']} {r['instructions_to_idle']} {r['flash']} "
                f"{r['static_ram']} \"{label}\"")

    present = [p for p in PRECISIONS if any(r.get("precision", "double") == p for r in rows)]
    blocks, index = [], []
    for on_examples in (True, False):
        for p in present:
            chosen = sorted((r for r in rows if r.get("precision", "double") == p
                             and (r["examples"] == examples) == on_examples),
                            key=lambda r: r["macs"])
            if chosen:
                index.append((len(blocks), p, on_examples))
                blocks.append("\n".join(line(r) for r in chosen))
    return "\n\n\n".join(blocks) + "\n", index


def script(data_path, png_path, examples, index):
    def plots(column, what):
        parts = []
        for i, p, on_examples in index:
            colour = COLOURS.get(p, "#404040")
            if on_examples:
                parts.append(f"'{data_path}' index {i} using 1:{column} with linespoints pt 7 "
                             f"lc rgb '{colour}' title '{what}, {p}'")
            else:
                parts.append(f"'{data_path}' index {i} using 1:{column} with points pt 9 ps 1.5 "
                             f"lc rgb '{colour}' title '{what}, {p}, more examples'")
        return parts

    labels = [f"'{data_path}' index {i} using 1:2:6 with labels offset 0,1 font ',8' notitle"
              for i, p, on_examples in index if p == "double"]
    instructions = ", \\\n     ".join(plots(2, "pass") + labels)
    ram = ", \\\n     ".join(plots(5, "static RAM") + [
        f"{F411_RAM} with lines dt 2 lw 2 lc rgb '#c00000' title 'F411 RAM (128 KiB)'"])
    return f"""\
set terminal pngcairo size 1000,900 font ",10"
set output '{png_path}'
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
    """Writes png_path (and its .dat and .gp beside it); returns whether
    gnuplot drew it."""
    if shutil.which(GNUPLOT) is None:
        return False
    base = os.path.splitext(png_path)[0]
    data_path, script_path = base + ".dat", base + ".gp"
    data, index = data_blocks(rows, examples)
    with open(data_path, "w") as f:
        f.write(data)
    with open(script_path, "w") as f:
        f.write(script(data_path, png_path, examples, index))
    subprocess.run([GNUPLOT, script_path], check=True)
    return True
