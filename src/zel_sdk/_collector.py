"""The background collector: drains its hub on an interval and feeds push readers.

A daemon thread that, every ``interval`` seconds, takes the native
statistics into the hub (so the native dictionaries stay small and every
reader is up to date) and then hands each push reader the records of the
interval. ``stop`` ends the thread and runs one last round. The hub starts
and stops it (``zel_sdk.start``, ``zel_sdk.stop``), and starts it anew in a
forked child.

At the program's end the last round is the thread's own, and the end waits
for it for the exit timeout only: an exporter that does not answer (an
endpoint that is down, a receiver that never replies) costs the program that
long and no more, and this process's totals reach its shared directory first
whatever the exporters do. What went wrong comes back as one line per
problem, for the caller to say. No thread is started at the end: from 3.12
on the interpreter refuses to start one then.

Every thread here does the package's own work (``_mode.OwnWork``): nothing it
calls is measured. Nothing here raises into the application: a failing
exporter is logged (on the ``zel_sdk`` logger) and the others, and later
rounds, go on.
"""

from __future__ import annotations

import logging
import os
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

from ._mode import OwnWork
from ._readers import PushReader, RecordBuffer

__all__ = ["DEFAULT_EXIT_TIMEOUT", "DEFAULT_INTERVAL", "DEFAULT_KEY_LIMIT", "Collector"]

#: Seconds between two collections.
DEFAULT_INTERVAL = 10.0

#: Distinct aggregation keys kept by the native core and by each buffering
#: reader of the hub, from the package's import on and between two
#: collections while the collector runs (about 30 MB of native records at
#: most); further keys of a function go to its overflow record.
DEFAULT_KEY_LIMIT = 50_000

#: Seconds the program's end waits at most for the last round's exporters.
DEFAULT_EXIT_TIMEOUT = 2.0

# How long stop() waits for a round in progress (outside the program's end).
_STOP_WAIT = 5.0
# How long a fork waits for the idle thread to end.
_FORK_WAIT = 1.0
# How often a collector that watches the main thread looks whether it ended.
_MAIN_POLL = 0.02

logger = logging.getLogger("zel_sdk")


