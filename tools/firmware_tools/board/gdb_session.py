"""The gdb protocol of a board session: one gdb-multiarch against QEMU's
stub loads the gdb-side module (gdb_server.py, beside this one) once and
answers typed requests, one JSON object a line each way: run to an address,
read and write memory and symbols, evaluate an expression or call a
function, read registers, step."""

import json
import os
import select
import subprocess
import time

from firmware_tools.board.errors import EmulatorError, TargetMemoryError, Timeout
from firmware_tools.board.process import die_with_parent

GDB = os.environ.get("GDB", "gdb-multiarch")
GDB_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_server.py")

# How long one request may wait for the core. The firmware reaches its idle
# loop in well under a second; a core that has not got there by this time
# never will, and the caller should say so rather than wait.
GDB_TIMEOUT = 20


class Pending:
    """A request sent to the gdb session whose answer has not been read."""

    def __init__(self, session, what, timeout):
        self.session, self.what = session, what
        self.deadline = time.monotonic() + timeout
        self.timeout = timeout

    def done(self):
        return bool(select.select([self.session.replies], [], [], 0)[0])

    def result(self):
        """The answer; Timeout past the deadline (the session is then ended)."""
        return self.session.answer(self)


class Session:
    """One gdb-multiarch against the board's stub, running gdb_server.py;
    its log (gdb.log) in directory."""

    def __init__(self, image_path, port, directory):
        request_read, self._request_write = os.pipe()
        self._reply_read, reply_write = os.pipe()
        env = dict(os.environ, BOARD_REQUESTS_FD=str(request_read),
                   BOARD_REPLIES_FD=str(reply_write))
        self._log = open(os.path.join(directory, "gdb.log"), "w+")
        try:
            self.process = subprocess.Popen(
                [GDB, "-q", "-nx", "-batch", "-ex", "set confirm off",
                 "-ex", "set pagination off", "-ex", f"target remote 127.0.0.1:{port}",
                 "-x", GDB_SERVER, "--", os.path.abspath(image_path)],
                stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
                env=env, pass_fds=(request_read, reply_write), start_new_session=True,
                preexec_fn=die_with_parent)
        finally:
            os.close(request_read)
            os.close(reply_write)
        self.requests = os.fdopen(self._request_write, "w")
        self.replies = os.fdopen(self._reply_read, "r")
        self.pending = None

    def send(self, op, timeout=GDB_TIMEOUT, **arguments):
        """Sends a request; returns its Pending answer."""
        if self.pending is not None:
            raise EmulatorError(f"gdb is still answering {self.pending.what}")
        try:
            self.requests.write(json.dumps({"op": op, **arguments}) + "\n")
            self.requests.flush()
        except BrokenPipeError:
            raise EmulatorError(f"gdb has ended: {self.log()}") from None
        self.pending = Pending(self, op, timeout)
        return self.pending

    def request(self, op, timeout=GDB_TIMEOUT, **arguments):
        return self.send(op, timeout, **arguments).result()

    def answer(self, pending):
        remaining = max(0.0, pending.deadline - time.monotonic())
        if not select.select([self.replies], [], [], remaining)[0]:
            self.close()
            raise Timeout(f"gdb did not answer {pending.what} within {pending.timeout:g} s")
        line = self.replies.readline()
        self.pending = None
        if not line:
            self.close()
            raise EmulatorError(f"gdb ended during {pending.what}: {self.log()}")
        reply = json.loads(line)
        if "error" in reply:
            error = TargetMemoryError if reply["kind"] == "memory" else EmulatorError
            raise error(f"{pending.what}: {reply['error']}")
        return reply["result"]

    def log(self):
        self._log.seek(0)
        return self._log.read().strip()

    def abandon(self):
        """Ends the session without letting gdb detach: killed, it leaves
        the core halted where it is."""
        self.process.kill()
        self.process.wait()
        self.close()

    def close(self):
        for f in (self.requests, self.replies):
            try:
                f.close()
            except OSError:
                pass
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
