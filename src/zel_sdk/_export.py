"""What the exporters share: labels of a record, and series folded on a grid.

Every label value is valid UTF-8, whatever the string it comes from holds.
A string that encodes as UTF-8 is used as it is. In one that does not, each
lone surrogate is written out as text: U+DC80..U+DCFF, which is how
``os.fsdecode`` and the ``surrogateescape`` error handler carry a byte that
is not UTF-8, as ``\\xNN`` of that byte (``os.fsdecode(b"app_\\xff.py")``
exports as ``app_\\xff.py``), any other as ``\\uNNNN``. A value that cannot
be made into a string at all (a flow id whose ``__str__`` raises) exports as
``<unprintable TYPE>``; such failures are counted in ``label_errors`` and
logged once, and the record's calls still count.
"""

from __future__ import annotations

import logging
import os
import re
import sys
import threading
import time
from types import CodeType, FunctionType, ModuleType
from typing import Any, Callable, Dict, Hashable, List, Optional, Set, Tuple

from ._histogram import Grid
from ._records import OVERFLOW, CallSite, Record

__all__ = [
    "DEFAULT_MAX_SERIES",
    "OVERFLOW_LABEL",
    "Series",
    "SeriesTable",
    "caller_label",
    "label",
    "module_of_file",
    "site_label",
    "unprintable",
    "utf8",
]

#: Label sets (attribute sets) an exporter keeps before further ones go to its overflow series.
DEFAULT_MAX_SERIES = 2000

#: Label value that stands for the native core's overflow records (as their
#: caller and flow), and for every label of an exporter's overflow series.
OVERFLOW_LABEL = "__overflow__"

_logger = logging.getLogger("zel_sdk")

# Label tuples by record key, kept between collections; emptied when full.
_LABELS_CACHE = 8192


def utf8(text: str) -> str:
    """``text`` with its lone surrogates written out, so that it encodes as UTF-8."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return "".join(_escape(char) if "\ud800" <= char <= "\udfff" else char for char in text)


def _escape(char: str) -> str:
    code = ord(char)
    return "\\x%02x" % (code - 0xDC00) if 0xDC80 <= code <= 0xDCFF else "\\u%04x" % code


def unprintable(value: Any) -> str:
    """The label value that stands for ``value`` when it cannot be made a string."""
    return utf8("<unprintable %s>" % type(value).__name__)


def caller_label(caller: Any) -> str:
    """The ``caller`` label of a record's caller.

    A monitored caller's function id as it is; unmonitored callers as the
    nearest of them, ``"module:qualname"`` (see ``site_label``); no caller
    as ``""``.
    """
    if isinstance(caller, str):
        return utf8(caller)
    if caller is OVERFLOW:
        return OVERFLOW_LABEL
    if not caller:
        return ""
    return utf8(site_label(caller[0]))


# Labels by call site, and module names by file name; bounded, emptied when full.
_SITE_LABELS: Dict[CallSite, str] = {}
_MODULE_OF_FILE: Dict[str, str] = {}
_CACHE_LIMIT = 4096
# The number of modules when _MODULE_OF_FILE was last filled from sys.modules.
_modules_seen = [-1]
_FROZEN = re.compile(r"<frozen (.+)>\Z")
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*\Z")


def site_label(site: CallSite) -> str:
    """``"module:qualname"`` of the function whose code is described by ``site``.

    The same function gets the same label on every host, virtual
    environment and interpreter version: no path, no line number. The
    module is found from the code's file name, in this order:

    1. the module of ``sys.modules`` whose ``__file__`` is that file (so a
       script run as a program is ``__main__``);
    2. the file's path below the longest ``sys.path`` entry holding it, as
       a dotted name (``site-packages/starlette/routing.py`` is
       ``starlette.routing``, ``package/__init__.py`` is ``package``);
    3. ``<frozen name>`` as ``name``; otherwise the file's stem.

    The qualified name is that of the module's function or method with this
    code (nested functions included, as ``outer.<locals>.inner``); the
    code's plain name where none is found (code run by ``exec``, a lambda
    made on the fly). Nothing of the user's runs to find them: module and
    class dictionaries are read as they are.
    """
    found = _SITE_LABELS.get(site)
    if found is None:
        try:
            module = module_of_file(site.filename)
            found = "%s:%s" % (module, _qualname(module, site) or site.name)
        except Exception:  # never fail an export over a name
            found = "%s:%s" % (_stem(site.filename), site.name)
        if len(_SITE_LABELS) >= _CACHE_LIMIT:
            _SITE_LABELS.clear()
        _SITE_LABELS[site] = found
    return found


def forget_names() -> None:
    """Empty the caches of labels and module names (they are found anew)."""
    _SITE_LABELS.clear()
    _MODULE_OF_FILE.clear()
    _modules_seen[0] = -1


def module_of_file(filename: str) -> str:
    """The module name of a code's ``filename``; see ``site_label``."""
    name = _MODULE_OF_FILE.get(filename)
    if name is None and len(sys.modules) != _modules_seen[0]:
        _index_modules()
        name = _MODULE_OF_FILE.get(filename)
    if name is None:
        name = _module_from_path(filename)
        if len(_MODULE_OF_FILE) >= _CACHE_LIMIT:
            _MODULE_OF_FILE.clear()
            _modules_seen[0] = -1
        _MODULE_OF_FILE[filename] = name
    return name