def _wait_for_the_system_thread(thread: threading.Thread) -> None:
    """Until the system's thread of ``thread`` is gone too (joined, it may
    still be ending for a moment, and the interpreter counts the system's
    threads when it warns at a fork)."""
    native_id = getattr(thread, "native_id", None)
    if native_id is None or thread.is_alive():
        return
    task = "/proc/self/task/%d" % native_id
    deadline = time.monotonic() + _FORK_WAIT
    while os.path.exists(task) and time.monotonic() < deadline:
        time.sleep(0.0002)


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
        self._paused = False
        #: Called after the exporters in the last round (a push at the end).
        self.at_end: List[Callable[[], object]] = []
        # The last round: whether the thread runs it, what went wrong in it,
        # and whether this process's totals have been written in it.
        self._last_in_thread = False
        self._problems: List[str] = []
        self._written = threading.Event()
        # Set once the end stopped waiting for the thread: it says nothing more.
        self._abandoned = False
        self._watch_main = False

    def start(self, watch_main: bool = False) -> None:
        # Each thread waits on the event it was started with: one paused for
        # a fork ends even if the next has started.
        self._thread = threading.Thread(
            target=self._run_while_main_lives if watch_main else self._run,
            args=(self._stopped,),
            name="zel_sdk-collector",
            daemon=True,
        )
        self._watch_main = watch_main
        self._thread.start()

    def _run(self, stopped: threading.Event) -> None:
        with OwnWork():
            while not stopped.wait(self.interval):
                self.round()
            self._last_round_here(stopped)

    def _run_while_main_lives(self, stopped: threading.Event) -> None:
        # A child forked by a thread ends when that thread (its main one
        # now) ends, running no exit function: seen to end, the collector
        # writes a last round and ends too (where the thread itself cannot
        # stop the hub as it ends: see the hub).
        with OwnWork():
            main = threading.main_thread()
            while main.is_alive():
                deadline = time.monotonic() + self.interval
                while main.is_alive() and not stopped.is_set() and time.monotonic() < deadline:
                    main.join(min(_MAIN_POLL, max(deadline - time.monotonic(), 0.0)))
                if stopped.is_set():
                    self._last_round_here(stopped)
                    return
                self.round()
            for _, buffer in self.readers:
                buffer.close()

    def _last_round_here(self, stopped: threading.Event) -> None:
        """The last round, when the program's end asked this thread for it."""
        if self._last_in_thread and stopped is self._stopped:
            with self._round:
                self._export(last=True)

    def round(self) -> None:
        """Drain the hub and hand every push reader its records."""
        with self._round:
            self._export()

    def _export(self, last: bool = False) -> None:
        hub = self.hub
        with OwnWork():
            try:
                hub.drain()
            except BaseException:  # the thread must outlive any failure
                self._failed("collection failed", None, last)
            hub.write_shared()
            if last:
                self._written.set()
            for reader, buffer in self.readers:
                try:
                    reader(hub.take(buffer))
                except BaseException as error:
                    self._failed("exporter %r failed" % (reader,), error, last, reader)
            if last:
                for call in self.at_end:
                    try:
                        call()
                    except BaseException as error:
                        self._failed("%r failed" % (call,), error, last, call)

    def _failed(self, what: str, error: Optional[BaseException], last: bool, source: Any = None) -> None:
        if self._abandoned:
            return  # the program is ending without waiting for this thread
        if not last:
            logger.exception("zel_sdk: %s", what)
            return
        told = getattr(source, "description", None)
        line = "%s failed at exit" % (told,) if told else what + " at exit"
        if error is not None:
            line += ": %s: %s" % (type(error).__name__, error)
        self._problems.append(line)

    def stop(self, flush: bool, timeout: Optional[float] = None) -> List[str]:
        """End the thread after a last round (unless ``flush`` is false).
        With ``timeout`` (seconds, at the program's end) the thread runs that
        round and is waited for that long only. Returns what went wrong in
        the last round, one line each."""
        self._paused = False  # no restart after a fork under way
        thread = self._thread
        if thread is threading.current_thread():
            flush = False  # an exporter stopping it: its round is the last one
        elif timeout is not None and flush and thread is not None and thread.is_alive():
            return self._stop_within(thread, timeout)
        self._stopped.set()
        if thread is not None and thread is not threading.current_thread():
            thread.join(_STOP_WAIT)
        if flush:
            if self._round.acquire(timeout=_STOP_WAIT):
                try:
                    self._export()
                finally:
                    self._round.release()
            else:
                logger.error("zel_sdk: a collection round still running; stopped without the final one")
        self._close_buffers()
        return []

    def _stop_within(self, thread: threading.Thread, timeout: float) -> List[str]:
        self._last_in_thread = True
        self._stopped.set()
        thread.join(max(0.0, timeout))
        if not thread.is_alive():
            if not self._written.is_set():  # it had ended before (a fork's pause)
                with self._round:
                    self._export(last=True)
            self._close_buffers()
            return list(self._problems)
        self._abandoned = True
        if not self._written.is_set():
            # Stuck in an earlier round's export: this process's totals are
            # written here, so that the shared directory has them.
            with OwnWork():
                self.hub.drain()
                self.hub.write_shared()
        running = [getattr(r, "description", None) or repr(r) for r, _ in self.readers]
        running += [getattr(c, "description", None) or repr(c) for c in self.at_end]
        return ["the export at exit did not end within %g s (%s); what it had not sent is lost "
                "(ZEL_SDK_EXIT_TIMEOUT sets the bound)" % (timeout, ", ".join(running))]

    def _close_buffers(self) -> None:
        for _, buffer in self.readers:
            buffer.close()

    def pause_for_fork(self) -> None:
        """End the thread before a fork (it comes back after): from 3.12 on,
        a process that forks while it runs other threads gets a
        DeprecationWarning, which a program must not see on our account."""
        thread = self._thread
        # A thread already ended (by a fork that other threads make at the
        # same time, whose restart may be still to come) leaves the restart
        # due as it is.
        if thread is None or thread is threading.current_thread() or not thread.is_alive():
            return
        if not self._round.acquire(blocking=False):
            return  # in the middle of a round (an export, say): no waiting for it
        try:
            self._stopped.set()
        finally:
            self._round.release()
        thread.join(_FORK_WAIT)
        self._paused = True  # a thread not ended yet ends after its round
        _wait_for_the_system_thread(thread)

    def resume_after_fork(self) -> None:
        """In the parent after a fork: the thread again, as before it (a
        thread paused in the middle of a round ends after it, on the event it
        started with)."""
        if self._paused:
            self._paused = False
            self._stopped = threading.Event()
            self.start(self._watch_main)

    def restart_in_child(self, watch_main: bool = False) -> None:
        """Start anew in a forked child, where the parent's thread does not
        exist; with ``watch_main``, to end when the child's main thread does."""
        self._round = threading.Lock()
        self._stopped = threading.Event()
        self._last_in_thread = self._abandoned = False
        self._problems = []
        self._written = threading.Event()
        self._paused = False  # the parent's pause for this fork is over here
        self.start(watch_main)
