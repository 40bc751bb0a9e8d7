"""The sweep as a picture: instructions, flash and RAM against the
multiply-accumulates of the pass, drawn by gnuplot."""

import os
import shutil
import subprocess

from firmware_tools.benchmark.cost import F411_FLASH, F411_RAM

GNUPLOT = os.environ.get("GNUPLOT", "gnuplot")


def data_blocks(rows, examples):
    """gnuplot data: block 0 holds the rows on the given number of examples,
    ordered by MACs, block 1 the others; columns MACs, pass instructions,
    instructions to idle, flash, static RAM, label."""
    def line(r):
        label = r["network"] if r["examples"] == examples else f"{r['network']} x{r['examples']}"
        return (f"{r['macs']} {r['instructions']} {r['instructions_to_idle']} {r['flash']} "
                f"{r['static_ram']} \"{label}\"")

    same = sorted((r for r in rows if r["examples"] == examples), key=lambda r: r["macs"])
    other = sorted((r for r in rows if r["examples"] != examples), key=lambda r: r["macs"])
    blocks = ["\n".join(line(r) for r in same), "\n".join(line(r) for r in other) or "# none"]
    return "\n\n\n".join(blocks) + "\n"


def script(data_path, png_path, examples, has_others):
    others = (f", '{data_path}' index 1 using 1:2 with points pt 9 ps 1.5 "
              f"title 'pass, more examples', '' index 1 using 1:2:6 with labels offset 0,-1 "
              "notitle") if has_others else ""
    others_mem = (f", '{data_path}' index 1 using 1:5 with points pt 9 ps 1.5 "
                  "title 'static RAM, more examples'") if has_others else ""
    return f"""\
set terminal pngcairo size 1000,900 font ",10"
set output '{png_path}'
set multiplot layout 2,1 title "Measured on QEMU's netduinoplus2 (instruction count, not time on silicon); lines: {examples} examples"
set logscale xy
set xrange [5:20000]
set grid
set xlabel "multiply-accumulates per pass"
set ylabel "instructions"
set key top left
plot '{data_path}' index 0 using 1:2 with linespoints pt 7 title 'pass (main to first printf)', \\
     '' index 0 using 1:3 with linespoints pt 5 title 'reset to idle loop', \\
     '' index 0 using 1:2:6 with labels offset 0,1 notitle{others}
set ylabel "bytes"
set key bottom right
plot '{data_path}' index 0 using 1:4 with linespoints pt 7 title 'flash', \\
     '' index 0 using 1:5 with linespoints pt 5 title 'static RAM'{others_mem}, \\
     {F411_FLASH} with lines dt 2 lw 2 lc rgb '#404040' title 'F411 flash (512 KiB)', \\
     {F411_RAM} with lines dt 2 lw 2 lc rgb '#c00000' title 'F411 RAM (128 KiB)'
unset multiplot
"""


def plot(rows, examples, png_path):
    """Writes png_path (and its .dat and .gp beside it); returns whether
    gnuplot drew it."""
    if shutil.which(GNUPLOT) is None:
        return False
    base = os.path.splitext(png_path)[0]
    data_path, script_path = base + ".dat", base + ".gp"
    with open(data_path, "w") as f:
        f.write(data_blocks(rows, examples))
    has_others = any(r["examples"] != examples for r in rows)
    with open(script_path, "w") as f:
        f.write(script(data_path, png_path, examples, has_others))
    subprocess.run([GNUPLOT, script_path], check=True)
    return True