def _index_modules() -> None:
    _modules_seen[0] = len(sys.modules)
    if len(_MODULE_OF_FILE) >= _CACHE_LIMIT:
        _MODULE_OF_FILE.clear()
    for name, module in list(sys.modules.items()):
        if not (isinstance(name, str) and issubclass(type(module), ModuleType)):
            continue
        path = module.__dict__.get("__file__")
        if type(path) is str and path.endswith(".py"):
            # The first one wins: ``__main__`` comes before a second import of the same file.
            _MODULE_OF_FILE.setdefault(path, name)
            _MODULE_OF_FILE.setdefault(os.path.abspath(path), name)


def _module_from_path(filename: str) -> str:
    frozen = _FROZEN.match(filename)
    if frozen:
        return frozen.group(1)
    if not filename.endswith(".py"):
        return _stem(filename)
    path = os.path.abspath(filename)
    best = ""
    for entry in sys.path:
        if type(entry) is not str:
            continue
        entry = os.path.abspath(entry or os.curdir)
        if path.startswith(entry.rstrip(os.sep) + os.sep) and len(entry) > len(best):
            best = entry
    if best:
        dotted = path[len(best.rstrip(os.sep)) + 1 : -3].replace(os.sep, ".")
        if dotted.endswith(".__init__"):
            dotted = dotted[: -len(".__init__")]
        if _DOTTED.match(dotted):
            return dotted
    return _stem(filename)


def _stem(filename: str) -> str:
    base = os.path.basename(filename)
    return base[:-3] if base.endswith(".py") else base


def _qualname(module: str, site: CallSite) -> Optional[str]:
    """The qualified name of ``site``'s code among the functions of ``module``."""
    found = sys.modules.get(module)
    if found is None or not issubclass(type(found), ModuleType):
        return None
    seen: Set[int] = set()
    # Namespaces (the module's, its classes') and codes still to look into,
    # each with the qualified name its nested functions start from.
    pending: List[Tuple[str, Any]] = [("", found.__dict__)]
    while pending and len(seen) < _SEARCH_LIMIT:
        name, item = pending.pop()
        if type(item) is CodeType:
            for const in item.co_consts:
                if type(const) is CodeType and id(const) not in seen:
                    seen.add(id(const))
                    inner = getattr(const, "co_qualname", None) or name + ".<locals>." + const.co_name
                    if _matches(const, site):
                        return inner
                    pending.append((inner, const))
            continue
        for value in list(item.values()):
            kind = type(value)
            if kind is staticmethod or kind is classmethod:
                value = value.__func__
                kind = type(value)
            if kind is FunctionType:
                code = value.__code__
                if type(code) is not CodeType or id(code) in seen:
                    continue
                seen.add(id(code))
                qualname: str = value.__qualname__
                if _matches(code, site):
                    return qualname
                pending.append((qualname, code))
            elif issubclass(kind, type) and id(value) not in seen:
                seen.add(id(value))
                # A class of this module: its own methods, not inherited ones.
                if _TYPE_MODULE(value) == module:
                    pending.append(("", _TYPE_DICT(value)))
    return None


# Read straight from the type, whatever a metaclass defines.
_TYPE_MODULE = type.__dict__["__module__"].__get__
_TYPE_DICT = type.__dict__["__dict__"].__get__
# Codes and classes looked at in one module at most.
_SEARCH_LIMIT = 50000


def _matches(code: CodeType, site: CallSite) -> bool:
    return code.co_firstlineno == site.firstlineno and code.co_name == site.name and code.co_filename == site.filename


def label(value: Any) -> str:
    """A function id or flow id as a label value (None as ``""``)."""
    if value is None:
        return ""
    if value is OVERFLOW:
        return OVERFLOW_LABEL
    text = value if isinstance(value, str) else str(value)
    if not isinstance(text, str):  # a str subclass's __str__ may return anything
        raise TypeError("__str__ returned %s" % type(text).__name__)
    return utf8(text)


