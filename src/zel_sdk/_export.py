"""What the exporters share: labels of a record, and series folded on a grid.

Every label value is valid UTF-8, whatever the string it comes from holds.
A string that encodes as UTF-8 is used as it is. In one that does not, each
lone surrogate is written out as text: U+DC80..U+DCFF, which is how
``os.fsdecode`` and the ``surrogateescape`` error handler carry a byte that
is not UTF-8, as ``\\xNN`` of that byte (``os.fsdecode(b"app_\\xff.py")``
exports as ``app_\\xff.py``), any other as ``\\uNNNN``. A value that cannot
be made into a string at all (a flow id whose ``__str__`` raises) exports as
``<unprintable TYPE>``; such failures are counted in ``label_errors`` and
logged once, and the record's calls still count.
"""

from __future__ import annotations

import logging
import threading
from typing import Any, Dict, Hashable, List, Tuple

from ._histogram import Grid
from ._records import OVERFLOW, Record

__all__ = [
    "DEFAULT_MAX_SERIES",
    "OVERFLOW_LABEL",
    "Series",
    "SeriesTable",
    "caller_label",
    "label",
    "unprintable",
    "utf8",
]

#: Label sets (attribute sets) an exporter keeps before further ones go to its overflow series.
DEFAULT_MAX_SERIES = 2000

#: Label value that stands for the native core's overflow records (as their
#: caller and flow), and for every label of an exporter's overflow series.
OVERFLOW_LABEL = "__overflow__"

_logger = logging.getLogger("zel_sdk")

# Label tuples by record key, kept between collections; emptied when full.
_LABELS_CACHE = 8192


def utf8(text: str) -> str:
    """``text`` with its lone surrogates written out, so that it encodes as UTF-8."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return "".join(_escape(char) if "\ud800" <= char <= "\udfff" else char for char in text)


def _escape(char: str) -> str:
    code = ord(char)
    return "\\x%02x" % (code - 0xDC00) if 0xDC80 <= code <= 0xDCFF else "\\u%04x" % code


def unprintable(value: Any) -> str:
    """The label value that stands for ``value`` when it cannot be made a string."""
    return utf8("<unprintable %s>" % type(value).__name__)


def caller_label(caller: Any) -> str:
    """The ``caller`` label of a record's caller.

    A monitored caller's function id as it is; unmonitored callers as the
    nearest of them, ``"name (file:line)"``; no caller as ``""``.
    """
    if isinstance(caller, str):
        return utf8(caller)
    if caller is OVERFLOW:
        return OVERFLOW_LABEL
    if not caller:
        return ""
    site = caller[0]
    return utf8("%s (%s:%s)" % (site.name, site.filename, site.firstlineno))


def label(value: Any) -> str:
    """A function id or flow id as a label value (None as ``""``)."""
    if value is None:
        return ""
    if value is OVERFLOW:
        return OVERFLOW_LABEL
    text = value if isinstance(value, str) else str(value)
    if not isinstance(text, str):  # a str subclass's __str__ may return anything
        raise TypeError("__str__ returned %s" % type(text).__name__)
    return utf8(text)


class Series:
    """One label set's counts: per grid bucket, sum, values out of range, extremes."""

    __slots__ = ("buckets", "sum_ns", "below", "above", "low_ns", "high_ns")

    def __init__(self, size: int) -> None:
        self.buckets = [0] * size
        self.sum_ns = 0
        self.below = 0
        self.above = 0
        self.low_ns = float("inf")
        self.high_ns = 0.0


class SeriesTable:
    """Series by label set ``(function, caller[, flow])``, folded from records.

    At most ``max_series`` label sets; the records of further ones go to
    the ``overflow`` label set. Exception counts are kept by label set and
    exception name. ``extremes`` keeps estimates of the smallest and largest
    duration (from the sketch, within its relative error). Use ``lock``
    while reading; ``clear`` empties it (a delta starts anew).
    """

    def __init__(self, grid: Grid, flow: bool, max_series: int, extremes: bool = False) -> None:
        if isinstance(max_series, bool) or not isinstance(max_series, int) or max_series < 1:
            raise ValueError("max_series must be an int >= 1, not %r" % (max_series,))
        self.grid = grid
        self.flow = flow
        self.max_series = max_series
        self.extremes = extremes
        self.overflow = (OVERFLOW_LABEL,) * (3 if flow else 2)
        self.lock = threading.Lock()
        #: Label values that could not be made from their record, so far.
        self.label_errors = 0
        self._labels_of: Dict[Hashable, Tuple[str, ...]] = {}
        self.clear()

    def _labels(self, record: Record) -> Tuple[str, ...]:
        """The label values of ``record``: a value that cannot be made a
        label is counted, logged the first time, and exported as a placeholder."""
        values = [(label, record.function_id), (caller_label, record.caller)]
        if self.flow:
            values.append((label, record.flow_id))
        labels = []
        for make, value in values:
            try:
                labels.append(make(value))
            except Exception:
                self.label_errors += 1
                if self.label_errors == 1:
                    _logger.exception(
                        "zel_sdk: a %s cannot be a label value; exported as <unprintable> (logged once)",
                        type(value).__name__,
                    )
                labels.append(unprintable(value))
        return tuple(labels)

    def clear(self) -> None:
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
                    series = series_of[labels] = Series(size)
            folded, below, above = fold(record.offset, record.counts, record.zeros)
            buckets = series.buckets
            for position, count in enumerate(folded):
                if count:
                    buckets[position] += count
            series.sum_ns += record.total_ns
            series.below += below
            series.above += above
            if self.extremes and (record.zeros or any(record.counts)):
                histogram = record.histogram
                series.low_ns = min(series.low_ns, histogram.quantile(0.0))
                series.high_ns = max(series.high_ns, histogram.quantile(1.0))
            for name, count in record.exceptions:
                exception_key = labels + (name,)
                exceptions[exception_key] = exceptions.get(exception_key, 0) + count
