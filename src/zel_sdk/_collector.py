"""The background collector: drains its hub on an interval and feeds push readers.

A daemon thread that, every ``interval`` seconds, takes the native
statistics into the hub (so the native dictionaries stay small and every
reader is up to date) and then hands each push reader the records of the
interval. ``stop`` ends the thread and runs one last round. The hub starts
and stops it (``zel_sdk.start``, ``zel_sdk.stop``), and starts it anew in a
forked child.

Nothing here raises into the application: a failing exporter is logged (on
the ``zel_sdk`` logger) and the others, and later rounds, go on.
"""

from __future__ import annotations

import logging
import threading
from typing import Any, List, Optional, Tuple

from ._readers import PushReader, RecordBuffer

__all__ = ["DEFAULT_INTERVAL", "DEFAULT_KEY_LIMIT", "Collector"]

#: Seconds between two collections.
DEFAULT_INTERVAL = 10.0

#: Distinct aggregation keys kept by the native core and by each buffering
#: reader of the hub, from the package's import on and between two
#: collections while the collector runs (about 30 MB of native records at
#: most); further keys of a function go to its overflow record.
DEFAULT_KEY_LIMIT = 50_000

# How long stop() and the exit wait for a round in progress.
_STOP_WAIT = 5.0

logger = logging.getLogger("zel_sdk")


class Collector:
    """The thread that drains ``hub`` and hands each of ``readers`` its round.

    Each push reader gets a buffer of its own on the hub, so it sees every
    call once whoever else reads. ``key_limit`` is the limit it runs with
    (None: the hub's, left as it is), ``previous_limit`` the hub's before.
    """

    def __init__(
        self, hub: Any, interval: float, readers: List[PushReader], key_limit: Optional[int], previous_limit: int
    ) -> None:
        self.hub = hub
        self.interval = interval
        self.key_limit = key_limit
        self.previous_limit = previous_limit
        self.readers: List[Tuple[PushReader, RecordBuffer]] = [(reader, RecordBuffer(hub)) for reader in readers]
        self._round = threading.Lock()
        self._stopped = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="zel_sdk-collector", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopped.wait(self.interval):
            self.round()

    def round(self) -> None:
        """Drain the hub and hand every push reader its records."""
        with self._round:
            self._export()

    def _export(self) -> None:
        hub = self.hub
        try:
            hub.drain()
        except BaseException:  # the thread must outlive any failure
            logger.exception("zel_sdk: collection failed")
        hub.write_shared()
        for reader, buffer in self.readers:
            try:
                reader(hub.take(buffer))
            except BaseException:
                logger.exception("zel_sdk: exporter %r failed", reader)

    def stop(self, flush: bool) -> None:
        self._stopped.set()
        thread = self._thread
        if thread is threading.current_thread():
            flush = False  # an exporter stopping it: its round is the last one
        elif thread is not None:
            thread.join(_STOP_WAIT)
        if flush:
            if self._round.acquire(timeout=_STOP_WAIT):
                try:
                    self._export()
                finally:
                    self._round.release()
            else:
                logger.error("zel_sdk: a collection round still running; stopped without the final one")
        for _, buffer in self.readers:
            buffer.close()

    def restart_in_child(self) -> None:
        """Start anew in a forked child, where the parent's thread does not exist."""
        self._round = threading.Lock()
        self._stopped = threading.Event()
        self.start()
