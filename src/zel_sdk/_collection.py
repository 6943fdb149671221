"""Taking the statistics out of the native core, as records.

``collect()`` itself is the hub's (``_hub``): it reads the records through
the buffer that the hub keeps for it.
"""

from __future__ import annotations

import gc
from typing import Any, Dict, Iterable, List, Tuple

from . import native
from ._histogram import BIN_WIDTH
from ._records import CallSite, Record

__all__ = ["record_from", "records_from_rows", "take_records", "take_rows"]

#: One aggregation as the native core reads it out: ``(key, calls, total_ns,
#: squared_ns, exceptions, index_shift, counts, nested_calls, nested_ns,
#: nested_squared_ns, nested_index_shift, nested_counts)``.
Row = Tuple[
    Tuple[Any, ...], int, int, float, Dict[str, int], int, Tuple[int, ...], int, int, float, int, Tuple[int, ...]
]

_LONG_KEY = native.LONG_KEY_LENGTH
_NO_SITE = (None, None, None)
_new = tuple.__new__

# Callers tuples of long keys, by the key's caller part: the same calling
# functions recur in every collection. Bounded; emptied when full.
_sites: Dict[Tuple[Any, ...], Tuple[CallSite, ...]] = {}
_SITES_LIMIT = 4096


def take_rows() -> List[Row]:
    """Take the native core's statistics, one row per aggregation key.

    The native core hands the dictionary out for good and never writes into
    it again, so every call lands in exactly one taken dictionary.
    """
    return native.read_aggregations(native.take_aggregations())


def take_records() -> List[Record]:
    """Take the native core's statistics as records.

    The cyclic garbage collector is paused meanwhile: the objects made
    here are many, young and acyclic, and its passes over them would cost
    more than making them.
    """
    paused = gc.isenabled()
    if paused:
        gc.disable()
    try:
        return records_from_rows(take_rows())
    finally:
        if paused:
            gc.enable()


def record_from(key: Tuple[Any, ...], aggregation: Any) -> Record:
    """Build a record from a native aggregation key and its ``Aggregation``."""
    # Each attribute is read once, so a record never mixes two readings.
    sketch = aggregation.sketch_data
    counts = () if sketch is None else tuple(sketch.data)
    nested = aggregation.nested_sketch
    nested_counts = () if nested is None else tuple(nested.data)
    row = (
        key,
        aggregation.total_calls,
        aggregation.total_time,
        aggregation.total_squared_time,
        dict(aggregation.exceptions),
        sketch.index_shift if counts else 0,
        counts,
        aggregation.nested_calls,
        aggregation.nested_time,
        aggregation.nested_squared_time,
        nested.index_shift if nested_counts else 0,
        nested_counts,
    )
    return records_from_rows([row])[0]


def records_from_rows(rows: Iterable[Row]) -> List[Record]:
    """One record per row; calls of zero duration count as the histogram's zeros."""
    records: List[Record] = []
    append = records.append
    new = _new
    sites_of = _sites.get
    width = BIN_WIDTH
    for key, calls, total, squared, exceptions, shift, counts, nested, nested_total, nested_squared, nested_shift, nested_counts in rows:
        if counts:
            values = sum(counts)
            zeros = calls - values if calls > values else 0
        else:
            shift, zeros = 0, calls if calls > 0 else 0
        if nested_counts:
            values = sum(nested_counts)
            nested_zeros = nested - values if nested > values else 0
        else:
            nested_shift, nested_zeros = 0, nested if nested > 0 else 0
        names = tuple(sorted(exceptions.items())) if exceptions else ()
        # One tuple per record: the items of ``Record._items``.
        if len(key) == 3:
            # A monitored caller's function id, or the overflow marker.
            caller, flow_id = key[1], key[2]
        else:
            caller = sites_of(key[2:])
            if caller is None:
                caller = _callers(key)
            flow_id = key[1]
        append(
            new(
                Record,
                (
                    key[0], caller, flow_id, calls, total, squared, names, width, shift, counts, zeros,
                    nested, nested_total, nested_squared, nested_shift, nested_counts, nested_zeros,
                ),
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
