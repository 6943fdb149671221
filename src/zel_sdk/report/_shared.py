"""What the renderers of a report share: the options they take and the run
they describe (its window, its process, the calls lost), ids as text, the
labels of callers and flows, a row of a function's figures, and the words
of the header for the times and the window.

Each renderer (``_table``, ``_json``, ``_html``) takes what it shows of a
collection from here and from ``_summary``, never from another renderer.
"""

from __future__ import annotations

import math
import os
import platform
import socket
import sys
import time
from datetime import datetime
from typing import Any, Dict, Iterable, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from .. import _labels as labels
from .._records import OVERFLOW, Record
from ._summary import Summary, plain

__all__ = [
    "BY",
    "OVERFLOW_LABEL",
    "QUANTILES",
    "SORT_KEYS",
    "TIMES",
    "Row",
    "Run",
    "Window",
    "as_text",
    "caller_label",
    "check_by",
    "check_lost",
    "check_sort",
    "finite",
    "flow_label",
    "over_window",
    "process_info",
    "report_window",
    "run_of",
    "when",
]

# --------------------------------------------------------------- the options

#: Row groupings of ``render``.
BY = ("function", "caller", "flow")
#: Orders of ``render`` and ``to_html``: the largest first, except
#: ``function`` (by name).
SORT_KEYS = ("total", "self", "calls", "mean", "p50", "p90", "p99", "errors", "function")


def check_sort(sort: str) -> str:
    """``sort``, refused unless one of ``SORT_KEYS``."""
    if sort not in SORT_KEYS:
        raise ValueError("sort must be one of %s, not %r" % (", ".join(SORT_KEYS), sort))
    return sort


def check_by(by: str) -> str:
    """``by``, refused unless one of ``BY``."""
    if by not in BY:
        raise ValueError("by must be one of %s, not %r" % (", ".join(BY), by))
    return by


# --------------------------------------------------------------- ids, figures and the run

#: The quantiles each row and each record show, by name.
QUANTILES = (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))

Window = Tuple[float, float]


def as_text(value: Any) -> str:
    """A one-line text for an id of any type."""
    if isinstance(value, str):
        text = plain(value)
    else:
        try:
            text = str(value)
        except Exception:
            text = "<%s object>" % type(value).__name__
    return text if text.isprintable() else "".join(c if c.isprintable() else "?" for c in text)


def finite(value: float) -> float:
    """NaN (the quantile of no calls) as 0."""
    return 0.0 if math.isnan(value) else value


