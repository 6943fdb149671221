#!/usr/bin/env python3
"""Cost of a monitored call, against a lock floor and other timing tools.

    python benchmarks/run.py [--quick] [--json out.json] [--plot benchmarks/overhead.png] [--cpu N]

Every timed row runs the same loop, ``for _ in range(n): body()``, compiled
afresh for each row so that no two rows share a code object (caller marks
and the interpreter's inline caches stay per row).  Rows are sampled
round-robin, so slow drift of the machine spreads over all of them; each
section quotes medians, the interquartile range of the samples, and the
overhead over its baseline row (median minus baseline median).

Sections:
  calls     overhead of one instrumented call of a trivial function
  scaling   the same with 1 .. 100,000 keys in the active dictionary
  threads   1 and 8 threads, each with its own flow id
  sketch    one histogram add, on its own
  memory    bytes per aggregation (per series for the peers)

Peers are optional (``pip install '.[bench]'``); a missing one prints as
"not installed".
"""

from __future__ import annotations

import argparse
import gc
import importlib
import itertools
import json
import math
import os
import platform
import statistics
import sys
import threading
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

perf_counter_ns = time.perf_counter_ns

SCALING_SIZES = (1, 10, 1_000, 100_000)
THREAD_COUNTS = (1, 8)
LOG_BIN_WIDTH = math.log(1.2)
CALLER_ID = "bench.caller"


@dataclass
class Config:
    calls: int  # calls per sample in the calls section
    repeats: int  # samples per row
    scale_calls: int
    scale_repeats: int
    thread_calls: int  # calls per thread per sample
    thread_repeats: int
    sketch_values: int
    sketch_repeats: int
    memory_keys: int


FULL = Config(200_000, 15, 100_000, 9, 100_000, 5, 100_000, 15, 10_000)
QUICK = Config(10_000, 5, 10_000, 3, 10_000, 3, 10_000, 5, 1_000)


# ---------------------------------------------------------------- helpers


def optional(name: str):
    """The module, or None when it cannot be imported."""
    try:
        return importlib.import_module(name)
    except Exception:
        return None


def load_native():
    """zel_sdk.native, or (None, reason)."""
    try:
        native = importlib.import_module("zel_sdk.native")
    except Exception as exc:  # the extension may not be built yet
        return None, "unavailable: %s: %s" % (type(exc).__name__, exc)
    if not hasattr(native, "Monitor"):
        return None, "unavailable: zel_sdk.native has no Monitor"
    return native, ""


_LOOP_SOURCE = """
def loop(n, body, clock=clock):
    r = range(n)
    t0 = clock()
    for _ in r:
        body()
    return clock() - t0
"""


def make_loop(tag: str) -> Callable[[int, Callable[[], object]], int]:
    """A timing loop with a code object of its own: loop(n, body) -> ns."""
    namespace = {"clock": perf_counter_ns}
    exec(compile(_LOOP_SOURCE, "<bench loop %s>" % tag, "exec"), namespace)
    return namespace["loop"]


def mark_loop(native, loop) -> None:
    """Give the loop's code a function id, so calls monitored under it
    find a marked caller and get the short key."""
    frames = []
    loop(1, lambda: frames.append(sys._getframe(1)))
    native.Monitor(CALLER_ID, frames[0])
    del frames[:]


def active_dict(native) -> dict:
    """The active aggregation dictionary (two swaps leave it active)."""
    active = native.get_and_swap_aggregations()
    native.get_and_swap_aggregations()
    return active


def install_active(native, entries: dict) -> None:
    """Make the active dictionary hold exactly `entries`, the other none."""
    active = native.get_and_swap_aggregations()
    inactive = native.get_and_swap_aggregations()
    inactive.clear()
    active.clear()
    active.update(entries)


def key_lengths(native, run: Callable[[int], int]) -> List[int]:
    """Lengths of the keys that a short run of `run` creates."""
    install_active(native, {})
    run(20)
    return sorted({len(k) for k in native.get_and_swap_aggregations()})


def quartiles(values: List[float]):
    ordered = sorted(values)
    if len(ordered) < 2:
        return ordered[0], ordered[0]
    q = statistics.quantiles(ordered, n=4, method="inclusive")
    return q[0], q[2]


def f():
    pass


# ---------------------------------------------------------------- cases


