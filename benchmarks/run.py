#!/usr/bin/env python3
"""Cost of a monitored call, against a lock floor and other timing tools.

    python benchmarks/run.py [--quick] [--section NAME ...] [--json out.json]
                             [--plot benchmarks/overhead.png] [--cpu N]

Every timed row runs the same loop, ``for _ in range(n): body()``, compiled
afresh for each row so that no two rows share a code object (caller marks
and the interpreter's inline caches stay per row).  Rows are sampled
round-robin, so slow drift of the machine spreads over all of them; each
section quotes medians, the interquartile range of the samples, and the
overhead over its baseline row (median minus baseline median).

Sections:
  calls     overhead of one instrumented call of a trivial function
  levers    the hot path's levers (clock, remembered record, with without
            bound methods, native awaitable), each alone, none and all
  growth    the decorator over 1 .. 100,000 keys, filed once, not swapped
  scaling   the same with 1 .. 100,000 keys in the active dictionary
  threads   1 and 8 threads, each with its own flow id
  sketch    one histogram add, on its own
  memory    bytes per aggregation (per series for the peers)
and then the sections of the sibling files listed in SIBLINGS.

Each section is a table of ``Row``s: a name, ``make`` (builds the row's body
from the modules the row names in ``needs``), the baseline row it is compared
with, and a note.  A module is imported once, for every row that needs it; a
row whose needs cannot be imported prints as "not installed" (peers, see
``pip install '.[bench]'``) or with the reason zel_sdk could not be imported.

Adding a row: append a ``Row`` to the section's table (CALL_ROWS,
SKETCH_ROWS, MEMORY_ROWS; THREAD_ROWS and SCALING_ROWS are run at every
size), e.g.

    Row("my wrapper", lambda native: native.something(f), baseline=WRAPPER,
        needs=(NATIVE,), marked=True)

Adding a stand-alone file of this folder as a section: give it bench_sketch.py's
interface (``run(**sizes)`` returning a JSON-ready report, ``format_report(report)``
returning its text) and list it in SIBLINGS.
"""

from __future__ import annotations

import argparse
import cProfile
import functools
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
import types
from dataclasses import asdict, dataclass, field, replace
from typing import Any, Callable, Dict, List, Optional, Tuple

perf_counter_ns = time.perf_counter_ns

HERE = os.path.dirname(os.path.abspath(__file__))
SCALING_SIZES = (1, 10, 1_000, 100_000)
THREAD_COUNTS = (1, 8)
LOG_BIN_WIDTH = math.log(1.2)
CALLER_ID = "bench.caller"

NATIVE = "zel_sdk.native"
OTEL = ("opentelemetry.sdk.metrics", "opentelemetry.sdk.metrics.export")
DIRECT = "f() direct"
WRAPPER = "f() in wrapper"
FLOOR = "with Lock: f()"
SHORT = "Monitor short key"
PROFILES = "profiles the loop's f() calls"
AWAITED = "await af() direct"
GEN_STEP = "next() of a generator"
GEN_CALL = "a generator of one item, run"
ASYNC_GEN_STEP = "await of an async generator step"


@dataclass(frozen=True)
class Config:
    calls: int = 200_000  # calls per sample in the calls section
    repeats: int = 15  # samples per row
    scale_calls: int = 100_000
    scale_repeats: int = 9
    thread_calls: int = 100_000  # calls per thread per sample
    thread_repeats: int = 5
    sketch_values: int = 100_000
    sketch_repeats: int = 15
    memory_keys: int = 10_000


FULL = Config()
QUICK = Config(
    calls=10_000,
    repeats=5,
    scale_calls=10_000,
    scale_repeats=3,
    thread_calls=10_000,
    thread_repeats=3,
    sketch_values=10_000,
    sketch_repeats=5,
    memory_keys=1_000,
)


# ---------------------------------------------------------------- rows


@dataclass(frozen=True)
class Row:
    """One row of a section's table.

    ``make(*modules)`` gets the modules named in ``needs``, in that order,
    and returns the row's body: for timed rows a callable or a ``Body``, for
    sketch rows an add function, for memory rows a function of the number of
    keys that returns (bytes, keys made).
    """

    name: str
    make: Callable[..., Any]
    baseline: str = ""
    needs: Tuple[str, ...] = ()
    note: str = ""
    # Timed rows: the loop is marked as a monitored caller (so monitored
    # calls get the short key; needs the native module), and the key length
    # its monitored calls must make.
    marked: bool = False
    key: Optional[int] = None
    # Sketch rows: the values are added as ints.
    ints: bool = False


@dataclass
class Body:
    """What a timed loop calls, and what runs before and after each sample
    (untimed)."""

    call: Callable[[], object]
    before: Optional[Callable[[], object]] = None
    after: Optional[Callable[[], object]] = None
    keep: object = None  # held while the row lives
    awaited: bool = False  # call() makes an awaitable, which the loop awaits


