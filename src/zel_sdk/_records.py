"""Immutable statistics of one monitored function, per caller and flow."""

from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from typing import Dict, Hashable, Iterable, List, NamedTuple, Tuple, Union

from ._histogram import Histogram

__all__ = ["CallSite", "Record", "merge"]


class CallSite(NamedTuple):
    """A calling function, described by its code: name, file, first line."""

    name: str
    filename: str
    firstlineno: int


#: The caller of a record: the function id of the nearest monitored caller,
#: or the unmonitored callers themselves, nearest first (at most four).
Caller = Union[str, Tuple[CallSite, ...]]


@dataclass(frozen=True)
class Record:
    """Calls of one function from one caller on one flow.

    Durations are in nanoseconds. ``exceptions`` holds ``(name, count)``
    pairs sorted by name, one per exception class name that ended calls.
    """

    function_id: Hashable
    caller: Caller
    flow_id: Hashable
    calls: int = 0
    total_ns: int = 0
    squared_ns: float = 0.0
    exceptions: Tuple[Tuple[str, int], ...] = ()
    histogram: Histogram = field(default_factory=Histogram)

    @property
    def key(self) -> Tuple[Hashable, Caller, Hashable]:
        """What identifies the record: function id, caller and flow id."""
        return self.function_id, self.caller, self.flow_id

    @property
    def mean_ns(self) -> float:
        """Mean duration of a call (0 without calls)."""
        return max(self.total_ns / self.calls, 0.0) if self.calls else 0.0

    @property
    def std_ns(self) -> float:
        """Population standard deviation of the durations (0 without calls)."""
        if not self.calls:
            return 0.0
        mean = self.total_ns / self.calls
        # Rounding can leave a tiny negative variance when all calls agree.
        return math.sqrt(max(self.squared_ns / self.calls - mean * mean, 0.0))

    @property
    def errors(self) -> int:
        """Number of calls that ended with an exception."""
        return sum(count for _, count in self.exceptions)

    @property
    def buckets(self) -> Tuple[Tuple[float, float, int], ...]:
        """The ``(low, high, count)`` buckets of the non-zero durations."""
        return self.histogram.buckets

    def quantile(self, q: float) -> float:
        """Estimated ``q``-quantile of the durations; see ``Histogram.quantile``."""
        return self.histogram.quantile(q)

    def merge(self, other: Record) -> Record:
        """The statistics of both records, which must share their key."""
        if other.key != self.key:
            raise ValueError("cannot merge records of different keys")
        exceptions: Dict[str, int] = dict(self.exceptions)
        for name, count in other.exceptions:
            exceptions[name] = exceptions.get(name, 0) + count
        return replace(
            self,
            calls=self.calls + other.calls,
            total_ns=self.total_ns + other.total_ns,
            squared_ns=self.squared_ns + other.squared_ns,
            exceptions=tuple(sorted(exceptions.items())),
            histogram=self.histogram.merge(other.histogram),
        )


def merge(*collections: Iterable[Record]) -> List[Record]:
    """Combine collections of records, merging the records of equal keys.

    The result keeps the order in which keys are first met.
    """
    merged: Dict[Tuple[Hashable, Caller, Hashable], Record] = {}
    for records in collections:
        for record in records:
            known = merged.get(record.key)
            merged[record.key] = record if known is None else known.merge(record)
    return list(merged.values())
