"""Series by label set, folded from records onto an export grid: what the
Prometheus and OpenTelemetry exporters keep between their reads.

Label values are made by ``_labels``: a value that cannot be made one is
counted in ``label_errors``, logged once and exported as ``<unprintable
TYPE>``, and the record's calls still count.
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, Hashable, List, Tuple

from ._histogram import Grid
from ._labels import OVERFLOW_LABEL, StandIns, caller_label, label
from ._records import Record

__all__ = ["DEFAULT_MAX_SERIES", "Series", "SeriesTable"]

#: Label sets (attribute sets) an exporter keeps before further ones go to its overflow series.
DEFAULT_MAX_SERIES = 2000

# Label tuples by record key, kept between collections; emptied when full.
_LABELS_CACHE = 8192


class Series:
    """One label set's counts: per grid bucket, sum, values out of range,
    extremes, and ``created``, the time (seconds since the epoch) its counts
    start from."""

    __slots__ = ("buckets", "sum_ns", "below", "above", "low_ns", "high_ns", "created")

    def __init__(self, size: int, created: float) -> None:
        self.created = created
        self.buckets = [0] * size
        self.sum_ns = 0
        self.below = 0
        self.above = 0
        self.low_ns = float("inf")
        self.high_ns = 0.0


class SeriesTable:
    """Series by label set ``(function[, caller][, flow])``, folded from records.

    ``caller`` (default true) keeps the caller label; without it the calls
    of a function from every caller fold into one series.

    At most ``max_series`` label sets; the records of further ones go to
    the ``overflow`` label set. Exception counts are kept by label set and
    exception name. ``extremes`` keeps estimates of the smallest and largest
    duration (from the sketch, within its relative error). Use ``lock``
    while reading; ``clear`` empties it (a delta starts anew).
    """

    def __init__(
        self, grid: Grid, flow: bool, max_series: int, extremes: bool = False, caller: bool = True
    ) -> None:
        if isinstance(max_series, bool) or not isinstance(max_series, int) or max_series < 1:
            raise ValueError("max_series must be an int >= 1, not %r" % (max_series,))
        self.grid = grid
        self.flow = flow
        self.max_series = max_series
        self.extremes = extremes
        self.caller = bool(caller)
        self.overflow = (OVERFLOW_LABEL,) * (1 + self.caller + bool(flow))
        self.lock = threading.Lock()
        self._stand_ins = StandIns("zel_sdk: a %s cannot be a label value; exported as <unprintable> (logged once)")
        self._labels_of: Dict[Hashable, Tuple[str, ...]] = {}
        self.clear()

    def _labels(self, record: Record) -> Tuple[str, ...]:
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
        self.series: Dict[Tuple[str, ...], Series] = {}
        self.exceptions: Dict[Tuple[str, ...], int] = {}

    def reset(self) -> None:
        """Empty, with a new lock: in a forked child, a scrape running in another
        thread at fork time leaves the lock taken, where that thread does not exist."""
        self.lock = threading.Lock()
        self.clear()

    def ingest(self, records: List[Record]) -> None:
        """Fold ``records`` in under ``lock``."""
        with self.lock:
            self.add(records)

    def add(self, records: List[Record]) -> None:
        """Fold ``records`` into the series (hold ``lock``)."""
        series_of = self.series
        exceptions = self.exceptions
        labels_of = self._labels_of
        fold = self.grid.fold
        size = len(self.grid.indices) + 1
        flow = self.flow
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
                if len(series_of) >= self.max_series:
                    labels = self.overflow
                    series = series_of.get(labels)
                if series is None:
                    series = series_of[labels] = Series(size, since)
            folded, below, above = fold(record.offset, record.counts, record.zeros)
            buckets = series.buckets
            for position, count in enumerate(folded):
                if count:
                    buckets[position] += count
            series.sum_ns += record.total_ns
            series.below += below
            series.above += above
            if self.extremes and (record.zeros or any(record.counts)):
                series.low_ns = min(series.low_ns, record.quantile(0.0))
                series.high_ns = max(series.high_ns, record.quantile(1.0))
            for name, count in record.exceptions:
                exception_key = labels + (name,)
                exceptions[exception_key] = exceptions.get(exception_key, 0) + count
