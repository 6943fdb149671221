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

Nothing in the directory is opened in a way that can block or follow a
link: a data file that is not a regular file (a FIFO, a socket, a device, a
symbolic link), or that cannot be read as a process's totals (empty,
truncated, not UTF-8, not JSON, not of this format), is left out of every
sum and logged once; one of an ended process is moved aside as
``NAME.unreadable-WHY`` (``empty``, ``not-json``, ``not-utf8``, ``format``,
``malformed``, ``not-a-file``), so that it is looked at once and the other
processes' counts stay exact.

Durability: the files are replaced by a rename without ``fsync``. What a
process wrote survives that process's end, however it ends, but not a crash
of the machine: keep the directory on a ``tmpfs`` (or empty it when the
machine starts). After a machine crash a file left empty or cut short is
moved aside as above.

Modes: every process that writes needs to create, rename and remove files
in the directory (``rwx``); a reader needs only to list it and read the
files (``r-x`` on the directory, ``r`` on the files, which are made with the
process's umask, so a group-shared directory wants ``umask 002`` or a
default ACL for group reading). A reader that may not write there sums
what it finds without folding anything.

The lock file's descriptor is close-on-exec; a program that closes it
(``os.closerange``) does not lose its process's calls: the lock is taken
again before the next write, and a descriptor that is no longer the
package's own is never written to or closed.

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
import stat
import threading
import time
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple

from . import native
from ._histogram import BIN_WIDTH
from ._labels import StandIns, string_of
from ._mode import own_work
from ._readers import Reader, Source
from ._records import OVERFLOW, CallSite, Key, Record, Sums, fold
from .forkable import after_fork_in_child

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


def check_directory(directory: Any, write: bool = True) -> str:
    """The absolute path of ``directory``, which must exist and be writable
    (readable only, without ``write``).

    Raises ``ValueError`` naming the problem otherwise: statistics written to
    a directory that is not there would be lost without a word.
    """
    if not isinstance(directory, (str, os.PathLike)):
        raise TypeError("multiprocess_dir must be a path, not %s" % type(directory).__name__)
    path = os.path.abspath(os.fspath(directory))
    if not os.path.isdir(path):
        raise ValueError("multi-process directory %r does not exist (or is not a directory)" % (path,))
    if not write:
        if not os.access(path, os.R_OK | os.X_OK):
            raise ValueError("multi-process directory %r is not readable" % (path,))
        return path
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

    def subtract(self, records: Iterable[Record]) -> None:
        """Take ``records`` (a part of these totals) off them."""
        for record in records:
            sums = self.sums.get(record.key)
            if sums is not None:
                sums.subtract(record)

    def encoded(self) -> List[List[Any]]:
        return _encoded(self.sums)


# --- the file form of a record ------------------------------------------------
# [function_id, caller, flow_id, calls, total_ns, squared_ns, {exception: count},
#  offset, [counts], zeros, nested_calls, nested_ns, nested_squared_ns,
#  nested_offset, [nested_counts], nested_zeros], where caller is ["f", id] (a
# monitored caller), ["s", [[name, file, line], ...]] (calling frames) or
# ["o"] (overflow), and flow_id is null, a string, or ["o"] (overflow). A
# record of ten items (written before nested calls were told apart) has none.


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
        + [
            sums.nested_calls,
            sums.nested_ns,
            sums.nested_squared_ns,
            sums.nested_offset,
            sums.nested_counts,
            sums.nested_zeros,
        ]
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
    fold(sums_of, document["records"])


def _count(value: Any) -> int:
    if type(value) is not int or value < 0:
        raise TypeError("a count must be an int >= 0")
    return value


