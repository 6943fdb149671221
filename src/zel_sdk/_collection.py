"""Taking the statistics out of the native core, as records."""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Tuple

from . import native
from ._histogram import BIN_WIDTH, Histogram
from ._records import OVERFLOW, CallSite, Record

__all__ = ["collect", "record_from", "records_from_rows", "take_rows"]

#: One aggregation as the native core reads it out: ``(key, calls, total_ns,
#: squared_ns, exceptions, index_shift, counts)``.
Row = Tuple[Tuple[Any, ...], int, int, float, Dict[str, int], int, Tuple[int, ...]]

_LONG_KEY = native.LONG_KEY_LENGTH
_NO_SITE = (None, None, None)
_NATIVE_OVERFLOW = native.OVERFLOW
_new = tuple.__new__

# Callers tuples of long keys, by the key's caller part: the same calling
# functions recur in every collection. Bounded; emptied when full.
_sites: Dict[Tuple[Any, ...], Tuple[CallSite, ...]] = {}
_SITES_LIMIT = 4096


def collect() -> List[Record]:
    """Take every record accumulated since the last ``collect()``.

    Other readers of the statistics (the Prometheus and OpenTelemetry
    exporters, the background collector) take nothing from it: every call
    shows up once in ``collect()`` whoever else reads it. Records of equal
    key taken at different times by those readers come back merged into one.
    """
    from ._hub import HUB, COLLECT

    return HUB.read(COLLECT)


def take_rows() -> List[Row]:
    """Take the native core's statistics, one row per aggregation key.

    The native core hands the dictionary out for good and never writes into
    it again, so every call lands in exactly one taken dictionary.
    """
    return native.read_aggregations(native.take_aggregations())


def record_from(key: Tuple[Any, ...], aggregation: Any) -> Record:
    """Build a record from a native aggregation key and its ``Aggregation``."""
    rows = native.read_aggregations({key: aggregation})
    if not rows:
        raise TypeError("not a native Aggregation: %r" % (aggregation,))
    return records_from_rows(rows)[0]


def records_from_rows(rows: Iterable[Row]) -> List[Record]:
    """One record per row; calls of zero duration count as the histogram's zeros."""
    records: List[Record] = []
    append = records.append
    new = _new
    native_overflow = _NATIVE_OVERFLOW
    for key, calls, total, squared, exceptions, shift, counts in rows:
        if len(key) == 3:
            head = (key[0], OVERFLOW, OVERFLOW) if key[1] is native_overflow else key
        else:
            head = (key[0], _callers(key), key[1])
        if counts:
            values = sum(counts)
            histogram = new(Histogram, (BIN_WIDTH, shift, counts, calls - values if calls > values else 0))
        else:
            histogram = new(Histogram, (BIN_WIDTH, 0, (), calls if calls > 0 else 0))
        append(
            new(
                Record,
                head + (calls, total, squared, tuple(sorted(exceptions.items())) if exceptions else (), histogram),
            )
        )
    return records


def _callers(key: Tuple[Any, ...]) -> Tuple[CallSite, ...]:
    """The call sites of a long key ``(function_id, flow_id, 4 x (name, file, line))``."""
    if len(key) != _LONG_KEY:
        raise ValueError("unexpected aggregation key of length %d" % len(key))
    part = key[2:]
    sites = _sites.get(part)
    if sites is None:
        sites = tuple(CallSite(*part[i : i + 3]) for i in range(0, _LONG_KEY - 2, 3) if part[i : i + 3] != _NO_SITE)
        if len(_sites) >= _SITES_LIMIT:
            _sites.clear()
        _sites[part] = sites
    return sites
