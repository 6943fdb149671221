"""Collection of the statistics that the native core has accumulated."""

from __future__ import annotations

import threading
from dataclasses import replace
from typing import Any, List, Tuple

from . import native
from .forkable import after_fork_in_child
from ._histogram import Histogram
from ._records import Caller, CallSite, Record

__all__ = ["collect", "record_from"]

_LONG_KEY = native.LONG_KEY_LENGTH

_lock = threading.Lock()


@after_fork_in_child.register_resource
def _reset_lock() -> None:
    # A collection running in another thread at fork time leaves the lock
    # taken in the child, where that thread does not exist.
    global _lock
    _lock = threading.Lock()


def collect() -> List[Record]:
    """Take every record accumulated since the last collection.

    The native core's dictionaries are swapped, so calls that finish from
    now on go into the other one and show up in the next collection. The
    dictionary taken is emptied entry by entry as it is read: when it comes
    back into use after the next swap it starts empty, and no call is
    reported twice. The one call that can be missed is one whose accounting
    was under way in another thread, inside Python code that the accounting
    ran (a ``__hash__`` of a key element, say), when its entry was taken.
    """
    with _lock:
        taken = native.get_and_swap_aggregations()
        records = []
        while True:
            # A raw swap in another thread can take this same dictionary and
            # empty it at any moment: what was read so far is kept.
            try:
                key, aggregation = taken.popitem()
            except KeyError:
                return records
            records.append(record_from(key, aggregation))


def record_from(key: Tuple[Any, ...], aggregation: native.Aggregation) -> Record:
    """Build a record from a native aggregation key and its ``Aggregation``.

    Each attribute of the aggregation is read once, so a record never
    mixes two readings of one counter.
    """
    function_id, caller, flow_id = _split(key)
    calls = aggregation.total_calls
    total = aggregation.total_time
    squared = aggregation.total_squared_time
    exceptions = dict(aggregation.exceptions)
    histogram = Histogram.from_sketch(aggregation.sketch_data)
    # Calls of zero duration are counted but never reach the sketch.
    histogram = replace(histogram, zeros=max(calls - histogram.count, 0))
    return Record(
        function_id=function_id,
        caller=caller,
        flow_id=flow_id,
        calls=calls,
        total_ns=total,
        squared_ns=squared,
        exceptions=tuple(sorted(exceptions.items())),
        histogram=histogram,
    )


def _split(key: Tuple[Any, ...]) -> Tuple[Any, Caller, Any]:
    """``(function_id, caller, flow_id)`` of a short or a long key."""
    if len(key) == 3:
        return key[0], key[1], key[2]
    if len(key) != _LONG_KEY:
        raise ValueError("unexpected aggregation key of length %d" % len(key))
    sites = tuple(
        CallSite(*key[i : i + 3]) for i in range(2, _LONG_KEY, 3) if key[i : i + 3] != (None, None, None)
    )
    return key[0], sites, key[1]