def _decoded(document: Dict[str, Any]) -> List[Record]:
    """The records of a document, every field checked (``TypeError``,
    ``ValueError`` and the like for one that is not what a writer writes)."""
    records = []
    for item in document.get("records", ()):
        function_id, caller, flow_id = _decode_key(item)
        for text in (function_id, flow_id, caller if isinstance(caller, str) else None):
            if text is not None and text is not OVERFLOW and not isinstance(text, str):
                raise TypeError("an identity must be a string")
        calls, total, squared, exceptions, offset, counts, zeros = item[3:10]
        nested: List[Any] = item[10:16] if len(item) > 10 else [0, 0, 0.0, 0, [], 0]
        nested_calls, nested_total, nested_squared, nested_offset, nested_counts, nested_zeros = nested
        for number, start, run in ((squared, offset, counts), (nested_squared, nested_offset, nested_counts)):
            if type(number) not in (int, float) or type(start) is not int or not isinstance(run, list):
                raise TypeError("malformed record")
        names = tuple(sorted((str.__str__(name), _count(count)) for name, count in exceptions.items()))
        records.append(
            _new(
                Record,
                (
                    function_id,
                    caller,
                    flow_id,
                    _count(calls),
                    _count(total),
                    float(squared),
                    names,
                    BIN_WIDTH,
                    offset if counts else 0,
                    tuple(_count(count) for count in counts),
                    _count(zeros),
                    _count(nested_calls),
                    _count(nested_total),
                    float(nested_squared),
                    nested_offset if nested_counts else 0,
                    tuple(_count(count) for count in nested_counts),
                    _count(nested_zeros),
                ),
            )
        )
    return records


def _records(sums_of: Dict[Key, Sums]) -> List[Record]:
    return [sums.record(key) for key, sums in sums_of.items()]


# --- files ---------------------------------------------------------------------


