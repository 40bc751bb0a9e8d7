"""The benchmark's runs: every image measured in worker processes, the
longest first, with a line as each finishes. What follows from the
measurements is derived.py's."""

import concurrent.futures
import contextlib
import signal
import sys

from firmware_tools.benchmark import measure as measure_module
from firmware_tools.board.process import die_with_parent
from firmware_tools.network import NetworkImage
from firmware_tools.program import REFERENCE


def _measure(job):
    """In a worker process: opens the image once and measures it."""
    label, path, inclusive, timeout = job
    return measure_module.measure(NetworkImage(path), label, inclusive, timeout)


# How much longer a double image runs than a float or int8 one of the same
# size: software against hardware floating point, about 15 times the
# instructions at every size of the default sweep.
SOFTWARE_DOUBLE = 15


def work(facts):
    """A guess of a job's length from its static facts (ImageFacts), for
    starting the longest first: each multiply-accumulate costs about as much
    as scaling eight values of the data set (drawing its weight dominates),
    and a double image's instructions many times a float or int8 one's."""
    units = facts.macs + facts.features * facts.examples // 8
    return units * (SOFTWARE_DOUBLE if facts.precision == REFERENCE else 1)


def _worker_start():
    """In each worker, first: the terminal's Ctrl-C reaches every process of
    the bench, but only the bench answers it; and a worker, with the QEMU it
    runs, dies with the bench."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent()


@contextlib.contextmanager
def workers(count):
    """A pool of count worker processes. When the block ends by an exception
    (Ctrl-C among them) the pool is left at once, its jobs cancelled, rather
    than waited for: a boot may have minutes to go."""
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=count, initializer=_worker_start)
    try:
        yield pool
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


def say(line, progress=sys.stderr):
    """A progress line in one write, whole beside another thread's."""
    progress.write(line + "\n")
    progress.flush()


def run_all(jobs, count, timeout, progress=sys.stderr):
    """Measures [(label, image path, inclusive, work)] (see measure.measure,
    each boot with timeout s) in count worker processes, longest first; prints a
    line as each finishes. Returns {label: Measurement}."""
    results = {}
    ordered = sorted(jobs, key=lambda job: job[3], reverse=True)
    with workers(count) as pool:
        futures = {pool.submit(_measure, (*job[:3], timeout)): job for job in ordered}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            label = futures[future][0]
            r = future.result()
            results[label] = r
            say(progress_line(done, len(jobs), r), progress)
    return results


def progress_line(done, total, r):
    """The line said as a measurement (a Run) is done, the done-th of total:
    its label first, as the document's row has it."""
    matched = "matches" if r.matches_model else "DIFFERS from"
    return (f"bench: [{done}/{total}] {r.label}: {r.network} on {r.examples} examples, "
            f"{r.instructions_to_idle:,} instructions to the idle loop, {matched} the host "
            "model")