def _process_start() -> float:
    """Wall-clock time at which this process started (Linux), or failing
    that the time this module was imported."""
    try:
        with open("/proc/self/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = int(fields[19])  # field 22 of the file, counted after the name
        with open("/proc/stat") as system:
            boot = next(int(line.split()[1]) for line in system if line.startswith("btime "))
        return boot + ticks / os.sysconf("SC_CLK_TCK")
    except Exception:
        return _IMPORTED


_IMPORTED = time.time()


def report_window(window: Optional[Sequence[float]]) -> Window:
    """``(start, end)`` in wall-clock seconds; by default the life of the process so far."""
    if window is None:
        return (_process_start(), time.time())
    start, end = window
    return (float(start), float(end))


def process_info(
    argv: Optional[Sequence[str]], processes: int = 1, process: Optional[Mapping[str, Any]] = None
) -> Dict[str, Any]:
    """What a report says of the process: pid, host, command line, Python
    version, and how many processes measured the records; this process, or
    the one a saved report names (``process``)."""
    if process is not None:
        return {
            "pid": process["pid"],
            "host": as_text(process["host"]),
            "argv": [as_text(arg) for arg in process["argv"]],
            "python": as_text(process["python"]),
            "processes": process.get("processes", 1),
        }
    if isinstance(processes, bool) or not isinstance(processes, int) or processes < 1:
        raise ValueError("processes must be a count (an int >= 1), not %r" % (processes,))
    return {
        "pid": os.getpid(),
        "host": socket.gethostname(),
        "argv": [as_text(arg) for arg in (sys.argv if argv is None else argv)],
        "python": platform.python_version(),
        "processes": processes,
    }


def check_lost(lost_calls: int) -> int:
    """``lost_calls``, refused unless a count."""
    if isinstance(lost_calls, bool) or not isinstance(lost_calls, int) or lost_calls < 0:
        raise ValueError("lost_calls must be a count (an int >= 0), not %r" % (lost_calls,))
    return lost_calls


class Run(NamedTuple):
    """The collection a report describes: its window, the process that
    measured it (``process_info``) and the calls it lost."""

    window: Window
    process: Dict[str, Any]
    lost_calls: int


def run_of(
    window: Optional[Sequence[float]],
    lost_calls: int,
    argv: Optional[Sequence[str]],
    processes: int,
    process: Optional[Mapping[str, Any]] = None,
) -> Run:
    """The run of the options every renderer takes (see ``render``),
    each checked."""
    lost_calls = check_lost(lost_calls)
    return Run(report_window(window), process_info(argv, processes, process), lost_calls)


# --------------------------------------------------------------- labels


#: Caller and flow of the record that collects a function's calls beyond the
#: native core's key limit.
OVERFLOW_LABEL = "(over key limit)"


def flow_label(flow_id: Any) -> str:
    if flow_id is OVERFLOW:
        return OVERFLOW_LABEL
    return "-" if flow_id is None else as_text(flow_id)


def caller_label(caller: Any) -> str:
    return labels.caller_label(caller, labels.site_text, OVERFLOW_LABEL, "-", as_text)


# --------------------------------------------------------------- rows


class Row:
    """What one row of a report shows, from a summary or a record."""

    __slots__ = ("function", "caller", "flow", "calls", "outermost", "total", "self_ns",
                 "mean", "quantiles", "exceptions", "histogram")

    def __init__(self, item: Union[Summary, Record], function: str, caller: Optional[str], flow: Optional[str]) -> None:
        self.function = function
        self.caller = caller
        self.flow = flow
        self.calls = item.calls
        self.total = item.total_ns
        self.mean = item.mean_ns
        self.quantiles = [finite(item.quantile(q)) for _, q in QUANTILES]
        self.exceptions = item.exceptions
        self.histogram = item.histogram
        if isinstance(item, Summary):
            self.outermost: Optional[int] = item.outermost_calls
            self.self_ns: Optional[int] = item.self_ns
        else:
            self.outermost = self.self_ns = None

    @property
    def errors(self) -> int:
        return sum(count for _, count in self.exceptions)


# --------------------------------------------------------------- the header


def when(start: float, end: float) -> str:
    """The window as the header shows it, with its length."""
    first = datetime.fromtimestamp(start).astimezone()
    last = datetime.fromtimestamp(end).astimezone()
    shown = last.strftime("%H:%M:%S") if first.date() == last.date() else last.strftime("%Y-%m-%d %H:%M:%S")
    return "%s to %s %s (%s)" % (
        first.strftime("%Y-%m-%d %H:%M:%S"),
        shown,
        last.strftime("%z"),
        _seconds(end - start),
    )


def _seconds(seconds: float) -> str:
    if seconds < 60:
        return "%.3g s" % max(seconds, 0.0)
    minutes, seconds = divmod(int(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return "%dh%02dm%02ds" % (hours, minutes, seconds) if hours else "%dm%02ds" % (minutes, seconds)


def over_window(rows: Iterable["Row"], start: float, end: float) -> Optional[str]:
    """The note on the functions whose total exceeds the window (calls in
    several threads or tasks at once each count), or None."""
    span = max(end - start, 0.0) * 1e9
    over = sorted({row.function for row in rows if row.total > span})
    if not over:
        return None
    named = ", ".join(over[:3]) + (" and %d more" % (len(over) - 3) if len(over) > 3 else "")
    return (
        "%s total%s more than the window: %s, calls under way in several threads (or tasks) at once "
        "each count" % (named, "s" if len(over) == 1 else "", _seconds(end - start))
    )


_INCLUSIVE = "times: inclusive, wall clock, in ns: whole calls, the monitored calls they made included"
#: What the times of each grouping (``BY``) include.
TIMES = {
    "function": _INCLUSIVE + "; total, mean, p50-p99: outermost calls only (a call made while one of the "
    "same function was under way in its thread, however far down, is inside that one); self: less the "
    "monitored calls made directly; calls: all/outermost where they differ",
    "caller": _INCLUSIVE + "; one row per function, caller and flow",
}
TIMES["flow"] = TIMES["function"] + "; one row per function and flow"