@dataclass
class Case:
    """One row: `run(n)` makes n calls and returns the elapsed ns."""

    name: str
    run: Optional[Callable[[int], int]]
    baseline: str = ""
    note: str = ""
    key: str = ""
    samples: List[float] = field(default_factory=list)

    @property
    def median(self) -> Optional[float]:
        return statistics.median(self.samples) if self.samples else None


def unavailable(name: str, note: str) -> Case:
    return Case(name, None, note=note)


def sample_round_robin(cases: List[Case], n: int, repeats: int) -> None:
    """Warm each case up, then take `repeats` samples of n calls from each,
    one case after another, starting one place later every round."""
    live = [c for c in cases if c.run is not None]
    for case in live:
        case.run(max(1, n // 10))
    for r in range(repeats):
        for i in range(len(live)):
            case = live[(r + i) % len(live)]
            gc.collect()
            case.samples.append(case.run(n) / n)


def looped(tag: str, body, before=None, after=None) -> Callable[[int], int]:
    loop = make_loop(tag)

    def run(n: int) -> int:
        if before is not None:
            before()
        try:
            return loop(n, body)
        finally:
            if after is not None:
                after()

    run.loop = loop
    return run


# ---- bodies: each instruments one call of f()


def bare_body():
    def call():
        f()

    return call


def lock_body():
    lock = threading.Lock()

    def call():
        with lock:
            f()

    return call


def monitor_body(Monitor, fid):
    def call():
        with Monitor(fid):
            f()

    return call


class PyTimer:
    """Pure-Python timing context manager with the same accounting as a
    monitor: count, total, squared total and a 1.2-ratio log histogram per
    key, plus exception names."""

    __slots__ = ("key", "start")
    stats: Dict[object, list] = {}

    def __init__(self, key):
        self.key = key

    def __enter__(self):
        self.start = perf_counter_ns()

    def __exit__(self, exc_type, exc, tb):
        duration = perf_counter_ns() - self.start
        entry = PyTimer.stats.get(self.key)
        if entry is None:
            entry = PyTimer.stats[self.key] = [0, 0, 0.0, [0] * 256, {}]
        entry[0] += 1
        entry[1] += duration
        entry[2] += float(duration) * duration
        if duration > 0:
            entry[3][int(math.log(duration) / LOG_BIN_WIDTH)] += 1
        if exc_type is not None:
            name = exc_type.__name__
            entry[4][name] = entry[4].get(name, 0) + 1
        return False


def pytimer_body(fid):
    timer = PyTimer

    def call():
        with timer(fid):
            f()

    return call


def prometheus_body(prom):
    registry = prom.CollectorRegistry()
    hist = prom.Histogram("bench_call_seconds", "bench", registry=registry)

    def call():
        with hist.time():
            f()

    return call


def otel_meter(metrics_sdk, export):
    reader = export.InMemoryMetricReader()
    provider = metrics_sdk.MeterProvider(metric_readers=[reader])
    return provider, reader, provider.get_meter("bench")


def otel_body(metrics_sdk, export):
    provider, reader, meter = otel_meter(metrics_sdk, export)
    record = meter.create_histogram("bench.call", unit="ns").record
    attributes = {"function": "bench.otel"}
    clock = perf_counter_ns

    def call():
        t0 = clock()
        try:
            f()
        finally:
            record(clock() - t0, attributes)

    call.keep = (provider, reader)
    return call


# ---------------------------------------------------------------- calls section


def decorator_case(native, zel_sdk) -> Case:
    name = "@zel_sdk.monitored"
    deco = getattr(zel_sdk, "monitored", None) if zel_sdk else None
    if native is None or deco is None:
        return unavailable(name, "not available yet (zel_sdk.monitored missing)")

    def target():
        pass

    try:
        wrapped = deco(target)
        wrapped()
    except Exception as exc:
        return unavailable(name, "unusable: %s: %s" % (type(exc).__name__, exc))
    run = looped("decorator", wrapped)
    mark_loop(native, run.loop)
    return Case(name, run, baseline="f() in wrapper", note="loop calls the decorated function")


def call_cases(native, native_note: str, zel_sdk) -> List[Case]:
    cases = [
        Case("f() direct", looped("direct", f), note="loop calls f itself"),
        Case("f() in wrapper", looped("wrapper", bare_body()), note="baseline: wrapper calls f"),
        Case("with Lock: f()", looped("lock", lock_body()), baseline="f() in wrapper", note="floor"),
    ]
    if native is not None:
        short = looped("short", monitor_body(native.Monitor, "bench.short"))
        mark_loop(native, short.loop)
        long_ = looped("long", monitor_body(native.Monitor, "bench.long"))
        cases.append(Case("Monitor short key", short, baseline="f() in wrapper"))
        cases.append(Case("Monitor long key", long_, baseline="f() in wrapper"))
    else:
        cases.append(unavailable("Monitor short key", native_note))
        cases.append(unavailable("Monitor long key", native_note))
    cases.append(decorator_case(native, zel_sdk))
    cases.append(Case("pure-Python timer", looped("pytimer", pytimer_body("bench.py")),
                      baseline="f() in wrapper"))
    cases.extend(peer_call_cases())
    return cases


def peer_call_cases() -> List[Case]:
    cases = []
    import cProfile

    profile = cProfile.Profile()
    cases.append(Case("cProfile", looped("cprofile", f, profile.enable, profile.disable),
                      baseline="f() direct", note="profiles the loop's f() calls"))

    yappi = optional("yappi")
    if yappi is None:
        cases.append(unavailable("yappi (wall)", "not installed"))
    else:
        yappi.set_clock_type("wall")

        def yappi_stop():
            yappi.stop()
            yappi.clear_stats()

        cases.append(Case("yappi (wall)", looped("yappi", f, yappi.start, yappi_stop),
                          baseline="f() direct", note="profiles the loop's f() calls"))

    prom = optional("prometheus_client")
    if prom is None:
        cases.append(unavailable("prometheus Histogram.time()", "not installed"))
    else:
        cases.append(Case("prometheus Histogram.time()", looped("prometheus", prometheus_body(prom)),
                          baseline="f() in wrapper"))

    metrics_sdk = optional("opentelemetry.sdk.metrics")
    export = optional("opentelemetry.sdk.metrics.export")
    if metrics_sdk is None or export is None:
        cases.append(unavailable("OpenTelemetry histogram", "not installed"))
    else:
        cases.append(Case("OpenTelemetry histogram", looped("otel", otel_body(metrics_sdk, export)),
                          baseline="f() in wrapper", note="record(ns, attributes)"))
    return cases


def describe_keys(native, cases: List[Case]) -> None:
    """Fill in the key shape of each monitored row, checked on a fresh
    dictionary: 3 elements for the short key, 14 for the long one."""
    if native is None:
        return
    for case in cases:
        if case.run is None or not (case.name.startswith("Monitor") or case.name.startswith("@")):
            continue
        lengths = key_lengths(native, case.run)
        case.key = "/".join(str(n) for n in lengths) or "none"
    expected = {"Monitor short key": "3", "Monitor long key": "14"}
    for case in cases:
        want = expected.get(case.name)
        if want and case.key != want:
            case.note = "WARNING: key length %s, expected %s" % (case.key, want)
    install_active(native, {})


def calls_section(native, native_note, zel_sdk, cfg: Config):
    cases = call_cases(native, native_note, zel_sdk)
    describe_keys(native, cases)
    sample_round_robin(cases, cfg.calls, cfg.repeats)
    by_name = {c.name: c for c in cases}

    def overhead(case):
        base = by_name.get(case.baseline)
        if case.median is None or base is None or base.median is None:
            return None
        return case.median - base.median

    floor = overhead(by_name["with Lock: f()"])
    short = overhead(by_name["Monitor short key"])
    rows, data = [], []
    for case in cases:
        if case.run is None:
            rows.append([case.name, "", "n/a", "", "", "", "", case.note])
            data.append({"name": case.name, "note": case.note})
            continue
        lo, hi = quartiles(case.samples)
        over = overhead(case)
        rows.append([
            case.name, case.key, fmt(case.median), "%s-%s" % (fmt(lo), fmt(hi)),
            fmt(over), ratio(over, floor), ratio(over, short), case.note,
        ])
        data.append({
            "name": case.name, "key_length": case.key, "ns_per_call": case.median,
            "iqr": [lo, hi], "min": min(case.samples), "max": max(case.samples),
            "baseline": case.baseline, "overhead_ns": over, "samples": case.samples,
            "note": case.note,
        })
    print_table(
        "Calls: ns per call of a trivial f(), %d samples of %d calls" % (cfg.repeats, cfg.calls),
        ["row", "key", "ns/call", "IQR", "overhead", "x floor", "x short", "note"],
        rows,
    )
    print("overhead = median minus the median of its baseline row: 'f() in wrapper',"
          " or 'f() direct' for the profilers;\nfloor = 'with Lock: f()'; x short ="
          " overhead / overhead of 'Monitor short key'.")
    return data


# ---------------------------------------------------------------- scaling section


def cycling_monitor_body(Monitor, next_id):
    def call():
        with Monitor(next_id()):
            f()

    return call


def cycling_bare_body(next_id):
    def call():
        next_id()
        f()

    return call


def scaling_section(native, cfg: Config):
    title = "Scaling: ns per monitored call (short key) with N keys in the active dictionary"
    if native is None:
        print_table(title, ["keys", "note"], [["-", "Monitor unavailable"]])
        return []
    saved: Dict[int, dict] = {}
    cases = [Case("bare", looped("scale-bare", cycling_bare_body(itertools.cycle(["x"]).__next__)))]
    for size in SCALING_SIZES:
        ids = ["bench.scale.%d.%d" % (size, i) for i in range(size)]
        run = looped("scale-%d" % size, cycling_monitor_body(native.Monitor, itertools.cycle(ids).__next__))
        mark_loop(native, run.loop)
        saved[size] = fill_keys(native, run, size)
        cases.append(Case(str(size), installing(native, saved[size], run), baseline="bare"))
    sample_round_robin(cases, cfg.scale_calls, cfg.scale_repeats)
    install_active(native, {})
    base = cases[0].median
    one = cases[1].median - base
    rows, data = [], []
    for case in cases[1:]:
        lo, hi = quartiles(case.samples)
        over = case.median - base
        rows.append([case.name, fmt(case.median), "%s-%s" % (fmt(lo), fmt(hi)), fmt(over), ratio(over, one)])
        data.append({"keys": int(case.name), "ns_per_call": case.median, "iqr": [lo, hi],
                     "overhead_ns": over, "samples": case.samples})
    print_table(
        title + "; %d samples of %d calls" % (cfg.scale_repeats, cfg.scale_calls),
        ["keys", "ns/call", "IQR", "overhead", "x 1 key"],
        rows,
    )
    print("each call takes the next id of a cycle over the N ids; the baseline"
          " (%s ns/call) takes the id and calls f() unmonitored." % fmt(base))
    return data


def fill_keys(native, run, size: int) -> dict:
    """Make one aggregation per id and return a copy of the dictionary."""
    install_active(native, {})
    run(size)
    entries = dict(active_dict(native))
    install_active(native, {})
    return entries


def installing(native, entries: dict, run):
    """`run` with `entries` put into the active dictionary first (untimed)."""

    def run_with_keys(n: int) -> int:
        install_active(native, entries)
        return run(n)

    return run_with_keys


# ---------------------------------------------------------------- threads section


def thread_sample(native, body, loop, threads: int, calls: int):
    """Wall ns for all threads, and each thread's own elapsed ns."""
    barrier = threading.Barrier(threads + 1)
    elapsed = [0] * threads

    def work(i):
        if native is not None:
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


def threads_section(native, cfg: Config):
    title = "Threads: monitored calls (short key), each thread with its own flow id"
    if native is None:
        print_table(title, ["threads", "note"], [["-", "Monitor unavailable"]])
        return []
    bare_loop, mon_loop = make_loop("thread-bare"), make_loop("thread-monitor")
    mark_loop(native, mon_loop)
    configs = [(t, kind) for t in THREAD_COUNTS for kind in ("bare", "Monitor")]
    bodies = {"bare": (bare_body(), bare_loop),
              "Monitor": (monitor_body(native.Monitor, "bench.thread"), mon_loop)}
    walls = {c: [] for c in configs}
    per_thread = {c: [] for c in configs}
    install_active(native, {})
    for c in configs:
        thread_sample(native, *bodies[c[1]], c[0], max(1, cfg.thread_calls // 10))
    for r in range(cfg.thread_repeats):
        for i in range(len(configs)):
            c = configs[(r + i) % len(configs)]
            gc.collect()
            wall, elapsed = thread_sample(native, *bodies[c[1]], c[0], cfg.thread_calls)
            walls[c].append(wall / (c[0] * cfg.thread_calls))
            per_thread[c].append(statistics.median(elapsed) / cfg.thread_calls)
    flows = sorted({k[2] for k in active_dict(native) if len(k) == 3})
    install_active(native, {})
    rows, data = [], []
    for c in configs:
        threads, kind = c
        agg = statistics.median(walls[c])
        own = statistics.median(per_thread[c])
        over = agg - statistics.median(walls[(threads, "bare")])
        rows.append([str(threads), kind, fmt(own), fmt(agg), "%.2f" % (1e3 / agg), fmt(over)])
        data.append({"threads": threads, "row": kind, "ns_per_call_per_thread": own,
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


# ---------------------------------------------------------------- sketch section


def load_bench_sketch():
    """benchmarks/bench_sketch.py (SketchData against its Python bucket
    rule), or (None, reason)."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    try:
        return importlib.import_module("bench_sketch"), ""
    except Exception as exc:
        return None, "bench_sketch unavailable: %s: %s" % (type(exc).__name__, exc)
    finally:
        sys.path.remove(here)


def add_loop(values, add) -> int:
    t0 = perf_counter_ns()
    for v in values:
        add(v)
    return perf_counter_ns() - t0


def empty_loop(values, add) -> int:
    t0 = perf_counter_ns()
    for v in values:
        pass
    return perf_counter_ns() - t0


def sketch_cases(native, bench_sketch, values) -> List[Case]:
    """One case per histogram, each adding every value of `values`."""
    ints = [int(v) for v in values]

    def adding(name, add, note="", data=values):
        return Case(name, lambda n: add_loop(data, add), note=note)

    cases = [Case("empty loop", lambda n: empty_loop(values, None))]
    cases.append(adding("SketchData.add (1.2)", native.SketchData(1.2).add))
    cases.append(adding("pure-Python bucket rule", bench_sketch.PySketch(1.2).add, "bench_sketch.PySketch"))
    ddsketch = optional("ddsketch")
    if ddsketch is None:
        cases.append(unavailable("ddsketch DDSketch.add", "not installed"))
    else:
        # relative accuracy (1.2 - 1) / (1.2 + 1) gives the same bucket ratio
        cases.append(adding("ddsketch DDSketch.add", ddsketch.DDSketch(0.2 / 2.2).add, "accuracy 0.091"))
    hdr = optional("hdrh.histogram")
    if hdr is None:
        cases.append(unavailable("HdrHistogram.record_value", "not installed"))
    else:
        record = hdr.HdrHistogram(1, 60 * 10**9, 2).record_value
        cases.append(adding("HdrHistogram.record_value", record, "2 digits, 1 ns..60 s, int values", ints))
    return cases


def sketch_section(native, cfg: Config):
    title = "Sketch: ns per add, empty loop subtracted"
    bench_sketch, note = load_bench_sketch()
    if native is None or bench_sketch is None:
        print_table(title, ["histogram", "note"], [["-", note or "SketchData unavailable"]])
        return {}
    values = bench_sketch.durations(cfg.sketch_values)
    cases = sketch_cases(native, bench_sketch, values)
    sample_round_robin(cases, len(values), cfg.sketch_repeats)
    base = cases[0].median
    native_cost = cases[1].median - base
    rows, data = [], []
    for case in cases[1:]:
        if case.run is None:
            rows.append([case.name, "n/a", "", "", case.note])
            data.append({"name": case.name, "note": case.note})
            continue
        lo, hi = quartiles(case.samples)
        cost = case.median - base
        rows.append([case.name, fmt(cost), "%s-%s" % (fmt(lo - base), fmt(hi - base)),
                     ratio(cost, native_cost), case.note])
        data.append({"name": case.name, "ns_per_add": cost, "iqr": [lo - base, hi - base],
                     "note": case.note})
    print_table(
        title + "; %d samples of %d values" % (cfg.sketch_repeats, len(values)),
        ["histogram", "ns/add", "IQR", "x SketchData", "note"],
        rows,
    )
    quick = cfg is QUICK
    report = bench_sketch.run(repeat=3 if quick else 7, number=cfg.sketch_values if quick else 200_000)
    print("\nbenchmarks/bench_sketch.py (loop included, gc off):")
    print(bench_sketch.format_report(report))
    return {"adds": data, "bench_sketch": report}


# ---------------------------------------------------------------- memory section


def traced_growth(make: Callable[[], object]) -> int:
    """Bytes still allocated after make() (its result kept alive)."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        kept = make()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del kept
    return after - before


def zel_memory(native, keys: int, short: bool):
    ids = ["bench.mem.%s.%d" % ("s" if short else "l", i) for i in range(keys)]
    run = looped("mem-%s" % short, cycling_monitor_body(native.Monitor, iter(ids).__next__))
    if short:
        mark_loop(native, run.loop)
    install_active(native, {})

    def make():
        run(keys)
        return None

    growth = traced_growth(make)
    made = len(active_dict(native))
    install_active(native, {})
    return growth, made


def pytimer_memory(keys: int):
    ids = ["bench.mem.py.%d" % i for i in range(keys)]
    run = looped("mem-py", cycling_timer_body(iter(ids).__next__))
    PyTimer.stats = {}

    def make():
        run(keys)

    growth = traced_growth(make)
    made = len(PyTimer.stats)
    PyTimer.stats = {}
    return growth, made


def cycling_timer_body(next_id):
    timer = PyTimer

    def call():
        with timer(next_id()):
            f()

    return call


def prometheus_memory(prom, keys: int):
    ids = ["bench.mem.prom.%d" % i for i in range(keys)]
    registry = prom.CollectorRegistry()
    hist = prom.Histogram("bench_mem_seconds", "bench", ["function"], registry=registry)

    def make():
        for fid in ids:
            hist.labels(fid).observe(1e-6)

    return traced_growth(make), keys


def otel_memory(metrics_sdk, export, keys: int):
    attrs = [{"function": "bench.mem.otel.%d" % i} for i in range(keys)]
    provider, reader, meter = otel_meter(metrics_sdk, export)
    record = meter.create_histogram("bench.mem", unit="ns").record
    record(1000, {"function": "warm-up"})

    def make():
        for a in attrs:
            record(1000, a)

    growth = traced_growth(make)
    provider.shutdown()
    return growth, keys


def per_object_memory(factory, keys: int):
    def make():
        return [factory() for _ in range(keys)]

    return traced_growth(make), keys


def memory_section(native, cfg: Config):
    keys = cfg.memory_keys
    # the SDK folds attribute sets past its default cardinality limit (2000)
    otel_keys = min(keys, 1_500)
    rows_in = []
    if native is not None:
        rows_in.append(("Monitor short key", lambda: zel_memory(native, keys, True), "aggregation + key + dict slot"))
        rows_in.append(("Monitor long key", lambda: zel_memory(native, keys, False), "14-element key"))
    else:
        rows_in.append(("Monitor", None, "unavailable"))
    rows_in.append(("pure-Python timer", lambda: pytimer_memory(keys), "list + 256-bucket histogram"))
    prom = optional("prometheus_client")
    rows_in.append(("prometheus labelled Histogram child", prom and (lambda: prometheus_memory(prom, keys)),
                    "default buckets" if prom else "not installed"))
    metrics_sdk = optional("opentelemetry.sdk.metrics")
    export = optional("opentelemetry.sdk.metrics.export")
    ok = metrics_sdk is not None and export is not None
    rows_in.append(("OpenTelemetry attribute set", ok and (lambda: otel_memory(metrics_sdk, export, otel_keys)),
                    "explicit-bucket histogram" if ok else "not installed"))
    ddsketch = optional("ddsketch")
    rows_in.append(("ddsketch DDSketch (1 value)",
                    ddsketch and (lambda: per_object_memory(lambda: one_value(ddsketch.DDSketch(0.2 / 2.2)), keys)),
                    "sketch alone" if ddsketch else "not installed"))
    hdr = optional("hdrh.histogram")
    rows_in.append(("HdrHistogram (1 value)",
                    hdr and (lambda: per_object_memory(
                        lambda: one_value(hdr.HdrHistogram(1, 60 * 10**9, 2)), min(keys, 1_000))),
                    "histogram alone" if hdr else "not installed"))
    if native is not None and hasattr(native, "SketchData"):
        rows_in.append(("SketchData (1 value)",
                        lambda: per_object_memory(lambda: one_value(native.SketchData(1.2)), keys), "sketch alone"))
    rows, data = [], []
    for name, measure, note in rows_in:
        if not measure:
            rows.append([name, "n/a", "", note])
            data.append({"name": name, "note": note})
            continue
        growth, made = measure()
        per = growth / made if made else float("nan")
        rows.append([name, "%.0f" % per, str(made), note])
        data.append({"name": name, "bytes_per_key": per, "keys": made, "note": note})
    print_table("Memory: bytes per aggregation / series (tracemalloc growth / keys)",
                ["series", "bytes", "keys", "note"], rows)
    return data


def one_value(sketch):
    if hasattr(sketch, "record_value"):
        sketch.record_value(1000)
    else:
        sketch.add(1000)
    return sketch


# ---------------------------------------------------------------- output


def fmt(value: Optional[float]) -> str:
    if value is None:
        return "-"
    return "%.1f" % value


def ratio(value: Optional[float], reference: Optional[float]) -> str:
    if value is None or reference is None or reference <= 0:
        return "-"
    return "%.2f" % (value / reference)


def print_table(title: str, headers: List[str], rows: List[List[str]]) -> None:
    widths = [len(h) for h in headers]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))
    numeric = [i > 0 for i in range(len(headers))]

    def line(cells):
        out = []
        for i, cell in enumerate(cells):
            last = i == len(cells) - 1
            if last:
                out.append(cell)
            elif numeric[i] and cell[:1] in "0123456789-.x":
                out.append(cell.rjust(widths[i]))
            else:
                out.append(cell.ljust(widths[i]))
        return "  ".join(out).rstrip()

    print()
    print(title)
    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row + [""] * (len(headers) - len(row))))


def plot(calls: List[dict], path: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception:
        print("\nplot: matplotlib not installed, %s not written" % path)
        return
    rows = [r for r in calls if r.get("overhead_ns") is not None and r.get("baseline")]
    rows.sort(key=lambda r: r["overhead_ns"])
    names = [r["name"] for r in rows]
    values = [max(r["overhead_ns"], 0.1) for r in rows]
    fig, ax = plt.subplots(figsize=(8, 0.45 * len(rows) + 1.5))
    ax.barh(names, values, color=[bar_color(n) for n in names])
    for y, v in enumerate(values):
        ax.text(v, y, " %.0f" % v, va="center", fontsize=8)
    if values and max(values) / min(values) > 30:
        ax.set_xscale("log")
        ax.set_xlim(right=max(values) * 2.5)
    elif values:
        ax.set_xlim(right=max(values) * 1.15)
    ax.set_xlabel("overhead per call, ns (median, baseline subtracted)")
    ax.set_title("Python %s: overhead of timing one call" % platform.python_version())
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print("\nplot written to %s" % path)


def bar_color(name: str) -> str:
    if name.startswith(("Monitor", "@zel")):
        return "tab:blue"
    return "tab:orange" if name.startswith("with Lock") else "tab:gray"


def header(native, native_note: str, cfg: Config, quick: bool) -> dict:
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    meta = {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "gil": gil,
        "quick": quick,
        "config": cfg.__dict__,
        "native": "ok" if native is not None else native_note,
    }
    print("zel_sdk benchmarks: Python %s (%s), %s, %s CPUs, GIL %s%s"
          % (meta["python"], meta["implementation"], meta["platform"], meta["cpus"],
             "on" if gil else "off", ", quick run" if quick else ""))
    if native is None:
        print("zel_sdk.native %s" % native_note)
    else:
        print("zel_sdk.native running mode %s" % native.get_zel_running_mode())
    return meta


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--json", metavar="PATH", help="write all results as JSON")
    parser.add_argument("--plot", metavar="PATH", help="bar chart of the calls section (matplotlib)")
    parser.add_argument("--cpu", type=int, metavar="N", help="pin the process to CPU N")
    args = parser.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    cfg = QUICK if args.quick else FULL
    native, native_note = load_native()
    zel_sdk = optional("zel_sdk")
    results = {"meta": header(native, native_note, cfg, args.quick)}
    results["calls"] = calls_section(native, native_note, zel_sdk, cfg)
    results["scaling"] = scaling_section(native, cfg)
    results["threads"] = threads_section(native, cfg)
    results["sketch"] = sketch_section(native, cfg)
    results["memory"] = memory_section(native, cfg)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
        print("\nresults written to %s" % args.json)
    if args.plot:
        plot(results["calls"], args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
