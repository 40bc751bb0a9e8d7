"""The benchmark behind tools/bench, split by job: tracing (QEMU's log of
what ran, the windows of a run, the profile and the stack bound), pricing
(the cycles those instructions cost on the M4, and the serial line's
time), fit (the largest network the linker takes), reporting (the tables,
the README's figures, the goals' verdicts, the model card, the plot);
here, the records they share, the size arithmetic, one image measured and
the command that runs them all."""
