"""The largest network that fits: in RAM for the generated programs (ram),
weights in flash for the trained program (flash), each held to the
linker."""
