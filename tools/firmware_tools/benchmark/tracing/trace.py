"""Counts the instructions an image executes on QEMU, one by one.

QEMU runs with one instruction per translation block (-singlestep) and logs
every block it executes (-d exec,nochain), so each "Trace" line of its log is
one instruction, with its address. The log streams through a pipe and is
counted as it comes: how often each address ran, when given addresses first
ran, and after how many instructions each write to a watched register
happened (QEMU's memory_region_ops_write trace event, in the same log). The
run stops when the core first reaches a stop address.
"""

import collections
import os
import re
import select
import shutil
import tempfile
import time

from firmware_tools.board import Board
from firmware_tools.board.errors import Timeout

_PC = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", re.M)
_CHUNK = 1 << 22


class TraceCounter:
    """Counts a QEMU execution log fed in pieces that end on whole lines.

    milestones: addresses whose first execution to note; first[address] is
    the number of instructions executed before it. stop_at: addresses where
    counting ends, before the stop address runs. watch: a register address;
    writes holds, for each store to it, the instructions executed up to and
    including that store. keep_sequence: also keep every address in the
    order it ran (for short runs); keep_from: addresses, to keep the order
    only from the instruction before the first execution of one of them on
    (one pass of a long run, and where it was entered from). window: (opening addresses, closing
    addresses); window_counts() then gives the instructions per address run
    from the first execution of any opening address up to, not including,
    the first execution of a closing one after it (one step of a run).
    """

    def __init__(self, milestones=(), stop_at=(), watch=None, keep_sequence=False,
                 window=None, keep_from=None):
        self.sequence = [] if keep_sequence or keep_from is not None else None
        # The pcs as the log writes them, while no pc of keep_from has run,
        # and the last pc run so far then: it says where the first came from.
        self._keep_from = (None if keep_sequence or keep_from is None else
                           {b"%08x" % a for a in keep_from})
        self._before = []
        self.total = 0
        self.first = {}
        self.writes = []
        self.stopped_at = None
        self._counts = collections.Counter()
        # A Trace line reads "[cs_base/pc/flags/cflags]": the address
        # between slashes is the pc (flags are never a code address).
        self._marks = {a: b"/%08x/" % a for a in set(milestones) | set(stop_at)}
        self._stops = set(stop_at)
        self._watch = None if watch is None else b" addr %#x " % watch
        self._window_counts = collections.Counter()
        if window is None:
            self._window, self._window_state = None, "closed"
        else:
            self._window = tuple([b"/%08x/" % a for a in set(addresses)] for addresses in window)
            self._window_state = "before"

    @property
    def done(self):
        return self.stopped_at is not None

    def counts(self):
        """{address: times executed}."""
        return {int(pc, 16): n for pc, n in self._counts.items()}

    def window_counts(self):
        """{address: times executed} inside the window."""
        return {int(pc, 16): n for pc, n in self._window_counts.items()}

    def feed(self, text):
        if self.done:
            return
        stop = None
        for address in self._stops:
            at = text.find(self._marks[address])
            if at >= 0 and (stop is None or at < stop[1]):
                stop = (address, at)
        if stop is not None:
            text = text[:text.rfind(b"\n", 0, stop[1]) + 1]
        pieces = text.split(self._watch) if self._watch and self._watch in text else [text]
        for i, piece in enumerate(pieces):
            if i:
                self.writes.append(self.total)
            self._count(piece)
        if stop is not None:
            self.stopped_at = stop[0]
            self.first.setdefault(stop[0], self.total)

    def _count(self, piece):
        for address, mark in self._marks.items():
            if address not in self.first:
                at = piece.find(mark)
                if at >= 0:
                    self.first[address] = self.total + len(_PC.findall(piece, 0, at))
        self._count_window(piece)
        pcs = _PC.findall(piece)
        self._counts.update(pcs)
        if self.sequence is not None:
            kept = pcs
            if self._keep_from is not None:
                # A fast look for the marks first: most pieces hold none.
                if not any(b"/%s/" % pc in piece for pc in self._keep_from):
                    kept, self._before = [], pcs[-1:] or self._before
                else:
                    at = next(i for i, pc in enumerate(pcs) if pc in self._keep_from)
                    kept = pcs[at - 1:] if at else self._before + pcs
                    self._keep_from = None
            self.sequence.extend(int(pc, 16) for pc in kept)
        self.total += len(pcs)


    def _count_window(self, piece):
        if self._window_state == "closed":
            return
        opening, closing = self._window
        start = 0
        if self._window_state == "before":
            at = _earliest(piece, opening, 0)
            if at is None:
                return
            start = piece.rfind(b"\n", 0, at) + 1
            self._window_state = "open"
        end = len(piece)
        at = _earliest(piece, closing, start)
        if at is not None:
            end = piece.rfind(b"\n", 0, at) + 1
            self._window_state = "closed"
        self._window_counts.update(_PC.findall(piece, start, end))


def pcs_of(text):
    """The pcs of a piece of the log, in order."""
    return [int(pc, 16) for pc in _PC.findall(text)]


def _earliest(text, marks, start):
    """Where the first of marks occurs in text from start on, or None."""
    found = [at for at in (text.find(m, start) for m in marks) if at >= 0]
    return min(found) if found else None


def feed_lines(counter, stream):
    """Feeds a counter from an iterable of byte chunks cut anywhere."""
    rest = b""
    for chunk in stream:
        data = rest + chunk
        end = data.rfind(b"\n") + 1
        counter.feed(data[:end])
        rest = data[end:]
        if counter.done:
            return
    if rest:
        counter.feed(rest)


def traced_run(image, counter, timeout=300):
    """Boots an image (an Image) with QEMU's execution log flowing into
    counter until the counter stops; returns what USART2 sent. Raises
    Timeout when the core does not reach a stop address in time."""
    tmp = tempfile.mkdtemp(prefix="trace-")
    fifo = os.path.join(tmp, "exec.log")
    os.mkfifo(fifo)
    # Read and write: opening never waits for QEMU, and the pipe never reads
    # as closed while QEMU is starting.
    fd = os.open(fifo, os.O_RDWR)
    extra = ["-singlestep", "-d", "exec,nochain", "-D", fifo,
             "-trace", "memory_region_ops_write"]
    try:
        with Board(image, extra_args=extra) as board:
            deadline = time.monotonic() + timeout

            def chunks():
                while True:
                    ready, _, _ = select.select([fd], [], [], 0.5)
                    if ready:
                        yield os.read(fd, _CHUNK)
                        continue
                    board.check_alive()
                    if time.monotonic() > deadline:
                        raise Timeout(f"{image.path} did not reach its stop within {timeout} s")

            feed_lines(counter, chunks())
            return board.output()
    finally:
        os.close(fd)
        shutil.rmtree(tmp, ignore_errors=True)
