"""The hub: the one owner of the package's statistics, settings and lifecycle.

Taking statistics out of the native core empties what it takes, so two
consumers taking for themselves would each see part of the calls. Every
consumer is instead a reader of the hub (``_readers``). Whoever needs fresh
numbers (``collect()``, a Prometheus scrape, an OpenTelemetry collection, the
background collector) asks the hub to ``drain``: it takes the native
statistics once, turns them into records, and hands the same records to every
pull reader. Push readers (the exporters given to ``start``) get them from
the background collector, one round at a time.

The package's hub (``HUB``) also owns what the package keeps besides: the
key limit, which it holds and pushes to the native core; the background
collector, which it starts and stops; and the reset in a forked child, the
one registered with ``forkable``: the child's hub and every reader start
empty, like the native core, the key limit is the parent's, and a collector
that ran in the parent runs in the child too.
"""

from __future__ import annotations

import atexit
import functools
import logging
import math
import os
import sys
import threading
import weakref
from typing import Callable, Iterable, List, Optional, Union

from . import multiprocess, native
from ._collection import take_records
from ._collector import DEFAULT_EXIT_TIMEOUT, DEFAULT_INTERVAL, DEFAULT_KEY_LIMIT, Collector
from ._mode import OwnWork, own_work
from ._readers import CallablePush, Exporter, PushReader, Reader, RecordBuffer
from ._records import Record
from ._request_flow import RequestFlowLimits, RequestFlows
from .forkable import after_fork_in_child

__all__ = [
    "COLLECT",
    "DEFAULT_INTERVAL",
    "DEFAULT_KEY_LIMIT",
    "HUB",
    "Hub",
    "Reader",
    "RecordBuffer",
    "check_key_limit",
    "collect",
    "get_key_limit",
    "get_request_flow_limits",
    "is_running",
    "logger",
    "lost_calls",
    "set_key_limit",
    "set_request_flow_limits",
    "start",
    "stop",
]

logger = logging.getLogger("zel_sdk")


def _log_exit_problem(problem: str) -> None:
    logger.warning("zel_sdk: %s", problem)


def check_key_limit(limit: object, none: bool = False) -> None:
    """Refuse with ``ValueError`` a key limit that is not an int >= 0 (nor
    None, where ``none`` allows it)."""
    if none and limit is None:
        return
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
        raise ValueError("key_limit must be an int >= 0%s, not %r" % (" or None" if none else "", limit))


