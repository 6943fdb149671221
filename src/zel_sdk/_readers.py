"""Readers of the hub's records, pull and push.

A pull reader (``Reader``) is handed every record the hub drains from the
native core, as it is drained (``ingest``). A push reader (``PushReader``)
is handed rounds instead: the background collector drains, then calls it
with the records of the interval. Both kinds are known to their hub, which
resets them in a forked child; a reader is held weakly, so one that is
dropped stops receiving.

Records are immutable, so readers share them; each keeps what it needs (a
buffer until its next read, cumulative series, a delta since its last
export), and no reader can take anything from another.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Protocol

from ._records import Key, Record, Sums, fold

__all__ = ["CallablePush", "PushReader", "Reader", "RecordBuffer", "Source"]

#: What a push reader is handed: the records of one round.
Exporter = Callable[[List[Record]], object]


class Source(Protocol):
    """What readers need of their hub."""

    key_limit: int

    def add(self, reader: Reader) -> None: ...

    def remove(self, reader: Reader) -> None: ...

    def drain(self, blocking: bool = True) -> bool: ...


class Reader:
    """A consumer of a hub's records; pull readers define ``ingest``.

    Made with a hub it is known to it at once; made with None it is fed by
    hand (the exporters' series tables inside a push reader are).
    """

    def __init__(self, hub: Optional[Source]) -> None:
        self.hub = hub
        if hub is not None:
            hub.add(self)

    def ingest(self, records: List[Record]) -> None:
        """Take in records drained from the native core (under the hub's lock)."""
        raise NotImplementedError

    def reset(self) -> None:
        """Forget everything: a forked child's reader starts empty."""

    def close(self) -> None:
        """Stop receiving records."""
        if self.hub is not None:
            self.hub.remove(self)


class PushReader(Reader):
    """A reader handed rounds of records by the background collector.

    The hub never feeds it while draining; ``zel_sdk.start(exporters=[...])``
    hands it, once per round, the records since its previous round.
    """

    def __call__(self, records: List[Record]) -> object:
        raise NotImplementedError


class CallablePush(PushReader):
    """A callable given to ``zel_sdk.start`` as an exporter, as a push reader."""

    def __init__(self, hub: Optional[Source], exporter: Exporter) -> None:
        self.exporter = exporter
        super().__init__(hub)

    def __call__(self, records: List[Record]) -> object:
        return self.exporter(records)

    def __repr__(self) -> str:
        return repr(self.exporter)


class RecordBuffer(Reader):
    """Keeps the records drained since its last ``take``, merged by key.

    Between takes it holds the batches as drained. Once they hold more than
    ``hub.key_limit`` records (or ``MERGE_AT`` without a limit), it merges
    them into one table of counters by key, of at most ``hub.key_limit``
    keys: further keys go to their function's overflow record, so counts stay
    exact and the buffer stays bounded however long nobody takes.
    """

    MERGE_AT = 100_000

    def __init__(self, hub: Optional[Source]) -> None:
        self._batches: List[List[Record]] = []
        self._merged: Dict[Key, Sums] = {}
        self._pending = 0
        super().__init__(hub)

    def ingest(self, records: List[Record]) -> None:
        self._batches.append(records)
        self._pending += len(records)
        if self._pending > (self._key_limit() or self.MERGE_AT):
            self._compact()

    def _key_limit(self) -> int:
        return self.hub.key_limit if self.hub is not None else 0

    def take(self) -> List[Record]:
        """The records held, emptied (called under the hub's lock)."""
        if not self._merged and len(self._batches) <= 1:
            # Batches are shared with other readers: hand out a copy.
            taken = list(self._batches[0]) if self._batches else []
        else:
            self._compact()
            taken = [sums.record(key) for key, sums in self._merged.items()]
        self.reset()
        return taken

    def reset(self) -> None:
        self._batches = []
        self._merged = {}
        self._pending = 0

    def _compact(self) -> None:
        limit = self._key_limit()
        for batch in self._batches:
            fold(self._merged, batch, limit)
        self._batches = []
        self._pending = 0
