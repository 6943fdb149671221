"""The hub: one place that takes the native statistics, for every reader.

Taking statistics out of the native core empties what it takes, so two
consumers taking for themselves would each see part of the calls. Every
consumer is instead a ``Reader`` of the hub. Whoever needs fresh numbers
(``collect()``, a Prometheus scrape, an OpenTelemetry collection, the
background collector) asks the hub to ``drain``: it takes the native
statistics once, turns them into records, and hands the same records to every
open reader. Records are immutable, so readers share them; each keeps what it
needs (a buffer until its next read, cumulative series, a delta since its last
export), and no reader can take anything from another.

Readers are held weakly: an exporter that is dropped stops receiving. After a
fork the child's hub starts empty, like the native core.
"""

from __future__ import annotations

import logging
import threading
import weakref
from typing import Any, Dict, List, Optional, Tuple

from ._collection import take_records
from ._histogram import BIN_WIDTH
from ._records import OVERFLOW, Record
from .forkable import after_fork_in_child

__all__ = ["COLLECT", "HUB", "Hub", "Reader", "RecordBuffer", "logger"]

_new = tuple.__new__

logger = logging.getLogger("zel_sdk")


class Reader:
    """A consumer of a hub's records; subclasses define ``ingest``.

    Made with a hub it is open on it at once; made with None it is fed by
    hand (the background collector's exporters get records that way).
    """

    def __init__(self, hub: Optional[Hub]) -> None:
        self.hub = hub
        if hub is not None:
            hub.add(self)

    def ingest(self, records: List[Record]) -> None:
        """Take in records drained from the native core (under the hub's lock)."""
        raise NotImplementedError

    def reset(self) -> None:
        """Forget everything (a forked child's reader starts empty)."""

    def close(self) -> None:
        """Stop receiving records."""
        if self.hub is not None:
            self.hub.remove(self)


class Hub:
    """Takes the native statistics and hands every record to every reader."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._readers: "weakref.WeakSet[Reader]" = weakref.WeakSet()
        #: Distinct keys a buffering reader keeps before it files further
        #: keys under their function's overflow record; 0 for no limit.
        self.key_limit = 0

    def add(self, reader: Reader) -> None:
        with self._lock:
            self._readers.add(reader)

    def remove(self, reader: Reader) -> None:
        with self._lock:
            self._readers.discard(reader)

    def drain(self) -> None:
        """Take the native statistics and hand them to every reader."""
        with self._lock:
            self._drain()

    def read(self, buffer: RecordBuffer) -> List[Record]:
        """Drain, then take what ``buffer`` holds."""
        with self._lock:
            self._drain()
            return buffer.take()

    def take(self, buffer: RecordBuffer) -> List[Record]:
        """What ``buffer`` holds, without draining first."""
        with self._lock:
            return buffer.take()

    def _drain(self) -> None:
        records = take_records()
        if not records:
            return
        for reader in list(self._readers):
            try:
                reader.ingest(records)
            except Exception:  # one broken reader must not starve the others
                logger.exception("zel_sdk: reader %r failed to take in records", reader)

    def _reset_after_fork(self) -> None:
        # A drain running in another thread at fork time leaves the lock
        # taken in the child, where that thread does not exist.
        self._lock = threading.Lock()
        for reader in list(self._readers):
            try:
                reader.reset()
            except Exception:
                logger.exception("zel_sdk: reader %r failed to reset after fork", reader)


class RecordBuffer(Reader):
    """Keeps the records drained since its last ``take``, merged by key.

    Between takes it holds the batches as drained. Once they hold more than
    ``hub.key_limit`` records (or ``MERGE_AT`` without a limit), it merges
    them into one table of counters by key, of at most ``hub.key_limit``
    keys: further keys go to their function's overflow record, so counts stay
    exact and the buffer stays bounded however long nobody takes.
    """

    MERGE_AT = 100_000

    def __init__(self, hub: Optional[Hub]) -> None:
        self._batches: List[List[Record]] = []
        self._merged: Dict[Tuple[Any, ...], List[Any]] = {}
        self._pending = 0
        super().__init__(hub)

    def ingest(self, records: List[Record]) -> None:
        self._batches.append(records)
        self._pending += len(records)
        if self._pending > ((self.hub.key_limit if self.hub is not None else 0) or self.MERGE_AT):
            self._compact()

    def take(self) -> List[Record]:
        """The records held, emptied (called under the hub's lock)."""
        if not self._merged and len(self._batches) <= 1:
            # Batches are shared with other readers: hand out a copy.
            taken = list(self._batches[0]) if self._batches else []
        else:
            self._compact()
            taken = [
                _new(
                    Record,
                    key
                    + (
                        calls,
                        total,
                        squared,
                        tuple(sorted(exceptions.items())) if exceptions else (),
                        BIN_WIDTH,
                        offset if counts else 0,
                        tuple(counts),
                        zeros,
                    ),
                )
                for key, (calls, total, squared, exceptions, offset, counts, zeros) in self._merged.items()
            ]
        self.reset()
        return taken

    def reset(self) -> None:
        self._batches = []
        self._merged = {}
        self._pending = 0

    def _compact(self) -> None:
        merged = self._merged
        limit = self.hub.key_limit if self.hub is not None else 0
        for batch in self._batches:
            for record in batch:
                key = record[:3]
                sums = merged.get(key)
                if sums is None:
                    if limit and len(merged) >= limit and record[1] is not OVERFLOW:
                        key = (record[0], OVERFLOW, OVERFLOW)
                        sums = merged.get(key)
                    if sums is None:
                        merged[key] = [
                            record[3],
                            record[4],
                            record[5],
                            dict(record[6]),
                            record[8],
                            list(record[9]),
                            record[10],
                        ]
                        continue
                sums[0] += record[3]
                sums[1] += record[4]
                sums[2] += record[5]
                if record[6]:
                    exceptions = sums[3]
                    for name, count in record[6]:
                        exceptions[name] = exceptions.get(name, 0) + count
                if record[9]:
                    _add_counts(sums, record[8], record[9])
                sums[6] += record[10]
        self._batches = []
        self._pending = 0


def _add_counts(sums: List[Any], offset: int, counts: Tuple[int, ...]) -> None:
    """Add a run of bucket counts starting at ``offset`` to ``sums[5]`` (starting at ``sums[4]``)."""
    mine = sums[5]
    if not mine:
        sums[4] = offset
        sums[5] = list(counts)
        return
    start = sums[4]
    if offset < start:
        mine[0:0] = [0] * (start - offset)
        sums[4] = start = offset
    position = offset - start
    missing = position + len(counts) - len(mine)
    if missing > 0:
        mine.extend([0] * missing)
    for count in counts:
        mine[position] += count
        position += 1


#: The hub of the package, and the buffer that ``collect()`` reads.
HUB = Hub()
COLLECT = RecordBuffer(HUB)
after_fork_in_child.register_resource(HUB._reset_after_fork)
