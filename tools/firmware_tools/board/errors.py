"""What goes wrong on an emulated board, as the board's modules raise it."""


class EmulatorError(RuntimeError):
    pass


class Timeout(EmulatorError):
    pass


class TargetMemoryError(EmulatorError):
    """The core has nothing at an address gdb was asked to read or write."""


class Lockup(EmulatorError):
    """The core locked up: a fault it could not take (QEMU stops on it)."""
