"""The background collector: drains the hub on an interval and feeds exporters.

``start()`` runs a daemon thread that, every ``interval`` seconds, takes the
native statistics into the hub (so the native dictionaries stay small and
every reader is up to date) and then calls each exporter with the records of
the interval. ``stop()`` ends the thread and runs one last round; so does the
interpreter's exit. A forked child gets a collector of its own with the same
settings, started on empty statistics.

Nothing here raises into the application: a failing exporter is logged (on
the ``zel_sdk`` logger) and the others, and later rounds, go on.
"""

from __future__ import annotations

import atexit
import math
import threading
from typing import Callable, Iterable, List, Optional

from . import native
from ._hub import HUB, RecordBuffer, logger
from ._records import Record
from .forkable import after_fork_in_child

__all__ = ["DEFAULT_INTERVAL", "DEFAULT_KEY_LIMIT", "is_running", "start", "stop"]

#: Seconds between two collections.
DEFAULT_INTERVAL = 10.0

#: Distinct aggregation keys kept by the native core and by each buffering
#: reader of the hub, from the package's import on, whether the collector
#: runs or not; further keys of a function go to its overflow record.
DEFAULT_KEY_LIMIT = 50_000

# How long stop() and the exit wait for a round in progress.
_STOP_WAIT = 5.0

Exporter = Callable[[List[Record]], object]


class _Collector:
    def __init__(self, interval: float, exporters: Iterable[Exporter], key_limit: Optional[int]) -> None:
        self.interval = interval
        self.key_limit = key_limit
        self.exporters = [(exporter, RecordBuffer(HUB)) for exporter in exporters]
        self._round = threading.Lock()
        self._stopped = threading.Event()
        self._previous_limit = (0, 0)
        self._thread: Optional[threading.Thread] = None

    def start(self) -> None:
        if self.key_limit is not None:
            self._previous_limit = (native.get_key_limit(), HUB.key_limit)
            native.set_key_limit(self.key_limit)
            HUB.key_limit = self.key_limit
        self._thread = threading.Thread(target=self._run, name="zel_sdk-collector", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopped.wait(self.interval):
            self.round()

    def round(self) -> None:
        """Drain the hub and hand every exporter its records."""
        with self._round:
            self._export()

    def _export(self) -> None:
        try:
            HUB.drain()
        except BaseException:  # the thread must outlive any failure
            logger.exception("zel_sdk: collection failed")
        for exporter, buffer in self.exporters:
            try:
                exporter(HUB.take(buffer))
            except BaseException:
                logger.exception("zel_sdk: exporter %r failed", exporter)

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
        for _, buffer in self.exporters:
            buffer.close()
        if self.key_limit is not None:
            native.set_key_limit(self._previous_limit[0])
            HUB.key_limit = self._previous_limit[1]

    def restart_in_child(self) -> None:
        # The parent's thread does not exist here; its locks may be held.
        self._round = threading.Lock()
        self._stopped = threading.Event()
        if self.key_limit is not None:
            native.set_key_limit(self.key_limit)
            HUB.key_limit = self.key_limit
        self._thread = threading.Thread(target=self._run, name="zel_sdk-collector", daemon=True)
        self._thread.start()


_current: Optional[_Collector] = None
_control = threading.Lock()


def start(
    interval: float = DEFAULT_INTERVAL,
    exporters: Iterable[Exporter] = (),
    key_limit: Optional[int] = DEFAULT_KEY_LIMIT,
) -> None:
    """Collect in a background thread every ``interval`` seconds.

    Each round takes the native statistics into the hub, so that every reader
    (``collect()``, Prometheus, OpenTelemetry) has them and the native core's
    memory stays bounded, then calls each of ``exporters`` with the list of
    records since its previous call (each exporter sees every call once).
    ``key_limit`` bounds the distinct keys kept between two rounds (``0``
    for none, ``None`` to leave the setting in force as it is); calls of
    further keys are counted in their function's overflow record. ``stop()``
    brings back the setting in force before.

    A collector already running is stopped first (with its final round).
    """
    if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not 0 < interval < math.inf:
        raise ValueError("interval must be a positive number of seconds, not %r" % (interval,))
    if key_limit is not None and (isinstance(key_limit, bool) or not isinstance(key_limit, int) or key_limit < 0):
        raise ValueError("key_limit must be an int >= 0 or None, not %r" % (key_limit,))
    exporters = list(exporters)
    for exporter in exporters:
        if not callable(exporter):
            raise TypeError("exporters must be callables, not %r" % (exporter,))
    global _current
    with _control:
        if _current is not None:
            _current.stop(flush=True)
        _current = _Collector(float(interval), exporters, key_limit)
        _current.start()


def stop(flush: bool = True) -> None:
    """Stop the background collector, after a last round unless ``flush`` is false."""
    global _current
    with _control:
        collector, _current = _current, None
        if collector is not None:
            try:
                collector.stop(flush)
            except BaseException:
                logger.exception("zel_sdk: stopping the collector failed")


def is_running() -> bool:
    """Whether the background collector runs."""
    return _current is not None


def _restart_in_child() -> None:
    global _control
    _control = threading.Lock()
    if _current is not None:
        _current.restart_in_child()


after_fork_in_child.register_resource(_restart_in_child)
atexit.register(stop)

# The limit is on whenever the package is in use, so that no caller (a flow
# per request, a collector that never runs) can grow the keys without bound.
native.set_key_limit(DEFAULT_KEY_LIMIT)
HUB.key_limit = DEFAULT_KEY_LIMIT
