"""Levers: the hot path's levers, each alone, none and all.

The levers are the counter clock, the remembered record, ``with`` without
bound methods and the native awaitable; each is switched before a sample
and back after it (``native.set_clock``, ``native._remember_records``,
``native._monitor_bound_methods``; the awaitable by taking the decorator's
Python async wrapper instead).  Four rows (the decorator with a short and a
long key, ``with Monitor`` and an ``async def``) are timed in every
configuration, in one run against one floor; figures are overheads as a
multiple of the floor, with their interquartile range.

    python benchmarks/bench_levers.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import sys
from dataclasses import replace
from typing import Tuple

from bodies import (
    AWAITED, AWAITED_ROW, DIRECT, DIRECT_ROW, FLOOR, FLOOR_ROW, WRAPPER, WRAPPER_ROW, decorated_async_body,
    decorated_body, monitor_body, python_async_body,
)
from harness import NATIVE, Body, Row, Run, main, print_table, quartiles, sample_round_robin, timed_cases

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


def section(run: Run):
    cfg = run.cfg
    title = "Levers: overhead per call as a multiple of the floor, each lever alone, none and all"
    native = run.native
    if native is None or not hasattr(native, "_remember_records"):
        print_table(title, ["note"], [["this build has no lever switches"]])
        return {}
    LEVER_TSC[0] = native.get_clock() == "tsc"
    base_rows = [DIRECT_ROW, WRAPPER_ROW, FLOOR_ROW, AWAITED_ROW]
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


if __name__ == "__main__":
    sys.exit(main("levers", section, __doc__, {"repeat": "repeats", "number": "calls"}))
