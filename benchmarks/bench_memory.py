"""Memory: bytes per aggregation (per series for the peers).

Each row makes ``memory_keys`` keys (series, objects) and divides the growth
that tracemalloc sees, with what was made kept alive, by the keys made: the
package's aggregations with short and long keys, a pure-Python timer with
the same accounting, a prometheus_client labelled histogram child, an
OpenTelemetry attribute set, and the sketches alone (one value each).

    python benchmarks/bench_memory.py [--quick] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import gc
import sys
import tracemalloc
from typing import Callable, Optional

from bodies import OTEL, PyTimer, cycling_monitor_body, cycling_timer_body, otel_meter
from harness import (
    NATIVE, Body, Row, Run, active_dict, install_active, looped, main, make_body, mark_loop, print_table,
)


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


def section(run: Run):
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


if __name__ == "__main__":
    sys.exit(main("memory", section, __doc__, {"number": "memory_keys"}))
