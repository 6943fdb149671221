"""One service, many processes: statistics shared through a directory.

A pre-fork server (gunicorn, uvicorn with workers) runs one service as
several processes behind one port; whichever of them answers a scrape must
report the calls of all of them. With a multi-process directory
(``zel_sdk.start(multiprocess_dir=...)`` or the environment variable
``ZEL_SDK_MULTIPROC_DIR``) each process keeps the totals of what it measured
since it started and writes them to a file of its own in the directory, on
every collection round, before each of its reads, and at exit. Any process
reads the sum over the directory: the live processes' files plus one retired
total of the processes that have ended.

Files in the directory:

- ``zel-PID-TOKEN.lock``: empty, locked (``fcntl.lockf``) by its process for
  as long as that process lives. The kernel drops the lock when the process
  ends, whatever ends it (``SIGKILL`` too), and a forked child does not
  inherit it: an unlocked file is a process that has ended.
- ``zel-PID-TOKEN.json``: that process's totals, replaced whole (written to a
  temporary file, then renamed over it), so a reader never sees half of it.
- ``retired.json``: the totals of ended processes, folded into one.
- ``.lock``: taken (``flock``) by every reader, so that a fold and a read
  never interleave and no call is counted twice or not at all.

Each file's totals only grow, so the sum never goes back: Prometheus sees
no counter reset when a worker is recycled. A process that ends normally has
written everything; one that is killed loses what it measured since its last
write, at most one collection interval. Whoever reads first after a process
ended folds its totals into ``retired.json`` and removes its files, so the
directory holds one pair of files per live process and one more.

Identities that are not strings (function ids, flow ids) are kept as their
``str()``, as in the report's JSON form.
"""

from __future__ import annotations

import errno
import fcntl
import json
import logging
import os
import secrets
import threading
import time
from typing import Any, Dict, Iterable, List, Optional

from . import native
from ._histogram import BIN_WIDTH
from ._labels import StandIns, string_of
from ._readers import Reader, Source
from ._records import OVERFLOW, CallSite, Key, Record, Sums, fold

__all__ = ["DEFAULT_MAX_KEYS", "ENVIRONMENT", "MultiProcessReader", "Sharing", "check_directory"]

logger = logging.getLogger("zel_sdk")

#: The environment variable that names the multi-process directory.
ENVIRONMENT = "ZEL_SDK_MULTIPROC_DIR"

#: Distinct keys a process keeps in its totals; the calls of further keys go
#: to their function's overflow record, so counts stay exact.
DEFAULT_MAX_KEYS = 20_000

_FORMAT = 1
_PREFIX = "zel-"
_RETIRED = "retired.json"
_DIRECTORY_LOCK = ".lock"
# Seconds after which an unlocked temporary lock file is a leftover.
_STRAY_AGE = 60.0
_new = tuple.__new__


def check_directory(directory: Any) -> str:
    """The absolute path of ``directory``, which must exist and be writable.

    Raises ``ValueError`` naming the problem otherwise: statistics written to
    a directory that is not there would be lost without a word.
    """
    if not isinstance(directory, (str, os.PathLike)):
        raise TypeError("multiprocess_dir must be a path, not %s" % type(directory).__name__)
    path = os.path.abspath(os.fspath(directory))
    if not os.path.isdir(path):
        raise ValueError("multi-process directory %r does not exist (or is not a directory)" % (path,))
    probe = os.path.join(path, ".zel-probe-%d-%s" % (os.getpid(), secrets.token_hex(4)))
    try:
        with open(probe, "w"):
            pass
        os.unlink(probe)
    except OSError as error:
        raise ValueError("multi-process directory %r is not writable: %s" % (path, error.strerror)) from error
    return path


class Totals:
    """A process's totals since it started, merged by record key.

    At most ``max_keys`` keys; the records of further keys go to their
    function's overflow record.
    """

    def __init__(self, max_keys: int = DEFAULT_MAX_KEYS) -> None:
        self.max_keys = max_keys
        self.sums: Dict[Key, Sums] = {}

    def clear(self) -> None:
        self.sums = {}

    def add(self, records: Iterable[Record]) -> None:
        fold(self.sums, records, self.max_keys)

    def encoded(self) -> List[List[Any]]:
        return _encoded(self.sums)


# --- the file form of a record ------------------------------------------------
# [function_id, caller, flow_id, calls, total_ns, squared_ns, {exception: count},
#  offset, [counts], zeros], where caller is ["f", id] (a monitored caller),
# ["s", [[name, file, line], ...]] (calling frames) or ["o"] (overflow), and
# flow_id is null, a string, or ["o"] (overflow).


