"""Growth: the decorator over 1 .. 100,000 keys, filed once, not swapped.

Each call goes to the next of N decorated functions (one key each), all
filed before sampling; the dictionaries are not swapped between samples, as
in a service between collections.  Every N is timed with the remembered
record on and off (``native._remember_records``), against the same turn over
N undecorated functions, with the key limit lifted so that every key has a
record of its own.

    python benchmarks/bench_growth.py [--quick] [--repeat N] [--number N] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import sys
from dataclasses import replace

from bodies import growth_bodies
from harness import (
    Row, Run, active_dict, fmt, install_active, main, print_table, quartiles, ratio, sample_round_robin,
    timed_cases,
)

GROWTH_SIZES = (1, 10, 1_000, 100_000)


def section(run: Run):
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


if __name__ == "__main__":
    sys.exit(main("growth", section, __doc__, {"repeat": "scale_repeats", "number": "scale_calls"}))