class Modules:
    """The modules the rows need, each imported once.

    ``get(name)`` is (module, "") or (None, why not).  Names starting with
    ``bench_`` are files of this folder.
    """

    def __init__(self) -> None:
        self._found: Dict[str, Tuple[Any, str]] = {}

    def get(self, name: str) -> Tuple[Any, str]:
        if name not in self._found:
            self._found[name] = self._import(name)
        return self._found[name]

    @staticmethod
    def _import(name: str) -> Tuple[Any, str]:
        local = name.startswith("bench_")
        if local:
            sys.path.insert(0, HERE)
        try:
            return importlib.import_module(name), ""
        except Exception as exc:
            if local:
                return None, "%s unavailable: %s: %s" % (name, type(exc).__name__, exc)
            if name.split(".")[0] == "zel_sdk":
                return None, "unavailable: %s: %s" % (type(exc).__name__, exc)
            return None, "not installed"
        finally:
            if local:
                sys.path.remove(HERE)


@dataclass
class Case:
    """A row made ready: ``run`` is None when it could not be made."""

    row: Row
    run: Optional[Callable[[int], int]]
    note: str
    body: Any = None
    key: str = ""
    samples: List[float] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.row.name

    @property
    def median(self) -> Optional[float]:
        return statistics.median(self.samples) if self.samples else None


def make_body(row: Row, modules: Modules) -> Tuple[Any, str]:
    """The row's body and its note, or (None, why it cannot run)."""
    needs = row.needs + ((NATIVE,) if row.marked and NATIVE not in row.needs else ())
    found = []
    for name in needs:
        module, why = modules.get(name)
        if module is None:
            return None, why
        found.append(module)
    try:
        body = row.make(*found[: len(row.needs)])
    except Exception as exc:
        return None, "unusable: %s: %s" % (type(exc).__name__, exc)
    return body, row.note


def timed_cases(rows: List[Row], modules: Modules, tag: str = "") -> List[Case]:
    """A case for each row whose run(n) makes n calls of its body in a loop
    of its own and returns the elapsed ns."""
    native, _ = modules.get(NATIVE)
    cases = []
    for row in rows:
        body, note = make_body(row, modules)
        if body is None:
            cases.append(Case(row, None, note))
            continue
        if not isinstance(body, Body):
            body = Body(body)
        run = looped(tag + row.name, body)
        if row.marked:
            mark_loop(native, run.loop)
        cases.append(Case(row, run, note, body))
    return cases


# ---------------------------------------------------------------- helpers


_LOOP_SOURCE = """
def loop(n, body, clock=clock):
    r = range(n)
    t0 = clock()
    for _ in r:
        body()
    return clock() - t0
"""


# The same for awaitables: a coroutine awaits each one, driven by hand (no
# event loop); `loop.code` is the coroutine's code, the caller of each body.
_ASYNC_LOOP_SOURCE = """
async def awaiting(r, body):
    for _ in r:
        await body()

def loop(n, body, clock=clock):
    c = awaiting(range(n), body)
    t0 = clock()
    try:
        c.send(None)
    except StopIteration:
        pass
    return clock() - t0
"""


def make_loop(tag: str, awaited: bool = False) -> Callable[[int, Callable[[], object]], int]:
    """A timing loop with a code object of its own: loop(n, body) -> ns."""
    namespace: Dict[str, Any] = {"clock": perf_counter_ns}
    source = _ASYNC_LOOP_SOURCE if awaited else _LOOP_SOURCE
    exec(compile(source, "<bench loop %s>" % tag, "exec"), namespace)
    loop = namespace["loop"]
    loop.awaited = awaited
    return loop


def looped(tag: str, body: Body) -> Callable[[int], int]:
    loop = make_loop(tag, body.awaited)
    call = body.call

    def run(n: int) -> int:
        if body.before is not None:
            body.before()
        try:
            return loop(n, call)
        finally:
            if body.after is not None:
                body.after()

    run.loop = loop  # type: ignore[attr-defined]
    return run


def mark_loop(native, loop) -> None:
    """Give the loop's code a function id, so calls monitored under it
    find a marked caller and get the short key."""
    frames = []

    def grab():
        frames.append(sys._getframe(1))

    async def grab_awaited():
        frames.append(sys._getframe(1))

    loop(1, grab_awaited if getattr(loop, "awaited", False) else grab)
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


def f():
    pass


# ---------------------------------------------------------------- bodies
# Each instruments one call of f().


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


def decorated_body(zel_sdk):
    """A function decorated with @zel_sdk.monitored: the loop calls it."""

    def target():
        pass

    wrapped = zel_sdk.monitored(target)
    wrapped()
    return wrapped


async def af():
    pass