class Hub:
    """Takes the native statistics and hands every record to every reader.

    ``owner`` marks the package's own hub: its key limit is the native
    core's, and it runs the background collector. Other hubs (made by tests
    or tools) only hold their readers and a key limit for their buffers.
    """

    def __init__(self, owner: bool = False) -> None:
        self._lock = threading.Lock()
        self._readers: "weakref.WeakSet[Reader]" = weakref.WeakSet()
        self._push_readers: "weakref.WeakSet[PushReader]" = weakref.WeakSet()
        self._owner = owner
        self._key_limit = 0
        self._control = threading.Lock()
        self.collector: Optional[Collector] = None
        #: This process's part in a multi-process directory, or None.
        self.sharing: Optional[multiprocess.Sharing] = None
        #: The flow ids the middleware has admitted from requests, and their bounds.
        self.request_flows = RequestFlows()
        #: Seconds the program's end waits at most for the collector's last
        #: round (its exporters); and who is told what went wrong in it.
        self.exit_timeout = DEFAULT_EXIT_TIMEOUT
        self.tell: Callable[[str], object] = _log_exit_problem
        if owner:
            # On whenever the package is in use, so that no source of keys (a
            # flow per request, a collector that never runs) grows them
            # without bound. The native core's own default is no limit.
            self.key_limit = DEFAULT_KEY_LIMIT

    # -- the key limit

    @property
    def key_limit(self) -> int:
        """Distinct keys kept before further ones of a function go to its overflow
        record, in the native core and in the buffers of readers; 0 for no limit."""
        return self._key_limit

    @key_limit.setter
    def key_limit(self, limit: int) -> None:
        check_key_limit(limit)
        if self._owner:
            native.set_key_limit(limit)
        self._key_limit = limit

    # -- readers

    def add(self, reader: Reader) -> None:
        with self._lock:
            if isinstance(reader, PushReader):
                self._push_readers.add(reader)
            else:
                self._readers.add(reader)

    def remove(self, reader: Reader) -> None:
        with self._lock:
            self._readers.discard(reader)
            self._push_readers.discard(reader)  # type: ignore[arg-type]

    def drain(self, blocking: bool = True) -> bool:
        """Take the native statistics and hand them to every pull reader.

        Without ``blocking``, only if no other drain runs: whether it drained."""
        if not self._lock.acquire(blocking):
            return False
        try:
            self._drain()
        finally:
            self._lock.release()
        return True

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

    # -- the background collector

    def start(
        self,
        interval: float = DEFAULT_INTERVAL,
        exporters: Iterable[Union[Exporter, PushReader]] = (),
        key_limit: Optional[int] = DEFAULT_KEY_LIMIT,
        multiprocess_dir: Optional[str] = None,
    ) -> None:
        """Run a background collector (see ``zel_sdk.start``), replacing one that runs."""
        from_environment = multiprocess_dir is None
        if from_environment:
            multiprocess_dir = os.environ.get(multiprocess.ENVIRONMENT) or None
        if multiprocess_dir is not None:
            try:
                multiprocess_dir = multiprocess.check_directory(multiprocess_dir)
            except ValueError as error:
                if from_environment:
                    raise ValueError("%s: %s" % (multiprocess.ENVIRONMENT, error)) from None
                raise
            if from_environment:
                # The processes this one starts find it wherever they start.
                os.environ[multiprocess.ENVIRONMENT] = multiprocess_dir
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not 0 < interval < math.inf:
            raise ValueError("interval must be a positive number of seconds, not %r" % (interval,))
        check_key_limit(key_limit, none=True)
        exporters = list(exporters)
        for exporter in exporters:
            if not callable(exporter):
                raise TypeError("exporters must be callables, not %r" % (exporter,))
        with self._control:
            self._stop(flush=True)
            readers = [e if isinstance(e, PushReader) else CallablePush(self, e) for e in exporters]
            collector = Collector(self, float(interval), readers, key_limit, self.key_limit)
            if key_limit is not None:
                self.key_limit = key_limit
            if multiprocess_dir is not None:
                self.share(multiprocess_dir)
            self.collector = collector
            collector.start()

    # -- the multi-process directory

    @own_work
    def share(self, directory: str) -> None:
        """Write this process's totals into ``directory`` (see ``zel_sdk.multiprocess``)."""
        if self.sharing is not None:
            if self.sharing.directory == os.path.abspath(directory):
                return
            self.unshare()
        self.sharing = multiprocess.Sharing(self, directory)

    @own_work
    def unshare(self, write: bool = True) -> None:
        """Write this process's totals a last time (unless ``write`` is
        false) and stop sharing them."""
        sharing, self.sharing = self.sharing, None
        if sharing is not None:
            try:
                sharing.close(write)
            except Exception:
                logger.exception("zel_sdk: writing to the multi-process directory failed")

    @own_work
    def write_shared(self) -> None:
        """Write this process's totals, when it shares them (each round, at exit)."""
        sharing = self.sharing
        if sharing is not None:
            try:
                sharing.flush()
            except Exception:
                if os.path.isdir(sharing.directory):
                    logger.exception("zel_sdk: writing to the multi-process directory failed")
                else:
                    # Removed at the program's end by the process that made
                    # it, while this one was still ending: nothing to write to.
                    logger.debug("zel_sdk: the multi-process directory %s is gone", sharing.directory)

    def stop(self, flush: bool = True, timeout: Optional[float] = None) -> List[str]:
        """Stop the background collector, after a last round unless ``flush``
        is false; with ``timeout``, waiting that long at most for the round
        (see ``Collector.stop``). Returns what went wrong in it."""
        with self._control:
            return self._stop(flush, timeout)

    def _stop(self, flush: bool, timeout: Optional[float] = None) -> List[str]:
        collector, self.collector = self.collector, None
        if collector is None:
            return []
        problems: List[str] = []
        try:
            problems = collector.stop(flush, timeout)
        except BaseException:
            logger.exception("zel_sdk: stopping the collector failed")
        if collector.key_limit is not None:
            self.key_limit = collector.previous_limit
        return problems

    # -- the forked child

    def reset_after_fork(self) -> None:
        """In a forked child: locks anew, every reader empty, the collector running again."""
        # A drain or a start running in another thread at fork time leaves
        # its lock taken in the child, where that thread does not exist.
        self._lock = threading.Lock()
        self._control = threading.Lock()
        if self._owner:
            _FORKS.reset_in_child()
            native.set_key_limit(self._key_limit)
        self.request_flows.reset_after_fork()
        for reader in list(self._readers) + list(self._push_readers):
            try:
                reader.reset()
            except Exception:
                logger.exception("zel_sdk: reader %r failed to reset after fork", reader)
        if self.sharing is not None:
            self.sharing.restart_in_child()
        if self.collector is not None:
            # A child forked by a thread ends when that thread's function
            # returns: the collector must not keep it alive.
            forked_by_main = threading.get_ident() == _FORKS.main_ident
            stops_itself = not forked_by_main and _stop_when_main_ends(self)
            self.collector.restart_in_child(watch_main=not forked_by_main and not stops_itself)