def _text(value: Any) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    try:
        return string_of(value)
    except Exception:
        # One identity that cannot be a string must not keep the others out of the file.
        return _stand_ins.stand_in(value)


_stand_ins = StandIns("zel_sdk: a %s cannot be made a string; kept as <unprintable> (logged once)")


def _encode_key(key: Key) -> List[Any]:
    function_id, caller, flow_id = key
    if caller is OVERFLOW:
        encoded_caller: List[Any] = ["o"]
    elif isinstance(caller, tuple):
        encoded_caller = ["s", [[_text(site[0]), _text(site[1]), site[2]] for site in caller]]
    else:
        encoded_caller = ["f", _text(caller)]
    return [_text(function_id), encoded_caller, ["o"] if flow_id is OVERFLOW else _text(flow_id)]


def _encoded(sums_of: Dict[Key, Sums]) -> List[List[Any]]:
    return [
        _encode_key(key)
        + [sums.calls, sums.total_ns, sums.squared_ns, sums.exceptions, sums.offset, sums.counts, sums.zeros]
        for key, sums in sums_of.items()
    ]


def _decode_key(item: List[Any]) -> Key:
    function_id, caller, flow_id = item[0], item[1], item[2]
    kind = caller[0]
    if kind == "o":
        decoded: Any = OVERFLOW
    elif kind == "s":
        decoded = tuple(_new(CallSite, (name, filename, line)) for name, filename, line in caller[1])
    else:
        decoded = caller[1]
    return (function_id, decoded, OVERFLOW if isinstance(flow_id, list) else flow_id)


def _fold_file(sums_of: Dict[Key, Sums], document: Dict[str, Any]) -> None:
    fold(sums_of, _decoded(document))


def _decoded(document: Dict[str, Any]) -> List[Record]:
    records = []
    for item in document.get("records", ()):
        function_id, caller, flow_id = _decode_key(item)
        calls, total, squared, exceptions, offset, counts, zeros = item[3:10]
        records.append(
            _new(
                Record,
                (
                    function_id,
                    caller,
                    flow_id,
                    calls,
                    total,
                    squared,
                    tuple(sorted(exceptions.items())),
                    BIN_WIDTH,
                    offset if counts else 0,
                    tuple(counts),
                    zeros,
                ),
            )
        )
    return records


def _records(sums_of: Dict[Key, Sums]) -> List[Record]:
    return [sums.record(key) for key, sums in sums_of.items()]


# --- files ---------------------------------------------------------------------


def _write_json(path: str, document: Dict[str, Any]) -> None:
    """Replace ``path`` whole with ``document`` (readers see the old or the new)."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, ".%s.%s.tmp" % (name, secrets.token_hex(4)))
    try:
        with open(temporary, "w", encoding="ascii") as stream:
            json.dump(document, stream, separators=(",", ":"), allow_nan=False)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _read_json(path: str) -> Optional[Dict[str, Any]]:
    try:
        with open(path, encoding="ascii") as stream:
            document = json.load(stream)
    except FileNotFoundError:
        return None
    if not isinstance(document, dict) or document.get("format") != _FORMAT:
        raise ValueError("%s is not a zel_sdk multi-process file of format %d" % (path, _FORMAT))
    return document


def _measured(document: Dict[str, Any]) -> int:
    """1 if the process of ``document`` measured anything, else 0."""
    return 1 if document.get("records") or document.get("lost_calls") else 0


def _is_locked(path: str) -> bool:
    """Whether another live process holds the lock on ``path``."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EAGAIN):
            return True
        raise
    finally:
        # Closing drops the lock just taken (and only that: the file is not
        # this process's own).
        os.close(fd)
    return False


class _DirectoryLock:
    def __init__(self, directory: str) -> None:
        self.path = os.path.join(directory, _DIRECTORY_LOCK)
        self.fd = -1

    def __enter__(self) -> "_DirectoryLock":
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc: Any) -> None:
        os.close(self.fd)  # drops the flock
        self.fd = -1