def awaited_body():
    """The loop awaits a coroutine of a plain async def."""
    return Body(af, awaited=True)


def decorated_async_body(zel_sdk):
    """An async def decorated with @zel_sdk.monitored: the loop awaits its coroutines."""

    async def target():
        pass

    return Body(zel_sdk.monitored(target), awaited=True)


def python_async_body(native):
    """The async wrapper the decorator falls back on where the native one
    would not be taken for a coroutine function: a Monitor around the
    await."""
    from zel_sdk import _decorator

    async def target():
        pass

    return Body(_decorator._async_wrapper(target, "bench.python-async"), awaited=True)


def python_decorator_body(native):
    """What @monitored was before its native wrapper: a Python wrapper with
    a Monitor around the call, *args and **kwargs forwarded."""
    Monitor = native.Monitor

    def target():
        pass

    def decorate(func, function_id):
        def wrapper(*args, **kwargs):
            with Monitor(function_id):
                return func(*args, **kwargs)

        return wrapper

    wrapped = decorate(target, "bench.python-wrapper")
    wrapped()
    return wrapped


def generator_step_body(zel_sdk=None):
    """One step of a generator that never ends: the loop calls its __next__.
    With zel_sdk, the generator function is monitored: a step is timed, the
    generator filed at its end (never, here)."""

    def forever():
        while True:
            yield

    make = zel_sdk.monitored("bench.generator-step")(forever) if zel_sdk else forever
    it = make()
    next(it)
    return Body(it.__next__, keep=it)


def generator_call_body(zel_sdk=None):
    """A generator of one item, made and run to its end: with zel_sdk, one
    monitored call."""

    def one():
        yield

    make = zel_sdk.monitored("bench.generator-call")(one) if zel_sdk else one

    def call():
        for _ in make():
            pass

    return call


def async_generator_step_body(zel_sdk=None):
    """One awaited step of an asynchronous generator that never ends, as a
    coroutine awaits it: each call resumes a coroutine that awaits the next
    item and then hands control back (the same in both rows)."""

    async def forever():
        while True:
            yield

    make = zel_sdk.monitored("bench.async-generator-step")(forever) if zel_sdk else forever
    next_item = make().__anext__

    @types.coroutine
    def hand_back():
        yield

    async def consume():
        while True:
            await next_item()
            await hand_back()

    coroutine = consume()
    coroutine.send(None)
    return Body(functools.partial(coroutine.send, None), keep=coroutine)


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


def pytimer_body(key):
    timer = PyTimer

    def call():
        with timer(key):
            f()

    return call


def cycling_timer_body(next_id):
    timer = PyTimer

    def call():
        with timer(next_id()):
            f()

    return call


def cprofile_body():
    profile = cProfile.Profile()
    return Body(f, profile.enable, profile.disable)


def yappi_body(yappi):
    yappi.set_clock_type("wall")

    def stop():
        yappi.stop()
        yappi.clear_stats()

    return Body(f, yappi.start, stop)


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

    return Body(call, keep=(provider, reader))


# ---------------------------------------------------------------- calls section

CALL_ROWS = [
    Row(DIRECT, lambda: f, note="loop calls f itself"),
    Row(WRAPPER, bare_body, note="baseline: wrapper calls f"),
    Row(FLOOR, lock_body, baseline=WRAPPER, note="floor"),
    Row(SHORT, lambda native: monitor_body(native.Monitor, "bench.short"), baseline=WRAPPER,
        needs=(NATIVE,), marked=True, key=3),
    Row("Monitor long key", lambda native: monitor_body(native.Monitor, "bench.long"), baseline=WRAPPER,
        needs=(NATIVE,), key=14),
    Row("@zel_sdk.monitored, short key", decorated_body, baseline=DIRECT, needs=("zel_sdk",), marked=True,
        key=3, note="loop calls the decorated function"),
    Row("@zel_sdk.monitored, long key", decorated_body, baseline=DIRECT, needs=("zel_sdk",), key=14,
        note="no marked caller"),
    Row("Python wrapper + Monitor", python_decorator_body, baseline=DIRECT, needs=(NATIVE,), marked=True,
        key=3, note="the decorator before the native wrapper"),
    Row(AWAITED, awaited_body, note="baseline: the loop awaits an async def"),
    Row("@zel_sdk.monitored async def", decorated_async_body, baseline=AWAITED, needs=("zel_sdk",),
        marked=True, key=3, note="awaited; the native awaitable"),
    Row("Python async wrapper + Monitor", python_async_body, baseline=AWAITED, needs=(NATIVE,),
        marked=True, key=3, note="awaited; the decorator's fallback"),
    Row(GEN_STEP, generator_step_body, note="baseline: a step of an undecorated generator"),
    Row("next() of @monitored generator", generator_step_body, baseline=GEN_STEP, needs=("zel_sdk",),
        note="per step; the generator is filed at its end"),
    Row(ASYNC_GEN_STEP, async_generator_step_body, note="baseline: an awaited step, undecorated"),
    Row("await of @monitored async generator", async_generator_step_body, baseline=ASYNC_GEN_STEP,
        needs=("zel_sdk",), note="per awaited step"),
    Row(GEN_CALL, generator_call_body, note="baseline: an undecorated generator of one item"),
    Row("@monitored generator, one item", generator_call_body, baseline=GEN_CALL, needs=("zel_sdk",),
        marked=True, key=3, note="made, two steps, filed"),
    Row("pure-Python timer", lambda: pytimer_body("bench.py"), baseline=WRAPPER),
    Row("cProfile", cprofile_body, baseline=DIRECT, note=PROFILES),
    Row("yappi (wall)", yappi_body, baseline=DIRECT, needs=("yappi",), note=PROFILES),
    Row("prometheus Histogram.time()", prometheus_body, baseline=WRAPPER, needs=("prometheus_client",)),
    Row("OpenTelemetry histogram", otel_body, baseline=WRAPPER, needs=OTEL, note="record(ns, attributes)"),
]


