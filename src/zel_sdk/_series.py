"""Series by label set, folded from records: what the Prometheus and
OpenTelemetry exporters keep between their reads.

A series keeps its calls at the sketch's own resolution (the run of sketch
bucket counts, the zeros, the sum), so that each format reads what it needs
from the same counts: the ``le`` buckets of a ``Grid`` (``folded``), or
exponential buckets (``_exponential``).

What a table may name is bounded per format by a ``Budget``, counted in the
series a server pays for, in that format: a label set's histogram is its
buckets, ``_count``, ``_sum`` and ``_created`` in the text formats, and one
series as a native histogram; each counter series beside it (an exception
class, a side out of range) is one more, or two with its ``_created``. Label
sets and counter series are named in the order they are first met, as long
as their format's budget has room, and stay named; the calls of those that
find no room go to that format's overflow series (whose labels are all
``__overflow__``), and the exception counts to its ``exception="__overflow__"``
series. Counts stay exact in every format, and a format's series never
outgrow its budget, whatever the program does.

Label values are made by ``_labels``: a value that cannot be made one is
counted in ``label_errors``, logged once and exported as ``<unprintable
TYPE>``, and the record's calls still count.
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, Hashable, Iterator, List, Optional, Sequence, Tuple, Union

from ._histogram import Grid
from ._labels import OVERFLOW_LABEL, StandIns, caller_label, label
from ._records import Record

__all__ = ["DEFAULT_MAX_SERIES", "Budget", "Series", "SeriesTable"]

#: Attribute sets an OpenTelemetry exporter keeps before further ones go to its overflow point.
DEFAULT_MAX_SERIES = 2000

# Label tuples by record key, kept between collections; emptied when full.
_LABELS_CACHE = 8192

Labels = Tuple[str, ...]


class Series:
    """One label set's calls: the run of sketch bucket counts from bucket
    ``offset`` (``counts``, a list), ``zeros`` (calls of zero duration),
    ``sum_ns``, estimates of the extremes, and ``created``, the time (seconds
    since the epoch) its counts start from. ``version`` grows with every fold
    (a reader may keep what it made of the series until it changes)."""

    __slots__ = ("offset", "counts", "zeros", "sum_ns", "low_ns", "high_ns", "created", "named", "sides", "version", "kept")

    def __init__(self, created: float, named: int = 0) -> None:
        self.created = created
        self.offset = 0
        self.counts: List[int] = []
        self.zeros = 0
        self.sum_ns = 0
        self.low_ns = float("inf")
        self.high_ns = 0.0
        # Bit i: named in budget i. ``sides``: two bits per budget and side
        # out of range (decided, named), see SeriesTable.side_named.
        self.named = named
        self.sides = 0
        self.version = 0
        self.kept: Any = None

    @property
    def count(self) -> int:
        """Calls counted, zeros included."""
        return self.zeros + sum(self.counts)

    def add_run(self, offset: int, counts: Sequence[int], zeros: int) -> None:
        """Add a run of sketch counts starting at bucket ``offset``, and ``zeros``."""
        self.zeros += zeros
        self.version += 1
        if not counts:
            return
        mine = self.counts
        if not mine:
            self.offset = offset
            self.counts = list(counts)
            return
        if offset < self.offset:
            mine[0:0] = [0] * (self.offset - offset)
            self.offset = offset
        missing = offset + len(counts) - self.offset - len(mine)
        if missing > 0:
            mine.extend([0] * missing)
        for position, count in enumerate(counts, offset - self.offset):
            if count:
                mine[position] += count

    def add(self, other: "Series") -> None:
        """Add the calls of ``other`` (its creation too, if earlier)."""
        self.add_run(other.offset, other.counts, other.zeros)
        self.sum_ns += other.sum_ns
        self.low_ns = min(self.low_ns, other.low_ns)
        self.high_ns = max(self.high_ns, other.high_ns)
        self.created = min(self.created, other.created)

    def empty(self) -> None:
        """Forget the calls (the label set and what is named stay)."""
        self.offset, self.counts, self.zeros, self.sum_ns = 0, [], 0, 0
        self.low_ns, self.high_ns = float("inf"), 0.0
        self.version += 1


class Budget:
    """The series one format may name, and what each kind costs in it.

    ``limit``: series one read of this format may hand its server.
    ``histogram``: the series of one label set's histogram; ``counter``:
    those of one counter series (0: counters are not counted, nor bounded).
    ``reserve``: kept for the overflow series, the ``__overflow__``
    exception series, the overflow's two sides out of range and the lost
    calls, whatever else comes first.
    """

    __slots__ = ("limit", "histogram", "counter", "reserve", "used", "exceptions", "spill", "bit")

    def __init__(
        self, limit: int, histogram: int, counter: int, reserve: Optional[int] = None, name: str = "max_series"
    ) -> None:
        if reserve is None:
            reserve = histogram + 4 * counter
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < max(1, reserve):
            raise ValueError(
                "%s must be an int of at least %d series (what the overflow series take), not %r"
                % (name, max(1, reserve), limit)
            )
        self.limit = limit
        self.histogram = histogram
        self.counter = counter
        self.reserve = reserve
        self.bit = 0
        self.clear()

    def clear(self) -> None:
        self.used = 0
        #: Exception counts as this format shows them: by named label set
        #: (or the overflow one) and exception class name (or ``__overflow__``).
        self.exceptions: Dict[Labels, int] = {}
        #: The calls of label sets kept by the table but not named here.
        self.spill: Optional[Series] = None

    def room(self, cost: int) -> bool:
        """Take ``cost`` series if they fit: whether they did."""
        if self.used + cost > self.limit - self.reserve:
            return False
        self.used += cost
        return True


class SeriesTable:
    """Series by label set ``(function[, caller][, flow])``, folded from records.

    ``caller`` (default true) keeps the caller label; without it the calls
    of a function from every caller fold into one series.

    ``budgets`` bound what each format names (see ``Budget``); an int
    ``max_series`` stands for one budget of that many label sets, counters
    not counted. A label set named in no budget goes to the ``overflow``
    label set. ``extremes`` keeps estimates of the smallest and largest
    duration (from the sketch, within its relative error). Use ``lock``
    while reading; ``clear`` empties it (a delta starts anew).
    """

    def __init__(
        self,
        grid: Grid,
        flow: bool,
        budgets: Union[int, Sequence[Budget]],
        extremes: bool = False,
        caller: bool = True,
    ) -> None:
        if isinstance(budgets, int):
            if isinstance(budgets, bool) or budgets < 1:
                raise ValueError("max_series must be an int >= 1, not %r" % (budgets,))
            budgets = [Budget(budgets, 1, 0, 0)]
        self.budgets: Tuple[Budget, ...] = tuple(budgets)
        for index, budget in enumerate(self.budgets):
            budget.bit = 1 << index
        self.grid = grid
        self.flow = flow
        self.extremes = extremes
        self.caller = bool(caller)
        self.overflow: Labels = (OVERFLOW_LABEL,) * (1 + self.caller + bool(flow))
        self._overflow_exception: Labels = self.overflow + (OVERFLOW_LABEL,)
        self.lock = threading.Lock()
        self._stand_ins = StandIns("zel_sdk: a %s cannot be a label value; exported as <unprintable> (logged once)")
        self._labels_of: Dict[Hashable, Labels] = {}
        self.clear()

    @property
    def max_series(self) -> int:
        """The first budget's limit."""
        return self.budgets[0].limit

    @property
    def exceptions(self) -> Dict[Labels, int]:
        """Exception counts as the first budget shows them."""
        return self.budgets[0].exceptions

    def _labels(self, record: Record) -> Labels:
        """The label values of ``record``: a value that cannot be made a
        label is counted, logged the first time, and exported as a placeholder."""
        values: List[Tuple[Callable[[Any], str], Any]] = [(label, record.function_id)]
        if self.caller:
            values.append((caller_label, record.caller))
        if self.flow:
            values.append((label, record.flow_id))
        labels = []
        for make, value in values:
            try:
                labels.append(make(value))
            except Exception:
                labels.append(self._stand_ins.stand_in(value))
        return tuple(labels)

    @property
    def label_errors(self) -> int:
        """Label values that could not be made from their record, so far."""
        return self._stand_ins.count

    def clear(self) -> None:
        # A series first met now counts calls made since the previous fold
        # (or since this clear): that is its creation time.
        self.since = time.time()
        self.series: Dict[Labels, Series] = {}
        for budget in self.budgets:
            budget.clear()

    def reset(self) -> None:
        """Empty, with a new lock: in a forked child, a scrape running in another
        thread at fork time leaves the lock taken, where that thread does not exist."""
        self.lock = threading.Lock()
        self.clear()

    def ingest(self, records: List[Record]) -> None:
        """Fold ``records`` in under ``lock``."""
        with self.lock:
            self.add(records)

    def restate(self, records: List[Record]) -> None:
        """Replace every count with those of ``records``, totals since the
        start (hold ``lock``): what is named stays named, and each series
        keeps its creation time."""
        for series in self.series.values():
            series.empty()
        for budget in self.budgets:
            budget.exceptions = dict.fromkeys(budget.exceptions, 0)
            if budget.spill is not None:
                budget.spill.empty()
        self.add(records)

    def add(self, records: List[Record]) -> None:
        """Fold ``records`` into the series (hold ``lock``)."""
        series_of = self.series
        labels_of = self._labels_of
        budgets = self.budgets
        every = (1 << len(budgets)) - 1
        overflow = self.overflow
        flow = self.flow
        extremes = self.extremes
        since = self.since
        self.since = time.time()
        for record in records:
            key = (record.function_id, record.caller, record.flow_id) if flow else (record.function_id, record.caller)
            labels = labels_of.get(key)
            if labels is None:
                labels = self._labels(record)
                if len(labels_of) >= _LABELS_CACHE:
                    labels_of.clear()
                labels_of[key] = labels
            series = series_of.get(labels)
            if series is None:
                named = 0
                if labels != overflow:
                    for budget in budgets:
                        if budget.room(budget.histogram):
                            named |= budget.bit
                if not named:
                    labels = overflow
                    series = series_of.get(labels)
                if series is None:
                    series = series_of[labels] = Series(since, named)
            if extremes and (record.zeros or any(record.counts)):
                low, high = record.quantile(0.0), record.quantile(1.0)
            else:
                low, high = float("inf"), 0.0
            targets = [series]
            if series.named != every and labels != overflow:
                # Kept by the table, not named in some format: that format's overflow takes its calls.
                for budget in budgets:
                    if not series.named & budget.bit:
                        if budget.spill is None:
                            budget.spill = Series(since)
                        targets.append(budget.spill)
            for target in targets:
                target.add_run(record.offset, record.counts, record.zeros)
                target.sum_ns += record.total_ns
                if low < target.low_ns:
                    target.low_ns = low
                if high > target.high_ns:
                    target.high_ns = high
            for name, count in record.exceptions:
                for budget in budgets:
                    shown = labels if series.named & budget.bit else overflow
                    exception = shown + (name,)
                    counts = budget.exceptions
                    if exception not in counts and not (budget.counter == 0 or budget.room(budget.counter)):
                        exception = self._overflow_exception
                    counts[exception] = counts.get(exception, 0) + count

    def named(self, budget: Budget) -> Iterator[Tuple[Labels, Series]]:
        """The label sets that ``budget`` names, with their series, as first met."""
        bit = budget.bit
        overflow = self.overflow
        for labels, series in self.series.items():
            if series.named & bit and labels != overflow:
                yield labels, series

    def overflow_of(self, budget: Budget) -> Optional[Series]:
        """The calls ``budget`` shows under the overflow label set: those
        of the table's overflow label set and of the label sets it does not name."""
        own = self.series.get(self.overflow)
        spill = budget.spill
        if spill is None or not (spill.counts or spill.zeros or spill.sum_ns):
            return own
        if own is None:
            return spill
        merged = Series(own.created)
        merged.add(own)
        merged.add(spill)
        return merged

    def side_named(self, series: Series, budget: Budget, side: int) -> bool:
        """Whether ``budget`` names the counter of ``series`` for one ``side``
        out of range (0 below, 1 above), deciding it the first time it is asked
        (hold ``lock``): a side that finds no room is shown under the overflow
        label set."""
        shift = 4 * (budget.bit.bit_length() - 1) + 2 * side
        decided = series.sides >> shift
        if decided & 1:
            return bool(decided & 2)
        named = budget.counter == 0 or budget.room(budget.counter)
        series.sides |= (1 | (2 if named else 0)) << shift
        return named

    def folded(self, series: Series) -> Tuple[List[int], int, int]:
        """``(per_bucket, below, above)`` of ``series`` on the table's grid (see ``Grid.fold``)."""
        return self.grid.fold(series.offset, series.counts, series.zeros)
