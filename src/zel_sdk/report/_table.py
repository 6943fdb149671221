"""The report as a table for a terminal: ``render``.

One row per function by default (``by="caller"`` gives one row per record,
``by="flow"`` one per function and flow id), each with its calls, times,
quantiles, exceptions and a histogram drawn on one scale for every row, the
whole fitted to the terminal's width.
"""

from __future__ import annotations

import math
import shutil
import sys
import textwrap
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from .._histogram import Histogram
from .._records import Record
from ._shared import (
    QUANTILES,
    TIMES,
    Row,
    as_text,
    caller_label,
    check_by,
    check_sort,
    flow_label,
    over_window,
    run_of,
    when,
)
from ._summary import summarize

__all__ = ["ASCII_BARS", "BARS", "ascii_only", "duration", "render", "sparkline"]

BARS = "▁▂▃▄▅▆▇█"
ASCII_BARS = ".:-=+*#@"
_UNITS = (("ns", 1.0), ("µs", 1e3), ("ms", 1e6), ("s", 1e9))
_HISTOGRAM_WIDTH = 24
_HISTOGRAM_MIN = 12
_GAP = "  "


# --------------------------------------------------------------- numbers


def duration(ns: float, ascii: bool = False) -> str:
    """A duration in nanoseconds, in the first unit from ns to s in which it
    reads below 1000, with three significant digits (whole nanoseconds):
    ``"850ns"``, ``"1.23µs"``, ``"12.3ms"``, ``"4520s"``; ``"-"`` for NaN.
    With ``ascii`` microseconds are ``"us"``."""
    if math.isnan(ns):
        return "-"
    for unit, scale in _UNITS:
        value = ns / scale
        text = "%.0f" % value if unit == "ns" else _three_digits(value)
        if float(text) < 1000 or unit == "s":
            break
    if unit == "µs" and ascii:
        unit = "us"
    return text + unit


def _three_digits(value: float) -> str:
    if value >= 100 or value == 0:
        return "%.0f" % value
    if value >= 10:
        text = "%.1f" % value
    else:
        text = "%.2f" % value
    # Rounding can carry into the next digit: 9.996 reads 10.0, not 10.00.
    return _three_digits(float(text)) if float(text) >= (10 if value < 10 else 100) else text


