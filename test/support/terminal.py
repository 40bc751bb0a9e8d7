"""A program in a pseudo-terminal, read and typed to as a person would: for
tests of what people do at a terminal (Ctrl-C in a debugger, a serial
monitor)."""

import os
import pty
import re
import select
import signal
import time

# Colours and other terminal controls, between what a person reads.
CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Terminal:
    """A program in a pseudo-terminal, read and typed to as a person would."""

    def __init__(self, argv, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: never back into the test's code
            try:
                if env is not None:
                    os.environ.update(env)
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.seen = b""  # everything the screen showed
        self.read = 0  # how much of it read_until has gone past

    def read_until(self, text, timeout=20):
        """Waits until text appears after what earlier calls read past, as
        expect does; returns the whole screen so far."""
        deadline = time.monotonic() + timeout
        while text not in self.seen[self.read:]:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"no {text!r} within {timeout} s; the screen shows "
                                     f"{self.seen[-1500:]!r}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"the program ended before {text!r}: {self.seen[-1500:]!r}")
            self.seen += chunk
        self.read = self.seen.index(text, self.read) + len(text)
        return self.seen

    @property
    def text(self):
        """What the screen has shown so far, without terminal controls."""
        return CONTROL.sub(b"", self.seen).decode(errors="replace")

    def type(self, keys):
        os.write(self.fd, keys)

    def exit_status(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.drain()
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            self.drain(0.1)
        self.close()
        raise AssertionError("the program did not end")

    def close(self, grace=5):
        """Ends the program if it still runs: SIGTERM first, so that it can
        clean up after itself as on any hang-up, then SIGKILL."""
        try:
            if os.waitpid(self.pid, os.WNOHANG)[0] == 0:
                os.kill(self.pid, signal.SIGTERM)
                deadline = time.monotonic() + grace
                while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
                    if time.monotonic() > deadline:
                        os.kill(self.pid, signal.SIGKILL)
                        os.waitpid(self.pid, 0)
                        break
                    time.sleep(0.05)
        except ChildProcessError:
            pass  # already waited for
        try:
            os.close(self.fd)
        except OSError:
            pass

    def drain(self, wait=0.0):
        while select.select([self.fd], [], [], wait)[0]:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.seen += chunk
            wait = 0.0
