"""A program run in the foreground for a person at a terminal, as a shell
runs a job: a gdb the person types into, whose Ctrl-C must reach it alone."""

import os
import signal
import subprocess

from firmware_tools.board.process import die_with_parent


def run_in_the_foreground(args, env=None):
    """Runs args and returns its exit status once it ends.

    On a terminal it gets a process group of its own and the terminal's
    foreground, so a Ctrl-C reaches it alone (gdb then halts the core); not
    this process, nor make above it, nor QEMU. Elsewhere this process
    ignores SIGINT while it runs.
    """
    terminal = _controlling_terminal()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    child = None
    try:
        child = subprocess.Popen(
            args, env=env,
            preexec_fn=((lambda: _in_the_foreground(terminal)) if terminal is not None
                        else die_with_parent))
        return child.wait()
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        if terminal is not None:
            _take_foreground(terminal, new_group=False)
            os.close(terminal)
        signal.signal(signal.SIGINT, previous)


def _controlling_terminal():
    """A descriptor of this process's controlling terminal when standard
    input is that terminal and this process is in its foreground, else None."""
    try:
        if not os.isatty(0) or os.tcgetpgrp(0) != os.getpgrp():
            return None
        return os.open(os.ttyname(0), os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None


def _in_the_foreground(terminal):
    die_with_parent()
    _take_foreground(terminal)


def _take_foreground(terminal, new_group=True):
    """Makes this process's group (a new one, with new_group) the terminal's
    foreground process group, as a shell does for a job it starts."""
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        if new_group:
            os.setpgid(0, 0)
        os.tcsetpgrp(terminal, os.getpgrp())
    finally:
        signal.signal(signal.SIGTTOU, previous)