def _write_json(path: str, document: Dict[str, Any]) -> str:
    """Replace ``path`` whole with ``document`` (readers see the old or the
    new); returns the text written."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, ".%s.%s.tmp" % (name, secrets.token_hex(4)))
    text = json.dumps(document, separators=(",", ":"), allow_nan=False)
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _OPEN_FLAGS, 0o644)
        # Bytes, written as such: a text stream would look its codec up, an
        # import that the collector's thread must not be in the middle of
        # when another thread forks (the child would wait for it for ever).
        with os.fdopen(fd, "wb") as stream:
            stream.write(text.encode("ascii"))
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return text


class Unreadable(Exception):
    """A file of the directory that cannot be read as totals; ``why`` says why
    in one word (the suffix it is moved aside under)."""

    def __init__(self, path: str, why: str) -> None:
        super().__init__("%s cannot be read as a zel_sdk multi-process file (%s)" % (path, why))
        self.path = path
        self.why = why


#: Flags of every open in the directory: none can block (a FIFO), follow a
#: link, or leave a descriptor to a program that the process starts.
_OPEN_FLAGS = os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def _open_regular(path: str, flags: int = os.O_RDONLY) -> int:
    """A descriptor of the regular file ``path``; ``FileNotFoundError`` when
    it is not there, ``Unreadable`` when it is no regular file."""
    try:
        fd = os.open(path, flags | _OPEN_FLAGS)
    except OSError as error:
        # A link (not followed), a socket, a device without a driver, or a
        # folder (opened for writing).
        if error.errno in (errno.ELOOP, errno.ENXIO, errno.ENODEV, errno.EOPNOTSUPP, errno.EISDIR):
            raise Unreadable(path, "not-a-file") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Unreadable(path, "not-a-file")
    except BaseException:
        os.close(fd)
        raise
    return fd


def _read_json(path: str) -> Optional[Dict[str, Any]]:
    """The document of ``path``: None when it is not there, ``Unreadable``
    when it is not one that this format can read."""
    try:
        fd = _open_regular(path)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as stream:
        data = stream.read()
    if not data.strip():
        raise Unreadable(path, "empty")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Unreadable(path, "not-utf8") from None
    try:
        document = json.loads(text)
    except ValueError:
        raise Unreadable(path, "not-json") from None
    if not isinstance(document, dict) or document.get("format") != _FORMAT:
        raise Unreadable(path, "format")
    try:
        # Every part the readers use, checked once here.
        document["records"] = _decoded(document)
        for name in ("lost_calls", "processes"):
            if not isinstance(document.get(name, 0), int):
                raise TypeError(name)
        folded = document.get("folded", [])
        if not isinstance(folded, list) or not all(isinstance(stem, str) for stem in folded):
            raise TypeError("folded")
    except (TypeError, ValueError, KeyError, IndexError, AttributeError):
        raise Unreadable(path, "malformed") from None
    return document


# Files already logged as unreadable, by path and why: each is logged once.
_logged: Set[Tuple[str, str]] = set()


def _log_unreadable(problem: Unreadable, moved_to: Optional[str]) -> None:
    if (problem.path, problem.why) in _logged:
        return
    _logged.add((problem.path, problem.why))
    if moved_to is not None:
        logger.warning("zel_sdk: %s; moved aside to %s, the other files are summed", problem, moved_to)
    else:
        logger.warning("zel_sdk: %s; left out of the sum until it is replaced", problem)


def _move_aside(problem: Unreadable) -> None:
    """Rename an unreadable file to say why, and log it once."""
    target = "%s.unreadable-%s" % (problem.path, problem.why)
    try:
        os.rename(problem.path, target)
    except OSError:
        target = None  # type: ignore[assignment]
    _log_unreadable(problem, target)


def _read_or_move(path: str, move: bool) -> Optional[Dict[str, Any]]:
    """``_read_json``, an unreadable file moved aside (``move``) or left, logged once."""
    try:
        return _read_json(path)
    except Unreadable as problem:
        if move:
            _move_aside(problem)
        else:
            _log_unreadable(problem, None)
        return None


def _measured(document: Dict[str, Any]) -> int:
    """1 if the process of ``document`` measured anything, else 0."""
    return 1 if document.get("records") or document.get("lost_calls") else 0


def _is_locked(path: str) -> bool:
    """Whether another live process holds the lock on ``path`` (tested with
    a shared lock, for which reading the file is enough)."""
    try:
        fd = _open_regular(path)
    except (FileNotFoundError, Unreadable):
        return False  # no lock file, or one no process can hold
    try:
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EAGAIN):
            return True
        raise
    finally:
        # Closing drops the lock just taken (and only that: the file is not
        # this process's own).
        os.close(fd)
    return False


# The descriptors of the readers' lock open in this process. A fork made
# while another thread holds the lock copies its descriptor, and with it the
# lock (a flock belongs to the open file, not to the process): the child
# closes its copies at once, or every reader of the directory, the child's
# own first, would wait until the child ended.
_lock_fds: Set[int] = set()


def _close_inherited_locks() -> None:
    for fd in list(_lock_fds):
        try:
            os.close(fd)
        except OSError:
            pass
    _lock_fds.clear()


after_fork_in_child.register_resource(_close_inherited_locks)


class _DirectoryLock:
    """The readers' lock. ``writable`` tells whether this process may change
    the directory (fold, remove): a reader that may only read still takes
    the lock, through a descriptor opened for reading."""

    def __init__(self, directory: str) -> None:
        self.path = os.path.join(directory, _DIRECTORY_LOCK)
        self.writable = os.access(directory, os.W_OK | os.X_OK)
        self.fd = -1

    def __enter__(self) -> "_DirectoryLock":
        try:
            if self.writable:
                self.fd = _open_regular(self.path, os.O_RDWR | os.O_CREAT)
            else:
                self.fd = _open_regular(self.path)
        except FileNotFoundError:
            return self  # no reader has ever folded here: nothing to keep apart
        except Unreadable as problem:
            _log_unreadable(problem, None)  # read unlocked rather than never
            return self
        except PermissionError:
            self.writable = False
            try:
                self.fd = _open_regular(self.path)
            except FileNotFoundError:
                return self
        _lock_fds.add(self.fd)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc: Any) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0 and fd in _lock_fds:  # not closed by a fork's reset meanwhile
            _lock_fds.discard(fd)
            os.close(fd)  # drops the flock


def _identity(fd: int) -> Tuple[int, int]:
    status = os.fstat(fd)
    return (status.st_dev, status.st_ino)


class Member:
    """This process's place in a multi-process directory.

    Made in the process that writes; a forked child makes one of its own.
    The lock file's descriptor is close-on-exec, and it is used (written,
    closed) only while it is still that file's: a program may close it
    (``os.closerange``) and get the number back for a file of its own.
    """

    def __init__(self, directory: str) -> None:
        self.directory = directory
        self.pid = os.getpid()
        self.stem = "%s%d-%s" % (_PREFIX, self.pid, secrets.token_hex(6))
        self.data_path = os.path.join(directory, self.stem + ".json")
        self.lock_path = os.path.join(directory, self.stem + ".lock")
        self._lock_fd = -1
        self._lock_identity = (0, 0)
        self._write_lock = threading.Lock()
        # The text the last write put in the data file, for taking it off
        # the totals should a reader fold it while the lock was lost.
        self.written = ""
        self._lock(rename=True)

    def _lock(self, rename: bool) -> None:
        # Locked before it gets its name: a reader never sees it unlocked
        # while this process lives.
        path = os.path.join(self.directory, ".%s.lock.tmp" % (self.stem,)) if rename else self.lock_path
        flags = os.O_RDWR | os.O_CREAT | (os.O_EXCL if rename else 0)
        fd = _open_regular(path, flags)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if rename:
                os.rename(path, self.lock_path)
        except BaseException:
            os.close(fd)
            if rename:
                try:
                    os.unlink(path)
                except OSError:
                    pass
            raise
        self._lock_fd = fd
        self._lock_identity = _identity(fd)

    def holds_lock(self) -> bool:
        """Whether the lock file's descriptor is still the package's own (a
        program may have closed it, and the number be another file's now)."""
        if self._lock_fd < 0:
            return False
        try:
            return _identity(self._lock_fd) == self._lock_identity
        except OSError:
            return False

    def relock(self, totals: "Totals") -> None:
        """Take the lock again after the program closed its descriptor (the
        kernel dropped the lock with it). Under the readers' lock, so that no
        fold runs meanwhile: when a reader has already folded this process's
        files (it found the lock gone), what they held comes off the totals
        and the process goes on under a new name."""
        self._lock_fd = -1
        with _DirectoryLock(self.directory):
            if os.path.exists(self.data_path) or not self.written:
                self._lock(rename=not os.path.exists(self.lock_path))
                return
            totals.subtract(_decoded(json.loads(self.written)))
            self.written = ""
            self.stem = "%s%d-%s" % (_PREFIX, self.pid, secrets.token_hex(6))
            self.data_path = os.path.join(self.directory, self.stem + ".json")
            self.lock_path = os.path.join(self.directory, self.stem + ".lock")
            self._lock(rename=True)

    def write(self, totals: "Totals", lost_calls: int) -> None:
        """Write this process's totals (all of them, since it started)."""
        with self._write_lock:
            if not self.holds_lock():
                self.relock(totals)
            self.written = _write_json(
                self.data_path,
                {"format": _FORMAT, "pid": self.pid, "lost_calls": lost_calls, "records": totals.encoded()},
            )

    def abandon(self) -> None:
        """Let go of the lock file: in a forked child, the parent's (whose
        lock stayed with the parent); here, this process's own, which then
        reads as ended. A descriptor that is no longer the lock file's is
        left alone."""
        if self.holds_lock():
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
        # Reading needs no more than to list the directory and read its
        # files; folding what ended processes left is done where it may be.
        self.directory = check_directory(directory, write=False)
        self.lost_calls = 0
        #: Processes whose calls the last ``collect()`` summed (live or
        #: ended, those that measured nothing not counted).
        self.processes = 0

    @own_work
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
        with _DirectoryLock(self.directory) as lock:
            if lock.writable:
                retired = self._retire()
                skip: Set[str] = set()
            else:
                # May not fold: the ended processes' files are summed where
                # they are, but for those a fold cut short had summed already.
                retired = _read_or_move(os.path.join(self.directory, _RETIRED), move=False)
                skip = set(retired.get("folded", ())) if retired is not None else set()
            if retired is not None:
                _fold_file(sums_of, retired)
                lost += retired.get("lost_calls", 0)
                processes += retired.get("processes", 0)
            for stem in self._stems():
                if stem in skip:
                    continue
                document = _read_or_move(os.path.join(self.directory, stem + ".json"), move=False)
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
        # An unreadable retired total is moved aside: the ended processes'
        # calls it held are lost, the others' still count.
        retired = _read_or_move(retired_path, move=True)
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
                document = _read_or_move(os.path.join(self.directory, stem + ".json"), move=True)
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
            retired["records"] = _records(sums_of)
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

    @own_work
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

    @own_work
    def read(self) -> List[Record]:
        """Flush, then the sum over the directory."""
        self.flush()
        return self.reader._read()

    @own_work
    def restart_in_child(self) -> None:
        """In a forked child: a lock and files of the child's own."""
        self._lock = threading.Lock()
        self._member.abandon()
        self._member = Member(self.directory)

    @own_work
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