class Series:
    """One label set's counts: per grid bucket, sum, values out of range,
    extremes, and ``created``, the time (seconds since the epoch) its counts
    start from."""

    __slots__ = ("buckets", "sum_ns", "below", "above", "low_ns", "high_ns", "created")

    def __init__(self, size: int, created: float) -> None:
        self.created = created
        self.buckets = [0] * size
        self.sum_ns = 0
        self.below = 0
        self.above = 0
        self.low_ns = float("inf")
        self.high_ns = 0.0


class SeriesTable:
    """Series by label set ``(function[, caller][, flow])``, folded from records.

    ``caller`` (default true) keeps the caller label; without it the calls
    of a function from every caller fold into one series.

    At most ``max_series`` label sets; the records of further ones go to
    the ``overflow`` label set. Exception counts are kept by label set and
    exception name. ``extremes`` keeps estimates of the smallest and largest
    duration (from the sketch, within its relative error). Use ``lock``
    while reading; ``clear`` empties it (a delta starts anew).
    """

    def __init__(
        self, grid: Grid, flow: bool, max_series: int, extremes: bool = False, caller: bool = True
    ) -> None:
        if isinstance(max_series, bool) or not isinstance(max_series, int) or max_series < 1:
            raise ValueError("max_series must be an int >= 1, not %r" % (max_series,))
        self.grid = grid
        self.flow = flow
        self.max_series = max_series
        self.extremes = extremes
        self.caller = bool(caller)
        self.overflow = (OVERFLOW_LABEL,) * (1 + self.caller + bool(flow))
        self.lock = threading.Lock()
        #: Label values that could not be made from their record, so far.
        self.label_errors = 0
        self._labels_of: Dict[Hashable, Tuple[str, ...]] = {}
        self.clear()

    def _labels(self, record: Record) -> Tuple[str, ...]:
        """The label values of ``record``: a value that cannot be made a
        label is counted, logged the first time, and exported as a placeholder."""
        values: List[Tuple[Callable[[Any], str], Any]] = [(label, record.function_id)]
        if self.caller:
            values.append((caller_label, record.caller))
        if self.flow:
            values.append((label, record.flow_id))
        labels = []
        for make, value in values:
            try:
                labels.append(make(value))
            except Exception:
                self.label_errors += 1
                if self.label_errors == 1:
                    _logger.exception(
                        "zel_sdk: a %s cannot be a label value; exported as <unprintable> (logged once)",
                        type(value).__name__,
                    )
                labels.append(unprintable(value))
        return tuple(labels)

    def clear(self) -> None:
        # A series first met now counts calls made since the previous fold
        # (or since this clear): that is its creation time.
        self.since = time.time()
        self.series: Dict[Tuple[str, ...], Series] = {}
        self.exceptions: Dict[Tuple[str, ...], int] = {}

    def reset(self) -> None:
        """Empty, with a new lock: in a forked child, a scrape running in another
        thread at fork time leaves the lock taken, where that thread does not exist."""
        self.lock = threading.Lock()
        self.clear()

    def ingest(self, records: List[Record]) -> None:
        """Fold ``records`` in under ``lock``."""
        with self.lock:
            self.add(records)

    def add(self, records: List[Record]) -> None:
        """Fold ``records`` into the series (hold ``lock``)."""
        series_of = self.series
        exceptions = self.exceptions
        labels_of = self._labels_of
        fold = self.grid.fold
        size = len(self.grid.indices) + 1
        flow = self.flow
        since = self.since
        self.since = time.time()
        for record in records:
            key = (record.function_id, record.caller, record.flow_id) if flow else (record.function_id, record.caller)
            labels = labels_of.get(key)
            if labels is None:
                labels = self._labels(record)
                if len(labels_of) >= _LABELS_CACHE:
                    labels_of.clear()
                labels_of[key] = labels
            series = series_of.get(labels)
            if series is None:
                if len(series_of) >= self.max_series:
                    labels = self.overflow
                    series = series_of.get(labels)
                if series is None:
                    series = series_of[labels] = Series(size, since)
            folded, below, above = fold(record.offset, record.counts, record.zeros)
            buckets = series.buckets
            for position, count in enumerate(folded):
                if count:
                    buckets[position] += count
            series.sum_ns += record.total_ns
            series.below += below
            series.above += above
            if self.extremes and (record.zeros or any(record.counts)):
                series.low_ns = min(series.low_ns, record.quantile(0.0))
                series.high_ns = max(series.high_ns, record.quantile(1.0))
            for name, count in record.exceptions:
                exception_key = labels + (name,)
                exceptions[exception_key] = exceptions.get(exception_key, 0) + count
