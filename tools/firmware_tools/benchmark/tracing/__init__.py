"""What ran, from QEMU's execution log: instructions counted over a
window of a run, the windows found by what the program does, the profile
by function and group, and the stack bound from the disassembly."""