class Member:
    """This process's place in a multi-process directory.

    Made in the process that writes; a forked child makes one of its own.
    """

    def __init__(self, directory: str) -> None:
        self.directory = directory
        self.pid = os.getpid()
        self.stem = "%s%d-%s" % (_PREFIX, self.pid, secrets.token_hex(6))
        self.data_path = os.path.join(directory, self.stem + ".json")
        lock_path = os.path.join(directory, self.stem + ".lock")
        # Locked before it gets its name: a reader never sees it unlocked
        # while this process lives.
        temporary = os.path.join(directory, ".%s.lock.tmp" % (self.stem,))
        fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.rename(temporary, lock_path)
        except BaseException:
            os.close(fd)
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
        self._lock_fd = fd
        self.lock_path = lock_path
        self._write_lock = threading.Lock()

    def write(self, totals: Totals, lost_calls: int) -> None:
        """Write this process's totals (all of them, since it started)."""
        with self._write_lock:
            _write_json(
                self.data_path,
                {"format": _FORMAT, "pid": self.pid, "lost_calls": lost_calls, "records": totals.encoded()},
            )

    def abandon(self) -> None:
        """Let go of the lock file: in a forked child, the parent's (whose
        lock stayed with the parent); here, this process's own, which then
        reads as ended."""
        try:
            os.close(self._lock_fd)
        except OSError:
            pass
        self._lock_fd = -1


class MultiProcessReader:
    """Reads the sum of every process's totals in a multi-process directory.

    ``collect()`` returns records summed over all processes that wrote
    there, live or ended, since the directory was first used; the totals
    only grow. Reading folds the files of ended processes into the retired
    total and removes them.
    """

    def __init__(self, directory: Any) -> None:
        self.directory = check_directory(directory)
        self.lost_calls = 0
        #: Processes whose calls the last ``collect()`` summed (live or
        #: ended, those that measured nothing not counted).
        self.processes = 0

    def collect(self) -> List[Record]:
        """Every process's records, summed by key.

        A process that shares into this directory writes its own totals
        first, so they are as fresh as the read.
        """
        sharing = _live.get(self.directory)
        if sharing is not None:
            sharing.flush()
        return self._read()

    def _read(self) -> List[Record]:
        sums_of: Dict[Key, Sums] = {}
        lost = 0
        processes = 0
        with _DirectoryLock(self.directory):
            retired = self._retire()
            if retired is not None:
                _fold_file(sums_of, retired)
                lost += retired.get("lost_calls", 0)
                processes += retired.get("processes", 0)
            for stem in self._stems():
                document = _read_json(os.path.join(self.directory, stem + ".json"))
                if document is None:
                    continue
                _fold_file(sums_of, document)
                lost += document.get("lost_calls", 0)
                processes += _measured(document)
        self.lost_calls = lost
        self.processes = processes
        return _records(sums_of)

    def _stems(self) -> List[str]:
        return sorted(
            name[: -len(".lock")]
            for name in os.listdir(self.directory)
            if name.startswith(_PREFIX) and name.endswith(".lock")
        )

    def _retire(self) -> Optional[Dict[str, Any]]:
        """Fold the totals of ended processes into the retired file (hold the directory lock)."""
        retired_path = os.path.join(self.directory, _RETIRED)
        retired = _read_json(retired_path)
        folded = set(retired.get("folded", ())) if retired is not None else set()
        dead = [stem for stem in self._stems() if not self._is_live(stem)]
        # A fold interrupted after writing the retired total but before the
        # files were removed: they are in the total already.
        for stem in list(folded):
            if stem in dead:
                dead.remove(stem)
                self._remove(stem)
        if dead:
            sums_of: Dict[Key, Sums] = {}
            lost = 0
            processes = 0
            if retired is not None:
                _fold_file(sums_of, retired)
                lost = retired.get("lost_calls", 0)
                processes = retired.get("processes", 0)
            for stem in dead:
                document = _read_json(os.path.join(self.directory, stem + ".json"))
                if document is not None:
                    _fold_file(sums_of, document)
                    lost += document.get("lost_calls", 0)
                    processes += _measured(document)
            retired = {
                "format": _FORMAT,
                "lost_calls": lost,
                "processes": processes,
                "folded": dead,
                "records": _encoded(sums_of),
            }
            _write_json(retired_path, retired)
            for stem in dead:
                self._remove(stem)
        self._remove_stray()
        return retired

    def _is_live(self, stem: str) -> bool:
        # This process's own files are live: testing its own lock would
        # take it again, and closing that test's descriptor would drop it.
        if stem.startswith("%s%d-" % (_PREFIX, os.getpid())):
            return True
        return _is_locked(os.path.join(self.directory, stem + ".lock"))

    def _remove(self, stem: str) -> None:
        for suffix in (".json", ".lock"):
            try:
                os.unlink(os.path.join(self.directory, stem + suffix))
            except FileNotFoundError:
                pass

    def _remove_stray(self) -> None:
        # Temporary files of processes that died while writing one, and of a
        # fold that died (this reader holds the directory lock: none is live).
        now = time.time()
        for name in os.listdir(self.directory):
            path = os.path.join(self.directory, name)
            if name.startswith("." + _RETIRED + "."):
                stray = True
            elif name.startswith("." + _PREFIX) and name.endswith(".tmp"):
                stem = name[1:].split(".", 1)[0]
                if name.endswith(".lock.tmp"):
                    # A lock file about to get its name: it is locked a
                    # moment after it is made.
                    stray = (
                        not stem.startswith("%s%d-" % (_PREFIX, os.getpid()))
                        and not _is_locked(path)
                        and _age(path, now) > _STRAY_AGE
                    )
                else:
                    stray = not self._is_live(stem)
            else:
                continue
            if stray:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass


def _age(path: str, now: float) -> float:
    try:
        return now - os.stat(path).st_mtime
    except FileNotFoundError:
        return 0.0


# --- this process ----------------------------------------------------------------


class _Totals(Reader):
    """The hub's reader that keeps this process's totals."""

    def __init__(self, hub: Source, max_keys: int) -> None:
        self.totals = Totals(max_keys)
        super().__init__(hub)

    def ingest(self, records: List[Record]) -> None:
        self.totals.add(records)

    def reset(self) -> None:
        self.totals.clear()


class Sharing:
    """This process's part in a multi-process directory: its totals (a
    reader of ``hub``) and its files. The hub owns it: it makes it, starts
    it anew in a forked child and closes it."""

    def __init__(self, hub: Source, directory: str, max_keys: int = DEFAULT_MAX_KEYS) -> None:
        self.hub = hub
        self.directory = check_directory(directory)
        self.reader = MultiProcessReader(self.directory)
        self._totals = _Totals(hub, max_keys)
        self._member = Member(self.directory)
        self._lock = threading.Lock()
        _live[self.directory] = self
        _watch_multiprocessing_children()

    def flush(self, blocking: bool = True) -> bool:
        """Take everything measured so far and write this process's totals.

        Without ``blocking``, only if no lock the write needs is taken (by a
        write or a drain this thread was interrupted in): whether it wrote."""
        if not self._lock.acquire(blocking):
            return False
        try:
            if not self.hub.drain(blocking):
                return False
            self._member.write(self._totals.totals, native.get_lost_calls())
            return True
        finally:
            self._lock.release()

    def read(self) -> List[Record]:
        """Flush, then the sum over the directory."""
        self.flush()
        return self.reader._read()

    def restart_in_child(self) -> None:
        """In a forked child: a lock and files of the child's own."""
        self._lock = threading.Lock()
        self._member.abandon()
        self._member = Member(self.directory)

    def close(self, write: bool = True) -> None:
        """Write a last time (unless ``write`` is false), then stop: this
        process's files read as ended."""
        try:
            if write:
                self.flush()
        finally:
            if _live.get(self.directory) is self:
                del _live[self.directory]
            self._totals.close()
            self._member.abandon()


# The sharing of each directory this process writes to, so that a reader of
# that directory writes this process's totals first.
_live: Dict[str, Sharing] = {}


def flush() -> None:
    """Write this process's totals to every directory it shares (at its end)."""
    for sharing in list(_live.values()):
        try:
            sharing.flush()
        except Exception:
            logger.exception("zel_sdk: writing to the multi-process directory %s failed", sharing.directory)


class _Hook:
    """What multiprocessing's after-fork registry holds on to (weakly)."""


_hook: Optional[_Hook] = None


def _watch_multiprocessing_children() -> None:
    # A multiprocessing worker ends with os._exit, which runs no atexit
    # function; multiprocessing's finalizers do run. A forked worker starts
    # with them cleared, then runs the after-fork hooks: the finalizer is
    # registered from one. A worker started anew (spawn) or forked by a fork
    # server keeps the finalizers of its process: one is registered now.
    global _hook
    if _hook is None:
        import multiprocessing.util

        _hook = _Hook()
        multiprocessing.util.register_after_fork(_hook, _register_finalizer)
        multiprocessing.util.Finalize(None, flush, exitpriority=0)


def _register_finalizer(_: Any) -> None:
    import multiprocessing.util

    multiprocessing.util.Finalize(None, flush, exitpriority=0)