def describe_keys(native, cases: List[Case]) -> None:
    """Fill in the key shape of each row that measures through zel_sdk,
    checked on a fresh dictionary: 3 elements for the short key, 14 for the
    long one."""
    for case in cases:
        measured = any(name.split(".")[0] == "zel_sdk" for name in case.row.needs)
        if case.run is None or not measured:
            continue
        case.key = "/".join(str(n) for n in key_lengths(native, case.run)) or "none"
        if case.row.key is not None and case.key != str(case.row.key):
            case.note = "WARNING: key length %s, expected %s" % (case.key, case.row.key)
    if native is not None:
        install_active(native, {})


def calls_section(run: Run):
    cfg = run.cfg
    cases = timed_cases(CALL_ROWS, run.modules)
    describe_keys(run.native, cases)
    sample_round_robin(cases, cfg.calls, cfg.repeats)
    by_name = {c.name: c for c in cases}

    def overhead(case):
        base = by_name.get(case.row.baseline)
        if case.median is None or base is None or base.median is None:
            return None
        return case.median - base.median

    floor = overhead(by_name[FLOOR])
    short = overhead(by_name[SHORT])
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
            "baseline": case.row.baseline, "overhead_ns": over, "samples": case.samples,
            "note": case.note,
        })
    print_table(
        "Calls: ns per call of a trivial f(), %d samples of %d calls" % (cfg.repeats, cfg.calls),
        ["row", "key", "ns/call", "IQR", "overhead", "x floor", "x short", "note"],
        rows,
    )
    print("overhead = median minus the median of its baseline row: '%s',"
          " or '%s' for the profilers;\nfloor = '%s'; x short ="
          " overhead / overhead of '%s'." % (WRAPPER, DIRECT, FLOOR, SHORT))
    return data


# ---------------------------------------------------------------- levers section

# What each lever switches, and the rows it is measured on: every lever
# alone, none and all, in one run, against the same floor.
LEVERS = ("clock", "record", "with", "awaitable")
LEVER_CONFIGS = [("none", ())] + [(lever, (lever,)) for lever in LEVERS] + [("all", LEVERS)]
LEVER_NOTES = {
    "clock": "time-stamp counter instead of clock_gettime (monotonic where the counter is not invariant)",
    "record": "MonitoredFunction updates the record of its last call",
    "with": "__enter__/__exit__ hand the monitor to with (no bound methods)",
    "awaitable": "native awaitable for async def (else the Python async wrapper)",
}
LEVER_ITEMS = [
    # column, body maker (native, zel_sdk, awaitable on), baseline, marked
    ("decorator short", lambda native, zel_sdk, aw: decorated_body(zel_sdk), DIRECT, True),
    ("decorator long", lambda native, zel_sdk, aw: decorated_body(zel_sdk), DIRECT, False),
    ("with Monitor short", lambda native, zel_sdk, aw: monitor_body(native.Monitor, "bench.lever.with"),
     WRAPPER, True),
    ("async def short", lambda native, zel_sdk, aw: (decorated_async_body(zel_sdk) if aw
                                                     else python_async_body(native)), AWAITED, True),
]


def lever_switch(native, on: Tuple[str, ...]):
    """(before, after) of a sample: the levers in `on` switched on, the
    others off; after, all on again (the defaults)."""
    tsc = "tsc" if LEVER_TSC[0] else "monotonic"

    def before():
        native.set_clock(tsc if "clock" in on else "monotonic")
        native._remember_records("record" in on)
        native._monitor_bound_methods("with" not in on)

    def after():
        native.set_clock(tsc)
        native._remember_records(True)
        native._monitor_bound_methods(False)

    return before, after


LEVER_TSC = [False]


