"""The benchmark's parts, shared by tools/bench and its tests: QEMU's count of
executed instructions, the profile, the static stack bound, the network's
cost arithmetic, the model card and the line model."""
