"""Scaling: ns per monitored call (short key) with 1 .. 100,000 keys in the
active dictionary.

Each call takes the next id of a cycle over N ids; the keys of all N are
filed before each sample (untimed), so that the dictionary holds N keys
while the calls are timed.  The baseline takes the id and calls f()
unmonitored.

    python benchmarks/bench_scaling.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import itertools
import sys
from dataclasses import replace

from bodies import cycling_bare_body, cycling_monitor_body
from harness import (
    NATIVE, Row, Run, active_dict, fmt, install_active, main, print_table, quartiles, ratio,
    sample_round_robin, timed_cases,
)

SCALING_SIZES = (1, 10, 1_000, 100_000)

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


def section(run: Run):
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


if __name__ == "__main__":
    sys.exit(main("scaling", section, __doc__, {"repeat": "scale_repeats", "number": "scale_calls"}))
