"""Sketch: one histogram add, on its own: ``SketchData.add`` against the same
bucket rule in Python and against the peers' histograms.

Every histogram adds the same values (durations in nanoseconds, spread like
those of monitored calls) at bin width 1.2; the native and the Python
sketch are first checked to count them alike.  Rows are sampled
round-robin with the collector off; the table gives ns per add with an
empty loop over the values subtracted, then the native and Python rows as
seen from Python, loop included.  Peers: ``pip install '.[bench]'``.

    python benchmarks/bench_sketch.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import math
import random
import statistics
import sys
from typing import Any, Callable, List, Optional

from harness import (
    NATIVE, Case, Row, Run, fmt, gc_off, main, make_body, perf_counter_ns, print_table, quartiles, ratio,
    sample_round_robin,
)

BIN_WIDTH = 1.2


class PySketch:
    """Log-bucket histogram: position p of ``data`` counts bucket index_shift + p."""

    def __init__(self, bin_width):
        self.bin_width = bin_width
        self.log_bin_width = math.log(bin_width)
        self.index_shift = 0
        self.data = []

    def add(self, value):
        index = math.floor(math.log(value) / self.log_bin_width)
        data = self.data
        if self.index_shift == 0 and not data:
            self.index_shift = index
            data.append(1)
            return
        position = index - self.index_shift
        if position < 0:
            data[0:0] = [0] * -position
            self.index_shift = index
            position = 0
        elif position >= len(data):
            data.extend([0] * (position - len(data) + 1))
        data[position] += 1


def durations(count, seed=20240607):
    """``count`` durations in nanoseconds around 2 microseconds, long-tailed."""
    rng = random.Random(seed)
    return [float(max(1, int(rng.lognormvariate(math.log(2000.0), 1.5)))) for _ in range(count)]


EMPTY_LOOP = "empty loop"
SKETCH_NATIVE = "SketchData.add (1.2)"
SKETCH_PYTHON = "pure-Python bucket rule"

SKETCH_ROWS = [
    Row(EMPTY_LOOP, lambda: None),
    Row(SKETCH_NATIVE, lambda native: native.SketchData(BIN_WIDTH).add, needs=(NATIVE,)),
    Row(SKETCH_PYTHON, lambda: PySketch(BIN_WIDTH).add, note="bench_sketch.PySketch"),
    # relative accuracy (1.2 - 1) / (1.2 + 1) gives the same bucket ratio
    Row("ddsketch DDSketch.add", lambda ddsketch: ddsketch.DDSketch(0.2 / 2.2).add, needs=("ddsketch",),
        note="accuracy 0.091"),
    Row("HdrHistogram.record_value", lambda hdr: hdr.HdrHistogram(1, 60 * 10**9, 2).record_value,
        needs=("hdrh.histogram",), note="2 digits, 1 ns..60 s, int values", ints=True),
]


def adding(values: List[Any], add: Optional[Callable[[Any], object]]) -> Callable[[int], int]:
    """run(n): every value of `values` added once (n is their number); ns.
    Without `add`, the empty loop over them."""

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


def check_same_buckets(native, values) -> None:
    """The native and Python sketches must count alike, or comparing them means nothing."""
    shapes = []
    for sketch in (native.SketchData(BIN_WIDTH), PySketch(BIN_WIDTH)):
        for v in values:
            sketch.add(v)
        shapes.append((sketch.index_shift, sketch.data))
    if shapes[0] != shapes[1]:
        raise AssertionError("native and Python sketches disagree: %r" % (shapes,))


def summary(samples: List[float]) -> dict:
    return {"samples": samples, "median": statistics.median(samples), "min": min(samples),
            "max": max(samples)}


def section(run: Run):
    cfg = run.cfg
    title = "Sketch: ns per add, empty loop subtracted"
    native_add, why = make_body(SKETCH_ROWS[1], run.modules)
    if native_add is None:
        print_table(title, ["histogram", "note"], [["-", why]])
        return {}
    values = durations(cfg.sketch_values)
    ints = [int(v) for v in values]
    check_same_buckets(run.native, values)
    cases = []
    for row in SKETCH_ROWS:
        add, note = make_body(row, run.modules)
        ready = add is not None or row.name == EMPTY_LOOP
        cases.append(Case(row, adding(ints if row.ints else values, add) if ready else None, note))
    with gc_off():
        sample_round_robin(cases, len(values), cfg.sketch_repeats)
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
        "native": summary(by_name[SKETCH_NATIVE].samples),
        "python": summary(by_name[SKETCH_PYTHON].samples),
        "repeat": cfg.sketch_repeats,
        "number": len(values),
        "python_version": sys.version.split()[0],
    }
    report["ratio"] = report["python"]["median"] / report["native"]["median"]
    print("\nbenchmarks/bench_sketch.py (loop included, gc off):")
    print(format_report(report))
    return {"adds": data, "bench_sketch": report}


def format_report(report):
    """The native and Python rows, loop included: median, min, max and every sample."""
    lines = [
        "SketchData.add, bin width %g, %d adds x %d repetitions (Python %s)"
        % (BIN_WIDTH, report["number"], report["repeat"], report["python_version"]),
        "%-8s %10s %10s %10s   %s" % ("", "median", "min", "max", "ns per add"),
    ]
    for name in ("native", "python"):
        r = report[name]
        lines.append(
            "%-8s %10.1f %10.1f %10.1f   %s"
            % (name, r["median"], r["min"], r["max"], " ".join("%.1f" % s for s in r["samples"]))
        )
    lines.append("ratio python/native (medians): %.2f" % report["ratio"])
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main("sketch", section, __doc__, {"repeat": "sketch_repeats", "number": "sketch_values"}))
