"""Calls: the overhead of one instrumented call of a trivial function.

Every way the package measures a call (``with Monitor``, ``@monitored`` on a
function, an ``async def``, a generator and an async generator), with short
keys (a marked caller) and long ones, next to the floor (``with Lock: f()``)
and to the tools one would use instead: a pure-Python timer, cProfile,
yappi, prometheus_client and OpenTelemetry (``pip install '.[bench]'``).
The overhead of a row is its median minus its baseline row's; the key
length of every row that measures through zel_sdk is checked first.

    python benchmarks/bench_calls.py [--quick] [--repeat N] [--number N]
                                     [--json PATH] [--plot PATH] [--cpu N]
"""

from __future__ import annotations

import platform
import sys
from typing import List

from bodies import (
    AWAITED, AWAITED_ROW, DIRECT, DIRECT_ROW, FLOOR, FLOOR_ROW, OTEL, WRAPPER, WRAPPER_ROW,
    async_generator_step_body, cprofile_body, decorated_async_body, decorated_body, generator_call_body,
    generator_step_body, monitor_body, otel_body, prometheus_body, python_async_body, python_decorator_body,
    pytimer_body, yappi_body,
)
from harness import (
    NATIVE, Case, Row, Run, alone, fmt, install_active, key_lengths, print_table, quartiles, ratio,
    sample_round_robin, section_parser, timed_cases,
)

SHORT = "Monitor short key"
PROFILES = "profiles the loop's f() calls"
GEN_STEP = "next() of a generator"
GEN_CALL = "a generator of one item, run"
ASYNC_GEN_STEP = "await of an async generator step"

CALL_ROWS = [
    DIRECT_ROW,
    WRAPPER_ROW,
    FLOOR_ROW,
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
    AWAITED_ROW,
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


def section(run: Run):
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


def main(argv=None) -> int:
    parser = section_parser(__doc__, {"repeat": "repeats", "number": "calls"})
    parser.add_argument("--plot", metavar="PATH", help="bar chart of the calls (matplotlib)")
    args = parser.parse_args(argv)
    results = alone("calls", section, args)
    if args.plot:
        plot(results["calls"], args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
