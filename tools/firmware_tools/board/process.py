"""How a board's processes end with the tool that started them: each child
dies with this process, and a hang-up or a SIGTERM ends this process the
way an exception does, through every context manager on the way out."""

import ctypes
import signal


def die_with_parent():
    """In a child, before it runs: the kernel kills it when this process
    ends, however it ends (Linux's PR_SET_PDEATHSIG), so that not even a
    killed harness leaves a QEMU behind."""
    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def end_on_hangup():
    """Turns SIGTERM and SIGHUP into SystemExit, so that every Board's
    context manager stops its QEMU on the way out."""
    def leave(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)