def _ceil_div(a: int, b: int) -> int:
    return -(-a // b)


def _heights(sums: Sequence[int], bars: str) -> str:
    top = max(sums, default=0)
    return "".join(bars[_ceil_div(len(bars) * s, top) - 1] if s else " " for s in sums)


def sparkline(counts: Sequence[int], width: int, ascii: bool = False) -> str:
    """Counts drawn as bars of eight heights, the largest one full.

    Consecutive counts are summed so that at most ``width`` bars are drawn;
    a group without counts is blank.
    """
    group = max(1, _ceil_div(len(counts), width))
    sums = [sum(counts[i : i + group]) for i in range(0, len(counts), group)]
    return _heights(sums, ASCII_BARS if ascii else BARS)


# --------------------------------------------------------------- the rows


_SORTS: Dict[str, Callable[[Row], Any]] = {
    "total": lambda row: row.total,
    "self": lambda row: row.self_ns,
    "calls": lambda row: row.calls,
    "mean": lambda row: row.mean,
    "p50": lambda row: row.quantiles[0],
    "p90": lambda row: row.quantiles[1],
    "p99": lambda row: row.quantiles[2],
    "errors": lambda row: row.errors,
}


def _rows(records: Iterable[Record], by: str, sort: str) -> List[Row]:
    if by == "caller":
        rows = [Row(r, as_text(r.function_id), caller_label(r.caller), flow_label(r.flow_id)) for r in records]
    else:
        rows = [
            Row(s, as_text(s.function_id), None, flow_label(s.flow_id) if by == "flow" else None)
            for s in summarize(records, by_flow=by == "flow")
        ]
    # A stable order first, so that ties come out the same every time.
    rows.sort(key=lambda row: (row.function, row.caller or "", row.flow or ""))
    if sort != "function":
        rows.sort(key=_SORTS[sort], reverse=True)
    return rows


# --------------------------------------------------------------- the histogram axis


class _Axis:
    """One logarithmic scale for every row: whole decades from the lowest
    to the highest bucket of any row, a whole number of bars per decade."""

    def __init__(self, histograms: Sequence[Histogram], width: int) -> None:
        runs = [h for h in histograms if h.counts]
        low = min(h.bin_width ** h.offset for h in runs)
        high = max(h.bin_width ** (h.offset + len(h.counts)) for h in runs)
        self.low = math.floor(math.log10(low) + 1e-9)
        self.high = max(math.ceil(math.log10(high) - 1e-9), self.low + 1)
        decades = self.high - self.low
        self.per_decade = max(1, width // decades)
        self.bars = min(decades * self.per_decade, width)

    def bar_of(self, bin_width: float, index: int) -> int:
        centre = math.log10(bin_width) * (index + 0.5)
        position = (centre - self.low) / (self.high - self.low) * self.bars
        return min(max(int(position), 0), self.bars - 1)

    def draw(self, histogram: Histogram, bars: str) -> str:
        sums = [0] * self.bars
        for position, count in enumerate(histogram.counts):
            if count:
                sums[self.bar_of(histogram.bin_width, histogram.offset + position)] += count
        return _heights(sums, bars) if histogram.counts else ""

    def labels(self, ascii: bool) -> Tuple[str, str]:
        return _power_of_ten(self.low, ascii), _power_of_ten(self.high, ascii)

    def legend(self, ascii: bool) -> str:
        low, high = self.labels(ascii)
        decades = self.high - self.low
        if self.bars >= decades:
            step = "%d bar%s per decade" % (self.per_decade, "" if self.per_decade == 1 else "s")
        else:
            step = "%s%.3g per bar" % ("x" if ascii else "×", 10 ** (decades / self.bars))
        return "histogram: calls by duration, log scale %s to %s, %s, heights relative to each row's tallest bar" % (
            low, high, step)


def _power_of_ten(exponent: int, ascii: bool) -> str:
    """``10**exponent`` ns as an axis label: ``"1ns"``, ``"100µs"``, ``"10s"``."""
    if exponent < 0:
        return "%gns" % 10.0**exponent
    unit, scale = _UNITS[min(exponent // 3, len(_UNITS) - 1)]
    if unit == "µs" and ascii:
        unit = "us"
    return "%d%s" % (10 ** exponent // int(scale), unit)


# --------------------------------------------------------------- layout


class _Column:
    __slots__ = ("name", "header", "cells", "left", "minimum", "width", "keep_right", "shorter")

    def __init__(self, name: str, header: str, cells: List[str], left: bool, minimum: int, keep_right: bool = False) -> None:
        self.name = name
        self.header = header
        self.cells = cells
        self.left = left
        self.keep_right = keep_right  # truncate on the left (ids end in the useful part)
        self.width = max([len(header)] + [len(c) for c in cells])
        self.minimum = min(self.width, max(minimum, len(header)))
        # Shorter forms of a cell, for one that does not fit: (index, room) -> text.
        self.shorter: Optional[Callable[[int, int], str]] = None

    def cell(self, index: int, ellipsis: str) -> str:
        text = self.header if index < 0 else self.cells[index]
        if len(text) > self.width and index >= 0 and self.shorter is not None:
            text = self.shorter(index, self.width)
        if len(text) > self.width:
            room = max(self.width - len(ellipsis), 0)
            text = ellipsis + text[len(text) - room :] if self.keep_right else text[:room] + ellipsis
            text = text[: self.width]
        return text.ljust(self.width) if self.left else text.rjust(self.width)


def _line_width(columns: Sequence[_Column]) -> int:
    return sum(c.width for c in columns) + len(_GAP) * (len(columns) - 1)


#: How a table that is too wide is fitted, step by step, until it fits:
#: columns narrowed (to a floor, or their minimum) or dropped.
_FITTING: Tuple[Tuple[str, str, Optional[int]], ...] = (
    ("shrink", "histogram", 16),
    ("shrink", "errors", None),
    ("shrink", "caller", None),
    ("shrink", "histogram", None),
    ("drop", "p90", None),
    ("drop", "p50", None),
    ("drop", "histogram", None),
    ("shrink", "function", None),
    ("shrink", "flow", None),
    ("drop", "mean", None),
    ("drop", "p99", None),
    ("drop", "errors", None),
    ("shrink", "caller", 8),
    ("shrink", "function", 8),
)


def _fit(columns: List[_Column], histogram: Optional[_Column], limit: int) -> Tuple[List[_Column], List[str]]:
    """Shrink and drop columns until a line fits ``limit`` characters
    (0: no limit). Returns the columns kept and the names dropped."""
    dropped: List[str] = []
    kept = columns + ([histogram] if histogram else [])
    if not limit:
        return kept, dropped

    def over() -> int:
        return _line_width(kept) - limit

    def shrink(name: str, floor: Optional[int] = None) -> None:
        """Narrow a column down to ``floor`` (its minimum by default)."""
        for column in kept:
            if column.name == name and over() > 0:
                least = column.minimum if floor is None else floor
                column.width = max(min(least, column.width), column.width - over())

    def drop(name: str) -> None:
        for column in list(kept):
            if column.name == name and over() > 0:
                kept.remove(column)
                dropped.append(name)

    for action, name, floor in _FITTING:
        if over() <= 0:
            break
        if action == "drop":
            drop(name)
        else:
            shrink(name, floor)
    return kept, dropped


def _errors_cell(exceptions: Sequence[Tuple[str, int]], room: int = 0, ellipsis: str = "…") -> str:
    """``"19 OutOfStock"``, ``"42 (30 OutOfStock, 12 ValueError)"``; with
    ``room``, as many of the names, the most frequent first, as fit."""
    if not exceptions:
        return "-"
    ranked = sorted(exceptions, key=lambda item: (-item[1], item[0]))
    if len(ranked) == 1:
        full = "%d %s" % (ranked[0][1], as_text(ranked[0][0]))
        return full if not room or len(full) <= room else str(ranked[0][1])
    total = sum(count for _, count in ranked)
    parts = ["%d %s" % (count, as_text(name)) for name, count in ranked]
    for shown in range(len(parts), 0, -1):
        text = "%d (%s)" % (total, ", ".join(parts[:shown] + ([ellipsis] if shown < len(parts) else [])))
        if not room or len(text) <= room:
            return text
    return str(total)


def _calls_cell(row: Row) -> str:
    if row.outermost is None or row.outermost == row.calls:
        return str(row.calls)
    return "%d/%d" % (row.calls, row.outermost)


def _table(rows: List[Row], by: str, limit: int, ascii: bool) -> Tuple[List[str], List[str]]:
    """The table's lines, and the lines that explain it."""
    def d(ns: Optional[float]) -> str:
        return "-" if ns is None else duration(ns, ascii)

    columns = [_Column("function", "function", [r.function for r in rows], True, 16, keep_right=True)]
    if by == "caller":
        columns.append(_Column("caller", "caller", [r.caller or "-" for r in rows], True, 16, keep_right=True))
    if by in ("caller", "flow"):
        columns.append(_Column("flow", "flow", [r.flow or "-" for r in rows], True, 8))
    columns.append(_Column("calls", "calls", [_calls_cell(r) for r in rows], False, 0))
    columns.append(_Column("total", "total", [d(r.total) for r in rows], False, 0))
    if by != "caller":
        columns.append(_Column("self", "self", [d(r.self_ns) for r in rows], False, 0))
    columns.append(_Column("mean", "mean", [d(r.mean) for r in rows], False, 0))
    for position, (name, _) in enumerate(QUANTILES):
        columns.append(_Column(name, name, [d(r.quantiles[position]) for r in rows], False, 0))
    ellipsis = "..." if ascii else "…"
    errors = _Column("errors", "errors", [_errors_cell(r.exceptions) for r in rows], True, 0)
    errors.minimum = max([len(errors.header)] + [len(str(r.errors)) for r in rows])
    errors.shorter = lambda index, room: _errors_cell(rows[index].exceptions, room, ellipsis)
    columns.append(errors)

    notes: List[str] = []
    histogram: Optional[_Column] = None
    if any(r.histogram.counts for r in rows):
        histogram = _Column("histogram", "", [""] * len(rows), True, _HISTOGRAM_MIN)
        histogram.width = _HISTOGRAM_WIDTH
        histogram.minimum = _HISTOGRAM_MIN
    kept, dropped = _fit(columns, histogram, limit)
    if histogram in kept:
        axis = _Axis([r.histogram for r in rows], histogram.width)
        histogram.width = axis.bars
        histogram.cells = [axis.draw(r.histogram, ASCII_BARS if ascii else BARS) for r in rows]
        low, high = axis.labels(ascii)
        room = max(axis.bars, len(low) + len(high) + 1)
        histogram.width = room
        histogram.header = low + " " * (room - len(low) - len(high)) + high
        notes.append(axis.legend(ascii))
    if dropped:
        notes.append("left out to fit %d columns: %s" % (limit, ", ".join(dropped)))
    lines = []
    for index in range(-1, len(rows)):
        lines.append(_GAP.join(column.cell(index, ellipsis) for column in kept).rstrip())
    return lines, notes


# --------------------------------------------------------------- header


def _wrapped(text: str, limit: int) -> List[str]:
    return textwrap.wrap(text, limit, subsequent_indent="  ") if limit else [text]


def ascii_only(stream: Any) -> bool:
    """Whether ``stream`` cannot encode the table's units and bars."""
    encoding = getattr(stream, "encoding", None)
    if stream is None or not encoding:
        return False
    try:
        (BARS + "µ…×").encode(encoding)
    except (UnicodeError, LookupError):
        return True
    return False


# --------------------------------------------------------------- the API


def render(
    records: Iterable[Record],
    *,
    by: str = "function",
    sort: str = "total",
    top: Optional[int] = None,
    width: Optional[int] = None,
    ascii: Optional[bool] = None,
    window: Optional[Sequence[float]] = None,
    lost_calls: int = 0,
    argv: Optional[Sequence[str]] = None,
    processes: int = 1,
    process: Optional[Mapping[str, Any]] = None,
) -> str:
    """The records as a table for a terminal, with a header that says what
    the times include, over which window and in which process.

    - ``by``: ``"function"`` (one row per function id, the default),
      ``"flow"`` (per function id and flow id) or ``"caller"`` (one row per
      record: function, caller and flow).
    - ``sort``: one of ``SORT_KEYS``, the largest first; ``"self"`` needs
      ``by="function"`` or ``"flow"``.
    - ``top``: show only the first ``top`` rows.
    - ``width``: the most characters a line may take; None for the
      terminal's (``shutil.get_terminal_size``; no limit when the output is
      not a terminal and ``COLUMNS`` is not set), 0 for no limit.
    - ``ascii``: ASCII characters only (``us`` for µs, ASCII bars); None
      for ``ascii_only(sys.stdout)``, "if ``sys.stdout`` cannot encode them".
    - ``window``: ``(start, end)`` of the collection in wall-clock seconds
      (``time.time()``); by default from the start of the process to now,
      which suits records collected once at the end.
    - ``lost_calls``: calls of the window that the native core could not
      file; shown when not zero.
    - ``argv``: the command line shown for the process (``sys.argv``).
    - ``processes``: how many processes measured the records (the process
      shown and those it started), when more than one.
    - ``process``: the process of a saved report instead of this one: the
      ``"process"`` of a ``to_json`` document (its ``processes`` with it).
    """
    check_by(by)
    check_sort(sort)
    if sort == "self" and by == "caller":
        raise ValueError("self time is per function: sort='self' needs by='function' or by='flow'")
    if top is not None and (isinstance(top, bool) or not isinstance(top, int) or top < 1):
        raise ValueError("top must be a positive int or None, not %r" % (top,))
    if width is None:
        width = shutil.get_terminal_size(fallback=(0, 0)).columns
    elif isinstance(width, bool) or not isinstance(width, int) or width < 0:
        raise ValueError("width must be an int >= 0 (0: no limit) or None, not %r" % (width,))
    if ascii is None:
        ascii = ascii_only(sys.stdout)
    (start, end), process, lost_calls = run_of(window, lost_calls, argv, processes, process)
    processes = process["processes"]

    rows = _rows(records, by, sort)
    functions = len({row.function for row in rows})
    calls = sum(row.calls for row in rows)
    head = [
        "zel_sdk report: %d function%s, %d call%s; %s on %s: %s"
        % (functions, "" if functions == 1 else "s", calls, "" if calls == 1 else "s",
           "process %d" % process["pid"] if processes == 1
           else "%d processes (process %d and those it started)" % (processes, process["pid"]),
           process["host"], " ".join(process["argv"]) or "-"),
        "window: " + when(start, end),
        TIMES[by],
    ]
    if lost_calls:
        head.append(
            "lost: %d call%s the native core could not file, counted nowhere above"
            % (lost_calls, "" if lost_calls == 1 else "s")
        )
    if by != "caller":
        note = over_window(rows, start, end)
        if note is not None:
            head.append(note)
    lines = [part for text in head for part in _wrapped(text, width)]
    if ascii:
        lines = [line.encode("ascii", "replace").decode("ascii") for line in lines]
    if not rows:
        lines.append("no monitored calls recorded")
        return "\n".join(lines)
    shown = rows[:top] if top else rows
    table, notes = _table(shown, by, width, ascii)
    lines.append("")
    lines.extend(table)
    if len(shown) < len(rows):
        notes.append("%d more row%s not shown" % (len(rows) - len(shown), "" if len(rows) - len(shown) == 1 else "s"))
    if notes:
        lines.append("")
        lines.extend(part for text in notes for part in _wrapped(text, width))
    if ascii:
        lines = [line.encode("ascii", "replace").decode("ascii") for line in lines]
    return "\n".join(lines)
