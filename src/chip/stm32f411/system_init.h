// Chip set-up that runs before the C run time exists.
#pragma once

extern "C" {

/// FPU on, clocks back to the 16 MHz internal oscillator, vector table at
/// the start of flash. Touches no global: .data and .bss are not set up yet.
void SystemInit();
}
