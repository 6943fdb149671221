"""One summary per function (or per function and flow) of a collection.

A record holds the calls of one function from one caller on one flow, and
each call's time includes the time of the calls it made. A summary adds the
records of a function up so that:

- ``total_ns`` counts the outermost calls only: the calls that started with
  no call of the same function under way in their thread, however far down
  (directly, through other monitored functions, unmonitored frames or
  callbacks). A nested call is already inside the time of the call below
  it, so the total is the time during which a call of the function was
  under way in a thread, each thread counted once. Calls in several threads
  (or tasks) at once each count, so totals can exceed the collection window;
- ``self_ns`` is the time of every call of the function less the time of the
  monitored calls it made directly (the records filed under its id as
  caller), recursive calls included, which only what the keys show tells: a
  monitored call more than three unmonitored frames below its monitored
  caller is filed under its calling frames, not under the caller's id, so it
  is not subtracted from the caller's self time.

A call that was still running when the records were collected is missing,
while the calls it had made so far are there. Self time never goes below
zero.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, Hashable, Iterable, List, Tuple

from .._histogram import Histogram
from .._records import Record

__all__ = ["Summary", "plain", "summarize"]


def plain(value: Any) -> Any:
    """``value`` as an exact ``str`` if it is a ``str`` (so that a subclass's
    own ``__hash__`` or ``__eq__`` never runs here), else unchanged."""
    return str.__str__(value) if isinstance(value, str) else value


@dataclass(frozen=True)
class Summary:
    """The calls of one function, on every flow or on one.

    ``flow_id`` is None for a summary of every flow. Durations are in
    nanoseconds; ``total_ns``, ``histogram`` and the statistics read from
    them (``mean_ns``, ``quantile()``) describe the outermost calls, while
    ``calls``, ``self_ns`` and ``exceptions`` cover every call.
    """

    function_id: Hashable
    flow_id: Hashable = None
    calls: int = 0
    outermost_calls: int = 0
    total_ns: int = 0
    self_ns: int = 0
    squared_ns: float = 0.0
    exceptions: Tuple[Tuple[str, int], ...] = ()
    histogram: Histogram = field(default_factory=Histogram)

    @property
    def mean_ns(self) -> float:
        """Mean duration of an outermost call (0 without calls)."""
        return self.total_ns / self.outermost_calls if self.outermost_calls else 0.0

    @property
    def std_ns(self) -> float:
        """Standard deviation of the outermost calls' durations."""
        if not self.outermost_calls:
            return 0.0
        mean = self.mean_ns
        return math.sqrt(max(self.squared_ns / self.outermost_calls - mean * mean, 0.0))

    @property
    def errors(self) -> int:
        """Number of calls that ended with an exception."""
        return sum(count for _, count in self.exceptions)

    def quantile(self, q: float) -> float:
        """Estimated ``q``-quantile of the outermost calls' durations, within
        the range they can have given ``total_ns``; see ``Histogram.quantile``."""
        return self.histogram.quantile(q, self.total_ns)


class _Sum:
    __slots__ = ("function_id", "flow_id", "calls", "outer", "total", "inclusive", "squared", "exceptions", "histogram")

    def __init__(self, function_id: Hashable, flow_id: Hashable, histogram: Histogram) -> None:
        self.function_id = function_id
        self.flow_id = flow_id
        self.calls = self.outer = self.total = self.inclusive = 0
        self.squared = 0.0
        self.exceptions: Dict[str, int] = {}
        self.histogram = histogram


def summarize(records: Iterable[Record], by_flow: bool = False) -> List[Summary]:
    """One summary per function id (per function id and flow id with
    ``by_flow``), in the order in which they are first met."""
    sums: Dict[Tuple[Any, Any], _Sum] = {}
    callees: Dict[Tuple[Any, Any], int] = {}
    for record in records:
        function_id = plain(record.function_id)
        flow_id = plain(record.flow_id) if by_flow else None
        key = (function_id, flow_id)
        entry = sums.get(key)
        if entry is None:
            entry = sums[key] = _Sum(function_id, flow_id, Histogram(record.histogram.bin_width))
        entry.calls += record.calls
        entry.inclusive += record.total_ns
        for name, count in record.exceptions:
            entry.exceptions[name] = entry.exceptions.get(name, 0) + count
        caller = record.caller
        if isinstance(caller, str):
            parent = (plain(caller), flow_id)
            callees[parent] = callees.get(parent, 0) + record.total_ns
        if record.nested_calls >= record.calls:
            continue  # every call nested: inside the time of the calls below them
        entry.outer += record.outermost_calls
        entry.total += record.outermost_ns
        entry.squared += record.outermost_squared_ns
        entry.histogram = entry.histogram.merge(record.outermost_histogram)
    return [
        Summary(
            function_id=entry.function_id,
            flow_id=entry.flow_id,
            calls=entry.calls,
            outermost_calls=entry.outer,
            total_ns=entry.total,
            self_ns=max(entry.inclusive - callees.get(key, 0), 0),
            squared_ns=entry.squared,
            exceptions=tuple(sorted(entry.exceptions.items())),
            histogram=entry.histogram,
        )
        for key, entry in sums.items()
    ]
