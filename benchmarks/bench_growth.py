"""Growth: the cost of a monitored call over 1 .. 100,000 keys taken in turn.

Four rows, each at 1, 1,000, 10,000 and 100,000 keys: the decorator over
that many distinct functions; one decorated function under that many flow
ids (the thread's, set before each call); ``with Monitor`` over that many
distinct ids; ``with Monitor`` of one id under that many flow ids.  Each
call takes the next key of the turn, from a monitored caller (short keys).
Every key is filed before sampling, the dictionaries are not swapped while
sampling (as in a service between two collections) and the key limit is
lifted, so that every key has a record of its own.  A row's overhead at N
keys is its median minus that of the same turn unmonitored (the same
functions undecorated, the same flow ids set, the same ids taken), and its
multiple of the row's own 1-key overhead is what growth costs.

    python benchmarks/bench_growth.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import itertools
import sys
from typing import Any, Callable, Dict, List, Tuple

from bodies import (
    cycling_bare_body, cycling_monitor_body, flowing_decorated_body, flowing_monitor_body, growth_bodies,
)
from harness import (
    NATIVE, Row, Run, fmt, gc_off, main, print_table, quartiles, sample_round_robin, timed_cases,
)

GROWTH_SIZES = (1, 1_000, 10_000, 100_000)
QUICK_SIZES = (1, 1_000)


def _ids(size: int) -> Callable[[], object]:
    return itertools.cycle(["bench.grow-with.%d.%d" % (size, i) for i in range(size)]).__next__


# name: make(zel_sdk, native, size, monitored) -> body
GROWTH_ROWS: List[Tuple[str, Callable[..., Any]]] = [
    ("decorator, distinct functions", lambda zel_sdk, native, size, on: growth_bodies(zel_sdk, size, on)),
    ("decorator, changing flow ids", lambda zel_sdk, native, size, on: flowing_decorated_body(zel_sdk, native, size, on)),
    ("with Monitor, distinct ids", lambda zel_sdk, native, size, on: (
        cycling_monitor_body(native.Monitor, _ids(size)) if on else cycling_bare_body(_ids(size)))),
    ("with Monitor, changing flow ids", lambda zel_sdk, native, size, on: flowing_monitor_body(native, size, on)),
]


def growth_cases(run: Run, sizes) -> Tuple[List[Row], Dict[str, int]]:
    """A monitored and a bare row for every row and size; the size of each."""
    rows, size_of = [], {}
    for name, make in GROWTH_ROWS:
        for size in sizes:
            for monitored in (True, False):
                label = "%s%s %d" % ("" if monitored else "bare ", name, size)
                rows.append(Row(label, lambda zel_sdk, native, size=size, on=monitored, make=make:
                                make(zel_sdk, native, size, on),
                                needs=("zel_sdk", NATIVE), marked=True))
                size_of[label] = size
    return rows, size_of


def section(run: Run):
    cfg = run.cfg
    native = run.native
    title = "Growth: ns over the unmonitored turn per call, N keys taken in turn, and x the row's 1-key cost"
    zel_sdk, why = run.modules.get("zel_sdk")
    if zel_sdk is None or native is None:
        print_table(title, ["note"], [[why or "zel_sdk.native could not be imported"]])
        return []
    sizes = QUICK_SIZES if run.quick else GROWTH_SIZES
    rows_in, size_of = growth_cases(run, sizes)
    key_limit = native.get_key_limit()
    native.set_key_limit(0)
    try:
        native.take_aggregations()
        native.take_aggregations()
        cases = timed_cases(rows_in, run.modules, tag="growth ")
        for case in cases:  # every key filed before any sample
            if case.run is not None:
                case.run(size_of[case.name])
        keys = native._book_records() if hasattr(native, "_book_records") else None
        # No collection while sampling: the calls allocate nothing, and a
        # pass over every record and function would land in some sample.
        with gc_off():
            sample_round_robin(cases, cfg.scale_calls, cfg.scale_repeats, collect=False)
        taken = native.take_aggregations()
        overflowed = sum(1 for key in taken if native.OVERFLOW in key)
        del taken
    finally:
        native.set_key_limit(key_limit)
    by_name = {case.name: case for case in cases}
    table, data = [], []
    for name, _ in GROWTH_ROWS:
        cells, one = [name], None
        for size in sizes:
            case, bare = by_name["%s %d" % (name, size)], by_name["bare %s %d" % (name, size)]
            if case.median is None or bare.median is None:
                cells.append(case.note or bare.note or "-")
                continue
            over = case.median - bare.median
            lo, hi = quartiles(case.samples)
            if one is None:
                one = over
            times = over / one if one and one > 0 else None
            cells.append("%s (%s)" % (fmt(over), "%.2fx" % times if times is not None else "-"))
            data.append({"row": name, "keys": size, "overhead_ns": over, "ns_per_call": case.median,
                         "bare_ns": bare.median, "iqr": [lo, hi], "x_1_key": times})
        table.append(cells)
    print_table(
        title + "; %d samples of %d calls" % (cfg.scale_repeats, cfg.scale_calls),
        ["row"] + ["%d keys" % size for size in sizes],
        table,
    )
    print("every key filed before sampling, none swapped out while sampling, the key limit lifted"
          " (%s records filed, %d overflow records)." % ("?" if keys is None else keys, overflowed))
    return data


if __name__ == "__main__":
    sys.exit(main("growth", section, __doc__, {"repeat": "scale_repeats", "number": "scale_calls"}))
