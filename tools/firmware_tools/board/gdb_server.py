"""The gdb side of a board session, loaded once into gdb-multiarch.

gdb sources this file (-x) once it is connected to the board's stub. It then
answers requests, one JSON object per line, read from the descriptor named
by BOARD_REQUESTS_FD, with one JSON object per line on BOARD_REPLIES_FD:
{"result": ...} or {"error": message, "kind": "memory" | "gdb" | "request"}.
A request is {"op": name, ...arguments}; the operations are the methods of
Server whose names start with op_. The session ends when the requests end,
and gdb with it, which lets the core run on.

Nothing here knows which program the image holds.
"""

import json
import os

import gdb  # pylint: disable=import-error  (gdb's own module)


def _register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def _plain(value):
    """A gdb value as JSON: a float, an int, or None for void."""
    kind = value.type.strip_typedefs().code
    if kind == gdb.TYPE_CODE_VOID:
        return None
    if kind == gdb.TYPE_CODE_FLT:
        return float(value)
    return int(value)


class Server:
    def __init__(self, requests, replies):
        self.requests, self.replies = requests, replies
        self.inferior = gdb.selected_inferior()
        self.counting = {}  # address: the breakpoint that counts its runs
        self.uncounted = {}  # address: its runs that gdb stepped over

    def op_registers(self, names):
        return {name: _register(name) for name in names}

    def op_read_memory(self, address, length):
        return bytes(self.inferior.read_memory(address, length)).hex()

    def op_write_memory(self, address, data):
        self.inferior.write_memory(address, bytes.fromhex(data))

    def op_fill_memory(self, address, length, pattern):
        pattern = bytes.fromhex(pattern)
        self.inferior.write_memory(address, (pattern * (length // len(pattern) + 1))[:length])

    def op_read_symbol(self, name):
        """The bytes of a variable, as its type sizes it."""
        value = gdb.parse_and_eval(name)
        return bytes(self.inferior.read_memory(int(value.address), value.type.sizeof)).hex()

    def op_evaluate(self, expression):
        """An expression in the program's language; a call runs on the core."""
        return _plain(gdb.parse_and_eval(expression))

    def op_run_to(self, addresses):
        """Lets the core run until it reaches one of the addresses; the pc."""
        breakpoints = [gdb.Breakpoint(f"*{a:#x}", internal=True) for a in addresses]
        try:
            gdb.execute("continue", to_string=True)
        finally:
            for b in breakpoints:
                b.delete()
        return _register("pc")

    def op_count_runs(self, addresses):
        """From here on, counts the runs of each address (a breakpoint that
        never stops the core's run for good: gdb resumes it at once); the
        counts come with each run_to_access."""
        for b in self.counting.values():
            b.delete()
        self.counting, self.uncounted = {}, {}
        for a in addresses:
            b = gdb.Breakpoint(f"*{int(a):#x}", internal=True)
            b.ignore_count = 1 << 30
            self.counting[int(a)] = b

    def op_run_to_access(self, ranges, kind):
        """Lets the core run until an instruction writes (kind "write") or
        reads ("read") a byte of one of the ranges ([address, length]);
        {"pc": the instruction after that one, as a watchpoint stops once
        the access is done, "runs": {address: runs counted since
        count_runs}}."""
        # gdb passes over a write that leaves the bytes as they were (a 0.0
        # stored over the zeroed .bss), so a write is watched as an access
        # of either kind: a caller asks for it where nothing reads first.
        watch = {"write": gdb.WP_ACCESS, "read": gdb.WP_READ}.get(kind)
        if watch is None:
            raise TypeError(f"an access is a write or a read, not {kind!r}")
        # gdb steps over a breakpoint where the core stands without
        # counting that run, and it runs next.
        here = _register("pc")
        if here in self.counting:
            self.uncounted[here] = self.uncounted.get(here, 0) + 1
        points = [gdb.Breakpoint(f"*(unsigned char (*)[{int(n)}]) {int(a):#x}",
                                 gdb.BP_WATCHPOINT, watch, internal=True) for a, n in ranges]
        try:
            gdb.execute("continue", to_string=True)
        finally:
            for p in points:
                p.delete()
        return {"pc": _register("pc"),
                "runs": {str(a): b.hit_count + self.uncounted.get(a, 0)
                         for a, b in self.counting.items()}}

    def op_step_instructions(self, count, registers):
        """Runs count single instructions; the named registers after each."""
        trace = []
        for _ in range(count):
            gdb.execute("stepi", to_string=True)
            trace.append(self.op_registers(registers))
        return trace

    def answer(self, request):
        try:
            op = getattr(self, "op_" + request.pop("op"))
        except (KeyError, AttributeError, TypeError):
            return {"error": f"no such operation in {request!r}", "kind": "request"}
        try:
            return {"result": op(**request)}
        except gdb.MemoryError as e:
            return {"error": str(e), "kind": "memory"}
        except gdb.error as e:
            return {"error": str(e), "kind": "gdb"}
        except TypeError as e:
            return {"error": str(e), "kind": "request"}

    def serve(self):
        for line in self.requests:
            self.replies.write(json.dumps(self.answer(json.loads(line))) + "\n")
            self.replies.flush()


def serve_from_environment():
    requests = os.fdopen(int(os.environ["BOARD_REQUESTS_FD"]), "r")
    replies = os.fdopen(int(os.environ["BOARD_REPLIES_FD"]), "w")
    Server(requests, replies).serve()


if __name__ == "__main__":
    serve_from_environment()