def lever_row(item, config) -> Row:
    column, make, baseline, marked = item
    name, on = config

    def build(native, zel_sdk):
        body = make(native, zel_sdk, "awaitable" in on)
        if not isinstance(body, Body):
            body = Body(body)
        before, after = lever_switch(native, on)
        return replace(body, before=before, after=after)

    return Row("%s | %s" % (name, column), build, baseline=baseline, needs=(NATIVE, "zel_sdk"),
               marked=marked)


def levers_section(run: Run):
    cfg = run.cfg
    title = "Levers: overhead per call as a multiple of the floor, each lever alone, none and all"
    native = run.native
    if native is None or not hasattr(native, "_remember_records"):
        print_table(title, ["note"], [["this build has no lever switches"]])
        return {}
    LEVER_TSC[0] = native.get_clock() == "tsc"
    base_rows = [r for r in CALL_ROWS if r.name in (DIRECT, WRAPPER, FLOOR, AWAITED)]
    rows_in = base_rows + [lever_row(item, config) for config in LEVER_CONFIGS for item in LEVER_ITEMS]
    cases = timed_cases(rows_in, run.modules, tag="lever ")
    sample_round_robin(cases, cfg.calls, cfg.repeats)
    by_name = {c.name: c for c in cases}
    floor = by_name[FLOOR].median - by_name[WRAPPER].median
    rows, data = [], {"floor_ns": floor, "configs": {}}
    for name, on in LEVER_CONFIGS:
        cells, figures = [name], {}
        for column, _, baseline, _ in LEVER_ITEMS:
            case = by_name["%s | %s" % (name, column)]
            if case.run is None:
                cells.append("n/a")
                continue
            base = by_name[baseline].median
            lo, hi = quartiles(case.samples)
            x = (case.median - base) / floor
            figures[column] = {"x_floor": x, "x_floor_iqr": [(lo - base) / floor, (hi - base) / floor],
                               "overhead_ns": case.median - base}
            cells.append("%.2f (%.2f-%.2f)" % (x, (lo - base) / floor, (hi - base) / floor))
        rows.append(cells + [LEVER_NOTES.get(name, "")])
        data["configs"][name] = figures
    print_table(
        title + "; %d samples of %d calls; floor %.1f ns" % (cfg.repeats, cfg.calls, floor),
        ["levers on"] + [item[0] for item in LEVER_ITEMS] + ["lever"],
        rows,
    )
    print("x floor (IQR): (median - baseline median) / floor; baselines: '%s' for the decorator,"
          " '%s' for with, '%s' for async;\nclock: %s."
          % (DIRECT, WRAPPER, AWAITED, "tsc" if LEVER_TSC[0] else "monotonic only (counter not invariant)"))
    return data


# ---------------------------------------------------------------- growth section

GROWTH_SIZES = (1, 10, 1_000, 100_000)


def growth_bodies(zel_sdk, size: int, monitored: bool):
    """A body that calls the next of `size` distinct functions, decorated
    with their own ids or not."""
    functions = []
    for i in range(size):
        namespace: Dict[str, Any] = {}
        exec("def g():\n    pass\n", namespace)
        g = namespace["g"]
        functions.append(zel_sdk.monitored(function_id="bench.grow.%d.%d" % (size, i))(g) if monitored else g)
    next_function = itertools.cycle(functions).__next__

    def call():
        next_function()()

    return Body(call, keep=functions)


