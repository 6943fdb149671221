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

    The ``nested_*`` fields are the calls among these that started while a
    call of the same function was under way in their thread (however far
    down its stack: recursion, directly or through other frames); the
    others, ``outermost_*``, are what the report's totals add up, so that a
    function's time is counted once however often it is reached again.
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
        "nested_calls",
        "nested_ns",
        "nested_squared_ns",
        "nested_histogram",
    )
    # The histograms' own fields follow the others in the tuple, so that a
    # collection makes one tuple per record; ``histogram`` and
    # ``nested_histogram`` put them together (the nested one has the same
    # bin width).
    _items = (
        _fields[:7]
        + Histogram._fields
        + ("nested_calls", "nested_ns", "nested_squared_ns", "nested_offset", "nested_counts", "nested_zeros")
    )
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
    nested_calls: int
    nested_ns: int
    nested_squared_ns: float
    #: The nested histogram's fields, as ``nested_histogram`` has them.
    nested_offset: int
    nested_counts: Tuple[int, ...]
    nested_zeros: int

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
        nested_calls: int = 0,
        nested_ns: int = 0,
        nested_squared_ns: float = 0.0,
        nested_histogram: Histogram = _EMPTY,
    ) -> "Record":
        for name, given in (("histogram", histogram), ("nested_histogram", nested_histogram)):
            if not isinstance(given, Histogram):
                raise TypeError("%s must be a Histogram, not %s" % (name, type(given).__name__))
        if nested_histogram.counts and nested_histogram.bin_width != histogram.bin_width:
            raise ValueError("the nested histogram must have the histogram's bin width")
        return _new(
            cls,
            (function_id, caller, flow_id, calls, total_ns, squared_ns, exceptions)
            + histogram
            + (nested_calls, nested_ns, nested_squared_ns)
            + nested_histogram[1:],
        )

    @property
    def histogram(self) -> Histogram:
        """The durations' histogram (calls of zero duration in its ``zeros``)."""
        return _new(Histogram, (self.bin_width, self.offset, self.counts, self.zeros))

    @property
    def nested_histogram(self) -> Histogram:
        """The histogram of the nested calls' durations."""
        return _new(Histogram, (self.bin_width, self.nested_offset, self.nested_counts, self.nested_zeros))

    @property
    def outermost_calls(self) -> int:
        """Calls that started with no call of the same function under way in their thread."""
        return max(self.calls - self.nested_calls, 0)

    @property
    def outermost_ns(self) -> int:
        """Time of the outermost calls."""
        return max(self.total_ns - self.nested_ns, 0)

    @property
    def outermost_squared_ns(self) -> float:
        """Sum of the outermost calls' squared durations."""
        return max(self.squared_ns - self.nested_squared_ns, 0.0)

    @property
    def outermost_histogram(self) -> Histogram:
        """The histogram of the outermost calls' durations."""
        if not self.nested_calls:
            return self.histogram
        counts = list(self.counts)
        start = self.offset
        for position, count in enumerate(self.nested_counts, self.nested_offset - start):
            if 0 <= position < len(counts):
                counts[position] = max(counts[position] - count, 0)
        while counts and not counts[-1]:
            counts.pop()
        while counts and not counts[0]:
            counts.pop(0)
            start += 1
        zeros = max(self.zeros - self.nested_zeros, 0)
        return _new(Histogram, (self.bin_width, start if counts else 0, tuple(counts), zeros))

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


def _add_run(mine: List[int], start: int, offset: int, counts: Tuple[int, ...]) -> int:
    """Add a run of bucket counts from bucket ``offset`` to the run ``mine``
    that starts at bucket ``start``; returns where ``mine`` starts then."""
    if not mine:
        mine.extend(counts)
        return offset
    if offset < start:
        mine[0:0] = [0] * (start - offset)
        start = offset
    position = offset - start
    missing = position + len(counts) - len(mine)
    if missing > 0:
        mine.extend([0] * missing)
    for count in counts:
        mine[position] += count
        position += 1
    return start


class Sums:
    """The running sums of the records of one key."""

    __slots__ = (
        "calls",
        "total_ns",
        "squared_ns",
        "exceptions",
        "bin_width",
        "offset",
        "counts",
        "zeros",
        "nested_calls",
        "nested_ns",
        "nested_squared_ns",
        "nested_offset",
        "nested_counts",
        "nested_zeros",
    )

    def __init__(self, record: Record) -> None:
        self.calls = record.calls
        self.total_ns = record.total_ns
        self.squared_ns = record.squared_ns
        self.exceptions = dict(record.exceptions)
        self.bin_width = record.bin_width
        self.offset = record.offset
        self.counts = list(record.counts)
        self.zeros = record.zeros
        self.nested_calls = record.nested_calls
        self.nested_ns = record.nested_ns
        self.nested_squared_ns = record.nested_squared_ns
        self.nested_offset = record.nested_offset
        self.nested_counts = list(record.nested_counts)
        self.nested_zeros = record.nested_zeros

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
            self.offset = _add_run(self.counts, self.offset, record.offset, record.counts)
        self.zeros += record.zeros
        if record.nested_calls:
            self.nested_calls += record.nested_calls
            self.nested_ns += record.nested_ns
            self.nested_squared_ns += record.nested_squared_ns
            if record.nested_counts:
                self.nested_offset = _add_run(
                    self.nested_counts, self.nested_offset, record.nested_offset, record.nested_counts
                )
            self.nested_zeros += record.nested_zeros

    def subtract(self, record: Record) -> None:
        """Take ``record``, a part of these sums, off them."""
        self.calls -= record.calls
        self.total_ns -= record.total_ns
        self.squared_ns = max(self.squared_ns - record.squared_ns, 0.0)
        for name, count in record.exceptions:
            left = self.exceptions.get(name, 0) - count
            if left > 0:
                self.exceptions[name] = left
            else:
                self.exceptions.pop(name, None)
        if record.counts:
            self.offset = _add_run(self.counts, self.offset, record.offset, tuple(-c for c in record.counts))
        self.zeros -= record.zeros
        self.nested_calls -= record.nested_calls
        self.nested_ns -= record.nested_ns
        self.nested_squared_ns = max(self.nested_squared_ns - record.nested_squared_ns, 0.0)
        if record.nested_counts:
            self.nested_offset = _add_run(
                self.nested_counts, self.nested_offset, record.nested_offset, tuple(-c for c in record.nested_counts)
            )
        self.nested_zeros -= record.nested_zeros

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
                self.nested_calls,
                self.nested_ns,
                self.nested_squared_ns,
                self.nested_offset if self.nested_counts else 0,
                tuple(self.nested_counts),
                self.nested_zeros,
            ),
        )