def _stop_when_main_ends(hub: Hub) -> bool:
    """In a child forked by a thread other than the main one: that thread is
    the child's main one, and the child ends when its function returns,
    running no exit function. The hub stops as that thread ends (a last
    round written, the collector's thread joined), so that the child ends
    as it would unmonitored: a thread left running would keep it alive (and
    from 3.14 on, one that waits for the interpreter lock once that thread
    has ended waits for ever). Whether it could be arranged: from 3.11 on a
    thread's last act is its ``_delete()``; before, the collector watches
    the thread instead."""
    if sys.version_info < (3, 11):
        return False
    main = threading.main_thread()
    delete = getattr(main, "_delete", None)
    if delete is None or not callable(delete):
        return False

    def stop_then_delete() -> None:
        try:
            with OwnWork():
                # The child's end: its exporters waited for the exit timeout at most.
                for problem in hub.stop(timeout=hub.exit_timeout):
                    hub.tell(problem)
        except Exception:
            logger.exception("zel_sdk: stopping the collector at the end of the thread failed")
        finally:
            delete()

    try:
        setattr(main, "_delete", stop_then_delete)
    except AttributeError:
        return False
    return True


#: The hub of the package, and the buffer that `
HUB = Hub(owner=True)
COLLECT = RecordBuffer(HUB)
after_fork_in_child.register_resource(HUB.reset_after_fork)


class _Forks:
    """The forks under way in this process, and the collector's restart after them.

    The collector's thread is ended before a fork (see
    ``Collector.pause_for_fork``) and started again once no fork is under
    way: never while one is (another thread's fork would copy it running),
    never left ended once none is. A fork is under way from its before-fork
    hook to its after-fork hook in the parent, and one made by the main
    thread until the call that hook queues to run in that thread once the
    fork returns: from 3.13 on the interpreter counts the process's threads
    (to warn that it forks while multi-threaded) after the after-fork hooks,
    so a collector started by them would be counted. A fork made by another
    thread ends in its hook: the process had two threads anyway, and the
    main thread may be waiting (``join()``, a lock) and run nothing queued
    for as long as it waits.
    """

    def __init__(self) -> None:
        # Re-entrant: a signal handler, or the queued call, may run in the
        # main thread inside a fork's own hooks.
        self.lock = threading.RLock()
        self.under_way = 0
        #: The ident of the main thread at the last fork, copied into the
        #: child, which tells by it whether the main thread forked it.
        self.main_ident: Optional[int] = None

    def reset_in_child(self) -> None:
        # Another thread's fork in the parent may hold the lock, copied
        # taken; its thread is not in the child.
        self.lock = threading.RLock()
        self.under_way = 0


_FORKS = _Forks()


def _before_fork() -> None:
    try:
        _FORKS.main_ident = threading.main_thread().ident
        with _FORKS.lock:
            _FORKS.under_way += 1
            collector = HUB.collector
            if collector is not None:
                collector.pause_for_fork()
    except BaseException:  # nothing raises into the program's fork
        logger.exception("zel_sdk: pausing the collector before a fork failed")


def _fork_ended() -> None:
    """A fork over in the parent: the collector again once it was the last under way."""
    try:
        with _FORKS.lock:
            _FORKS.under_way = max(_FORKS.under_way - 1, 0)
            collector = HUB.collector
            if _FORKS.under_way == 0 and collector is not None:
                collector.resume_after_fork()
    except BaseException:
        logger.exception("zel_sdk: restarting the collector after a fork failed")