def growth_section(run: Run):
    """The decorator over N keys: each call goes to the next of N decorated
    functions (one key each), all filed before sampling; the dictionaries are
    not swapped between samples, as in a service between collections."""
    cfg = run.cfg
    native = run.native
    title = "Growth: @monitored over N keys (N functions called in turn), overhead and x its 1-key cost"
    zel_sdk, why = run.modules.get("zel_sdk")
    if zel_sdk is None or native is None or not hasattr(native, "_remember_records"):
        print_table(title, ["note"], [[why or "this build has no lever switches"]])
        return []
    rows_in = []
    for size in GROWTH_SIZES:
        rows_in.append(Row("bare %d" % size, lambda zel_sdk, size=size: growth_bodies(zel_sdk, size, False),
                           needs=("zel_sdk",)))
        for remember in (True, False):
            def make(zel_sdk, size=size, remember=remember):
                body = growth_bodies(zel_sdk, size, True)
                return replace(body, before=lambda: native._remember_records(remember),
                               after=lambda: native._remember_records(True))
            rows_in.append(Row("%d %s" % (size, "record" if remember else "no record"), make,
                               baseline="bare %d" % size, needs=("zel_sdk",), marked=True))
    cases = timed_cases(rows_in, run.modules, tag="growth ")
    # Every key on its own record: under the package's key limit (50,000
    # unless set) the keys past it would go to their function's overflow
    # record, through the key and the dictionary on every call.
    key_limit = native.get_key_limit()
    native.set_key_limit(0)
    try:
        install_active(native, {})
        for case in cases:  # every key filed once, before any sample
            if case.run is not None:
                words = case.name.split()
                case.run(int(words[1] if words[0] == "bare" else words[0]))
        sample_round_robin(cases, cfg.scale_calls, cfg.scale_repeats)
        keys = len(active_dict(native))
        overflowed = sum(1 for key in active_dict(native) if native.OVERFLOW in key)
    finally:
        native.set_key_limit(key_limit)
    by_name = {c.name: c for c in cases}
    install_active(native, {})
    rows, data = [], []
    one = {}
    for size in GROWTH_SIZES:
        base = by_name["bare %d" % size].median
        for label in ("record", "no record"):
            case = by_name["%d %s" % (size, label)]
            lo, hi = quartiles(case.samples)
            over = case.median - base
            one.setdefault(label, over)
            rows.append(["%d" % size, label, fmt(over), "%s-%s" % (fmt(lo - base), fmt(hi - base)),
                         ratio(over, one[label])])
            data.append({"keys": size, "lever": label, "overhead_ns": over, "iqr": [lo - base, hi - base],
                         "x_1_key": over / one[label] if one[label] > 0 else None})
    print_table(
        title + "; %d samples of %d calls" % (cfg.scale_repeats, cfg.scale_calls),
        ["keys", "", "overhead", "IQR", "x 1 key"],
        rows,
    )
    print("baseline per N: the same turn over N undecorated functions; %d keys in the active"
          " dictionary while sampling (%d overflow records; the key limit lifted)." % (keys, overflowed))
    return data


# ---------------------------------------------------------------- scaling section

# Run at every size: each call takes the next of `size` ids, in a cycle.
SCALING_ROWS = [
    Row("bare", lambda size: cycling_bare_body(itertools.cycle(["x"]).__next__)),
    Row("Monitor", lambda size, native: cycling_monitor_body(
        native.Monitor, itertools.cycle(["bench.scale.%d.%d" % (size, i) for i in range(size)]).__next__),
        baseline="bare", needs=(NATIVE,), marked=True),
]


def sized(row: Row, size: int, name: str) -> Row:
    """``row`` at one size: its make gets the size first."""
    return replace(row, name=name, make=lambda *modules: row.make(size, *modules))


def scaling_section(run: Run):
    cfg = run.cfg
    bare, monitored = SCALING_ROWS
    title = "Scaling: ns per monitored call (short key) with N keys in the active dictionary"
    rows_in = [sized(bare, 1, "bare")] + [sized(monitored, size, str(size)) for size in SCALING_SIZES]
    cases = timed_cases(rows_in, run.modules, tag="scale ")
    if any(case.run is None for case in cases):
        print_table(title, ["keys", "note"], [[case.name, case.note] for case in cases if case.run is None])
        return []
    native = run.native
    for case, size in zip(cases[1:], SCALING_SIZES):
        case.run = installing(native, fill_keys(native, case.run, size), case.run)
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


def threads_section(run: Run):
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


# ---------------------------------------------------------------- sketch section

EMPTY_LOOP = "empty loop"
SKETCH_NATIVE = "SketchData.add (1.2)"
SKETCH_PYTHON = "pure-Python bucket rule"

SKETCH_ROWS = [
    Row(EMPTY_LOOP, lambda: None),
    Row(SKETCH_NATIVE, lambda native: native.SketchData(1.2).add, needs=(NATIVE,)),
    Row(SKETCH_PYTHON, lambda bench_sketch: bench_sketch.PySketch(1.2).add, needs=("bench_sketch",),
        note="bench_sketch.PySketch"),
    # relative accuracy (1.2 - 1) / (1.2 + 1) gives the same bucket ratio
    Row("ddsketch DDSketch.add", lambda ddsketch: ddsketch.DDSketch(0.2 / 2.2).add, needs=("ddsketch",),
        note="accuracy 0.091"),
    Row("HdrHistogram.record_value", lambda hdr: hdr.HdrHistogram(1, 60 * 10**9, 2).record_value,
        needs=("hdrh.histogram",), note="2 digits, 1 ns..60 s, int values", ints=True),
]


def adding(values, add) -> Callable[[int], int]:
    """run(n): every value of `values` added once (n is their number); ns."""

    def run(n: int) -> int:
        t0 = perf_counter_ns()
        for v in values:
            add(v)
        return perf_counter_ns() - t0

    def run_empty(n: int) -> int:
        t0 = perf_counter_ns()
        for v in values:
            pass
        return perf_counter_ns() - t0

    return run if add is not None else run_empty


def sketch_summary(samples: List[float]) -> dict:
    return {"samples": samples, "median": statistics.median(samples), "min": min(samples),
            "max": max(samples)}


