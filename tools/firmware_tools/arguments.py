"""The commands' argument parsing: one-line errors, and the argument types
every command shares (a time limit in seconds, a positive count); and how
every command starts and ends (command).

A wrong argument is the user's to fix: the command says what is wrong in one
line, prefixed with its name, and exits 2. --help is as argparse makes it.
"""

import argparse
import contextlib
import importlib
import math
import os
import re
import resource
import sys

from firmware_tools import output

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


# --- how a command starts and ends ----------------------------------------------

# The packages a command may need beyond Python itself, by the name Python
# imports them under, with the Debian package that brings each.
PACKAGES = {"numpy": "python3-numpy", "onnx": "python3-onnx", "google": "python3-protobuf",
            "sklearn": "python3-sklearn", "scipy": "python3-scipy", "joblib": "python3-joblib",
            "threadpoolctl": "python3-threadpoolctl", "elftools": "python3-pyelftools",
            "pexpect": "python3-pexpect", "ptyprocess": "python3-ptyprocess"}


def one_line(text):
    """text on one line, whatever a path in it holds: a newline or an
    escape character shown as Python writes it in a string."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def _unloadable(error):
    """What an ImportError (or what caused it) failed to load, when that is
    the environment's doing: a package of PACKAGES, by its name there, or a
    compiled module (a shared object that could not be mapped, often for
    want of memory). None for an import the tools got wrong."""
    while error is not None:
        if isinstance(error, ImportError):
            top = (error.name or "").partition(".")[0]
            if top in PACKAGES:
                return top
            for top in PACKAGES:
                if f"/{top}/" in (error.path or ""):
                    return top
            if (error.path or "").endswith(".so"):
                return error.name or os.path.basename(error.path)
        error = error.__cause__ or error.__context__
    return None


def _out_of_memory():
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return "out of memory"
    return f"out of memory (the address space is limited to {limit // 2**20:,} MiB)"


def _cannot_load(error):
    """The line of an ImportError that _unloadable names."""
    what = _unloadable(error)
    package = f" (Debian's {PACKAGES[what]})" if what in PACKAGES else ""
    # The first failure says why; a package may raise its own advice on top.
    reason = type(error).__name__
    while error is not None:
        said = str(error).strip()
        if isinstance(error, ImportError) and said:
            reason = said.splitlines()[0]
        error = error.__cause__ or error.__context__
    return f"cannot load {what}{package}: {one_line(reason)}"


def _cannot_use(error):
    """The line of an OSError: the files it names, and why."""
    names = [n for n in (error.filename, error.filename2) if n is not None]
    where = " and ".join(os.fsdecode(n) for n in names)
    why = error.strerror or str(error)
    return one_line(f"{where}: {why}" if where else why)


def command(prog, module):
    """Runs module's main() as the command prog and exits with its status.

    What fails around a command ends it in one line, "PROG: what", and exit
    1: Ctrl-C ("interrupted"), memory running out, a package of PACKAGES or
    a compiled module that cannot be loaded, a file the system will not let
    it read, make or write (an output's own refusal, output.OutputError,
    with its status). Any other exception is a fault of the tools and shows
    its traceback.

    OpenBLAS, which numpy loads, starts a thread for every core at once and
    each reserves its own buffer; under a limit on the address space those
    threads can fail to get it and retry for ever, so that the process never
    ends. The tools' arithmetic is a small network's, and one thread does it
    as fast (and sums in one order on every machine): OpenBLAS gets one, set
    here before anything can load it, whatever the environment says. The
    programs a command runs inherit it. On a failure the command ends
    without waiting for any thread it started, since one of those may be
    such a thread, or a board's run that would go on to its time limit;
    every cleanup on the way out has run by then.
    """
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    # Each line is made within _end: where memory has run out, making it
    # may fail too, and the command still ends in a line of its own.
    try:
        status = importlib.import_module(module).main()
    except KeyboardInterrupt:
        _end(prog, str, "interrupted")
    except MemoryError:
        _end(prog, _out_of_memory)
    except ImportError as e:
        if _unloadable(e) is None:
            raise
        _end(prog, _cannot_load, e)
    except output.OutputError as e:
        _end(prog, one_line, e, status=e.status)
    except OSError as e:
        _end(prog, _cannot_use, e)
    sys.exit(status)


def _end(prog, message, *args, status=1):
    """Says message(*args) as the command's last line and ends the process
    at once with status; "out of memory" when even the line cannot be
    made."""
    with contextlib.suppress(Exception):
        sys.stdout.flush()
    try:
        line = f"{prog}: {message(*args)}\n".encode(errors="replace")
    except Exception:
        line = prog.encode(errors="replace") + b": out of memory\n"
    with contextlib.suppress(OSError):
        sys.stderr.flush()
        os.write(2, line)
    os._exit(status)
