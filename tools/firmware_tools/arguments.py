"""The commands' argument parsing: one-line errors, and the argument types
every command shares (a time limit in seconds, a positive count).

A wrong argument is the user's to fix: the command says what is wrong in one
line, prefixed with its name, and exits 2. --help is as argparse makes it.
"""

import argparse
import math
import re

# A day: longer than any run of this firmware could need, short enough that
# a deadline computed from it stays an ordinary number.
MAX_SECONDS = 86_400
DEFAULT_TIMEOUT = 20.0

# Plain decimal notation only: Python's own float() and int() would also take
# "1_000", surrounding blanks and digits of other scripts.
DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
WHOLE = re.compile(r"[+-]?[0-9]{1,30}")


class Parser(argparse.ArgumentParser):
    """argparse's parser, but an error is one line, "PROG: what", exit 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\n")


def seconds(text):
    """A time limit: a finite number of seconds above 0 and at most a day.
    0 is refused, not read as "no limit": every run has one."""
    value = float(text) if DECIMAL.fullmatch(text) else math.nan
    if not 0 < value <= MAX_SECONDS:
        raise argparse.ArgumentTypeError(
            f"takes seconds above 0 and at most {MAX_SECONDS:,}, not {text!r}")
    return value


def add_timeout(parser, what):
    """--timeout S, the limit on what: a boot that has not got there by then
    ends with exit 1."""
    parser.add_argument("--timeout", type=seconds, default=DEFAULT_TIMEOUT, metavar="S",
                        help=f"seconds to wait for {what} (default {DEFAULT_TIMEOUT:g}, "
                             f"at most {MAX_SECONDS:,})")


def counted(least, most):
    """An argument type: a whole number from least to most."""
    def count(text):
        if not WHOLE.fullmatch(text):
            raise argparse.ArgumentTypeError(f"takes a whole number, not {text!r}")
        value = int(text)
        if not least <= value <= most:
            raise argparse.ArgumentTypeError(
                f"takes a whole number from {least:,} to {most:,}, not {text}")
        return value
    return count
