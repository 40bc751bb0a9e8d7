"""What the traced instructions cost: the Cortex-M4's cycles (low and high
estimates) per instruction and per layer, and the serial line's time."""
