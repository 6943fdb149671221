"""Immutable statistics of one monitored function, per caller and flow, and
their merging by key: ``merge`` of whole collections, ``fold`` into running
``Sums`` that readers keep."""

from __future__ import annotations

import math
from typing import Dict, Hashable, Iterable, List, NamedTuple, Optional, Tuple, Type, Union

from . import native
from ._frozen import Frozen
from ._histogram import Histogram

__all__ = ["OVERFLOW", "CallSite", "Key", "Record", "Sums", "fold", "merge"]

_new = tuple.__new__
_EMPTY = Histogram()


#: Caller and flow id of an overflow record: the calls of one function that
#: arrived once the number of distinct keys had reached its limit, whatever
#: their callers and flows. The native core's own marker, so the records it
#: files and the ones merged here carry the same object; pickles as itself.
OVERFLOW = native.OVERFLOW


class CallSite(NamedTuple):
    """A calling function, described by its code: name, file, first line."""

    name: str
    filename: str
    firstlineno: int


#: The caller of a record: the function id of the nearest monitored caller,
#: or the unmonitored callers themselves, nearest first (at most four), or
#: ``OVERFLOW`` in an overflow record.
Caller = Union[str, Tuple[CallSite, ...], object]

#: What identifies a record: function id, caller and flow id.
Key = Tuple[Hashable, Caller, Hashable]


class Record(Frozen):
    """Calls of one function from one caller on one flow.

    Durations are in nanoseconds. ``exceptions`` holds ``(name, count)``
    pairs sorted by name, one per exception class name that ended calls.

    An overflow record (``record.overflow``) has ``OVERFLOW`` as its caller
    and flow id: it holds the calls of its function that were filed once the
    number of distinct keys had reached the limit set on them.
    """

    __slots__ = ()
    _fields = (
        "function_id",
        "caller",
        "flow_id",
        "calls",
        "total_ns",
        "squared_ns",
        "exceptions",
        "histogram",
    )
    # The histogram's own fields follow the others in the tuple, so that a
    # collection makes one tuple per record; ``histogram`` puts them together.
    _items = _fields[:-1] + Histogram._fields
    function_id: Hashable
    caller: Caller
    flow_id: Hashable
    calls: int
    total_ns: int
    squared_ns: float
    exceptions: Tuple[Tuple[str, int], ...]
    #: The histogram's fields, as ``histogram`` has them.
    bin_width: float
    offset: int
    counts: Tuple[int, ...]
    zeros: int

    def __new__(
        cls,
        function_id: Hashable,
        caller: Caller,
        flow_id: Hashable,
        calls: int = 0,
        total_ns: int = 0,
        squared_ns: float = 0.0,
        exceptions: Tuple[Tuple[str, int], ...] = (),
        histogram: Histogram = _EMPTY,
    ) -> "Record":
        if not isinstance(histogram, Histogram):
            raise TypeError("histogram must be a Histogram, not %s" % type(histogram).__name__)
        return _new(cls, (function_id, caller, flow_id, calls, total_ns, squared_ns, exceptions) + histogram)

    @property
    def histogram(self) -> Histogram:
        """The durations' histogram (calls of zero duration in its ``zeros``)."""
        return _new(Histogram, (self.bin_width, self.offset, self.counts, self.zeros))

    @property
    def overflow(self) -> bool:
        """Whether this is the overflow record of its function."""
        return self.caller is OVERFLOW

    @property
    def key(self) -> Key:
        """What identifies the record: function id, caller and flow id."""
        return (self.function_id, self.caller, self.flow_id)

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
        """Estimated ``q``-quantile of the durations, within the range they can
        have given ``total_ns``; see ``Histogram.quantile``."""
        return self.histogram.quantile(q, self.total_ns)

    def merge(self, other: Record) -> Record:
        """The statistics of both records, which must share their key."""
        if other.key != self.key:
            raise ValueError("cannot merge records of different keys")
        sums = Sums(self)
        sums.add_checked(other)
        return sums.record(self.key, type(self))


def merge(*collections: Iterable[Record]) -> List[Record]:
    """Combine collections of records, merging the records of equal keys.

    The result keeps the order in which keys are first met; a record whose
    key no other record has is handed back as it is.
    """
    merged: Dict[Key, Union[Record, Sums]] = {}
    for records in collections:
        for record in records:
            key = (record.function_id, record.caller, record.flow_id)
            known = merged.get(key)
            if known is None:
                merged[key] = record
                continue
            if isinstance(known, Record):
                known = merged[key] = Sums(known)
            known.add_checked(record)
    return [found.record(key) if isinstance(found, Sums) else found for key, found in merged.items()]


def fold(merged: Dict[Key, Sums], records: Iterable[Record], limit: int = 0) -> None:
    """Add ``records`` to the sums of ``merged`` by key; at most ``limit`` keys
    (0: no limit), the records of further keys going to their function's
    overflow record. The records are of one bin width, the native core's (as
    those the hub drains, and those read back from files, are)."""
    for record in records:
        key = (record.function_id, record.caller, record.flow_id)
        sums = merged.get(key)
        if sums is None:
            if limit and len(merged) >= limit and record.caller is not OVERFLOW:
                key = (record.function_id, OVERFLOW, OVERFLOW)
                sums = merged.get(key)
            if sums is None:
                merged[key] = Sums(record)
                continue
        sums.add(record)


class Sums:
    """The running sums of the records of one key."""

    __slots__ = ("calls", "total_ns", "squared_ns", "exceptions", "bin_width", "offset", "counts", "zeros")

    def __init__(self, record: Record) -> None:
        self.calls = record.calls
        self.total_ns = record.total_ns
        self.squared_ns = record.squared_ns
        self.exceptions = dict(record.exceptions)
        self.bin_width = record.bin_width
        self.offset = record.offset
        self.counts = list(record.counts)
        self.zeros = record.zeros

    def add_checked(self, record: Record) -> None:
        """``add``, after refusing a record of another bin width."""
        if record.bin_width != self.bin_width:
            raise ValueError("cannot merge histograms of different bin widths")
        self.add(record)

    def add(self, record: Record) -> None:
        """Add a record of this bin width."""
        self.calls += record.calls
        self.total_ns += record.total_ns
        self.squared_ns += record.squared_ns
        if record.exceptions:
            exceptions = self.exceptions
            for name, count in record.exceptions:
                exceptions[name] = exceptions.get(name, 0) + count
        if record.counts:
            self._add_counts(record.offset, record.counts)
        self.zeros += record.zeros

    def _add_counts(self, offset: int, counts: Tuple[int, ...]) -> None:
        """Add a run of bucket counts starting at bucket ``offset``."""
        mine = self.counts
        if not mine:
            self.offset = offset
            self.counts = list(counts)
            return
        start = self.offset
        if offset < start:
            mine[0:0] = [0] * (start - offset)
            self.offset = start = offset
        position = offset - start
        missing = position + len(counts) - len(mine)
        if missing > 0:
            mine.extend([0] * missing)
        for count in counts:
            mine[position] += count
            position += 1

    def record(self, key: Key, cls: Optional[Type[Record]] = None) -> Record:
        """The record of ``key`` with these sums (a ``Record``, or of class ``cls``)."""
        function_id, caller, flow_id = key
        exceptions = self.exceptions
        return _new(
            cls or Record,
            (
                function_id,
                caller,
                flow_id,
                self.calls,
                self.total_ns,
                self.squared_ns,
                tuple(sorted(exceptions.items())) if exceptions else (),
                self.bin_width,
                self.offset if self.counts else 0,
                tuple(self.counts),
                self.zeros,
            ),
        )
