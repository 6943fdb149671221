"""Threads: monitored calls (short key) in 1 and 8 threads, each thread with
its own flow id.

Every thread runs the row's loop after a barrier; a sample gives the wall
time over all calls and each thread's own elapsed time per call (waits for
the interpreter's lock included).  Configurations are sampled round-robin.

    python benchmarks/bench_threads.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import gc
import statistics
import sys
import threading
from typing import Dict, List, Tuple

from bodies import bare_body, monitor_body
from harness import (
    NATIVE, Row, Run, active_dict, fmt, install_active, main, perf_counter_ns, print_table, timed_cases,
)

THREAD_COUNTS = (1, 8)

# Run with every thread count; each thread sets a flow id of its own.
THREAD_ROWS = [
    Row("bare", bare_body),
    Row("Monitor", lambda native: monitor_body(native.Monitor, "bench.thread"), baseline="bare",
        needs=(NATIVE,), marked=True),
]


def thread_sample(native, body, loop, threads: int, calls: int):
    """Wall ns for all threads, and each thread's own elapsed ns."""
    barrier = threading.Barrier(threads + 1)
    elapsed = [0] * threads

    def work(i):
        native.set_flow_id("bench.flow.%d" % i)
        barrier.wait()
        elapsed[i] = loop(calls, body)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    t0 = perf_counter_ns()
    for w in workers:
        w.join()
    return perf_counter_ns() - t0, elapsed


def section(run: Run):
    cfg = run.cfg
    title = "Threads: monitored calls (short key), each thread with its own flow id"
    cases = timed_cases(THREAD_ROWS, run.modules, tag="thread ")
    if any(case.run is None for case in cases):
        print_table(title, ["threads", "note"], [[case.name, case.note] for case in cases if case.run is None])
        return []
    native = run.native
    configs = [(t, case) for t in THREAD_COUNTS for case in cases]
    walls: Dict[Tuple[int, str], List[float]] = {(t, c.name): [] for t, c in configs}
    per_thread: Dict[Tuple[int, str], List[float]] = {(t, c.name): [] for t, c in configs}

    def sample(threads, case, calls):
        return thread_sample(native, case.body.call, case.run.loop, threads, calls)

    install_active(native, {})
    for threads, case in configs:
        sample(threads, case, max(1, cfg.thread_calls // 10))
    for r in range(cfg.thread_repeats):
        for i in range(len(configs)):
            threads, case = configs[(r + i) % len(configs)]
            gc.collect()
            wall, elapsed = sample(threads, case, cfg.thread_calls)
            walls[threads, case.name].append(wall / (threads * cfg.thread_calls))
            per_thread[threads, case.name].append(statistics.median(elapsed) / cfg.thread_calls)
    flows = sorted({k[2] for k in active_dict(native) if len(k) == 3})
    install_active(native, {})
    rows, data = [], []
    for threads, case in configs:
        agg = statistics.median(walls[threads, case.name])
        own = statistics.median(per_thread[threads, case.name])
        over = agg - statistics.median(walls[threads, case.row.baseline or case.name])
        rows.append([str(threads), case.name, fmt(own), fmt(agg), "%.2f" % (1e3 / agg), fmt(over)])
        data.append({"threads": threads, "row": case.name, "ns_per_call_per_thread": own,
                     "wall_ns_per_call": agg, "mcalls_per_s": 1e3 / agg, "overhead_ns": over})
    print_table(
        title + "; %d samples of %d calls per thread" % (cfg.thread_repeats, cfg.thread_calls),
        ["threads", "row", "ns/call/thread", "wall ns/call", "Mcalls/s", "overhead"],
        rows,
    )
    print("ns/call/thread: a thread's own elapsed time per call (GIL waits included);"
          " wall ns/call: wall time / all calls;\noverhead: wall ns/call minus bare."
          " flow ids seen in the keys: %d." % len(flows))
    return data


if __name__ == "__main__":
    sys.exit(main("threads", section, __doc__, {"repeat": "thread_repeats", "number": "thread_calls"}))
