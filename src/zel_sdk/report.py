"""Reports of collected records: a terminal table and JSON."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from ._histogram import bounds
from ._records import Record

__all__ = ["as_dict", "by_total", "duration", "render", "sparkline", "to_json"]

QUANTILES = (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))
BARS = "▁▂▃▄▅▆▇█"
_COLUMNS = ("function", "caller", "flow", "calls", "total", "mean") + tuple(
    name for name, _ in QUANTILES
) + ("errors", "histogram")
_LEFT = {"function", "caller", "flow", "histogram"}
_UNITS = (("ns", 1, "%.0f"), ("µs", 1e3, "%.1f"), ("ms", 1e6, "%.1f"), ("s", 1e9, "%.1f"))


def by_total(records: Iterable[Record]) -> List[Record]:
    """The records, the largest total time first."""
    return sorted(records, key=lambda record: record.total_ns, reverse=True)


def duration(ns: float) -> str:
    """A duration in nanoseconds, in the first unit from ns to s in which it
    reads below 1000 (seconds for anything longer)."""
    if math.isnan(ns):
        return "-"
    for unit, scale, form in _UNITS:
        number = form % (ns / scale)
        if float(number) < 1000:
            break
    return "%s %s" % (number, unit)


def _ceil_div(a: int, b: int) -> int:
    return -(-a // b)


def sparkline(counts: Sequence[int], width: int) -> str:
    """Counts drawn as bars of eight heights, the largest one full.

    Consecutive counts are summed so that at most ``width`` bars are drawn;
    a group without counts is blank.
    """
    group = max(1, _ceil_div(len(counts), width))
    sums = [sum(counts[i : i + group]) for i in range(0, len(counts), group)]
    top = max(sums, default=0)
    return "".join(BARS[_ceil_div(len(BARS) * s, top) - 1] if s else " " for s in sums)


def _caller(record: Record) -> str:
    if isinstance(record.caller, str):
        return record.caller
    if not record.caller:
        return "-"
    site = record.caller[0]
    return "%s (%s:%d)" % (site.name, os.path.basename(site.filename), site.firstlineno)


def render(records: Iterable[Record], width: int = 24) -> str:
    """A table with one row per record, sorted by total time.

    The histogram column shares one scale of durations across all rows, so
    that bars in the same column stand for the same durations.
    """
    records = by_total(records)
    if not records:
        return "no calls recorded"
    runs = [r.histogram for r in records if r.histogram.counts]
    start = min((h.offset for h in runs), default=0)
    stop = max((h.offset + len(h.counts) for h in runs), default=0)
    rows = [_COLUMNS]
    for record in records:
        aligned = [0] * (stop - start)
        hist = record.histogram
        if hist.counts:
            first = hist.offset - start
            aligned[first : first + len(hist.counts)] = hist.counts
        rows.append(
            (
                str(record.function_id),
                _caller(record),
                "-" if record.flow_id is None else str(record.flow_id),
                str(record.calls),
                duration(record.total_ns),
                duration(record.mean_ns),
            )
            + tuple(duration(record.quantile(q)) for _, q in QUANTILES)
            + (str(record.errors), sparkline(aligned, width))
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(_COLUMNS))]
    lines = [
        "  ".join(
            cell.ljust(w) if name in _LEFT else cell.rjust(w)
            for name, cell, w in zip(_COLUMNS, row, widths)
        ).rstrip()
        for row in rows
    ]
    if runs:
        group = max(1, _ceil_div(stop - start, width))
        low = bounds(start)[0]
        high = bounds(stop - 1)[1]
        lines.append(
            "histogram: %s to %s, ×%.2f per bar" % (duration(low), duration(high), bounds(group)[0])
        )
    return "\n".join(lines)


def _number(value: float) -> Optional[float]:
    return None if math.isnan(value) else value


def as_dict(record: Record) -> Dict[str, Any]:
    """The record as plain JSON-ready values."""
    caller: Union[str, List[Dict[str, Any]]]
    if isinstance(record.caller, str):
        caller = record.caller
    else:
        caller = [site._asdict() for site in record.caller]
    result: Dict[str, Any] = {
        "function_id": record.function_id,
        "caller": caller,
        "flow_id": record.flow_id,
        "calls": record.calls,
        "total_ns": record.total_ns,
        "mean_ns": record.mean_ns,
        "std_ns": record.std_ns,
    }
    for name, q in QUANTILES:
        result[name + "_ns"] = _number(record.quantile(q))
    result.update(
        errors=record.errors,
        exceptions=dict(record.exceptions),
        zero_calls=record.histogram.zeros,
        buckets=[list(bucket) for bucket in record.buckets],
    )
    return result


def to_json(records: Iterable[Record]) -> str:
    """The records as a JSON list, sorted by total time."""
    return json.dumps([as_dict(r) for r in by_total(records)], indent=2, default=repr)