def sketch_section(run: Run):
    """Each histogram adds the same durations; timed once, with the
    collector off.  The SketchData and pure-Python rows are also shown as
    bench_sketch.py shows them (loop included)."""
    cfg = run.cfg
    title = "Sketch: ns per add, empty loop subtracted"
    bench_sketch, why = run.modules.get("bench_sketch")
    native_add, why_native = make_body(SKETCH_ROWS[1], run.modules)
    if bench_sketch is None or native_add is None:
        print_table(title, ["histogram", "note"], [["-", why or why_native]])
        return {}
    values = bench_sketch.durations(cfg.sketch_values)
    ints = [int(v) for v in values]
    check_same_buckets(run.native, bench_sketch, values)
    cases = []
    for row in SKETCH_ROWS:
        add, note = make_body(row, run.modules)
        ready = add is not None or row.name == EMPTY_LOOP
        cases.append(Case(row, adding(ints if row.ints else values, add) if ready else None, note))
    collecting = gc.isenabled()
    gc.disable()
    try:
        sample_round_robin(cases, len(values), cfg.sketch_repeats)
    finally:
        if collecting:
            gc.enable()
    by_name = {c.name: c for c in cases}
    base = by_name[EMPTY_LOOP].median
    native_cost = by_name[SKETCH_NATIVE].median - base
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
    report = {
        "native": sketch_summary(by_name[SKETCH_NATIVE].samples),
        "python": sketch_summary(by_name[SKETCH_PYTHON].samples),
        "repeat": cfg.sketch_repeats,
        "number": len(values),
        "python_version": sys.version.split()[0],
    }
    report["ratio"] = report["python"]["median"] / report["native"]["median"]
    print("\nbenchmarks/bench_sketch.py (loop included, gc off):")
    print(bench_sketch.format_report(report))
    return {"adds": data, "bench_sketch": report}


def check_same_buckets(native, bench_sketch, values) -> None:
    """The native and Python sketches must count alike, or comparing them means nothing."""
    shapes = []
    for sketch in (native.SketchData(1.2), bench_sketch.PySketch(1.2)):
        for v in values:
            sketch.add(v)
        shapes.append((sketch.index_shift, sketch.data))
    if shapes[0] != shapes[1]:
        raise AssertionError("native and Python sketches disagree: %r" % (shapes,))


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


def zel_memory(native, short: bool, keys: int):
    ids = ["bench.mem.%s.%d" % ("s" if short else "l", i) for i in range(keys)]
    run = looped("mem-%s" % short, Body(cycling_monitor_body(native.Monitor, iter(ids).__next__)))
    if short:
        mark_loop(native, run.loop)
    install_active(native, {})
    growth = traced_growth(lambda: run(keys))
    made = len(active_dict(native))
    install_active(native, {})
    return growth, made


def pytimer_memory(keys: int):
    ids = ["bench.mem.py.%d" % i for i in range(keys)]
    run = looped("mem-py", Body(cycling_timer_body(iter(ids).__next__)))
    PyTimer.stats = {}
    growth = traced_growth(lambda: run(keys))
    made = len(PyTimer.stats)
    PyTimer.stats = {}
    return growth, made


def prometheus_memory(prom, keys: int):
    ids = ["bench.mem.prom.%d" % i for i in range(keys)]
    registry = prom.CollectorRegistry()
    hist = prom.Histogram("bench_mem_seconds", "bench", ["function"], registry=registry)

    def make():
        for fid in ids:
            hist.labels(fid).observe(1e-6)

    return traced_growth(make), keys


def otel_memory(metrics_sdk, export, keys: int):
    # the SDK folds attribute sets past its default cardinality limit (2000)
    keys = min(keys, 1_500)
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


def per_object(factory, most: Optional[int] = None):
    """A memory measure: bytes of `keys` objects from factory(), each given one value."""

    def measure(keys: int):
        keys = min(keys, most or keys)
        return traced_growth(lambda: [one_value(factory()) for _ in range(keys)]), keys

    return measure


def one_value(sketch):
    if hasattr(sketch, "record_value"):
        sketch.record_value(1000)
    else:
        sketch.add(1000)
    return sketch