def _fork_ended_unless_main() -> bool:
    """The after-fork hook in the parent: a fork made by another thread ends
    now; one made by the main thread asks for ``_fork_ended`` to be queued
    (true), which the native hook does once no Python code of its own is
    left to run before the fork returns."""
    if threading.get_ident() == _FORKS.main_ident:
        return True
    _fork_ended()
    return False


if hasattr(os, "register_at_fork"):
    os.register_at_fork(
        before=_before_fork,
        after_in_parent=functools.partial(native._call_soon_if, _fork_ended_unless_main, _fork_ended),
    )


def _at_exit() -> None:
    with OwnWork():
        # The collector's last round, waited for the exit timeout at most.
        for problem in HUB.stop(timeout=HUB.exit_timeout):
            HUB.tell(problem)
        HUB.write_shared()


atexit.register(_at_exit)


def collect() -> List[Record]:
    """Take every record accumulated since the last ``collect()``.

    Other readers of the statistics (the Prometheus and OpenTelemetry
    exporters, the background collector) take nothing from it: every call
    shows up once in ``collect()`` whoever else reads it. Records of equal
    key taken at different times by those readers come back merged into one.
    """
    return HUB.read(COLLECT)


def start(
    interval: float = DEFAULT_INTERVAL,
    exporters: Iterable[Union[Exporter, PushReader]] = (),
    key_limit: Optional[int] = DEFAULT_KEY_LIMIT,
    multiprocess_dir: Optional[str] = None,
) -> None:
    """Collect in a background thread every ``interval`` seconds.

    Each round takes the native statistics into the hub, so that every reader
    (``collect()``, Prometheus, OpenTelemetry) has them and the native core's
    memory stays bounded, then calls each of ``exporters`` with the list of
    records since its previous call (each exporter sees every call once).
    ``key_limit`` bounds the distinct keys kept between two rounds (``0``
    for none, ``None`` to leave the setting as it is); calls of further keys
    are counted in their function's overflow record.

    ``multiprocess_dir`` (default: the environment variable
    ``ZEL_SDK_MULTIPROC_DIR``, when set) names a directory that the
    processes of one service share: every round and at exit this process
    writes its totals there, and the Prometheus collector, the report of
    ``python -m zel_sdk run`` and ``zel_sdk.multiprocess.MultiProcessReader``
    show the sum over all of them. It must exist and be writable.

    A collector already running is stopped first (with its final round).
    """
    HUB.start(interval, exporters, key_limit, multiprocess_dir)


def stop(flush: bool = True) -> None:
    """Stop the background collector, after a last round unless ``flush`` is false."""
    HUB.stop(flush)


def is_running() -> bool:
    """Whether the background collector runs."""
    return HUB.collector is not None


def get_key_limit() -> int:
    """The key limit in force (``0``: no limit); see ``set_key_limit``."""
    return HUB.key_limit


def set_key_limit(limit: int) -> None:
    """Bound the distinct keys (function, caller, flow) kept between two collections.

    Once the keys waiting to be collected reach ``limit``, the calls of
    further keys are counted in their function's overflow record (caller and
    flow id ``OVERFLOW``), so memory stays bounded however many flow ids
    come; ``0`` means no limit. It is ``DEFAULT_KEY_LIMIT`` from the
    package's import on. The background collector runs with a limit of its
    own (``start(key_limit=...)``) and puts back the one before when it
    stops. ``ValueError`` for anything but an int >= 0.
    """
    HUB.key_limit = limit


def get_request_flow_limits() -> RequestFlowLimits:
    """The bounds on flow ids from request data in force, ``(max_flows, max_length)``;
    see ``set_request_flow_limits``."""
    return HUB.request_flows.limits


def set_request_flow_limits(max_flows: Optional[int] = None, max_length: Optional[int] = None) -> None:
    """Set the bounds on flow ids from request data; None keeps a bound as it is.

    The ASGI and WSGI middleware admit at most ``max_flows`` distinct flow
    values per process (``0``: every request runs in the overflow flow);
    a request with any further value runs in the overflow flow
    ``OVERFLOW``. A ``str`` or ``bytes`` value longer than ``max_length``
    characters or bytes comes as its digest. ``ValueError`` for anything but
    an int of at least 0 (``max_flows``) or ``MIN_MAX_LENGTH`` (``max_length``),
    and then neither bound changes.
    """
    HUB.request_flows.set_limits(max_flows, max_length)


def lost_calls() -> int:
    """Measured calls that the native core could not file (making their record failed),
    in this process: a forked child counts from 0."""
    return native.get_lost_calls()