MEMORY_ROWS = [
    Row("Monitor short key", lambda native: lambda keys: zel_memory(native, True, keys), needs=(NATIVE,),
        note="aggregation + key + dict slot"),
    Row("Monitor long key", lambda native: lambda keys: zel_memory(native, False, keys), needs=(NATIVE,),
        note="14-element key"),
    Row("pure-Python timer", lambda: pytimer_memory, note="list + 256-bucket histogram"),
    Row("prometheus labelled Histogram child", lambda prom: lambda keys: prometheus_memory(prom, keys),
        needs=("prometheus_client",), note="default buckets"),
    Row("OpenTelemetry attribute set", lambda sdk, export: lambda keys: otel_memory(sdk, export, keys),
        needs=OTEL, note="explicit-bucket histogram"),
    Row("ddsketch DDSketch (1 value)", lambda ddsketch: per_object(lambda: ddsketch.DDSketch(0.2 / 2.2)),
        needs=("ddsketch",), note="sketch alone"),
    Row("HdrHistogram (1 value)", lambda hdr: per_object(lambda: hdr.HdrHistogram(1, 60 * 10**9, 2), 1_000),
        needs=("hdrh.histogram",), note="histogram alone"),
    Row("SketchData (1 value)", lambda native: per_object(lambda: native.SketchData(1.2)), needs=(NATIVE,),
        note="sketch alone"),
]


def memory_section(run: Run):
    rows, data = [], []
    for row in MEMORY_ROWS:
        measure, note = make_body(row, run.modules)
        if measure is None:
            rows.append([row.name, "n/a", "", note])
            data.append({"name": row.name, "note": note})
            continue
        growth, made = measure(run.cfg.memory_keys)
        per = growth / made if made else float("nan")
        rows.append([row.name, "%.0f" % per, str(made), note])
        data.append({"name": row.name, "bytes_per_key": per, "keys": made, "note": note})
    print_table("Memory: bytes per aggregation / series (tracemalloc growth / keys)",
                ["series", "bytes", "keys", "note"], rows)
    return data


# ---------------------------------------------------------------- sibling files


@dataclass(frozen=True)
class Sibling:
    """A stand-alone file of this folder, run as a section of its own.

    ``module`` (the file name without ``.py``) has ``run(**sizes)``, which
    returns a JSON-ready report, and ``format_report(report)``, its text, as
    bench_sketch.py has; ``full`` and ``quick`` are the keyword sizes of a
    full and a ``--quick`` run.
    """

    name: str
    module: str
    full: Dict[str, Any] = field(default_factory=dict)
    quick: Dict[str, Any] = field(default_factory=dict)

    def section(self, run: Run):
        module, why = run.modules.get(self.module)
        print("\nbenchmarks/%s.py:" % self.module)
        if module is None:
            print(why)
            return {"note": why}
        report = module.run(**(self.quick if run.quick else self.full))
        print(module.format_report(report))
        return report


SIBLINGS: List[Sibling] = [
    Sibling("flow", "bench_flow", quick={"repeat": 15, "number": 10_000}),
    Sibling("export", "bench_export", quick={"repeat": 3}),
    Sibling("multiprocess", "bench_multiprocess", quick={"repeat": 3}),
    Sibling("tasks", "bench_tasks", quick={"repeat": 3, "number": 2000}),
    Sibling("codeobj", "bench_codeobj", quick={"repeat": 5, "number": 20_000}),
]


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


# ---------------------------------------------------------------- main


@dataclass
class Run:
    """What every section gets: the sizes, the modules, the native module (or None)."""

    cfg: Config
    quick: bool
    modules: Modules = field(default_factory=Modules)

    @property
    def native(self):
        return self.modules.get(NATIVE)[0]


SECTIONS: Dict[str, Callable[[Run], Any]] = {
    "calls": calls_section,
    "levers": levers_section,
    "growth": growth_section,
    "scaling": scaling_section,
    "threads": threads_section,
    "sketch": sketch_section,
    "memory": memory_section,
}
SECTIONS.update((sibling.name, sibling.section) for sibling in SIBLINGS)


def header(run: Run) -> dict:
    native, why = run.modules.get(NATIVE)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    meta = {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "gil": gil,
        "quick": run.quick,
        "config": asdict(run.cfg),
        "native": "ok" if native is not None else why,
    }
    print("zel_sdk benchmarks: Python %s (%s), %s, %s CPUs, GIL %s%s"
          % (meta["python"], meta["implementation"], meta["platform"], meta["cpus"],
             "on" if gil else "off", ", quick run" if run.quick else ""))
    if native is None:
        print("zel_sdk.native %s" % why)
    else:
        print("zel_sdk.native running mode %s" % native.get_zel_running_mode())
    return meta


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--section", action="append", choices=list(SECTIONS), metavar="NAME",
                        help="run only this section (repeatable): %s" % ", ".join(SECTIONS))
    parser.add_argument("--json", metavar="PATH", help="write all results as JSON")
    parser.add_argument("--plot", metavar="PATH", help="bar chart of the calls section (matplotlib)")
    parser.add_argument("--cpu", type=int, metavar="N", help="pin the process to CPU N")
    args = parser.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    run = Run(QUICK if args.quick else FULL, args.quick)
    results = {"meta": header(run)}
    for name, section in SECTIONS.items():
        if not args.section or name in args.section:
            results[name] = section(run)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
        print("\nresults written to %s" % args.json)
    if args.plot and "calls" in results:
        plot(results["calls"], args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
